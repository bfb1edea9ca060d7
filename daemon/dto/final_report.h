#pragma once

// The final report of a goal run and the state of its production, carried in the goal status
// record. Empty members are left out of the text and read back as the same empty values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json_record.h"

namespace kivo_daemon::dto {

// One attempt of the report generator.
struct FinalReportAttemptDto {
    std::uint64_t generation = 0;
    std::uint32_t attempt = 0;  // within its generation, from 1
    std::string state{};          // "running", "succeeded" or "failed"
    std::string provider{};
    std::string model{};
    std::uint64_t tokens = 0;
    std::optional<std::string> error{};
    bool operator==(const FinalReportAttemptDto&) const = default;
};
KIVO_RECORD_FIELDS(FinalReportAttemptDto, KIVO_FIELD(generation), KIVO_FIELD(attempt),
                   KIVO_FIELD(state), KIVO_FIELD(provider), KIVO_FIELD(model),
                   KIVO_FIELD(tokens).or_default().omit_when_empty(),
                   KIVO_FIELD(error).omit_when_absent());
KIVO_OBJECT_ONLY(FinalReportAttemptDto);

struct FinalReportDto {
    std::string state{};  // "preparing", "ready", "fallback" or "failed"
    std::string provider{};
    std::string model{};
    std::uint64_t generation = 0;
    bool refreshing = false;
    std::optional<std::string> requested_provider{};
    std::optional<std::string> requested_model{};
    std::string summary{};
    std::vector<std::string> delivered{};
    std::vector<std::string> reworked{};
    std::vector<std::string> attention{};
    std::optional<std::string> error{};
    std::uint64_t tokens = 0;  // the sum over every attempt of every generation
    std::vector<FinalReportAttemptDto> attempts{};
    bool operator==(const FinalReportDto&) const = default;
};
KIVO_RECORD_FIELDS(FinalReportDto, KIVO_FIELD(state), KIVO_FIELD(provider), KIVO_FIELD(model),
                   KIVO_FIELD(generation).or_default(), KIVO_FIELD(refreshing).or_default(),
                   KIVO_FIELD(requested_provider).omit_when_absent(),
                   KIVO_FIELD(requested_model).omit_when_absent(),
                   KIVO_FIELD(summary).or_default().omit_when_empty(),
                   KIVO_FIELD(delivered).or_default().omit_when_empty(),
                   KIVO_FIELD(reworked).or_default().omit_when_empty(),
                   KIVO_FIELD(attention).or_default().omit_when_empty(),
                   KIVO_FIELD(error).omit_when_absent(),
                   KIVO_FIELD(tokens).or_default().omit_when_empty(),
                   KIVO_FIELD(attempts).or_default().omit_when_empty());
KIVO_OBJECT_ONLY(FinalReportDto);

}  // namespace kivo_daemon::dto
