#pragma once

// The fake tracker's answers to a verdict publication of issue "ENG-1" (id "uuid-1"), as the
// verification and merge tests script them.

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/fake_linear.h"

namespace kivo_test {

// The tracker's answer to a read of issue ENG-1 in state `name` of type `type`.
inline nlohmann::json issue_in(const std::string& name, const std::string& type) {
    return {
        {"issue",
         {{"id", "uuid-1"}, {"identifier", "ENG-1"}, {"state", {{"name", name}, {"type", type}}}}}};
}

// The tracker's answers to one state change of the unstarted issue that succeeds.
inline void script_state_change(FakeLinear& linear) {
    linear.push_data(issue_in("Todo", "unstarted"));
    nlohmann::json states;
    states["issue"]["id"] = "uuid-1";
    states["issue"]["team"]["states"]["nodes"] =
        nlohmann::json::array({{{"id", "s-prog"}, {"name", "In Progress"}},
                               {{"id", "s-rtr"}, {"name", "Ready to Release"}}});
    linear.push_data(states);
    linear.push_data({{"issueUpdate", {{"success", true}}}});
}

// One publication attempt that the tracker's rate limit refuses (the client's retries
// included).
inline void script_rate_limit(FakeLinear& linear) {
    for (int i = 0; i < 4; ++i) linear.fake.push(FakeReply::json("", 429));
}

}  // namespace kivo_test
