/*
 * Answers tracker requests from a map of issue states that the test fills in. Each request goes
 * through one handler, which first uses up any pending rate limit, then tells a batch poll from a
 * single read by its variables. The handler and the test's calls share the map and counters under
 * mu_, so states can change between two polls.
 */
#include "tests/support/tracker_states.h"

#include <nlohmann/json.hpp>

namespace kivo_test {

namespace {

nlohmann::json node(const std::string& identifier,
                    const std::pair<std::string, std::string>& state) {
    return {{"identifier", identifier},
            {"state", {{"name", state.first}, {"type", state.second}}}};
}

FakeReply data(const nlohmann::json& d) {
    return FakeReply::json(nlohmann::json{{"data", d}}.dump());
}

}  // namespace

TrackerStates::TrackerStates() : FakeLinear(0, /*budget_on=*/false) {
    fake.set_handler([this](const RecordedRequest& request) {
        kivo_core::util::MutexLock lock(mu_);
        // Checked before the body is parsed, so a refused poll does not raise polls_. After
        // rate_limit_next(2, "1") two requests get 429 and the third is answered.
        if (limited_left_ > 0) {
            --limited_left_;
            return FakeReply{.status = 429,
                             .headers = {{"Retry-After", retry_after_}},
                             .body = "",
                             .delay = {},
                             .drop = FakeReply::Drop::None};
        }
        // With exceptions off, a malformed body is not an object, so it yields empty variables and
        // is answered as a read of an unknown issue.
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const auto& vars = body.is_object() ? body.value("variables", nlohmann::json::object())
                                            : nlohmann::json::object();
        if (vars.contains("team")) {
            ++polls_;
            nlohmann::json nodes = nlohmann::json::array();
            const std::string team = vars["team"].get<std::string>();
            // Team "ENG" with numbers 1 and 2 looks up ENG-1 and ENG-2; one without a state is
            // left out of the nodes.
            for (const auto& number : vars.value("numbers", nlohmann::json::array())) {
                const std::string id = team + "-" + std::to_string(number.get<long>());
                if (auto it = states_.find(id); it != states_.end()) {
                    nodes.push_back(node(id, it->second));
                }
            }
            return data({{"issues", {{"nodes", nodes}}}});
        }
        const std::string id = vars.value("id", "");
        if (auto it = states_.find(id); it != states_.end()) {
            return data({{"issue", node(id, it->second)}});
        }
        return data({{"issue", nullptr}});
    });
}

void TrackerStates::set(const std::string& identifier, const std::string& name,
                        const std::string& type) {
    kivo_core::util::MutexLock lock(mu_);
    states_[identifier] = {name, type};
}

std::size_t TrackerStates::polls() const {
    kivo_core::util::MutexLock lock(mu_);
    return polls_;
}

void TrackerStates::rate_limit_next(std::size_t n, std::string retry_after) {
    kivo_core::util::MutexLock lock(mu_);
    // Replaces what is left of an earlier limit rather than adding to it.
    limited_left_ = n;
    retry_after_ = std::move(retry_after);
}

}  // namespace kivo_test
