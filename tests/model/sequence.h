#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The operations of the session model and their text form, one operation a line:
//   spawn KEY T<n> BEHAVIOUR     spawn_session with the turn "[T<n> BEHAVIOUR] ..." as its task
//   input KEY T<n> BEHAVIOUR     an operator turn
//   dequeue KEY T<n>             dequeue_input of that turn (an id never queued when it never was)
//   interrupt|stop|kill|delete KEY
//   set_model|set_effort|set_mode KEY VALUE
//   allow|deny KEY               resolve_gate of the key's oldest pending request, if any
//   sigterm | kill9              the daemon stopped (SIGTERM) or killed outright, then started again
//   settle                       wait (bounded) until every session is at rest
//   dwell                        an operator who takes a few seconds: long enough for a question
//                                to put its session to sleep
// The behaviours are the conversational agent's (tests/fixtures/converse_agent.cpp).
namespace kivo_model {

enum class OpKind {
    spawn,
    input,
    dequeue,
    interrupt,
    set_model,
    set_effort,
    set_mode,
    stop,
    kill,
    del,
    allow,
    deny,
    sigterm,
    kill9,
    settle,
    dwell,
};

struct Op {
    OpKind kind = OpKind::settle;
    std::string key;
    int turn = 0;           // spawn, input, dequeue
    std::string behaviour;  // spawn, input
    std::string value;      // set_*

    bool operator==(const Op&) const = default;
};

using Sequence = std::vector<Op>;

inline Op make_op(OpKind kind, std::string key = {}, int turn = 0, std::string behaviour = {},
                  std::string value = {}) {
    Op op;
    op.kind = kind;
    op.key = std::move(key);
    op.turn = turn;
    op.behaviour = std::move(behaviour);
    op.value = std::move(value);
    return op;
}

// The text an operator turn carries: its marker and behaviour first, so that the agent finds it.
std::string turn_text(const Op& op);

// The marker of turn `n` ("T<n>").
std::string marker(int turn);

// One line of the text form.
std::string to_text(const Op& op);
// Every operation, a line each.
std::string to_text(const Sequence& seq);

// The sequence a text form describes; none (with the bad line in `error`) when a line is not one.
std::optional<Sequence> parse_sequence(std::string_view text, std::string* error = nullptr);

}  // namespace kivo_model
