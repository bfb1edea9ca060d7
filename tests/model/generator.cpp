#include "tests/model/generator.h"

#include <algorithm>
#include <array>
#include <random>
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
    int at = static_cast<int>(rng() % static_cast<uint64_t>(total));
    for (const auto& c : choices) {
        if (at < c.second) return c.first;
        at -= c.second;
    }
    return choices.back().first;
}

int below(std::mt19937_64& rng, int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }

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

constexpr std::array<std::pair<OpKind, int>, 7> kSteadyOps = {{
    {OpKind::input, 30},
    {OpKind::set_model, 3},
    {OpKind::set_effort, 3},
    {OpKind::set_mode, 3},
    {OpKind::allow, 6},
    {OpKind::deny, 3},
    {OpKind::settle, 14},
}};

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

}  // namespace

Sequence generate(uint64_t seed, const GeneratorLimits& limits) {
    std::mt19937_64 rng(seed);
    const int keys = 1 + below(rng, limits.max_keys);
    const int length = limits.min_ops + below(rng, limits.max_ops - limits.min_ops + 1);
    std::vector<std::string> spawned;
    std::vector<std::pair<std::string, int>> sent;  // (key, turn) of every input
    int turn = 0;
    Sequence seq;
    auto key_name = [](int i) { return "m" + std::to_string(i + 1); };
    auto new_turn = [&](OpKind kind, std::string key) {
        const std::string_view b = limits.steady ? pick(rng, kSteadyBehaviours) : pick(rng, kBehaviours);
        return make_op(kind, std::move(key), ++turn, std::string(b));
    };
    const int first_spawns = limits.steady ? keys : 1;
    for (int k = 0; k < first_spawns; ++k) {
        seq.push_back(new_turn(OpKind::spawn, key_name(k)));
        spawned.push_back(key_name(k));
    }
    while (static_cast<int>(seq.size()) < length + first_spawns - 1) {
        const OpKind kind = limits.steady ? pick(rng, kSteadyOps) : pick(rng, kOps);
        const std::string key = spawned[static_cast<size_t>(below(rng, static_cast<int>(spawned.size())))];
        switch (kind) {
            case OpKind::spawn: {
                std::string target = key_name(below(rng, keys));
                seq.push_back(new_turn(OpKind::spawn, target));
                if (std::find(spawned.begin(), spawned.end(), target) == spawned.end()) {
                    spawned.push_back(target);
                }
                break;
            }
            case OpKind::input:
                seq.push_back(new_turn(OpKind::input, key));
                sent.emplace_back(key, turn);
                break;
            case OpKind::dequeue: {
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
            default:
                seq.push_back(make_op(kind, key));
                break;
        }
    }
    return seq;
}

}  // namespace kivo_model
