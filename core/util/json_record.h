#pragma once

// JSON for declared records (record.h) and the member types they hold: strings, paths, bool,
// integers (widths enforced on read), double, std::optional (null when absent; null or a
// missing key reads as absent), std::vector, std::map<std::string, T> (ascending keys),
// nested records, declared enums (by name) and raw nlohmann::json values.
//
//   std::string text = json::to_compact(spec);            // declaration order
//   nlohmann::json v = json::to_value(spec);              // keys sorted at every level
//   auto spec = json::from_text<SessionSpec>(text);       // strict; std::expected
//
// Reading a record: an object whose keys may come in any order, unknown keys skipped with
// their value, "duplicate field `{}`", then "missing field `{}`" for the first required key
// missing in declaration order (required: every keyed member that is neither optional nor
// or_default()); or the array form, the keyed members' values in declaration order, where
// only or_default() members may be cut from the end ("invalid length {}, expected struct {}
// with {} elements"); records marked KIVO_OBJECT_ONLY refuse the array form. Writing leaves
// out absent omit_when_absent() members and empty omit_when_empty() ones. A type that the
// generic rules do not cover specialises Codec.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/atomic_file.h"
#include "core/util/json_error.h"
#include "core/util/json_read.h"
#include "core/util/json_write.h"
#include "core/util/record.h"

namespace kivo_core::util::json {

// How T is read and written. Specialise it for a type of your own (a tagged variant, say):
//   static bool read(Reader& r, T& out);
//   template <class J> static J write(const T& v);   // J: nlohmann::json or ordered_json
template <class T, class Enable = void>
struct Codec;

// Reads the next value of `r` into `out`; false when the reader failed (see r.error()).
template <class T>
bool read(Reader& r, T& out) {
    return Codec<T>::read(r, out);
}

// The JSON value of `v`: ordered_json keeps declaration order, json sorts object keys.
template <class J, class T>
J write(const T& v) {
    return Codec<T>::template write<J>(v);
}

// Compact text (declaration order), e.g. {"key":"A-1","model":null,"extra_args":[]}.
template <class T>
std::string to_compact(const T& v) {
    return dump_compact(write<nlohmann::ordered_json>(v));
}

// Pretty text (declaration order), no trailing newline.
template <class T>
std::string to_pretty(const T& v) {
    return dump_pretty(write<nlohmann::ordered_json>(v));
}

// The value form: every object ordered by key when written out.
template <class T>
nlohmann::json to_value(const T& v) {
    return write<nlohmann::json>(v);
}

// Reads T from a whole text: one value with only white space around it.
template <class T>
std::expected<T, JsonError> from_text(std::string_view text) {
    Reader r(text);
    T out{};
    if (!read(r, out) || !r.finish()) return std::unexpected(r.error());
    return out;
}

// Reads T from a JSON value; the errors have no place (line 0).
template <class T>
std::expected<T, JsonError> from_value(const nlohmann::json& value) {
    auto out = from_text<T>(dump_compact(value));
    if (!out) {
        return std::unexpected(
            JsonError{.message = std::move(out.error().message),
                      .line = 0,
                      .column = 0,
                      .path = std::move(out.error().path)});
    }
    return out;
}

// Writes `v` as pretty JSON and a newline, replacing `path` atomically (see atomic_file.h).
template <class T>
std::expected<void, std::string> write_pretty_file(
    const std::filesystem::path& path, const T& v,
    const std::optional<std::filesystem::path>& temp = std::nullopt) {
    return write_file_atomic(path, to_pretty(v) + "\n", temp);
}

// Internally tagged variants ({"kind":"deny","message":"..."}): peek_tag() gives the tag (or
// read_tag() the variant's index among its names), then the variant's record is read with
// read() or read_alternative() (the tag is a key it does not know, so it is skipped), and
// write_tagged() puts the tag first.

// The string under `tag_key` in the next object, read without consuming anything; fails as a
// record read would ("missing field `kind`", "duplicate field `kind`", or a type error
// naming `expecting`).
bool peek_tag(Reader& r, std::string_view tag_key, std::string_view expecting, std::string& tag);
// Fails with "unknown variant `{found}`, expected one of `a`, `b`, ...".
bool unknown_variant(Reader& r, std::string_view found, std::span<const std::string_view> names);

// How a variant's tag may be given: by name only, or also by the variant's index (an integer).
enum class TagForm { name, name_or_index };

// The index in `names` of the variant that the next object's `tag_key` names, read without
// consuming anything. The tag may stand anywhere among the keys, once. Fails as a record read
// would ("missing field `kind`", "duplicate field `kind`", a type error naming `expecting`),
// with "unknown variant `{}`, expected one of ..." for a name not in `names`, and with
// "invalid value: integer `{}`, expected variant index 0 <= i < {n}" for an index out of range.
bool read_tag(Reader& r, std::string_view tag_key, std::string_view expecting,
              std::span<const std::string_view> names, TagForm form, std::size_t& index);

// Reads alternative `index` of variant `out` (or of a type derived from std::variant) from the
// next value.
template <class... Ts>
bool read_alternative(Reader& r, std::variant<Ts...>& out, std::size_t index) {
    bool ok = false;
    bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((index == I && (ok = json::read(r, out.template emplace<I>()), true)) || ...);
    }(std::index_sequence_for<Ts...>{});
    if (!known) return r.fail("variant index out of range");
    return ok;
}

