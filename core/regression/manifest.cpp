/*
 * Turns the YAML text of a scenario manifest into a typed record and checks it. Parser events are
 * first collected into a flat node tree, with size and depth limits applied while it grows; a
 * decoder then fills the declared records from that tree, resolving scalars as it goes; semantic
 * checks run last, on the finished record. Each stage stops at its first error and returns it as
 * text, and the first two add the line and column when known. Reading from text covers shape only,
 * while loading from a path also runs the semantic checks.
 */
#include "core/regression/manifest.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/regression/slug.h"
#include "core/util/debug_text.h"
#include "core/util/digest.h"
#include "core/util/json_record.h"
#include "core/util/json_write.h"
#include "core/util/read_file.h"
#include "core/util/text.h"

namespace kivo_core::regression {
namespace {

// ---------------------------------------------------------------------------------------
// The document tree. yaml-cpp's event interface reports every mapping key, so a key given
// twice stays visible (its node API would keep one of them). The tree lives in one flat
// vector: nothing about it recurses, and an alias is a second reference to the anchored node
// rather than a copy, with the size it stands for counted against kMaxNodes.

// Deepest nesting of sequences and mappings, counted through aliases too.
constexpr std::size_t kMaxDepth = 64;
// Most nodes a document may stand for once every alias is expanded.
constexpr std::uint64_t kMaxNodes = 100'000;
// Largest manifest file read.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

// `null` is a null the parser itself reported. A `scalar` can still turn out to be null once
// scalar_type() looks at its text.
enum class NodeKind { null, scalar, sequence, map };

// Nodes refer to each other by index into Tree::nodes, because pointers would dangle when the
// vector grows. For a collection, `size` and `height` hold their final values only once `done` is
// set.
struct Node {
    NodeKind kind = NodeKind::null;
    YAML::Mark mark;
    std::string tag;
    std::string text;                  // scalars
    std::vector<std::uint32_t> items;  // sequence elements; map keys and values alternating
    std::uint64_t size = 1;            // nodes it stands for, aliases expanded
    std::size_t height = 0;            // collection levels within it, aliases expanded
    // False while a collection is still being read; an alias to such a node would close a cycle.
    bool done = false;
};

std::string at(std::string message, const YAML::Mark& mark) {
    if (mark.is_null() || mark.line < 0 || mark.column < 0) return message;
    return fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

// Thrown by the event handler to stop yaml-cpp where a limit is crossed; caught in parse().
struct Refusal {
    std::string text;
};

// yaml-cpp writes the escapes "\N" and "\_" of a quoted scalar as the single bytes 0x85 and
// 0xA0 instead of as UTF-8. From valid UTF-8 input (without NUL, see parse()) those are the
// only bytes it leaves ill-formed, and they always stand between whole characters.
std::string as_utf8(std::string_view s) {
    std::string out;
    for (;;) {
        std::size_t good = util::valid_utf8_prefix(s);
        out.append(s.substr(0, good));
        if (good == s.size()) return out;
        auto byte = static_cast<unsigned char>(s[good]);
        // Writes the byte as the two-byte UTF-8 form of the code point with the same number: 0x85
        // gives 0xC0 | 2 = 0xC2, then 0x80 | 5 = 0x85.
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
        s.remove_prefix(good + 1);
    }
}

// `root` stays empty until a node arrives with no collection open around it.
struct Tree {
    std::vector<Node> nodes;
    std::optional<std::uint32_t> root;
};

// Fills a Tree from the events of one document. `open_` is the stack of collections not yet
// closed, and a new node always goes into the innermost one. Limits are enforced by throwing,
// which can leave the tree half built, so a tree may be used only when parsing ended without an
// exception.
class TreeBuilder final : public YAML::EventHandler {
public:
    explicit TreeBuilder(Tree& tree) : nodes_(tree.nodes), root_(tree.root) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Node n;
        n.kind = NodeKind::null;
        n.mark = mark;
        n.done = true;
        add(std::move(n), anchor);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node n;
        n.kind = NodeKind::scalar;
        n.mark = mark;
        n.tag = tag;
        n.text = as_utf8(value);
        n.done = true;
        add(std::move(n), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) throw Refusal{at("unknown anchor", mark)};
        const Node& target = nodes_[it->second];
        // In `&a [*a]` the alias arrives while the sequence is still open. Accepting it would make
        // the tree cyclic, and the target's size and height are not known yet.
        if (!target.done) throw Refusal{at("recursive alias", mark)};
        // The target hangs below the open collections, so its levels add to theirs: 60 open and a
        // target of height 5 make 65, which is refused.
        if (open_.size() + target.height > kMaxDepth) throw too_deep(mark);
        // Charges the full expanded size although nothing is copied: ten aliases to a list
        // standing for 10 nodes add 100. This bounds the work of the decoder, which visits an
        // aliased node once per reference.
        count(target.size, mark);
        attach(it->second);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(NodeKind::sequence, mark, tag, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(NodeKind::map, mark, tag, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    static Refusal too_deep(const YAML::Mark& mark) {
        return Refusal{at(fmt::format("nesting deeper than {} levels", kMaxDepth), mark)};
    }

    // `n` is 1 for a new node, or the size of a finished node, whose parts `total_` has already
    // counted.
    void count(std::uint64_t n, const YAML::Mark& mark) {
        // total_ <= kMaxNodes and n <= kMaxNodes here, so the sum cannot wrap.
        total_ += n;
        if (total_ > kMaxNodes) {
            throw Refusal{at(fmt::format("document expands past {} nodes", kMaxNodes), mark)};
        }
    }

    // Keys and values of a map arrive in turn and are appended alike, which gives `items` its
    // alternating layout.
    void attach(std::uint32_t index) {
        if (open_.empty()) {
            root_ = index;
        } else {
            nodes_[open_.back()].items.push_back(index);
        }
    }

    // Counts before storing, so the limit stops the vector from growing. The anchor is registered
    // before any child arrives; that is how OnAlias can find a target that is still open and
    // report the recursion.
    std::uint32_t add(Node n, YAML::anchor_t anchor) {
        count(1, n.mark);
        // Fits in 32 bits, since count() keeps the number of stored nodes within kMaxNodes.
        auto index = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(std::move(n));
        if (anchor != YAML::NullAnchor) anchors_[anchor] = index;
        attach(index);
        return index;
    }

    void open(NodeKind kind, const YAML::Mark& mark, const std::string& tag,
              YAML::anchor_t anchor) {
        // Tested before the node is added: with 63 collections open the 64th is accepted, with 64
        // open the next one is refused.
        if (open_.size() + 1 > kMaxDepth) throw too_deep(mark);
        Node n;
        n.kind = kind;
        n.mark = mark;
        n.tag = tag;
        // add() runs before the push, so the new collection is attached to its parent and not to
        // itself.
        open_.push_back(add(std::move(n), anchor));
    }

    // Finishes the innermost collection from its children, which are all done by now: nested
    // collections close first, and aliases point to finished nodes. For `[a, [b]]` the inner list
    // gets size 2 and height 1, the outer one size 1 + 1 + 2 = 4 and height 2.
    void close() {
        if (open_.empty()) return;
        Node& n = nodes_[open_.back()];
        open_.pop_back();
        std::uint64_t size = 1;
        std::size_t height = 0;
        for (std::uint32_t i : n.items) {
            size += nodes_[i].size;
            height = std::max(height, nodes_[i].height);
        }
        n.size = size;
        n.height = height + 1;
        n.done = true;
    }

    std::vector<Node>& nodes_;
    std::optional<std::uint32_t>& root_;
    // Indices of the open collections, outermost first; its length is the current depth.
    std::vector<std::uint32_t> open_;
    std::unordered_map<YAML::anchor_t, std::uint32_t> anchors_;
    // Nodes counted so far with aliases expanded, so it can exceed nodes_.size().
    std::uint64_t total_ = 0;
};

// Refuses any document after the first before reading a node of it.
class SecondDocument final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override {
        throw Refusal{at("more than one document", mark)};
    }
    // The remaining callbacks do nothing: they satisfy the interface, and the throw above ends
    // parsing before a node could arrive.
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The one document of `text` as a tree, or the reader's error text.
std::expected<Tree, std::string> parse(std::string_view text) {
    // yaml-cpp reads a NUL inside a plain scalar as the start of an escape ("x<NUL>N" gives
    // "x\x85"); YAML allows no NUL in a stream anyway.
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        std::string_view before = text.substr(0, nul);
        std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0
        YAML::Mark mark;
        mark.line = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
        // Columns count characters, not bytes: a NUL right after "é" is reported at column 2,
        // although two bytes come before it.
        mark.column = static_cast<int>(util::count_chars(before.substr(line_start)));
        return std::unexpected(at("NUL character", mark));
    }
    Tree tree;
    try {
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        TreeBuilder builder(tree);
        // False means the stream holds no document at all, as with empty text or text made of
        // comments.
        if (!parser.HandleNextDocument(builder)) {
            return std::unexpected("EOF while parsing a value");
        }
        SecondDocument second;
        // The result is ignored because false, no further document, is the wanted outcome. Another
        // document makes the handler throw, and a syntax error met here surfaces as a
        // YAML::Exception.
        parser.HandleNextDocument(second);
    } catch (const Refusal& r) {
        return std::unexpected(r.text);
    } catch (const YAML::Exception& e) {
        // This handler has to stand before the one for std::exception, a base of YAML::Exception.
        // Using `msg` and `mark` instead of what() keeps the position in the same form as the
        // other refusals.
        return std::unexpected(at(e.msg, e.mark));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Callers dereference `root` without a test, so a tree is never returned without one.
    if (!tree.root) return std::unexpected("EOF while parsing a value");
    return tree;
}

// ---------------------------------------------------------------------------------------
// Scalars are resolved with the YAML 1.2 core schema. A plain scalar is a null, a boolean,
// an integer, a float or text by its content; a quoted or block scalar (tag "!") and one
// tagged !!str are text whatever they hold.

enum class ScalarType { null, boolean, integer, floating, text };

// An empty run does not count as digits, which keeps a bare "0x", "0o" or "-" from being an
// integer.
bool is_digits(std::string_view s, bool (*digit)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), digit);
}
bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) {
    return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Removes one sign at most, so "+-5" keeps a sign and fails the digit tests that follow.
std::string_view without_sign(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s;
}

// The prefixed forms take no sign: "-0x1F" falls through to the decimal test, fails there and ends
// up as text. A leading zero alone does not mean octal, so "010" is ten.
bool is_core_int(std::string_view s) {
    if (s.starts_with("0o")) return is_digits(s.substr(2), oct_digit);
    if (s.starts_with("0x")) return is_digits(s.substr(2), hex_digit);
    return is_digits(without_sign(s), dec_digit);
}

// Also matches plain integers such as "12", so scalar_type() has to try is_core_int() first.
bool is_core_float(std::string_view s) {
    static constexpr std::array<std::string_view, 6> kSpecial = {".inf", ".Inf", ".INF",
                                                                 ".nan", ".NaN", ".NAN"};
    if (std::find(kSpecial.begin(), kSpecial.end(), s) != kSpecial.end()) return true;
    std::string_view body = without_sign(s);
    // Infinity may carry a sign but not-a-number may not: "-.inf" is a float, "-.nan" is text.
    if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
    // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?, with a digit before or after the point.
    std::size_t i = 0;
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." and ".e3" do not.
    std::size_t digits = 0;
    while (i < body.size() && dec_digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && dec_digit(body[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        // The exponent must be the whole rest of the text: "1e5" passes, "1e" and "1e5x" do not.
        if (!is_digits(body.substr(std::min(i, body.size())), dec_digit)) return false;
        return true;
    }
    return i == body.size();
}

// The tag is looked at first, then the content from the narrowest form to the widest. Tags other
// than the two tested here change nothing: the content alone decides.
ScalarType scalar_type(const Node& n) {
    if (n.kind == NodeKind::null) return ScalarType::null;
    if (n.tag == "!" || n.tag == "tag:yaml.org,2002:str") return ScalarType::text;
    const std::string& s = n.text;
    // An empty scalar gets here only without a text tag, as in `key: !!int`; a quoted "" has
    // already returned as text.
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
        return ScalarType::null;
    }
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
        s == "FALSE") {
        return ScalarType::boolean;
    }
    if (is_core_int(s)) return ScalarType::integer;
    if (is_core_float(s)) return ScalarType::floating;
    return ScalarType::text;
}

// A core-schema integer's value: its sign and magnitude, or overflow past 64 bits.
struct IntValue {
    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
};

// Expects text that is_core_int() has accepted; the digit arithmetic below does not check the
// characters again.
IntValue int_value(std::string_view s) {
    IntValue v;
    unsigned base = 10;
    if (s.starts_with("0o")) {
        base = 8;
        s.remove_prefix(2);
    } else if (s.starts_with("0x")) {
        base = 16;
        s.remove_prefix(2);
    } else {
        v.negative = s.starts_with('-');
        s = without_sign(s);
    }
    for (char c : s) {
        unsigned d = dec_digit(c) ? unsigned(c - '0')
                     : (c >= 'a' && c <= 'f') ? unsigned(c - 'a' + 10)
                                              : unsigned(c - 'A' + 10);
        // The test for magnitude * base + d > max, rearranged so that it cannot itself wrap. In
        // decimal, a magnitude of 1844674407370955161 followed by 5 gives exactly the largest
        // 64-bit value and passes; followed by 6 the right side drops to 1844674407370955160 and
        // the value overflows.
        if (v.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
            v.overflow = true;
            return v;
        }
        v.magnitude = v.magnitude * base + d;
    }
    // Decoder::read() refuses negative numbers, so clearing the sign is what lets "-0" be read as
    // zero.
    if (v.magnitude == 0) v.negative = false;  // -0
    return v;
}

// How a refusal names the value it found.
std::string describe(const Node& n) {
    switch (n.kind) {
        case NodeKind::sequence: return "sequence";
        case NodeKind::map: return "map";
        case NodeKind::null: return "null";
        case NodeKind::scalar: break;
    }
    switch (scalar_type(n)) {
        case ScalarType::null: return "null";
        case ScalarType::boolean:
            // The text is one of six known spellings, so its first letter decides; `True` and
            // `TRUE` are both shown as `true`.
            return fmt::format("boolean `{}`", n.text.front() == 't' || n.text.front() == 'T');
        case ScalarType::integer: return fmt::format("integer `{}`", n.text);
        case ScalarType::floating: return fmt::format("floating point `{}`", n.text);
        case ScalarType::text: return "string " + util::debug_quote(n.text);
    }
    return "value";
}

// "`a` or `b`"; "one of `a`, `b`, `c`" from three values on.
std::string variant_list(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() >= 3) out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
    }
    return out;
}

// Covers both a null reported by the parser and a plain scalar such as `~` or `null`.
bool is_null(const Node& n) {
    return n.kind == NodeKind::null ||
           (n.kind == NodeKind::scalar && scalar_type(n) == ScalarType::null);
}

// ---------------------------------------------------------------------------------------
// The typed decoder: walks the declared records of manifest.h over the tree. It descends
// only as deep as the record types nest, whatever the document holds; an undeclared key's
// value is never visited.

class Decoder {
public:
    // Keeps a reference to the nodes, so the tree must outlive the decoder.
    explicit Decoder(const std::vector<Node>& nodes) : nodes_(nodes) {}

