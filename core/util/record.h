#pragma once

// Declared records: a type lists its members once, next to its definition, and the JSON
// layer (json_record.h) and the debug text (debug_text.h) walk that list. Usage, at namespace
// scope right after the struct, in the struct's own namespace:
//
//   struct ModelSlot { std::string provider; std::string model; };
//   KIVO_RECORD(ModelSlot, provider, model);
//
//   KIVO_RECORD_FIELDS(Request,
//       KIVO_FIELD(target),
//       KIVO_FIELD(fix_cap).omit_when_absent(),
//       KIVO_FIELD(type_).with_key("type"),
//       KIVO_FIELD(approved).without_key(),
//       KIVO_FIELD(tokens).or_default().omit_when_empty());
//   KIVO_OBJECT_ONLY(Request);   // refuse the array form on read
//
//   enum class Autonomy { off, safe, all };
//   KIVO_ENUM(Autonomy, {Autonomy::off, "off", "Off"}, {Autonomy::safe, "safe", "Safe"},
//             {Autonomy::all, "all", "All"});
//
// Equality is the struct's own `bool operator==(const T&) const = default;`.

#include <array>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivo_core::util {

// One member of a declared record and how JSON treats it.
template <class T, class M>
struct Field {
    using record_type = T;
    using member_type = M;

    std::string_view name;  // the member's name (debug text)
    std::string_view key;   // its JSON key
    M T::*member;
    bool defaulted = false;       // missing on read (or cut from the array form): keeps its default
    bool omit_if_absent = false;  // an absent optional is left out instead of written as null
    bool omit_if_empty = false;   // an empty text, list or map, a 0 or false is left out
    bool has_key = true;          // false: in memory only, never read or written as JSON

    constexpr Field with_key(std::string_view k) const {
        Field f = *this;
        f.key = k;
        return f;
    }
    constexpr Field or_default() const {
        Field f = *this;
        f.defaulted = true;
        return f;
    }
    constexpr Field omit_when_absent() const {
        Field f = *this;
        f.omit_if_absent = true;
        return f;
    }
    constexpr Field omit_when_empty() const {
        Field f = *this;
        f.omit_if_empty = true;
        return f;
    }
    constexpr Field without_key() const {
        Field f = *this;
        f.has_key = false;
        return f;
    }
};

// A member whose JSON key is its name.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{.name = name, .key = name, .member = member};
}

// The member list of record T, in declaration order.
template <class T, class... Fs>
struct RecordInfo {
    std::string_view name;       // "SessionSpec"
    std::string_view expecting;  // "struct SessionSpec", as readers name what they wanted
    std::tuple<Fs...> fields;
    static constexpr std::size_t size = sizeof...(Fs);
};

template <class T, class... Fs>
constexpr RecordInfo<T, Fs...> make_record(std::string_view name, std::string_view expecting,
                                           Fs... fields) {
    return RecordInfo<T, Fs...>{name, expecting, std::tuple<Fs...>{fields...}};
}

// One value of a declared enumeration: its JSON name and its debug name.
template <class E>
struct EnumName {
    E value;
    std::string_view json;
    std::string_view debug;
};

template <class E, std::size_t N>
struct EnumInfo {
    std::string_view name;
    std::string_view expecting;  // "enum Autonomy"
    std::array<EnumName<E>, N> names;
};

template <class E, std::size_t N>
constexpr EnumInfo<E, N> make_enum(std::string_view name, std::string_view expecting,
                                   std::array<EnumName<E>, N> names) {
    return EnumInfo<E, N>{name, expecting, names};
}

// A type declared with KIVO_RECORD / KIVO_RECORD_FIELDS.
template <class T>
concept DeclaredRecord = std::is_class_v<T> && requires {
    kivo_describe(static_cast<const T*>(nullptr)).fields;
};

