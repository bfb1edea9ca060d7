// libFuzzer target for scenario manifests: any bytes must give a manifest or an error text,
// never a crash; a manifest that reads and passes the checks has a 64-digit digest, and its
// canonical JSON (JSON being YAML) reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/regression/manifest.h"
#include "core/util/text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo_core::regression;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loader hands the reader valid UTF-8 only.
    if (!kivo_core::util::is_valid_utf8(text)) return 0;

    auto m = read_scenario_manifest(text);
    if (!m) {
        check(!m.error().empty());
        return 0;
    }
    auto checked = check_scenario_manifest(*m);
    check(checked || !checked.error().empty());

    std::string digest = m->digest();
    check(digest.size() == 64 &&
          digest.find_first_not_of("0123456789abcdef") == std::string::npos);

    auto again = read_scenario_manifest(canonical_json(*m));
    // Written-out defaults can push a manifest built from aliases past the node cap.
    check(again ? *again == *m : again.error().starts_with("document expands past"));
    return 0;
}
