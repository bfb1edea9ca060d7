#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/transport/print_mode.h"
#include "core/util/json_record.h"
#include "daemon/store/report_dossier.h"

// The report generator: one run of an agent program in one-shot mode that turns a finished
// goal run's frozen facts into a short written report, read back as a small JSON object.
// It is the only place where the final reporter meets an agent.
namespace kivo_daemon::final_report {

// Who writes the report: provider "claude" or "codex" and the model, already resolved.
struct ReporterSlot {
    std::string provider{};
    std::string model{};
    bool operator==(const ReporterSlot&) const = default;
};

// The report as the agent wrote it.
struct GeneratedFinalReport {
    std::string summary{};
    std::vector<std::string> delivered{};
    std::vector<std::string> reworked{};
    std::vector<std::string> attention{};
    bool operator==(const GeneratedFinalReport&) const = default;
};
KIVO_RECORD_FIELDS(GeneratedFinalReport, KIVO_FIELD(summary), KIVO_FIELD(delivered).or_default(),
                   KIVO_FIELD(reworked).or_default(), KIVO_FIELD(attention).or_default());
KIVO_OBJECT_ONLY(GeneratedFinalReport);

// A written report and the tokens the agent reported spending on it.
struct GeneratedReport {
    GeneratedFinalReport report{};
    uint64_t tokens = 0;
    bool operator==(const GeneratedReport&) const = default;
};

// Why no report came back, with the tokens spent anyway (0 when the agent never answered).
struct GeneratedReportError {
    std::string message;
    uint64_t tokens = 0;
    bool operator==(const GeneratedReportError&) const = default;
};

using GenerateResult = std::expected<GeneratedReport, GeneratedReportError>;

// Writes final reports. Shared by every reporter task; calls are independent of each other.
class ReportGenerator {
  public:
    virtual ~ReportGenerator() = default;
    // Writes one report from `dossier` with the agent of `slot`, once (never retried). Blocks the
    // calling thread; a stop request abandons the call ("stopped") and kills what it started.
    virtual GenerateResult generate(const ReporterSlot& slot, const store::ReportDossier& dossier,
                                    std::stop_token stop) = 0;
};

// How long one report run may take.
inline constexpr std::chrono::seconds kReportTimeLimit{300};

// The generator that runs the claude or codex program with the prompt on standard input.
class CliReportGenerator final : public ReportGenerator {
  public:
    CliReportGenerator(std::optional<std::string> claude_bin, std::optional<std::string> codex_bin,
                       std::chrono::nanoseconds limit = kReportTimeLimit);

    // The errors, by message: "claude CLI не найден", "codex CLI не найден", "provider {} не
    // поддерживается", "spawn: {}", "timeout", "stopped" (all with 0 tokens), then "CLI exit:
    // {}", "нет JSON", "bad JSON: {}" and "пустая summary" with the tokens of the answer.
    GenerateResult generate(const ReporterSlot& slot, const store::ReportDossier& dossier,
                            std::stop_token stop) override;

    const std::optional<std::string>& claude_bin() const { return claude_bin_; }
    const std::optional<std::string>& codex_bin() const { return codex_bin_; }
    std::chrono::nanoseconds limit() const { return limit_; }

  private:
    std::optional<std::string> claude_bin_;
    std::optional<std::string> codex_bin_;
    std::chrono::nanoseconds limit_;
};

// The generator over the claude and codex programs found now (each absent when not found),
// with the 300-second limit.
CliReportGenerator detect_agent_bins();

// The fixed instruction, a blank line, "Досье:" and the dossier as pretty JSON (two blanks per
// level, declaration order, absent values as null), without a final line break.
std::string report_prompt(const store::ReportDossier& dossier);

// The answer and tokens of a codex run: the last text that its JSON lines carry ("/item/text",
// else "text"; lines that are not JSON are skipped), or `output` when that text is empty or
// there is none; tokens are the largest count any JSON line reports. `stdout_text` is the
// decoded standard output, `output` the same text trimmed.
kivo_core::print_mode::PrintAnswer read_codex_answer(std::string_view stdout_text,
                                                     std::string_view output);

// The report inside an answer text: the object cut out of it (a ``` or ```json fence dropped,
// else the span from the first "{" to the last "}"), read strictly, its texts compacted and
// empty items dropped. Errors carry `tokens`.
GenerateResult read_report_answer(std::string_view answer, uint64_t tokens);

}  // namespace kivo_daemon::final_report
