#pragma once

// Records with which the operator starts goals and picks the agent models of a run, and the
// in-memory record of a run the daemon found interrupted at start-up.
//
// Equality is member-wise and exact (no trimming, no case folding); copies are deep. Members
// of the records here and in the other API records carry `{}` initializers so that a
// designated initializer may name only the members it sets.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/gate_records.h"
#include "core/util/debug_text.h"
#include "core/util/json_record.h"

namespace kivo_daemon::dto {

using JsonError = kivo_core::util::json::JsonError;

// One agent role's choice of program ("claude", "codex", or "" for the role's default) and
// model. Which providers a slot accepts is its user's rule, not the record's.
struct ModelSlotDto {
    std::string provider{};
    std::string model{};

    // Compact text: {"provider":"…","model":"…"}.
    std::string serialize() const;
    // Value form: keys sorted (model before provider).
    nlohmann::json to_value() const;
    // A whole text (the body of a report request) → slot, or the reader's error.
    static std::expected<ModelSlotDto, JsonError> deserialize(std::string_view text);
    static std::expected<ModelSlotDto, JsonError> from_value(const nlohmann::json& value);

    bool operator==(const ModelSlotDto&) const = default;
};
KIVO_RECORD_FIELDS(ModelSlotDto, KIVO_FIELD(provider).or_default(), KIVO_FIELD(model));
KIVO_OBJECT_ONLY(ModelSlotDto);

// The four model slots of a goal run; an absent slot leaves the choice to its user's default.
struct GoalModelsDto {
    std::optional<ModelSlotDto> executor{};
    std::optional<ModelSlotDto> judge{};
    std::optional<ModelSlotDto> review{};
    std::optional<ModelSlotDto> reporter{};

    // True when no slot is present.
    bool empty() const { return !executor && !judge && !review && !reporter; }
    // Compact text in declaration order, absent slots left out; `{}` when empty.
    std::string serialize() const;
    // Value form: absent slots left out, keys sorted at every level.
    nlohmann::json to_value() const;
    // A whole text (request body member or stored `last_goal_models`) → record; anything but
    // white space after the value fails.
    static std::expected<GoalModelsDto, JsonError> from_str(std::string_view text);
    static std::expected<GoalModelsDto, JsonError> from_value(const nlohmann::json& value);

    bool operator==(const GoalModelsDto&) const = default;
};
KIVO_RECORD_FIELDS(GoalModelsDto, KIVO_FIELD(executor).omit_when_absent(),
                   KIVO_FIELD(judge).omit_when_absent(), KIVO_FIELD(review).omit_when_absent(),
                   KIVO_FIELD(reporter).omit_when_absent());
KIVO_OBJECT_ONLY(GoalModelsDto);

// Autonomy level of a goal's sessions (and the `mode` of a session's set_mode operation):
// the gate's own mode type, names included.
using Autonomy = kivo_core::gate::Autonomy;

// "off", "safe" or "all".
std::string_view autonomy_name(Autonomy a);
// The autonomy named `name` exactly as autonomy_name gives it; none for any other text.
std::optional<Autonomy> autonomy_named(std::string_view name);

// The body of POST /goal, and the request the goal start receives.
struct GoalRequestDto {
    std::string target{};
    std::optional<std::uint32_t> fix_cap{};
    std::optional<std::uint32_t> no_progress_cap{};
    std::optional<Autonomy> autonomy{};
    std::optional<GoalModelsDto> models{};
    // Whether the plan counts as approved from the start. Never read from JSON: only the boot
    // task sets it when it restarts an interrupted run.
    bool approved = false;
    // The interrupted run that a restart under a new id resumes. Never read from JSON: only
    // the boot task sets it.
    std::optional<std::string> resumed_from{};

    // A whole request body → request (`approved` false), or the reader's error.
    static std::expected<GoalRequestDto, JsonError> deserialize(std::string_view text);

    bool operator==(const GoalRequestDto&) const = default;
};
KIVO_RECORD_FIELDS(GoalRequestDto, KIVO_FIELD(target), KIVO_FIELD(fix_cap).omit_when_absent(),
                   KIVO_FIELD(no_progress_cap).omit_when_absent(),
                   KIVO_FIELD(autonomy).omit_when_absent(), KIVO_FIELD(models).omit_when_absent(),
                   KIVO_FIELD(approved).without_key(), KIVO_FIELD(resumed_from).without_key());
KIVO_OBJECT_ONLY(GoalRequestDto);

// The body of POST /batches. The handler, not the record, refuses a bad name or an empty list.
struct BatchRegisterDto {
    std::string batch_id{};
    std::vector<std::string> run_ids{};
    std::optional<GoalModelsDto> models{};

    // A whole request body → record, or the reader's error.
    static std::expected<BatchRegisterDto, JsonError> deserialize(std::string_view text);

    bool operator==(const BatchRegisterDto&) const = default;
};
KIVO_RECORD_FIELDS(BatchRegisterDto, KIVO_FIELD(batch_id), KIVO_FIELD(run_ids),
                   KIVO_FIELD(models).omit_when_absent());
KIVO_OBJECT_ONLY(BatchRegisterDto);

// A goal run found interrupted at start-up: continued under `run_id` when set, otherwise its
// target is started as a new run that resumes the interrupted one (`resumed_from`, its id).
// In memory only; its debug text goes to the log.
struct ResumeTarget {
    std::optional<std::string> run_id{};
    std::string target{};
    bool approved = false;
    std::optional<GoalModelsDto> models{};
    std::optional<std::string> resumed_from{};
    // The autonomy the interrupted run's request named; none when it named none.
    std::optional<Autonomy> autonomy{};

    bool operator==(const ResumeTarget&) const = default;
};
KIVO_RECORD(ResumeTarget, run_id, target, approved, models, resumed_from, autonomy);

}  // namespace kivo_daemon::dto
