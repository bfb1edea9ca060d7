/*
 * Turns an optional reporter slot into a concrete provider and model, or into a refusal the
 * operator can read. Claude models go through the transport's alias lookup, while codex models are
 * only checked for being blank.
 */
#include "daemon/final_report/reporter_slot.h"

#include <fmt/format.h>

#include "core/transport/args.h"
#include "core/util/fatal.h"
#include "core/util/text.h"

namespace kivo_daemon::final_report {

namespace {

// The reporter's model when the operator picked none.
constexpr std::string_view kDefaultReporterModel = "haiku";

}  // namespace

std::expected<ReporterSlot, std::string> resolve_reporter_slot(const dto::GoalModelsDto& models) {
    namespace transport = kivo_core::transport;
    if (!models.reporter) {
        auto model = transport::resolve_model_alias(kDefaultReporterModel);
        // The alias is a constant here, so a failed lookup cannot come from operator input and is
        // not returned to the caller as an error.
        if (!model) kivo_core::util::fatal("haiku — известный alias");
        return ReporterSlot{.provider = "claude", .model = std::move(*model)};
    }
    const auto& slot = *models.reporter;
    if (slot.provider.empty() || slot.provider == "claude") {
        auto model = transport::resolve_model_alias(slot.model);
        if (!model) return std::unexpected(fmt::format("слот reporter: {}", model.error().text()));
        return ReporterSlot{.provider = "claude", .model = std::move(*model)};
    }
    if (slot.provider == "codex") {
        // The trimmed text only decides blankness: " gpt-5 " passes and keeps its spaces in the
        // returned slot.
        if (kivo_core::util::trim(slot.model).empty()) {
            return std::unexpected(std::string("слот reporter: пустая codex-модель"));
        }
        return ReporterSlot{.provider = "codex", .model = slot.model};
    }
    return std::unexpected(
        fmt::format("слот reporter: провайдер '{}' не поддерживается", slot.provider));
}

}  // namespace kivo_daemon::final_report
