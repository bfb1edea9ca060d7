#include "daemon/final_report/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/agent_env/proxy.h"
#include "core/agent_env/spawn.h"
#include "core/transport/stored_event.h"
#include "core/util/fd.h"
#include "core/util/json_read.h"
#include "core/util/json_value.h"
#include "core/util/subprocess.h"
#include "core/util/text.h"
#include "core/util/wait.h"

namespace kivo_daemon::final_report {

namespace util = kivo_core::util;
namespace json = kivo_core::util::json;
namespace spawn = kivo_core::spawn;
using kivo_core::print_mode::PrintAnswer;

namespace {

// One line; the double quotes inside belong to it.
constexpr std::string_view kInstruction =
    R"(Ты итоговый reporter автономного LOOP. Напиши отчёт на русском для аналитика, который понимает технические термины, но не пишет код. Опирайся ТОЛЬКО на факты досье. Не перечисляй файлы, функции, строки кода, коммиты и низкоуровневые diff-детали. Не выдумывай успех: покрой КАЖДЫЙ существенный terminal outcome, verify FAIL/ERROR, repair, escalation и parked item. Явно раздели доставленное, доработанное после проверок и требующее внимания. Длина адаптивная: пунктов столько, сколько нужно; пустую секцию оставь пустым массивом. Верни ТОЛЬКО JSON формы {"summary":"2-4 предложения","delivered":["..."],"reworked":["..."],"attention":["..."]}.)";

// Longest text of a report line or summary, and of the standard error quoted in "CLI exit".
constexpr std::size_t kReportTextLimit = 1200;
constexpr std::size_t kStderrLimit = 300;
// Most a program may print on either stream; a report is a few kilobytes.
constexpr std::size_t kMaxCapturedBytes = std::size_t{8} << 20;
// How long output is still read after the program exited, when something it left holds the pipes.
constexpr std::chrono::milliseconds kExitGrace{2000};

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

std::unexpected<GeneratedReportError> failure(std::string message, uint64_t tokens = 0) {
    return std::unexpected(GeneratedReportError{std::move(message), tokens});
}

// The JSON object of an answer text: the whole text when it is one "{…}" after the fences are
// dropped, else the span from its first "{" to its last "}".
std::optional<std::string_view> cut_json_object(std::string_view answer) {
    std::string_view text = util::trim(answer);
    if (text.starts_with(kJsonFence)) {
        text.remove_prefix(kJsonFence.size());
    } else if (text.starts_with(kFence)) {
        text.remove_prefix(kFence.size());
    }
    if (text.size() >= kFence.size() && text.ends_with(kFence)) text.remove_suffix(kFence.size());
    text = util::trim(text);
    if (!text.empty() && text.front() == '{' && text.back() == '}') return text;
    const std::size_t open = text.find('{');
    const std::size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    return text.substr(open, close - open + 1);
}

void compact_items(std::vector<std::string>& items) {
    for (std::string& item : items) item = util::compact_text(item, kReportTextLimit);
    std::erase_if(items, [](const std::string& item) { return item.empty(); });
}

}  // namespace

CliReportGenerator::CliReportGenerator(std::optional<std::string> claude_bin,
                                       std::optional<std::string> codex_bin,
                                       std::chrono::nanoseconds limit)
    : claude_bin_(std::move(claude_bin)), codex_bin_(std::move(codex_bin)), limit_(limit) {}

CliReportGenerator detect_agent_bins() {
    return CliReportGenerator(spawn::resolve_claude_bin(), spawn::resolve_codex_bin(),
                              kReportTimeLimit);
}

std::string report_prompt(const store::ReportDossier& dossier) {
    std::string prompt(kInstruction);
    prompt += "\n\nДосье:\n";
    // Our writer replaces bytes it cannot encode, so writing the dossier cannot fail.
    prompt += json::to_pretty(dossier);
    return prompt;
}

PrintAnswer read_codex_answer(std::string_view stdout_text, std::string_view output) {
    PrintAnswer answer;
    std::size_t start = 0;
    while (start <= stdout_text.size()) {
        std::size_t end = stdout_text.find('\n', start);
        if (end == std::string_view::npos) end = stdout_text.size();
        const std::string_view line = stdout_text.substr(start, end - start);
        start = end + 1;

        nlohmann::json value;
        json::Reader reader(line);
        if (!reader.read_raw(value) || !reader.finish()) continue;
        const nlohmann::json* item = json::find_member(value, "item");
        const std::string* text = item != nullptr ? json::string_member(*item, "text") : nullptr;
        if (text == nullptr) text = json::string_member(value, "text");
        if (text != nullptr) answer.text = *text;
        answer.tokens = std::max(answer.tokens, kivo_core::transport::turn_tokens(value));
    }
    if (answer.text.empty()) answer.text = std::string(output);
    return answer;
}

GenerateResult read_report_answer(std::string_view answer, uint64_t tokens) {
    const std::optional<std::string_view> candidate = cut_json_object(answer);
    if (!candidate) return failure("нет JSON", tokens);
    auto read = json::from_text<GeneratedFinalReport>(*candidate);
    if (!read) return failure(fmt::format("bad JSON: {}", read.error().text()), tokens);

    GeneratedFinalReport report = std::move(*read);
    report.summary = util::compact_text(report.summary, kReportTextLimit);
    compact_items(report.delivered);
    compact_items(report.reworked);
    compact_items(report.attention);
    if (report.summary.empty()) return failure("пустая summary", tokens);
    return GeneratedReport{.report = std::move(report), .tokens = tokens};
}

GenerateResult CliReportGenerator::generate(const ReporterSlot& slot,
                                            const store::ReportDossier& dossier,
                                            std::stop_token stop) {
    const std::string prompt = report_prompt(dossier);

    const bool claude = slot.provider == "claude";
    // The prompt goes on standard input: a dossier is larger than one argument may be, and the
    // process table would show it to every user of the machine.
    util::SpawnOptions command{
        .in = util::Stdio::pipe, .out = util::Stdio::pipe, .err = util::Stdio::pipe};
    if (claude) {
        if (!claude_bin_) return failure("claude CLI не найден");
        command.program = *claude_bin_;
        command.args = kivo_core::print_mode::claude_print_stdin_args(slot.model);
    } else if (slot.provider == "codex") {
        if (!codex_bin_) return failure("codex CLI не найден");
        command.program = *codex_bin_;
        command.args = {"exec",        "-m",        slot.model,
                        "--sandbox",   "read-only", "--skip-git-repo-check",
                        "--ephemeral", "--json",    "-"};
    } else {
        return failure(fmt::format("provider {} не поддерживается", slot.provider));
    }
    // Only claude's environment goes through the proxy health check; codex gets the plain agent
    // environment. Neither sees provider credentials or another session's markers.
    command.env = spawn::scrub_agent_env(claude ? kivo_core::proxy::spawn_agent_with_proxy_check()
                                                : spawn::build_agent_env());

    // The limit covers the exit and the end of all output: a child that closes its output but
    // lingers is killed with its whole group. Once the program has exited, a process it left
    // holding the pipes gets a short grace, not the whole limit. Each stream is held to a
    // bounded tail; a report larger than that is refused rather than read cut.
    auto ran = util::run(command, {.input = prompt,
                                   .deadline = util::deadline_in(limit_),
                                   .stop = stop,
                                   .keep_tail = kMaxCapturedBytes,
                                   .exit_grace = kExitGrace});
    if (!ran) return failure("spawn: " + util::errno_text(ran.error().code));
    switch (ran->end) {
        case util::RunOutput::End::exited:
            break;
        case util::RunOutput::End::deadline:
            return failure("timeout");
        case util::RunOutput::End::stopped:
            return failure("stopped");
    }
    for (const auto& [stream, bytes] : {std::pair{"stdout", ran->out_bytes}, std::pair{"stderr", ran->err_bytes}}) {
        if (bytes > kMaxCapturedBytes) {
            return failure(fmt::format("{} is {} bytes, over the {}-byte capture limit", stream,
                                       bytes, kMaxCapturedBytes));
        }
    }

    const std::string stdout_text = util::from_utf8_lossy(ran->out);
    const std::string_view output = util::trim(stdout_text);
    const PrintAnswer answer = claude ? kivo_core::print_mode::read_claude_answer(output)
                                      : read_codex_answer(stdout_text, output);
    if (!ran->status.success()) {
        return failure(
            fmt::format("CLI exit: {}",
                        util::compact_text(util::from_utf8_lossy(ran->err), kStderrLimit)),
            answer.tokens);
    }
    return read_report_answer(answer.text, answer.tokens);
}

}  // namespace kivo_daemon::final_report