// Record `v` as an object whose first key is `tag_key` with the value `tag`.
template <class J, DeclaredRecord T>
J write_tagged(std::string_view tag_key, std::string_view tag, const T& v) {
    J out = J::object();
    out[std::string(tag_key)] = std::string(tag);
    for (auto& [k, item] : write<J>(v).items()) out[k] = std::move(item);
    return out;
}

namespace detail {


template <class I>
constexpr std::string_view integer_name() {
    constexpr std::size_t bits = sizeof(I) * 8;
    if constexpr (std::is_signed_v<I>) {
        return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
    } else {
        return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
    }
}

// "struct X with N elements" (or "1 element").
std::string array_form_expecting(std::string_view expecting, std::size_t n);
bool read_enum_name(Reader& r, std::string_view expecting, std::string& name);

// Whether a member counts as empty for omit_when_empty(): no text, no elements, or zero.
// Other kinds of member are never empty.
template <class M>
bool is_empty(const M& m) {
    if constexpr (requires { m.empty(); }) {
        return m.empty();
    } else if constexpr (std::is_arithmetic_v<M>) {
        return m == M{};
    } else {
        return false;
    }
}

template <class M>
constexpr bool required(bool defaulted) {
    return !defaulted && !util::is_optional<M>::value;
}

}  // namespace detail

// Reads declared record T (object or array form) into `out`.
template <DeclaredRecord T>
bool read_record(Reader& r, T& out) {
    static constexpr auto info = describe<T>();
    static constexpr std::size_t n = info.size;
    Token t = r.peek();
    if (t == Token::object) {
        if (!r.begin_object(info.expecting)) return false;
        [[maybe_unused]] std::array<bool, n> seen{};
        std::string_view key;
        while (r.next_key(key)) {
            bool matched = false;
            bool ok = for_each_field<T>([&](const auto& f, auto index) {
                if (!f.has_key || f.key != key) return true;
                matched = true;
                if (seen[index.value]) {
                    r.fail("duplicate field `" + std::string(f.key) + "`");
                    return false;
                }
                seen[index.value] = true;
                return json::read(r, out.*f.member);
            });
            if (ok && !matched) ok = r.skip_value();
            if (!ok) return false;
        }
        if (r.failed()) return false;
        return for_each_field<T>([&](const auto& f, auto index) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            if (f.has_key && !seen[index.value] && detail::required<M>(f.defaulted)) {
                return r.fail("missing field `" + std::string(f.key) + "`");
            }
            return true;
        });
    }
    if (t == Token::array && !ObjectOnlyRecord<T>) {
        if (!r.begin_array(info.expecting)) return false;
        std::size_t keyed = 0;
        for_each_field<T>([&](const auto& f, auto) {
            keyed += f.has_key ? 1 : 0;
            return true;
        });
        std::size_t count = 0;
        bool ended = false;
        bool ok = for_each_field<T>([&](const auto& f, auto) {
            if (!f.has_key) return true;
            if (!ended && r.next_element()) {
                ++count;
                return json::read(r, out.*f.member);
            }
            if (r.failed()) return false;
            ended = true;
            if (f.defaulted) return true;
            return r.invalid_length(count, detail::array_form_expecting(info.expecting, keyed));
        });
        if (!ok) return false;
        if (ended) return true;
        if (!r.next_element()) return !r.failed();
        do {
            if (!r.skip_value()) return false;
            ++count;
        } while (r.next_element());
        if (r.failed()) return false;
        return r.invalid_length(count, detail::array_form_expecting(info.expecting, keyed));
    }
    return r.invalid_type(info.expecting);
}

