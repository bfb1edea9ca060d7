#include "core/scheduler/wave_events.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/util/clock.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

nlohmann::json wave_event(std::int64_t at_ms, std::optional<std::string_view> stage,
                          std::string_view text) {
    std::string kept(util::head_bytes(text, kWaveTextKeepBytes));
    if (kept.size() < text.size()) kept += util::kEllipsis;
    // nlohmann::json keeps its members in a sorted map, so the keys come out in order.
    nlohmann::json event{{"at", at_ms}, {"kind", "wave"}, {"text", std::move(kept)}};
    if (stage) event["stage"] = std::string(*stage);
    return event;
}

void post(RunnerContext& context, std::string key, std::optional<std::string_view> stage,
          std::string_view text) {
    orchestrator::RecordEventOp op{
        .key = std::move(key),
        .event = wave_event(util::now_epoch_ms(*context.clock), stage, text),
        .run_id = context.key_prefix,
    };
    // A wave event is the operator's view only: losing it must not end the run.
    (void)context.ops.send(std::move(op), context.stop);
}

}  // namespace

void post_wave_event(RunnerContext& context, std::string key, std::string_view stage,
                     std::string_view text) {
    post(context, std::move(key), stage, text);
}

void post_wave_note(RunnerContext& context, std::string key, std::string_view text) {
    post(context, std::move(key), std::nullopt, text);
}

}  // namespace kivo_core::scheduler
