#pragma once

// Header only: the small scenario manifest the regression tests share, and its pinned digest.

#include <string_view>

namespace kivo_test {

inline constexpr std::string_view kDemoManifest = R"(version: 1
scenario: demo
namespace: rg-{batch}
waves:
  - key: a
  - key: b
    title: B
    blocked_by: [a]
expected:
  verdict: pass
  operator_events:
    - kind: approve
payload:
  kind: docs
  root: fixtures/{batch}
)";

// SHA-256 of the manifest's canonical JSON.
inline constexpr std::string_view kDemoManifestDigest =
    "df2584f6da99336bab09d672eddf5f45463a505d018f094d9f8c5fd37097ef75";

}  // namespace kivo_test