// A record declared with KIVO_OBJECT_ONLY: its readers take only the object form.
template <class T>
concept ObjectOnlyRecord = DeclaredRecord<T> && requires {
    { kivo_object_only(static_cast<const T*>(nullptr)) } -> std::same_as<bool>;
};

// An enumeration declared with KIVO_ENUM.
template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires {
    kivo_describe(static_cast<const T*>(nullptr)).names;
};

template <class T>
constexpr auto describe() {
    return kivo_describe(static_cast<const T*>(nullptr));
}

// Calls fn(field, index) for each member of record T in declaration order while it returns
// true; false when fn stopped early.
template <DeclaredRecord T, class Fn>
constexpr bool for_each_field(Fn&& fn) {
    constexpr auto info = describe<T>();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (fn(std::get<I>(info.fields), std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<info.size>{});
}

// The member kinds the record walkers (JSON layer, debug text) treat specially.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace kivo_core::util

// Preprocessor iteration over up to 256 arguments.
#define KIVO_PP_PARENS ()
#define KIVO_PP_EXPAND(...) KIVO_PP_EXPAND3(KIVO_PP_EXPAND3(KIVO_PP_EXPAND3(KIVO_PP_EXPAND3(__VA_ARGS__))))
#define KIVO_PP_EXPAND3(...) KIVO_PP_EXPAND2(KIVO_PP_EXPAND2(KIVO_PP_EXPAND2(KIVO_PP_EXPAND2(__VA_ARGS__))))
#define KIVO_PP_EXPAND2(...) KIVO_PP_EXPAND1(KIVO_PP_EXPAND1(KIVO_PP_EXPAND1(KIVO_PP_EXPAND1(__VA_ARGS__))))
#define KIVO_PP_EXPAND1(...) __VA_ARGS__
#define KIVO_PP_FOR_EACH(macro, ...) \
    __VA_OPT__(KIVO_PP_EXPAND(KIVO_PP_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define KIVO_PP_FOR_EACH_STEP(macro, first, ...) \
    macro(first) __VA_OPT__(, KIVO_PP_FOR_EACH_AGAIN KIVO_PP_PARENS(macro, __VA_ARGS__))
#define KIVO_PP_FOR_EACH_AGAIN() KIVO_PP_FOR_EACH_STEP

// A member of the record being declared, keyed by its own name (see the top of this file).
#define KIVO_FIELD(member) ::kivo_core::util::field(#member, &kivo_record_self::member)

// Declares record Type with the given KIVO_FIELD(...) entries, in declaration order.
#define KIVO_RECORD_FIELDS(Type, ...)                                              \
    [[maybe_unused]] constexpr auto kivo_describe(const Type*) {                   \
        using kivo_record_self [[maybe_unused]] = Type;                                           \
        return ::kivo_core::util::make_record<Type>(#Type, "struct " #Type __VA_OPT__(, ) \
                                                        __VA_ARGS__);              \
    }                                                                              \
    static_assert(true)

// Declares record Type whose members are all keyed by their own names.
#define KIVO_RECORD(Type, ...) \
    KIVO_RECORD_FIELDS(Type __VA_OPT__(, KIVO_PP_FOR_EACH(KIVO_FIELD, __VA_ARGS__)))

// Marks record Type as readable from an object only: its array form is refused as a type
// error. For records that nothing writes as arrays, where a second accepted shape only adds
// ways to be wrong.
#define KIVO_OBJECT_ONLY(Type)                                  \
    [[maybe_unused]] constexpr bool kivo_object_only(const Type*) { return true; } \
    static_assert(true)

// Declares enumeration Type with {value, "json name", "DebugName"} entries.
#define KIVO_ENUM(Type, ...)                                                         \
    [[maybe_unused]] constexpr auto kivo_describe(const Type*) {                     \
        return ::kivo_core::util::make_enum(                                         \
            #Type, "enum " #Type,                                                    \
            std::to_array<::kivo_core::util::EnumName<Type>>({__VA_ARGS__}));        \
    }                                                                                \
    static_assert(true)
