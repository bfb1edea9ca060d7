// libFuzzer target for the records read from request bodies and stored texts: any bytes must
// give a record or an error, never a crash. Most of them nest records, so a member's value may
// read keys of its own before the outer record has finished with the key that named it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/util/json_record.h"
#include "daemon/dto/goal_request.h"
#include "daemon/dto/goal_status.h"
#include "daemon/dto/op.h"
#include "daemon/dto/sse.h"
#include "daemon/dto/wave_plan.h"

namespace {

template <class T>
void read_as(std::string_view text) {
    [[maybe_unused]] auto value = kivo_core::util::json::from_text<T>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo_daemon::dto;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    read_as<GoalRequestDto>(text);
    read_as<BatchRegisterDto>(text);
    read_as<ModelSlotDto>(text);
    read_as<ResumeTarget>(text);
    read_as<OpDto>(text);
    read_as<SpecAxes>(text);
    read_as<GoalStatusDto>(text);
    read_as<WavePlanDto>(text);
    read_as<FeedEventDto>(text);
    return 0;
}
