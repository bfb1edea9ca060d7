/*
 * Runs one table of reporter slots through the resolver and compares each whole result, value or
 * error text, with the expected one.
 */
#include "daemon/final_report/reporter_slot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo_daemon::final_report {
namespace {

constexpr std::string_view kHaiku = "claude-haiku-4-5-20251001";
// The resolver puts "слот reporter: " in front of the transport's own message, so a change to the
// transport's wording or its list of aliases breaks this text too.
constexpr std::string_view kUnknownModel =
    "слот reporter: transport: unknown model gpt-5 (allowed: opus|sonnet|haiku|fable or their "
    "wire-id)";

struct SlotCase {
    std::string name;
    std::optional<dto::ModelSlotDto> reporter;
    std::expected<ReporterSlot, std::string> want;
};

TEST(ResolveReporterSlot, FollowsTheProviderRules) {
    // The rows pin the asymmetry between providers: " haiku " resolves in spite of its spaces,
    // while codex gets " gpt-5 " unchanged. A no-break space counts as blank, and provider names
    // are matched with case, so "Claude" is refused.
    const std::vector<SlotCase> cases = {
        {"absent slot", std::nullopt, ReporterSlot{"claude", std::string(kHaiku)}},
        {"claude alias", dto::ModelSlotDto{"claude", "haiku"},
         ReporterSlot{"claude", std::string(kHaiku)}},
        {"empty provider is claude", dto::ModelSlotDto{"", " haiku "},
         ReporterSlot{"claude", std::string(kHaiku)}},
        {"claude alias resolved", dto::ModelSlotDto{"claude", "opus"},
         ReporterSlot{"claude", "claude-opus-4-8"}},
        {"claude unknown model", dto::ModelSlotDto{"claude", "gpt-5"},
         std::unexpected(std::string(kUnknownModel))},
        {"codex model untrimmed", dto::ModelSlotDto{"codex", " gpt-5 "},
         ReporterSlot{"codex", " gpt-5 "}},
        {"codex blank model", dto::ModelSlotDto{"codex", " \t\u00a0"},
         std::unexpected(std::string("слот reporter: пустая codex-модель"))},
        {"codex empty model", dto::ModelSlotDto{"codex", ""},
         std::unexpected(std::string("слот reporter: пустая codex-модель"))},
        {"capitalised provider", dto::ModelSlotDto{"Claude", "haiku"},
         std::unexpected(std::string("слот reporter: провайдер 'Claude' не поддерживается"))},
        {"other provider", dto::ModelSlotDto{"gemini", "x"},
         std::unexpected(std::string("слот reporter: провайдер 'gemini' не поддерживается"))},
    };
    for (const auto& c : cases) {
        // The executor is a codex slot with an empty model, which would be refused if it were read
        // as the reporter. The absent-slot row therefore also shows that the executor is no
        // substitute.
        dto::GoalModelsDto models{.executor = dto::ModelSlotDto{"codex", ""},
                                  .reporter = c.reporter};
        EXPECT_EQ(resolve_reporter_slot(models), c.want) << c.name;
    }
}

}  // namespace
}  // namespace kivo_daemon::final_report
