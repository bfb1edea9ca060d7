#pragma once

// The wave plan of a goal run as the status record carries it. Every key is always written and
// none accepts null.

#include <cstdint>
#include <string>
#include <vector>

#include "core/util/json_record.h"

namespace kivo_daemon::dto {

// One work item of the plan.
struct WaveItemDto {
    std::string issue{};
    std::string repo{};    // empty for "skipped"
    std::string bucket{};  // "ready", "auto_later", "external_stuck" or "skipped"; not checked
    std::int32_t wave = 0;  // from 0; -1 for parked items
    std::vector<std::string> waits_on{};
    bool operator==(const WaveItemDto&) const = default;
};
KIVO_RECORD(WaveItemDto, issue, repo, bucket, wave, waits_on);
KIVO_OBJECT_ONLY(WaveItemDto);

// The plan. Default-constructed it is the plan of a run that has not planned yet: no waves,
// nothing parked, `max_wave` 0, nothing done.
struct WavePlanDto {
    std::vector<std::vector<WaveItemDto>> waves{};
    std::vector<WaveItemDto> parked{};
    std::int32_t max_wave = 0;  // the last wave; -1 when every item is parked
    std::vector<std::string> done{};
    bool operator==(const WavePlanDto&) const = default;
};
KIVO_RECORD_FIELDS(WavePlanDto, KIVO_FIELD(waves), KIVO_FIELD(parked), KIVO_FIELD(max_wave),
                   KIVO_FIELD(done).or_default());
KIVO_OBJECT_ONLY(WavePlanDto);

}  // namespace kivo_daemon::dto
