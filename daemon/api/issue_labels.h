#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/linear/client.h"

namespace kivo_daemon {

// Why an issue's labels could not be read: the text for the caller, and whether the tracker
// answered that it has no such issue (then the id asked for is wrong, not the tracker).
struct IssueLabelsError {
    std::string text;
    bool unknown_issue = false;
    bool operator==(const IssueLabelsError&) const = default;
};

// The labels of one tracker issue, for the issue-labels endpoint. Built once at start; the
// client is absent when none could be built (no key, refused endpoint).
class IssueLabelsSource {
public:
    explicit IssueLabelsSource(std::optional<kivo_core::linear::LinearClient> client)
        : client_(std::move(client)) {}

    // The label names of issue `id` in the tracker's order (at most 50), or the error.
    // Blocks the calling thread while the tracker answers; `stop` ends the wait.
    std::expected<std::vector<std::string>, IssueLabelsError> fetch_labels(
        std::string_view id, std::stop_token stop = {}) const;

private:
    std::optional<kivo_core::linear::LinearClient> client_;
};

// The same over an optional client: "linear недоступен (нет токена)" without one,
// "linear issue {id}: {tracker error}" when the request fails or the issue is unknown (an
// empty answer for it, or the tracker's own "not found" error: `unknown_issue`).
std::expected<std::vector<std::string>, IssueLabelsError> fetch_issue_labels(
    const std::optional<kivo_core::linear::LinearClient>& client, std::string_view id,
    std::stop_token stop = {});

}  // namespace kivo_daemon
