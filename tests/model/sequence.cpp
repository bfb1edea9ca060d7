/*
 * Turns operations into lines of text and back, so that a sequence can be printed, stored in a
 * file and run again. One table of names serves both directions: to_text looks a kind up by value,
 * parse_sequence by word. The two switches, one writing the words and one counting them, must
 * agree on the words each kind takes, or a printed sequence will not read back. Words are split at
 * whitespace, so a key, behaviour or value survives the round trip only if it is one non-empty
 * word.
 */
#include "tests/model/sequence.h"

#include <array>
#include <sstream>
#include <utility>

namespace kivo_model {

namespace {

// A new kind needs its entry here and the array's size raised; without the entry it prints as "?",
// which parse_sequence refuses.
constexpr std::array<std::pair<OpKind, std::string_view>, 16> kNames = {{
    {OpKind::spawn, "spawn"},
    {OpKind::input, "input"},
    {OpKind::dequeue, "dequeue"},
    {OpKind::interrupt, "interrupt"},
    {OpKind::set_model, "set_model"},
    {OpKind::set_effort, "set_effort"},
    {OpKind::set_mode, "set_mode"},
    {OpKind::stop, "stop"},
    {OpKind::kill, "kill"},
    {OpKind::del, "delete"},
    {OpKind::allow, "allow"},
    {OpKind::deny, "deny"},
    {OpKind::sigterm, "sigterm"},
    {OpKind::kill9, "kill9"},
    {OpKind::settle, "settle"},
    {OpKind::dwell, "dwell"},
}};

std::string_view name_of(OpKind kind) {
    for (const auto& [k, name] : kNames) {
        if (k == kind) return name;
    }
    return "?";
}

// Takes "T" and at least one decimal digit, nothing else: "T12" gives 1, then 1 * 10 + 2 = 12,
// while "T", "12" and "T-1" give none.
std::optional<int> parse_marker(const std::string& word) {
    if (word.size() < 2 || word[0] != 'T') return std::nullopt;
    int n = 0;
    for (size_t i = 1; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return std::nullopt;
        n = n * 10 + (word[i] - '0');
    }
    return n;
}

}  // namespace

std::string marker(int turn) { return "T" + std::to_string(turn); }

// For turn 3 with behaviour slow and key m1 this is "[T3 slow] turn 3 for m1".
std::string turn_text(const Op& op) {
    return "[" + marker(op.turn) + " " + op.behaviour + "] turn " + std::to_string(op.turn) +
           " for " + op.key;
}

std::string to_text(const Op& op) {
    std::string line(name_of(op.kind));
    switch (op.kind) {
        case OpKind::spawn:
        case OpKind::input:
            return line + " " + op.key + " " + marker(op.turn) + " " + op.behaviour;
        case OpKind::dequeue:
            return line + " " + op.key + " " + marker(op.turn);
        case OpKind::set_model:
        case OpKind::set_effort:
        case OpKind::set_mode:
            return line + " " + op.key + " " + op.value;
        case OpKind::sigterm:
        case OpKind::kill9:
        case OpKind::settle:
        case OpKind::dwell:
            return line;
        // The kinds that carry a key alone: interrupt, stop, kill, delete, allow and deny.
        default:
            return line + " " + op.key;
    }
}

std::string to_text(const Sequence& seq) {
    std::string out;
    for (const Op& op : seq) out += to_text(op) + "\n";
    return out;
}

std::optional<Sequence> parse_sequence(std::string_view text, std::string* error) {
    Sequence seq;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        // The emptiness test comes first, since a blank line has no w[0] to look at.
        if (w.empty() || w[0].starts_with("#")) continue;
        // One bad line gives up the whole parse: the operations read so far are dropped, and the
        // caller gets the line as it was written.
        auto fail = [&]() -> std::optional<Sequence> {
            if (error) *error = line;
            return std::nullopt;
        };
        Op op;
        bool known = false;
        for (const auto& [kind, name] : kNames) {
            if (w[0] == name) {
                op.kind = kind;
                known = true;
            }
        }
        if (!known) return fail();
        // Counts the operation's own name too, so "stop m1" is 2 and "spawn m1 T1 answer" is 4.
        size_t want = 2;
        switch (op.kind) {
            case OpKind::spawn:
            case OpKind::input:
                want = 4;
                break;
            case OpKind::dequeue:
            case OpKind::set_model:
            case OpKind::set_effort:
            case OpKind::set_mode:
                want = 3;
                break;
            case OpKind::sigterm:
            case OpKind::kill9:
            case OpKind::settle:
            case OpKind::dwell:
                want = 1;
                break;
            default:
                break;
        }
        // The count must match exactly, which also makes the w[1] to w[3] reads below stay in
        // range.
        if (w.size() != want) return fail();
        if (want > 1) op.key = w[1];
        if (op.kind == OpKind::spawn || op.kind == OpKind::input || op.kind == OpKind::dequeue) {
            auto n = parse_marker(w[2]);
            if (!n) return fail();
            op.turn = *n;
            // A dequeue has three words and so leaves the behaviour empty.
            if (want == 4) op.behaviour = w[3];
        } else if (want == 3) {
            op.value = w[2];
        }
        seq.push_back(std::move(op));
    }
    return seq;
}

}  // namespace kivo_model
