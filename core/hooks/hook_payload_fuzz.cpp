// libFuzzer target for hook payloads: every JSON value classifies into a five-member signal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/hooks/hook_payload.h"
#include "core/util/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kivo_core::util::json::Reader reader(text);
    nlohmann::json payload;
    // Input the reader turns down is no finding; only fully read values go on to the classifier.
    if (!reader.read_raw(payload) || !reader.finish()) return 0;

    auto got = kivo_core::hooks::classify_hook_payload(payload);
    const nlohmann::json& signal = got.signal;
    if (!signal.is_object() || signal.size() != 5 || !signal["signal"].is_string()) std::abort();
    // The flag is returned twice, so both forms must match: a set optional equals the JSON
    // boolean, and an empty one goes with null.
    bool agrees = got.needs_input ? signal["needsInput"] == *got.needs_input
                                  : signal["needsInput"].is_null();
    // libFuzzer treats the abort as a crash and saves the input.
    if (!agrees) std::abort();
    return 0;
}
