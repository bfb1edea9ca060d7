/*
 * Turns a session recap into a short retrospective by running the agent program once. The recap is
 * wrapped in a fixed instruction and piped to the child, whose output is then checked in order:
 * did it start, how did it end, is it valid UTF-8, is there any text. The first check that fails
 * decides the SummaryError. The class adds no logic of its own: it passes its stored program,
 * model and options to the free function on each call.
 */
#include "core/orchestrator/summarizer.h"

#include <utility>
#include <vector>

#include "core/agent_env/proxy.h"
#include "core/transport/print_mode.h"
#include "core/util/fd.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"

namespace kivo_core::orchestrator {

namespace {

// The prompt test repeats this text literally, so a change here has to be made there too.
constexpr std::string_view kInstruction =
    "Ниже лог сессии между оператором и AI-агентом. Дай очень краткую (1-2 строки) РЕТРОСПЕКТИВУ на русском: что сделано или обсуждалось. Это сводка «что было», а не план — НЕ задавай вопросов, НЕ предлагай следующих шагов, НЕ приветствуй. Если работы ещё не было (сессия только открыта) — так и напиши одной фразой. Ответь только текстом сводки, без преамбул.";

constexpr std::string_view kEmptyAnswer = "пустой ответ";

SummaryError error(std::string detail) { return SummaryError{std::move(detail)}; }

}  // namespace

// Scrubbing is the outer call, so it also covers whatever the proxy check put in.
spawn::AgentEnv SummarizerOptions::default_environment() {
    return spawn::scrub_agent_env(proxy::spawn_agent_with_proxy_check());
}

// The recap goes in verbatim; an empty one leaves just a blank line between the two rules.
std::string summary_prompt(std::string_view recap) {
    std::string prompt(kInstruction);
    prompt += "\n\n---\n";
    prompt += recap;
    prompt += "\n---";
    return prompt;
}

std::expected<SummaryOutput, SummaryError> summarize_with_claude(const std::string& program,
                                                                 const std::string& prompt,
                                                                 const std::string& model,
                                                                 const SummarizerOptions& options,
                                                                 std::stop_token stop) {
    // The prompt, which quotes the session's transcript, goes on standard input: the process
    // table would show an argument to every user of the machine.
    const util::SpawnOptions command{
        .program = program,
        .args = print_mode::claude_print_stdin_args(model),
        .env = options.environment(),
        .in = util::Stdio::pipe,
        .out = util::Stdio::pipe,
        .err = util::Stdio::null,
    };
    // The limit covers reading the answer and the exit after it: a child that closes its
    // output but lingers must not hold a summary slot past the limit either.
    auto ran = util::run(command, {.input = prompt,
                                   .deadline = util::deadline_in(options.limit),
                                   .stop = stop});
    if (!ran) return std::unexpected(error("spawn: " + util::errno_text(ran.error().code)));
    switch (ran->end) {
        // The exit status is not looked at: a child that prints an answer and exits with 3 still
        // gives a summary.
        case util::RunOutput::End::exited:
            break;
        case util::RunOutput::End::deadline:
            return std::unexpected(error("timeout"));
        case util::RunOutput::End::stopped:
            return std::unexpected(error("stopped"));
    }
    // Checked on the raw bytes before trimming or parsing, so no invalid text can reach the stored
    // summary.
    if (!util::is_valid_utf8(ran->out)) {
        return std::unexpected(error("read: stream did not contain valid UTF-8"));
    }

    const std::string_view output = util::trim(ran->out);
    if (output.empty()) return std::unexpected(error(std::string(kEmptyAnswer)));

    const print_mode::PrintAnswer answer = print_mode::read_claude_answer(output);
    // A second emptiness check is needed because a JSON answer such as {"result":" "} is not empty
    // as output, yet holds no summary.
    const std::string_view text = util::trim(answer.text);
    if (text.empty()) return std::unexpected(error(std::string(kEmptyAnswer)));
    return SummaryOutput{.text = std::string(text), .tokens = answer.tokens};
}

ClaudeSummarizer::ClaudeSummarizer(std::string claude_bin, std::string model,
                                   SummarizerOptions options)
    : claude_bin_(std::move(claude_bin)), model_(std::move(model)), options_(std::move(options)) {}

std::expected<SummaryOutput, SummaryError> ClaudeSummarizer::summarize(std::string_view recap,
                                                                       std::stop_token stop) {
    return summarize_with_claude(claude_bin_, summary_prompt(recap), model_, options_,
                                 std::move(stop));
}

}  // namespace kivo_core::orchestrator