    // Meaningful only after read() has returned false.
    const std::string& error() const { return error_; }

    // The type of `out` picks the branch at compile time; containers and records call back into it
    // for their parts. On false, `out` may be partly filled and must not be used.
    template <class T>
    bool read(std::uint32_t index, T& out) {
        const Node& n = nodes_[index];
        if constexpr (std::is_same_v<T, std::string>) {
            // Nothing is converted to text: a plain `12` or `true` in a string field is refused
            // and has to be quoted.
            if (n.kind != NodeKind::scalar || scalar_type(n) != ScalarType::text) {
                return invalid_type(n, "a string");
            }
            out = n.text;
            return true;
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> &&
                             !std::is_same_v<T, bool>) {
            constexpr std::string_view name = util::json::detail::integer_name<T>();
            if (n.kind != NodeKind::scalar || scalar_type(n) != ScalarType::integer) {
                return invalid_type(n, name);
            }
            IntValue v = int_value(n.text);
            // The range is tested on the 64-bit value before the cast, so 256 for an 8-bit field
            // is refused instead of becoming 0.
            if (v.negative || v.overflow || v.magnitude > std::numeric_limits<T>::max()) {
                return fail(n,
                            fmt::format("invalid value: integer `{}`, expected {}", n.text, name));
            }
            out = static_cast<T>(v.magnitude);
            return true;
        } else if constexpr (util::is_optional<T>::value) {
            // Null is handled here, before the inner type sees it; a string, for one, would refuse
            // it.
            if (is_null(n)) {
                out.reset();
                return true;
            }
            return read(index, out.emplace());
        } else if constexpr (util::is_vector<T>::value) {
            // Drops whatever the field held before, so the document's items replace a default
            // rather than extend it.
            out.clear();
            // A key with nothing after it reads as an empty list. Whether that is acceptable is
            // left to the semantic checks; check_waves(), for one, refuses it.
            if (is_null(n)) return true;
            if (n.kind != NodeKind::sequence) return invalid_type(n, "a sequence");
            for (std::uint32_t item : n.items) {
                if (!read(item, out.emplace_back())) return false;
            }
            return true;
        } else if constexpr (util::DeclaredEnum<T>) {
            static constexpr auto info = util::describe<T>();
            if (n.kind != NodeKind::scalar || scalar_type(n) != ScalarType::text) {
                return invalid_type(n, info.expecting);
            }
            for (const auto& e : info.names) {
                // Names match exactly, letter case included.
                if (e.json == n.text) {
                    out = e.value;
                    return true;
                }
            }
            // Picks out the names alone at compile time, as variant_list() takes a plain span of
            // them.
            static constexpr auto names = [] {
                std::array<std::string_view, info.names.size()> a{};
                for (std::size_t i = 0; i < a.size(); ++i) a[i] = info.names[i].json;
                return a;
            }();
            return fail(n, fmt::format("unknown variant `{}`, expected {}", n.text,
                                       variant_list(names)));
        } else if constexpr (util::DeclaredRecord<T>) {
            return read_record(n, out);
        } else {
            // The condition depends on T, so it fires only when read() is instantiated for a type
            // that no branch above takes.
            static_assert(sizeof(T) == 0, "no YAML form for this type");
        }
    }

private:
    // Works in two passes: first the document's keys in their own order, then the declared fields
    // to find those not given. A bad value or a duplicate key is therefore reported ahead of a
    // missing field.
    template <class T>
    bool read_record(const Node& n, T& out) {
        static constexpr auto info = util::describe<T>();
        if (n.kind != NodeKind::map && !is_null(n)) return invalid_type(n, info.expecting);
        // One flag per declared field, by its position in the declaration.
        std::array<bool, info.size> seen{};
        // A null value is the empty record: only its missing keys can be wrong.
        if (n.kind == NodeKind::map) {
            for (std::size_t i = 0; i + 1 < n.items.size(); i += 2) {
                const Node& key = nodes_[n.items[i]];
                std::uint32_t value = n.items[i + 1];
                if (key.kind != NodeKind::scalar) continue;  // never a declared key
                bool ok = util::for_each_field<T>([&](const auto& f, auto index) {
                    // Only the key's text counts, not its quoting, so `version` and `"version"`
                    // name the same field and together are a duplicate.
                    if (f.key != key.text) return true;
                    if (seen[index.value]) {
                        // Points at the second occurrence, and comes before its value is read, so
                        // the first value is not overwritten.
                        return fail(key, fmt::format("duplicate field `{}`", f.key));
                    }
                    seen[index.value] = true;
                    return read(value, out.*f.member);
                });
                if (!ok) return false;
            }
        }
        return util::for_each_field<T>([&](const auto& f, auto index) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            if (!seen[index.value] && util::json::detail::required<M>(f.defaulted)) {
                // An absent key has no position of its own, so the message points at the record
                // that lacks it.
                return fail(n, fmt::format("missing field `{}`", f.key));
            }
            return true;
        });
    }

