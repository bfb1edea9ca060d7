#include "daemon/goalstatus/text_view.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "core/util/text.h"
#include "daemon/cli/common.h"

namespace kivo_daemon {

namespace {

using kivo_core::util::collapse_white_space;

constexpr std::string_view kNote =
    "note: возраст отчёта = возраст застревания (строка report; TOVRA-2286). credit тут не "
    "показывается — только в /snapshot.";

// Seconds from `reported_at` to `now`; 0 when the report is from the future, and the largest
// count instead of a wrapped one for absurdly old stamps.
std::uint64_t age_seconds(std::int64_t reported_at, std::uint64_t now) {
    if (reported_at >= 0) {
        const auto at = static_cast<std::uint64_t>(reported_at);
        return now > at ? now - at : 0;
    }
    // A negative stamp: the age is now plus its magnitude (computed without negating INT64_MIN).
    const std::uint64_t magnitude = static_cast<std::uint64_t>(-(reported_at + 1)) + 1;
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - now;
    return magnitude > room ? std::numeric_limits<std::uint64_t>::max() : now + magnitude;
}

// The label of a feed entry: its kind, with subtype and error mark for results.
std::string feed_label(const nlohmann::json& event) {
    auto text_member = [&event](const char* key) -> const std::string* {
        if (!event.is_object()) return nullptr;
        auto it = event.find(key);
        return it != event.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* kind = text_member("kind");
    if (!kind) return "unknown";
    if (*kind != "result") return *kind;
    const std::string* subtype = text_member("subtype");
    const std::string_view sub = subtype ? std::string_view(*subtype) : std::string_view();
    auto is_error = event.find("is_error");
    if (is_error != event.end() && is_error->is_boolean() && is_error->get<bool>()) {
        return fmt::format("result ⚠ ERROR [{}]", sub);
    }
    return fmt::format("result [{}]", sub);
}

// The ended run's final report: its state and author, summary, lists and error.
template <typename Line, typename Header>
void render_final_report(const dto::FinalReportDto& report, Line& line, Header& header) {
    header("final report");
    std::string state = "state:    " + report.state;
    if (!report.provider.empty() || !report.model.empty()) {
        state += fmt::format("  ·  {} {}", report.provider, report.model);
    }
    if (report.refreshing) state += "  ·  refreshing";
    line(state);
    if (!report.summary.empty()) line("summary:  " + collapse_white_space(report.summary));
    for (const auto& item : report.delivered) line("delivered: " + collapse_white_space(item));
    for (const auto& item : report.reworked) line("reworked:  " + collapse_white_space(item));
    for (const auto& item : report.attention) line("⚠ attention: " + collapse_white_space(item));
    if (report.error) line("error:    " + collapse_white_space(*report.error));
}

}  // namespace

std::string format_report_age(std::uint64_t age) {
    if (age <= 59) return fmt::format("{}s", age);
    if (age <= 3599) return fmt::format("{}m", age / 60);
    if (age < 86'400) return fmt::format("{}h {:02}m", age / 3600, age % 3600 / 60);
    return fmt::format("{}d {:02}h", age / 86'400, age % 86'400 / 3600);
}

std::string render_goal_status(const dto::GoalStatusDto& status,
                               const std::vector<kivo_core::store::PendingRequest>& pending,
                               const std::optional<std::vector<dto::FeedEventDto>>& feed,
                               std::uint64_t now) {
    std::string out;
    // Titles, reasons and report lines come from the tracker and the agents, control bytes
    // included: none reaches the terminal raw.
    auto line = [&out](std::string_view text) {
        out += terminal_safe(text);
        out += '\n';
    };
    auto header = [&line](std::string_view title) {
        line("");
        line(fmt::format("─── {} ───", title));
    };
    std::uint64_t anomalies = 0;

    line("═══ goal-status ═══");
    line("target:   " + status.target);
    line("goal:     " + status.goal_id);
    // A run the daemon started again after a restart has an id of its own: the run it goes on
    // with is what links the two.
    if (status.resumed_from) line("resumes:  " + *status.resumed_from);
    // Which permission requests of the run's agents are answered without the operator.
    if (!status.autonomy.empty()) line("autonomy: " + status.autonomy);
    // A run that came to its own end keeps the stage of its last sweep head ("planning" for a
    // converged run), which says nothing about it any more; a failed or stopped run keeps the
    // stage it was cut off in.
    const std::string stage = status.stage.empty() || status.phase == "done"
                                  ? ""
                                  : "  ·  stage " + status.stage;
    if (status.phase == "failed") {
        ++anomalies;
        line(fmt::format("phase:    ⚠ FAILED — {}{}", status.error.value_or("причина неизвестна"),
                         stage));
    } else {
        line(fmt::format("phase:    {}{}", status.phase, stage));
    }
    if (status.armed) {
        line("armed:    yes");
    } else {
        ++anomalies;
        line("armed:    ⚠ NO — disarmed (killswitch/HARD-cap; re-arm: POST /arm)");
    }
    line(fmt::format("sweep:    {}", status.sweep));
    line("end:      " + status.end.value_or("(in-flight)"));
    if (status.reported_at) {
        const std::string age = format_report_age(age_seconds(*status.reported_at, now));
        const bool gate_hangs = !pending.empty() && status.phase == "running";
        line(fmt::format("report:   {} назад{}", age, gate_hangs ? "  ⚠ (гейт висит?)" : ""));
    }

    // While the plan waits for approval the wave is the one proposed; nothing of it runs yet.
    header(status.phase == "running" && status.stage == "awaiting_approval"
               ? "wave (awaiting approval)"
               : "wave (in-flight)");
    for (const auto& issue : status.wave) line(issue);
    if (status.wave.empty()) line("(none)");

    // The map keeps its keys in byte order, which is the order shown.
    header("outcomes");
    for (const auto& [issue, outcome] : status.outcomes) {
        if (outcome == "pass") {
            line(fmt::format("{}  {}", issue, outcome));
        } else {
            ++anomalies;
            line(fmt::format("⚠ {}  {}", issue, outcome));
        }
    }
    if (status.outcomes.empty()) line("(none)");

    header("escalations");
    for (const auto& escalation : status.escalations) {
        ++anomalies;
        line("⚠ " + escalation);
    }
    if (status.escalations.empty()) line("(none)");

    header("parked");
    for (const auto& issue : status.parked) line(issue);
    if (status.parked.empty()) line("(none)");

    header("pending gates");
    for (const auto& gate : pending) {
        ++anomalies;
        line(fmt::format("⏸ WAITING {} · req {} — {}", gate.issue.empty() ? "?" : gate.issue,
                         gate.request_id, collapse_white_space(gate.prompt)));
    }
    if (pending.empty()) line("(none)");

    for (const auto& warning : status.warnings) {
        line("⚠ warning: " + collapse_white_space(warning));
    }

    if (status.final_report) render_final_report(*status.final_report, line, header);

    if (feed) {
        header(fmt::format("feed (last {})", feed->size()));
        for (const auto& entry : *feed) {
            line(fmt::format("[{:>5}] {}  {}", entry.seq, entry.session_key,
                             feed_label(entry.event)));
        }
        if (feed->empty()) line("(no stream events)");
    }

    header("summary");
    line(fmt::format("anomalies: {}", anomalies));
    line(kNote);
    return out;
}

}  // namespace kivo_daemon
