/*
 * Loads a scenario manifest, takes its digest and, when a receipt path is given, checks that the
 * receipt fits that manifest. Control runs through regression_digest(): the manifest comes first,
 * then the receipt's text, its JSON form, and last check_receipt(), which rebuilds the expected
 * project name with with_batch(). Failures travel as finished message strings in std::expected,
 * and the first one ends the work. Nothing is kept between calls.
 */
#include "core/regression/receipt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string_view>
#include <vector>

#include "core/regression/manifest.h"
#include "core/regression/slug.h"
#include "core/util/debug_text.h"
#include "core/util/json_record.h"
#include "core/util/read_file.h"
#include "core/util/text.h"

namespace kivo_core::regression {
namespace {

// The receipt contract version this reader understands.
constexpr std::uint32_t kReceiptVersion = 1;
// Largest receipt file read; a real one is a few hundred bytes per wave.
constexpr std::size_t kMaxReceiptBytes = 16 * 1024 * 1024;

// Copies the template up to each placeholder, adds the batch and cuts off what was consumed.
// "rg-{batch}-{batch}" with "b-7" grows as "rg-b-7", then "rg-b-7-b-7". Inserted text is not
// searched again, so a batch cannot bring in new placeholders.
std::string with_batch(std::string_view name_template, std::string_view batch) {
    constexpr std::string_view kPlaceholder = "{batch}";
    std::string out;
    for (;;) {
        std::size_t at = name_template.find(kPlaceholder);
        out.append(name_template.substr(0, at));
        if (at == std::string_view::npos) return out;
        out.append(batch);
        name_template.remove_prefix(at + kPlaceholder.size());
    }
}

// The receipt checks that follow a successful parse, in their fixed order.
std::expected<void, std::string> check_receipt(const MaterializerReceipt& r,
                                               const ScenarioManifest& m,
                                               const std::string& digest) {
    using util::debug_quote;
    // Any number that fits the u32 field parses, so version 0 or 2 gets this far and is refused
    // here.
    if (r.version != kReceiptVersion) {
        return std::unexpected(fmt::format("незнакомая version {} (контракт понимает {})",
                                           r.version, kReceiptVersion));
    }
    if (r.scenario != m.scenario) {
        return std::unexpected(fmt::format("receipt сценария {}, манифест {}",
                                           debug_quote(r.scenario), debug_quote(m.scenario)));
    }
    // Checked before the batch is put into the namespace, so a malformed batch is reported as such
    // and not as a project mismatch.
    if (!is_slug(r.batch)) {
        return std::unexpected(
            fmt::format("batch {} — только непустой [a-z0-9-]", debug_quote(r.batch)));
    }
    std::string project = with_batch(m.namespace_, r.batch);
    if (r.project != project) {
        return std::unexpected(fmt::format("project {} ≠ namespace манифеста с batch ({})",
                                           debug_quote(r.project), debug_quote(project)));
    }
    // Both key lists must be ascending for the comparison to ignore the manifest's wave order. The
    // unsorted copy stays for the message: waves b, a are shown as ["b", "a"].
    std::vector<std::string> covered;
    for (const auto& entry : r.issues) covered.push_back(entry.first);  // already ascending
    std::vector<std::string> required;
    for (const WaveSpec& w : m.waves) required.push_back(w.key);
    std::vector<std::string> required_sorted = required;
    std::ranges::sort(required_sorted);
    if (covered != required_sorted) {
        return std::unexpected(fmt::format("issues покрывают волны {}, манифест требует {}",
                                           util::debug_text(covered), util::debug_text(required)));
    }
    // The views point into r.issues, which outlives the set.
    std::set<std::string_view> seen;
    for (const auto& [wave, identifier] : r.issues) {
        if (util::trim(identifier).empty()) {
            return std::unexpected(fmt::format("волна {} без identifier issue", debug_quote(wave)));
        }
        // Trimming serves only the blank test above; "ENG-1" and "ENG-1 " count as two
        // identifiers.
        if (!seen.insert(identifier).second) {
            return std::unexpected(
                fmt::format("identifier {} назначен двум волнам", debug_quote(identifier)));
        }
    }
    if (r.digest != digest) {
        return std::unexpected(fmt::format("digest {} не от этого манифеста (ожидается {})",
                                           debug_quote(r.digest), debug_quote(digest)));
    }
    return {};
}

}  // namespace

std::expected<DigestResult, std::string> regression_digest(
    const std::filesystem::path& scenario, const std::optional<std::filesystem::path>& receipt) {
    auto manifest = load_scenario_manifest(scenario);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    DigestResult out{
        .scenario = manifest->scenario, .digest = manifest->digest(), .project = std::nullopt};
    // Without a receipt the project stays nullopt, which tells the caller that none was checked.
    if (!receipt) return out;

    auto text = util::read_utf8_file(*receipt, kMaxReceiptBytes);
    if (!text) {
        // Messages are text: a path whose bytes are not UTF-8 shows U+FFFD in their place.
        return std::unexpected(
            fmt::format("receipt {}: {}", util::from_utf8_lossy(receipt->native()), text.error()));
    }
    auto parsed = util::json::from_text<MaterializerReceipt>(*text);
    if (!parsed) {
        return std::unexpected(fmt::format("невалидный receipt JSON: {}", parsed.error().text()));
    }
    if (auto ok = check_receipt(*parsed, *manifest, out.digest); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Moved out only after check_receipt() has finished reading it; by then it equals the
    // manifest's namespace with the batch filled in.
    out.project = std::move(parsed->project);
    return out;
}

}  // namespace kivo_core::regression
