#pragma once

// Materializer receipts: what the tool that makes a batch's tracker issues from a scenario
// writes down, and the check that a receipt belongs to a manifest, complete and consistent.
//
//   auto r = regression_digest("scenarios/demo.yaml", "receipt.json");
//   if (r) use(r->digest, *r->project);   // else r.error() is the whole message
//
// The receipt is read as a strict JSON record: an object (unknown keys skipped; a field given
// twice, a missing field or a value of the wrong type refused) or an array of the six values
// in declaration order. Within `issues` a key given twice keeps its last value.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/util/record.h"

namespace kivo_core::regression {

// What the materializer made for one batch of a scenario.
struct MaterializerReceipt {
    std::uint32_t version = 0;                  // only 1 is understood
    std::string scenario;                       // the manifest's scenario id
    std::string batch;                          // the batch id
    std::string project;                        // the namespace with the batch put in
    std::map<std::string, std::string> issues;  // wave key → issue identifier
    std::string digest;                         // digest of the manifest worked from
    bool operator==(const MaterializerReceipt&) const = default;
};
KIVO_RECORD(MaterializerReceipt, version, scenario, batch, project, issues, digest);

// What regression_digest() found.
struct DigestResult {
    std::string scenario;                // the manifest's scenario id
    std::string digest;                  // ScenarioManifest::digest()
    std::optional<std::string> project;  // the receipt's project, when a receipt was given
    bool operator==(const DigestResult&) const = default;
};

// Loads and digests the manifest at `scenario`; with `receipt`, also reads that receipt and
// checks it against the manifest. The first failure's message: the manifest loader's text
// unchanged, then the receipt's read, parse, version, scenario, batch, project, wave
// coverage, identifier and digest checks, in that order. Writes nothing.
std::expected<DigestResult, std::string> regression_digest(
    const std::filesystem::path& scenario, const std::optional<std::filesystem::path>& receipt);

}  // namespace kivo_core::regression