template <class T, class Enable>
struct Codec {
    static bool read(Reader& r, T& out) {
        if constexpr (std::is_same_v<T, bool>) {
            return r.read_bool(out, "a boolean");
        } else if constexpr (std::is_same_v<T, std::string>) {
            return r.read_string(out, "a string");
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            std::string s;
            if (!r.read_string(s, "path string")) return false;
            out = std::move(s);
            return true;
        } else if constexpr (std::is_integral_v<T>) {
            return r.read_integer(out, detail::integer_name<T>());
        } else if constexpr (std::is_floating_point_v<T>) {
            double d = 0;
            if (!r.read_double(d, sizeof(T) == 4 ? "f32" : "f64")) return false;
            out = static_cast<T>(d);
            return true;
        } else if constexpr (util::is_optional<T>::value) {
            if (r.peek() == Token::null) {
                out.reset();
                return r.read_null("null");
            }
            return json::read(r, out.emplace());
        } else if constexpr (util::is_vector<T>::value) {
            if (!r.begin_array("a sequence")) return false;
            out.clear();
            while (r.next_element()) {
                if (!json::read(r, out.emplace_back())) return false;
            }
            return !r.failed();
        } else if constexpr (util::is_string_map<T>::value) {
            if (!r.begin_object("a map")) return false;
            out.clear();
            std::string_view k;
            while (r.next_key(k)) {
                std::string key(k);
                typename T::mapped_type item{};
                if (!json::read(r, item)) return false;
                out.insert_or_assign(std::move(key), std::move(item));
            }
            return !r.failed();
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            return r.read_raw(out);
        } else if constexpr (DeclaredEnum<T>) {
            static constexpr auto info = describe<T>();
            std::string name;
            if (!detail::read_enum_name(r, info.expecting, name)) return false;
            for (const auto& e : info.names) {
                if (e.json == name) {
                    out = e.value;
                    return true;
                }
            }
            static constexpr auto names = [] {
                std::array<std::string_view, info.names.size()> a{};
                for (std::size_t i = 0; i < a.size(); ++i) a[i] = info.names[i].json;
                return a;
            }();
            return unknown_variant(r, name, names);
        } else if constexpr (DeclaredRecord<T>) {
            return read_record(r, out);
        } else {
            static_assert(sizeof(T) == 0, "no JSON form for this type: declare it or specialise Codec");
        }
    }

    template <class J>
    static J write(const T& v) {
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                      std::is_arithmetic_v<T>) {
            return J(v);
        } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
            return J(v.native());
        } else if constexpr (util::is_optional<T>::value) {
            return v ? json::write<J>(*v) : J(nullptr);
        } else if constexpr (util::is_vector<T>::value) {
            J out = J::array();
            for (const auto& item : v) out.push_back(json::write<J>(item));
            return out;
        } else if constexpr (util::is_string_map<T>::value) {
            J out = J::object();
            for (const auto& [k, item] : v) out[k] = json::write<J>(item);
            return out;
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            return J(v);
        } else if constexpr (DeclaredEnum<T>) {
            for (const auto& e : describe<T>().names) {
                if (e.value == v) return J(std::string(e.json));
            }
            return J(nullptr);  // a value outside the declared table
        } else if constexpr (DeclaredRecord<T>) {
            J out = J::object();
            for_each_field<T>([&](const auto& f, auto) {
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                if (!f.has_key) return true;
                const M& m = v.*f.member;
                if constexpr (util::is_optional<M>::value) {
                    if (!m && f.omit_if_absent) return true;
                }
                if (f.omit_if_empty && detail::is_empty(m)) return true;
                out[std::string(f.key)] = json::write<J>(m);
                return true;
            });
            return out;
        } else {
            static_assert(sizeof(T) == 0, "no JSON form for this type: declare it or specialise Codec");
        }
    }
};

}  // namespace kivo_core::util::json