    bool invalid_type(const Node& n, std::string_view expecting) {
        return fail(n, fmt::format("invalid type: {}, expected {}", describe(n), expecting));
    }

    // Returns false so that callers can report and leave in one statement. Reading stops at the
    // first failure, so a stored message is not replaced by a later one.
    bool fail(const Node& n, std::string message) {
        error_ = at(std::move(message), n.mark);
        return false;
    }

    const std::vector<Node>& nodes_;
    std::string error_;
};

// ---------------------------------------------------------------------------------------
// Semantic checks.

// A wave key: what a scenario id may hold, plus A–Z and "_".
bool is_wave_key(std::string_view key) {
    return !key.empty() && std::ranges::all_of(key, [](char c) {
        return is_slug_char(c) || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

// Looked for literally in the namespace and in payload.root; the checks do not substitute it.
constexpr std::string_view kBatch = "{batch}";

// Checks the keys, then looks for a cycle by releasing waves whose blockers are all released. For
// a, b blocked by a, and c blocked by b, the pending counts are 0, 1, 1 and all three are released
// in turn. If a is also blocked by c, the counts are 1, 1, 1, nothing is ready and 0 of 3 are
// released.
std::expected<void, std::string> check_waves(const std::vector<WaveSpec>& waves) {
    if (waves.empty()) return std::unexpected("waves пуст — сценарию нечего материализовывать");
    // The views point into `waves`, which does not change during the call. All keys are indexed
    // before any `blocked_by` is read, so a wave may name one that is listed after it.
    std::map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < waves.size(); ++i) {
        const std::string& key = waves[i].key;
        if (!is_wave_key(key)) {
            return std::unexpected(fmt::format("ключ волны {} — только [A-Za-z0-9_-]", key));
        }
        if (!index.emplace(key, i).second) {
            return std::unexpected(fmt::format("дубль ключа волны {}", key));
        }
    }
    // Blockers are counted once per wave they name, so that a wave listed twice in one
    // `blocked_by` is released by that wave once, like any other.
    std::vector<std::size_t> pending(waves.size(), 0);
    // The reverse of `blocked_by`: entry k lists the waves that wait for wave k.
    std::vector<std::vector<std::size_t>> unblocks(waves.size());
    for (std::size_t w = 0; w < waves.size(); ++w) {
        std::set<std::size_t> blockers;
        for (const std::string& entry : waves[w].blocked_by) {
            // The release loop would catch this too, but could only report a cycle without naming
            // the wave.
            if (entry == waves[w].key) {
                return std::unexpected(fmt::format("волна {} блокирует сама себя", entry));
            }
            auto it = index.find(entry);
            if (it == index.end()) {
                return std::unexpected(
                    fmt::format("blocked_by: волна {} не описана в waves", entry));
            }
            if (blockers.insert(it->second).second) unblocks[it->second].push_back(w);
        }
        pending[w] = blockers.size();
    }
    std::vector<std::size_t> ready;
    for (std::size_t w = 0; w < waves.size(); ++w) {
        if (pending[w] == 0) ready.push_back(w);
    }
    std::size_t released = 0;
    while (!ready.empty()) {
        // Taking the last one is enough: the order of release does not affect how many waves are
        // released.
        std::size_t k = ready.back();
        ready.pop_back();
        ++released;
        for (std::size_t w : unblocks[k]) {
            // A count reaches zero once, so a wave enters `ready` at most once and `released`
            // cannot exceed the number of waves.
            if (--pending[w] == 0) ready.push_back(w);
        }
    }
    // Waves on a cycle, and those waiting behind one, never reach zero and stay unreleased.
    if (released < waves.size()) {
        return std::unexpected("цикл в wave graph — blocked_by не разрешим");
    }
    return {};
}

bool names_wave(const std::vector<WaveSpec>& waves, std::string_view key) {
    return std::any_of(waves.begin(), waves.end(), [&](const WaveSpec& w) { return w.key == key; });
}

// Judges the text of the fields alone; the file system is not consulted. A `kind` made of blanks
// counts as empty.
std::expected<void, std::string> check_payload(const PayloadSpec& payload) {
    if (util::trim(payload.kind).empty()) return std::unexpected("payload.kind пуст");
    const std::string& root = payload.root;
    if (root.empty() || root.starts_with('/')) {
        return std::unexpected(fmt::format("payload.root {} — только относительный путь", root));
    }
    std::string_view rest = root;
    for (;;) {
        std::size_t slash = rest.find('/');
        // Compares whole segments: `a/../{batch}` is refused while `a..b/{batch}` passes. In the
        // last segment `slash` is npos, and substr() takes all that is left.
        if (rest.substr(0, slash) == "..") {
            return std::unexpected(
                fmt::format("payload.root {} с `..` — выход из репы запрещён", root));
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (root.find(kBatch) == std::string::npos) {
        return std::unexpected(
            fmt::format("payload.root {} без {} — payload обязан быть batch-scoped", root, kBatch));
    }
    return {};
}

}  // namespace

// Starts from the decoded record, not the YAML, so layout, comments and key order in the file do
// not matter. digest() hashes these bytes, so a change to the JSON form of the record changes the
// digests of existing manifests.
std::string canonical_json(const ScenarioManifest& manifest) {
    return util::json::dump_compact(util::json::to_value(manifest));
}

std::string ScenarioManifest::digest() const { return util::sha256_hex(canonical_json(*this)); }

// Checks types and required keys but not meaning; a caller that needs a usable manifest also has
// to run check_scenario_manifest().
std::expected<ScenarioManifest, std::string> read_scenario_manifest(std::string_view yaml) {
    auto tree = parse(yaml);
    if (!tree) return std::unexpected(std::move(tree.error()));
    Decoder decoder(tree->nodes);
    ScenarioManifest out;
    if (!decoder.read(*tree->root, out)) return std::unexpected(decoder.error());
    return out;
}

std::expected<void, std::string> check_scenario_id(std::string_view id) {
    if (!is_slug(id)) return std::unexpected(fmt::format("scenario id {} — только [a-z0-9-]", id));
    return {};
}

// Runs the checks in a fixed order and returns the first failure. The version comes first, as the
// rules below belong to version 1, and the waves come before the events and the fault that refer
// to them by key.
std::expected<void, std::string> check_scenario_manifest(const ScenarioManifest& m) {
    if (m.version != 1) {
        return std::unexpected(
            fmt::format("незнакомая version {} (контракт понимает {})", m.version, 1));
    }
    if (auto id = check_scenario_id(m.scenario); !id) return id;
    if (m.namespace_.find(kBatch) == std::string::npos) {
        return std::unexpected(fmt::format(
            "namespace {} без {} — batch/run namespace обязан быть уникальным", m.namespace_,
            kBatch));
    }
    if (auto waves = check_waves(m.waves); !waves) return waves;
    for (const OperatorEventSpec& e : m.expected.operator_events) {
        // An event that names no wave has nothing to look up and passes.
        if (e.wave && !names_wave(m.waves, *e.wave)) {
            return std::unexpected(
                fmt::format("operator_events: волна {} не описана в waves", *e.wave));
        }
    }
    // Zero is refused rather than taken to mean that there is no target.
    if (m.soft_time_target_secs == 0u) {
        return std::unexpected("soft_time_target_secs: 0 — убери ключ или задай цель");
    }
    // Pairs hold pointers, so the models are not copied: `*value` tests whether one is set,
    // `**value` is its text. An unset model passes, a blank one does not.
    for (auto [slot, value] : {std::pair{"executor", &m.models.executor},
                               std::pair{"judge", &m.models.judge}}) {
        if (*value && util::trim(**value).empty()) {
            return std::unexpected(
                fmt::format("models.{} пуст (убери ключ или задай модель)", slot));
        }
    }
    if (auto payload = check_payload(m.payload); !payload) return payload;
    if (m.fault && !names_wave(m.waves, m.fault->wave)) {
        return std::unexpected(fmt::format("fault: волна {} не описана в waves", m.fault->wave));
    }
    return {};
}

// Reads, decodes and checks in that order, and each message begins with the path. The words after
// it tell the step: an unreadable file, invalid YAML, or the bare text of a semantic check.
std::expected<ScenarioManifest, std::string> load_scenario_manifest(
    const std::filesystem::path& path) {
    // Messages are text: a path whose bytes are not UTF-8 shows U+FFFD in their place.
    std::string shown = util::from_utf8_lossy(path.native());
    // The size limit is handed to the read itself, so the parser gets no text from a file beyond
    // it.
    auto text = util::read_utf8_file(path, kMaxFileBytes);
    if (!text) return std::unexpected(fmt::format("{} не читается: {}", shown, text.error()));
    auto manifest = read_scenario_manifest(*text);
    if (!manifest) {
        return std::unexpected(fmt::format("{}: невалидный YAML: {}", shown, manifest.error()));
    }
    if (auto ok = check_scenario_manifest(*manifest); !ok) {
        return std::unexpected(fmt::format("{}: {}", shown, ok.error()));
    }
    return manifest;
}

}  // namespace kivo_core::regression
