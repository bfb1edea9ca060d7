#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/reviewer.h"

namespace kivo_test {

// A reviewer that answers from a script, one verdict per call in order, and remembers how it
// was asked: "round" with the context it got, or "docs".
class ScriptedReviewer final : public kivo_core::scheduler::Reviewer {
  public:
    using ReviewVerdict = kivo_core::scheduler::ReviewVerdict;
    using SchedulerError = kivo_core::scheduler::SchedulerError;

    ScriptedReviewer(std::vector<ReviewVerdict> rounds, std::optional<ReviewVerdict> docs)
        : rounds_(std::move(rounds)), docs_(std::move(docs)) {}

    std::expected<ReviewVerdict, SchedulerError> review_round(
        std::string_view issue, const std::filesystem::path&,
        const std::optional<std::string>& previous_round,
        const std::optional<kivo_core::scheduler::ReviewBase>&, std::stop_token) const override {
        calls.push_back(fmt::format("round {} {}", issue, previous_round.value_or("<none>")));
        if (calls_made_ >= rounds_.size()) return ReviewVerdict::error("сценарий исчерпан");
        return rounds_[calls_made_++];
    }

    std::expected<ReviewVerdict, SchedulerError> review_docs_content(
        std::string_view issue, const std::filesystem::path&, std::stop_token) const override {
        calls.push_back(fmt::format("docs {}", issue));
        return docs_.value_or(ReviewVerdict::error("сценарий без лёгкого ревью"));
    }

    // Read by the test once the stage has returned.
    mutable std::vector<std::string> calls;

  private:
    std::vector<ReviewVerdict> rounds_;
    std::optional<ReviewVerdict> docs_;
    mutable std::size_t calls_made_ = 0;
};

}  // namespace kivo_test
