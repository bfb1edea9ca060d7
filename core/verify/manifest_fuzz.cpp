// libFuzzer target for the verify manifest reader: the file comes from a checkout an agent
// writes to, so any bytes must give a record or an error text, never a crash; and a record
// that reads must be one the validation lets through.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/verify/manifest.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo_core::verify;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = parse_verify_manifest(text);
    if (!manifest) {
        check(!manifest.error().empty());
        return 0;
    }
    check(manifest->version == 1 && !manifest->suite.empty());
    for (const auto* recipe : {&manifest->profiles.docs_content, &manifest->profiles.contract}) {
        if (!*recipe) continue;
        for (const auto& p : (*recipe)->include) check(is_safe_profile_pattern(p));
        for (const auto& p : (*recipe)->exclude) check(is_safe_profile_pattern(p));
    }
    return 0;
}
