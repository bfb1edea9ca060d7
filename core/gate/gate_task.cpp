#include "core/gate/gate_task.h"

#include <fmt/format.h>

#include <expected>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/classifier.h"
#include "core/gate/questions.h"
#include "core/util/json_write.h"
#include "core/util/text.h"

namespace kivo_core::gate {
namespace {

using nlohmann::json;

constexpr std::string_view kAskUserQuestion = "AskUserQuestion";
constexpr std::string_view kExitPlanMode = "ExitPlanMode";
constexpr std::size_t kPreviewChars = 160;
// How many requests may share one tool_use_id before the next is refused.
constexpr int kMaxRepeats = 100;

// A decision the gate makes without the operator, with what the row records for it.
struct AutomaticDecision {
    GateDecision decision;
    std::string_view resolved_by;
    std::optional<GateEscalation> escalation;  // set when the gate is parked
};

// The first row of the decision table that applies; none when the operator decides.
std::optional<AutomaticDecision> automatic_decision(const GateControl& request,
                                                    engine::ActionClass action_class,
                                                    bool blocker, bool is_auto, Autonomy mode) {
    const std::string_view tool = request.tool_name;
    const bool question = tool == kAskUserQuestion;
    const bool plan = tool == kExitPlanMode;
    if (action_class.code() < engine::ActionClass::Destructive) {
        if (!blocker && is_auto && plan) return AutomaticDecision{Allow{}, "auto", {}};
        if (!blocker && is_auto && question) {
            return AutomaticDecision{AllowWith{auto_answer_input(request.input)}, "auto", {}};
        }
        if (mode == Autonomy::safe && tool == "Bash") return AutomaticDecision{Allow{}, "auto", {}};
        if (mode == Autonomy::all && !question && !plan) {
            return AutomaticDecision{Allow{}, "auto", {}};
        }
        return std::nullopt;
    }
    if (blocker || !is_auto) return std::nullopt;
    // The redacted input of a secrets call must not come back through the preview.
    GateEscalation escalation{
        .class_ = std::string(action_class.as_str()),
        .tool = request.tool_name,
        .preview = action_class == engine::ActionClass::AuthSecrets
                       ? std::nullopt
                       : command_preview(request.input)};
    std::string message = format_kivo_error(escalation);
    return AutomaticDecision{Deny{std::move(message)}, "escalation-park", std::move(escalation)};
}

// A step that ended in `text`, the display text of what failed.
GateStep failed(std::string text) { return GateOutcome(std::unexpected(std::move(text))); }

// The "behavior" object of the answer. An allow hands back the input as the agent sent it,
// never the redacted form that was stored.
json behavior_of(const GateOutcome& outcome, const json& input) {
    if (!outcome) {
        return json::object({{"behavior", "deny"},
                             {"message", fmt::format("kivo gate error: {}", outcome.error())}});
    }
    return std::visit(
        [&](const auto& decision) -> json {
            using D = std::decay_t<decltype(decision)>;
            if constexpr (std::is_same_v<D, Allow>) {
                return json::object({{"behavior", "allow"}, {"updatedInput", input}});
            } else if constexpr (std::is_same_v<D, AllowWith>) {
                return json::object({{"behavior", "allow"}, {"updatedInput", decision.input}});
            } else {
                return json::object({{"behavior", "deny"}, {"message", decision.message}});
            }
        },
        *outcome);
}

}  // namespace

GateStep decide_gate(const std::stop_token& stop, const GateControl& request,
                     GateRegistry& registry, const util::Clock& clock) {
    const auto scope = registry.scope_of(request.session_key);
    const auto action_class = engine::classify_action(
        request.tool_name, request.input,
        scope ? std::optional<std::string_view>(*scope) : std::nullopt);
    const bool blocker = request.tool_name == kAskUserQuestion &&
                         match_human_blocker_question(request.input).has_value();

    GateRequest record{
        .session_key = request.session_key,
        .tool_use_id = request.tool_use_id,
        .tool_name = request.tool_name,
        .action_class = std::string(action_class.as_str()),
        .input = action_class == engine::ActionClass::AuthSecrets
                     ? engine::redacted_input(request.tool_name)
                     : request.input,
        .id = 0,
        .requested_at = static_cast<int64_t>(util::now_unix(clock))};
    // Every request has a row of its own: one whose id another request already holds (waiting
    // or decided, this process's or an earlier one's) is stored apart under "{id}#{n}", which
    // then names it in its waiter, its events and its decision.
    std::optional<std::string> repeated;  // past the cap: why the request is denied
    for (int n = 2;; ++n) {
        auto inserted = registry.store().insert(record);
        if (!inserted) return failed(GateError::from_store(inserted.error()).text());
        if (inserted->created) {
            record.id = inserted->id;
            break;
        }
        if (n > kMaxRepeats) {
            // The cap keeps an agent that repeats one id from having each request try a hundred
            // rows. The denial is on record all the same, on a row named by the request's own
            // id; the same request repeated finds its denial there already.
            repeated = fmt::format("gate: {} repeated more than {} times", request.tool_use_id,
                                   kMaxRepeats);
            record.tool_use_id = fmt::format("{}#r:{}", request.tool_use_id, request.request_id);
            auto own = registry.store().insert(record);
            if (!own) return failed(GateError::from_store(own.error()).text());
            if (!own->created) return GateOutcome(Deny{*repeated});
            record.id = own->id;
            break;
        }
        record.tool_use_id = fmt::format("{}#{}", request.tool_use_id, n);
    }
    const std::string gate_id = record.tool_use_id;

    const Autonomy mode = registry.mode_of(request.session_key);
    const bool is_auto = registry.is_auto(request.session_key);
    auto automatic = repeated ? std::optional<AutomaticDecision>(
                                    AutomaticDecision{Deny{*repeated}, "auto", std::nullopt})
                              : automatic_decision(request, action_class, blocker, is_auto, mode);

    if (!automatic) {
        // The waiter comes first: a decision may arrive as soon as Requested is out.
        auto waiter = registry.add_waiter(gate_id);
        if (auto published = registry.publish(GateRequested{std::move(record)}, stop);
            !published) {
            return failed(published.error().text());
        }
        return GateStep(std::move(waiter));
    }

    if (auto resolved = registry.store().resolve(gate_id, automatic->decision,
                                                 automatic->resolved_by);
        !resolved) {
        return failed(GateError::from_store(resolved.error()).text());
    }
    const int64_t id = record.id;
    std::vector<GateEvent> events;
    events.emplace_back(GateRequested{std::move(record)});
    if (automatic->escalation) {
        events.emplace_back(GateEscalated{request.session_key, gate_id,
                                          *automatic->escalation, id});
    }
    events.emplace_back(
        GateResolved{request.session_key, gate_id, automatic->decision, id, true});
    for (auto& event : events) {
        if (auto published = registry.publish(std::move(event), stop); !published) {
            return failed(published.error().text());
        }
    }
    return GateOutcome(std::move(automatic->decision));
}

GateOutcome waited_outcome(util::WaitResult<GateDecision> decision) {
    if (!decision) return std::unexpected(GateError::waiter_dropped().text());
    return std::move(*decision);
}

void answer_gate(const std::stop_token& stop, const GateControl& request,
                 const GateOutcome& outcome, transport::Transport& transport) {
    const bool settles_turn = !outcome || std::holds_alternative<Deny>(*outcome) ||
                              request.tool_name == kAskUserQuestion ||
                              request.tool_name == kExitPlanMode;
    if (settles_turn) transport.set_gate_pending(request.session_key, false);

    json line = json::object(
        {{"type", "control_response"},
         {"response", json::object({{"subtype", "success"},
                                    {"request_id", request.request_id},
                                    {"response", behavior_of(outcome, request.input)}})}});
    // A gone session or a closed control channel loses the answer; nobody is left to tell.
    (void)transport.send_control(request.session_key, util::json::dump_compact(line), stop);
}

std::optional<std::string> command_preview(const json& input) {
    std::string text;
    const auto command = input.is_object() ? input.find("command") : input.end();
    if (command != input.end() && command->is_string()) {
        text = command->get<std::string>();
    } else {
        text = util::json::dump_compact(input);
    }
    const std::string_view trimmed = util::trim(text);
    if (trimmed.empty() || trimmed == "null") return std::nullopt;
    return util::cut_chars(trimmed, kPreviewChars);
}

std::string format_kivo_error(const GateEscalation& escalation) {
    return fmt::format(
        "kivo: {} — обязательная эскалация оператору, а в автономном прогоне отвечать некому. "
        "Задача паркуется для человека; не обходи запрет другим путём.",
        escalation_summary(escalation));
}

}  // namespace kivo_core::gate
