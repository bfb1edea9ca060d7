#pragma once

#include <chrono>
#include <string>

#include "core/util/clock.h"
#include "core/verify/proof_context.h"
#include "tests/support/temp_dir.h"

namespace kivo_test {

// A proof cache in a temporary directory: <dir>/kivo-proof-cache/loop with its entries,
// locks and tmp, and a lookup into it under a fixed context, key and evidence key.
class ProofCacheDir {
  public:
    ProofCacheDir();
    const std::string& root() const { return root_; }
    // <dir>/kivo-proof-cache
    std::string base() const;
    const kivo_core::verify::ProofLookup& lookup() const { return lookup_; }
    // The lookup with another key (and the same context).
    kivo_core::verify::ProofLookup lookup_for(const std::string& key) const;

  private:
    TempDir dir_;
    std::string root_;
    kivo_core::verify::ProofLookup lookup_;
};

// Sets the modification (and access) time of whatever stands at `path`, a link itself.
void set_mtime(const std::string& path, kivo_core::util::WallTime t);

}  // namespace kivo_test
