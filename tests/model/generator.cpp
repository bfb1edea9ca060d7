/*
 * Turns a seed and a set of limits into a list of operations to run against the sessions. Weighted
 * tables set how often each operation and each agent behaviour comes up, and one random engine per
 * call feeds every draw. Because that engine is shared state, adding, removing or reordering a
 * draw changes everything generated after it for the same seed. The entry point either hands over
 * to the soak generator or builds a steady or general sequence itself, and both paths track the
 * keys and turns already used so that later operations can refer to them.
 */
#include "tests/model/generator.h"

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_model {

namespace {

// A draw among weighted choices; the engine alone is used, so that a seed gives the same
// sequence whatever the standard library's distributions do.
template <class T, size_t N>
const T& pick(std::mt19937_64& rng, const std::array<std::pair<T, int>, N>& choices) {
    int total = 0;
    for (const auto& c : choices) total += c.second;
    // Walks the weights with a draw in 0..total-1. With weights 5, 3, 2 the total is 10; a draw of
    // 6 fails 6 < 5, becomes 1, passes 1 < 3 and picks the second choice.
    int at = static_cast<int>(rng() % static_cast<uint64_t>(total));
    for (const auto& c : choices) {
        if (at < c.second) return c.first;
        at -= c.second;
    }
    // With positive weights the loop has returned by now, since the draw is below their sum.
    return choices.back().first;
}

// Gives 0..n-1; n must be positive, as n = 0 would be a modulo by zero.
int below(std::mt19937_64& rng, int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }

// The weights add up to 100, so each reads as a percentage; pick needs no particular total.
constexpr std::array<std::pair<std::string_view, int>, 10> kBehaviours = {{
    {"answer", 34},
    {"slow", 14},
    {"ask", 12},
    {"block", 5},
    {"silent", 6},
    {"bigctx", 5},
    {"exit", 5},
    {"crash", 5},
    {"ignoreeof", 5},
    {"forget", 9},
}};

constexpr std::array<std::pair<std::string_view, int>, 3> kSteadyBehaviours = {{
    {"answer", 5},
    {"slow", 3},
    {"ask", 2},
}};

constexpr std::array<std::pair<std::string_view, int>, 4> kSoakBehaviours = {{
    {"answer", 8},
    {"slow", 5},
    {"ask", 3},
    {"flood", 2},
}};

constexpr std::array<std::pair<OpKind, int>, 10> kSoakOps = {{
    {OpKind::input, 30},
    {OpKind::allow, 4},
    {OpKind::deny, 2},
    {OpKind::dequeue, 2},
    {OpKind::spawn, 2},
    {OpKind::stop, 3},
    {OpKind::kill, 3},
    {OpKind::del, 3},
    {OpKind::set_model, 1},
    {OpKind::settle, 6},
}};

// Holds no spawn, so generate must spawn every key before it draws from this table.
constexpr std::array<std::pair<OpKind, int>, 7> kSteadyOps = {{
    {OpKind::input, 30},
    {OpKind::set_model, 3},
    {OpKind::set_effort, 3},
    {OpKind::set_mode, 3},
    {OpKind::allow, 6},
    {OpKind::deny, 3},
    {OpKind::settle, 14},
}};

// These weights also add up to 100.
constexpr std::array<std::pair<OpKind, int>, 16> kOps = {{
    {OpKind::spawn, 9},
    {OpKind::input, 30},
    {OpKind::dequeue, 5},
    {OpKind::interrupt, 4},
    {OpKind::set_model, 3},
    {OpKind::set_effort, 3},
    {OpKind::set_mode, 3},
    {OpKind::stop, 4},
    {OpKind::kill, 3},
    {OpKind::del, 3},
    {OpKind::allow, 6},
    {OpKind::deny, 3},
    {OpKind::sigterm, 3},
    {OpKind::kill9, 3},
    {OpKind::settle, 14},
    {OpKind::dwell, 4},
}};

constexpr std::array<std::pair<std::string_view, int>, 3> kModels = {
    {{"sonnet", 1}, {"opus", 1}, {"haiku", 1}}};
constexpr std::array<std::pair<std::string_view, int>, 4> kEfforts = {
    {{"low", 1}, {"medium", 1}, {"high", 1}, {"max", 1}}};
constexpr std::array<std::pair<std::string_view, int>, 3> kModes = {
    {{"default", 1}, {"acceptEdits", 1}, {"plan", 1}}};

std::string key_name(int i) {
    return "m" + std::to_string(i + 1);
}

// The soak profile: every key spawned first; an ended key spawned again soon (a deletion at
// times at once); after each wait for rest the requests the agents wait on are answered, so
// that no session sits on one for long with turns piling up behind it.
Sequence generate_soak(uint64_t seed, const GeneratorLimits& limits) {
    std::mt19937_64 rng(seed);
    Sequence seq;
    int turn = 0;
    std::vector<std::string> keys;
    for (int i = 0; i < limits.max_keys; ++i) keys.push_back(key_name(i));
    std::map<std::string, int> asks;  // permission requests sent to a key and not yet answered
    std::set<std::string> ended;      // keys the operator ended and has not spawned again
    std::vector<std::pair<std::string, int>> sent;  // (key, turn) of every input
    // Spawns and inputs share one counter, so a turn number is unique in the sequence. A spawn can
    // carry an "ask" too, which is why the request count is kept here for both kinds.
    auto turn_op = [&](OpKind kind, const std::string& key) {
        Op op = make_op(kind, key, ++turn, std::string(pick(rng, kSoakBehaviours)));
        if (kind == OpKind::spawn) ended.erase(key);
        if (kind == OpKind::input) sent.emplace_back(key, op.turn);
        if (op.behaviour == "ask") ++asks[key];
        seq.push_back(std::move(op));
    };
    for (const std::string& k : keys) turn_op(OpKind::spawn, k);
    // Tested only between rounds: a settle with its answers, or a del with its spawn, can carry
    // the sequence past max_ops.
    while (static_cast<int>(seq.size()) < limits.max_ops) {
        const OpKind kind = pick(rng, kSoakOps);
        const std::string& key =
            keys[static_cast<size_t>(below(rng, static_cast<int>(keys.size())))];
        // A turn sent to an ended key meanwhile waits for that spawn.
        if (ended.contains(key) && (kind != OpKind::input || below(rng, 4) != 0)) {
            // For an ended key an input goes through one time in four; any other kind drawn,
            // settle included, is replaced by this spawn.
            turn_op(OpKind::spawn, key);
            continue;
        }
        switch (kind) {
            case OpKind::input:
            case OpKind::spawn:
                turn_op(kind, key);
                break;
            case OpKind::stop:
            case OpKind::kill:
            case OpKind::del:
                seq.push_back(make_op(kind, key));
                // Cleared before the possible spawn below, whose own "ask" must still be counted.
                asks[key] = 0;
                if (kind == OpKind::del && below(rng, 2) == 0) {
                    turn_op(OpKind::spawn, key);  // deleted and spawned again at once
                } else {
                    ended.insert(key);
                }
                break;
            case OpKind::allow:
            case OpKind::deny:
                seq.push_back(make_op(kind, key));
                // An allow or deny is emitted even with nothing outstanding, so the count is held
                // at zero.
                if (asks[key] > 0) --asks[key];
                break;
            case OpKind::dequeue: {
                // One of the last turns sent, which may still wait.
                if (sent.empty()) continue;
                // With 8 turns sent, the index falls in 3..7. Entries are not removed, so one turn
                // can be dequeued twice.
                const int recent = std::min<int>(5, static_cast<int>(sent.size()));
                const auto& [k, t] =
                    sent[sent.size() - 1 - static_cast<size_t>(below(rng, recent))];
                seq.push_back(make_op(kind, k, t));
                break;
            }
            case OpKind::set_model:
                seq.push_back(make_op(kind, key, 0, "", std::string(pick(rng, kModels))));
                break;
            // Only settle reaches this case. The ordered map makes the answers follow key order,
            // which keeps the sequence repeatable.
            default:
                seq.push_back(make_op(OpKind::settle));
                for (auto& [k, n] : asks) {
                    // n is a reference, so counting down also resets the stored count.
                    for (; n > 0; --n) {
                        const OpKind answer = below(rng, 3) == 0 ? OpKind::deny : OpKind::allow;
                        seq.push_back(make_op(answer, k));
                    }
                }
                break;
        }
    }
    return seq;
}

}  // namespace

Sequence generate(uint64_t seed, const GeneratorLimits& limits) {
    if (limits.soak) return generate_soak(seed, limits);
    std::mt19937_64 rng(seed);
    const int keys = 1 + below(rng, limits.max_keys);
    // Both ends are included: limits of 10 and 20 give 10..20. max_ops must not be less than
    // min_ops.
    const int length = limits.min_ops + below(rng, limits.max_ops - limits.min_ops + 1);
    // Distinct keys, kept even after a stop, kill or del, so later operations can hit an ended key
    // but not one that was never spawned.
    std::vector<std::string> spawned;
    std::vector<std::pair<std::string, int>> sent;  // (key, turn) of every input
    int turn = 0;
    Sequence seq;
    auto new_turn = [&](OpKind kind, std::string key) {
        const std::string_view b = limits.steady ? pick(rng, kSteadyBehaviours) : pick(rng, kBehaviours);
        return make_op(kind, std::move(key), ++turn, std::string(b));
    };
    const int first_spawns = limits.steady ? keys : 1;
    for (int k = 0; k < first_spawns; ++k) {
        seq.push_back(new_turn(OpKind::spawn, key_name(k)));
        spawned.push_back(key_name(k));
    }
    // Only the first spawn counts towards length. With 3 steady keys and a length of 20, the loop
    // stops at 22 operations.
    while (static_cast<int>(seq.size()) < length + first_spawns - 1) {
        const OpKind kind = limits.steady ? pick(rng, kSteadyOps) : pick(rng, kOps);
        const std::string key = spawned[static_cast<size_t>(below(rng, static_cast<int>(spawned.size())))];
        switch (kind) {
            case OpKind::spawn: {
                // Drawn from all keys, not just the spawned ones, so it may introduce a new key or
                // spawn a known one again.
                std::string target = key_name(below(rng, keys));
                seq.push_back(new_turn(OpKind::spawn, target));
                if (std::find(spawned.begin(), spawned.end(), target) == spawned.end()) {
                    spawned.push_back(target);
                }
                break;
            }
            case OpKind::input:
                seq.push_back(new_turn(OpKind::input, key));
                // Must follow new_turn, which has just advanced turn to this input's number.
                sent.emplace_back(key, turn);
                break;
            case OpKind::dequeue: {
                // Nothing to dequeue yet: the round adds no operation and the loop draws again.
                if (sent.empty()) continue;
                const auto& [k, t] = sent[static_cast<size_t>(below(rng, static_cast<int>(sent.size())))];
                seq.push_back(make_op(kind, k, t));
                break;
            }
            case OpKind::set_model:
                seq.push_back(make_op(kind, key, 0, "", std::string(pick(rng, kModels))));
                break;
            case OpKind::set_effort:
                seq.push_back(make_op(kind, key, 0, "", std::string(pick(rng, kEfforts))));
                break;
            case OpKind::set_mode:
                seq.push_back(make_op(kind, key, 0, "", std::string(pick(rng, kModes))));
                break;
            case OpKind::sigterm:
            case OpKind::kill9:
            case OpKind::settle:
            case OpKind::dwell:
                seq.push_back(make_op(kind));
                break;
            // Interrupt, stop, kill, del, allow and deny need only a key.
            default:
                seq.push_back(make_op(kind, key));
                break;
        }
    }
    return seq;
}

}  // namespace kivo_model
