// libFuzzer target for the rate-limit and overload tests: any bytes, UTF-8 or not, must be
// answered without a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transport/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kivo_core::transport::is_rate_limited(text);
    kivo_core::transport::is_overloaded(text);
    return 0;
}
