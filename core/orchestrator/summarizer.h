#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/agent_env/spawn.h"

// Who writes a session's short retrospective: the agent program in one-shot print mode on a
// small model, given a recap of the session.
namespace kivo_core::orchestrator {

// A written summary and the tokens the call spent.
struct SummaryOutput {
    std::string text;
    uint64_t tokens = 0;
    bool operator==(const SummaryOutput&) const = default;
};

// Why no summary came back: "spawn: {}" (the system error of the start; an output pipe that
// cannot be made fails the start too), "read: {}", "timeout" or "пустой ответ" ("stopped" only
// for a caller that asked to stop, which ignores it).
struct SummaryError {
    std::string detail;
    // "summary: " followed by the detail.
    std::string text() const { return "summary: " + detail; }
    bool operator==(const SummaryError&) const = default;
};

// Writes a summary from a recap. Blocking; shared by the summary tasks of the orchestrator.
class Summarizer {
public:
    virtual ~Summarizer() = default;
    // Runs one summary call; a stop request abandons it (a child it started is killed).
    virtual std::expected<SummaryOutput, SummaryError> summarize(std::string_view recap,
                                                                 std::stop_token stop) = 0;
};

// How long one summary call may take, counted from the agent's start.
inline constexpr std::chrono::seconds kSummaryTimeLimit{45};

struct SummarizerOptions {
    // The child's whole environment; by default the proxy-checked agent environment without
    // credentials and other sessions' markers.
    std::function<spawn::AgentEnv()> environment = default_environment;
    std::chrono::nanoseconds limit = kSummaryTimeLimit;

    static spawn::AgentEnv default_environment();
};

// The instruction to the model followed by the recap between "---" lines.
std::string summary_prompt(std::string_view recap);

// Runs `program --print PROMPT --model MODEL --output-format json` with no standard input or
// error, and reads its answer: the "result" member of a JSON answer (tokens from its usage),
// else the whole trimmed output (no tokens).
std::expected<SummaryOutput, SummaryError> summarize_with_claude(
    const std::string& program, const std::string& prompt, const std::string& model,
    const SummarizerOptions& options = {}, std::stop_token stop = {});

// The summarizer that runs the claude program.
class ClaudeSummarizer final : public Summarizer {
public:
    ClaudeSummarizer(std::string claude_bin, std::string model, SummarizerOptions options = {});

    std::expected<SummaryOutput, SummaryError> summarize(std::string_view recap,
                                                         std::stop_token stop) override;

    const std::string& claude_bin() const { return claude_bin_; }
    const std::string& model() const { return model_; }

private:
    std::string claude_bin_;
    std::string model_;
    SummarizerOptions options_;
};

}  // namespace kivo_core::orchestrator
