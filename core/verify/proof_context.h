#pragma once

// What a verification outcome depends on, as one record whose canonical JSON is hashed into
// the proof cache key, and the preparation that gathers it before a verify run executes
// anything. Preparation either gives a lookup into the repository's proof cache or a reason
// to go on without the cache; it never fails the verification itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/record.h"
#include "core/verify/manifest.h"
#include "core/verify/profile.h"
#include "core/verify/uncommitted.h"

namespace kivo_core::verify {

// The commands a profile runs. An absent single_test is written as JSON null.
struct Recipe {
    std::vector<Command> prepare{};
    std::vector<Command> suite{};
    std::optional<Command> single_test{};
    bool operator==(const Recipe&) const = default;
};
KIVO_RECORD(Recipe, prepare, suite, single_test);
KIVO_OBJECT_ONLY(Recipe);

// The inputs a proof is valid for. The member order is the key order of its JSON form, both
// in the hashed key text and in a stored proof.
struct ProofContext {
    std::string tree{};           // HEAD^{tree} of the run directory
    std::string base{};           // HEAD of the repository directory
    std::string base_tree{};      // HEAD^{tree} of the repository directory
    std::string manifest_hash{};  // sha256 of the repository's manifest bytes
    std::string profile{};        // "full", "docs-content" or "contract"
    Recipe recipe{};
    std::string runner{};     // runner_identity()
    std::string toolchain{};  // toolchain_fingerprint(recipe)
    std::string os{};
    std::string arch{};
    std::string env_hash{};                      // env_fingerprint()
    std::vector<std::string> nominated_tests{};  // sorted bytewise, no duplicates
    std::string host_id{};
    bool operator==(const ProofContext&) const = default;
};
KIVO_RECORD(ProofContext, tree, base, base_tree, manifest_hash, profile, recipe, runner, toolchain,
            os, arch, env_hash, nominated_tests, host_id);
KIVO_OBJECT_ONLY(ProofContext);

// Where and under which key a verify run looks up and stores its proof.
struct ProofLookup {
    std::filesystem::path root{};  // <git common dir>/kivo-proof-cache/loop
    std::string key{};             // 64 lower-case hex digits
    ProofContext context{};
    std::string hmac_key{};  // the evidence key's bytes, used as they are
};

// The key text that stands in the context for the operating system and the architecture.
inline constexpr std::string_view kProofOs = "macos";
inline constexpr std::string_view kProofArch = "x86_64";

// The run directory's HEAD, HEAD^{tree} and its common directory as git prints it, as one git
// reads them.
struct HeadTreeAndCommonDir {
    std::string commit;
    std::string tree;
    std::string common_dir;
};

// read_head_tree_and_common_dir of `dir`: none when that git fails or its output is not the
// three answers; the lookup then reads the tree and the common directory each alone, with its
// own error text.
std::optional<HeadTreeAndCommonDir> read_head_tree_and_common_dir(
    const std::filesystem::path& dir, std::stop_token stop = {});

// HEAD and HEAD^{tree} of the repository directory `repo_dir`, as the lookup reads the base.
std::expected<std::vector<std::string>, std::string> read_base_ids(
    const std::filesystem::path& repo_dir, std::stop_token stop = {});

// read_head_tree_and_common_dir of the run directory and read_base_ids of `repo_dir`. Where
// the caller knows the base's HEAD `base_head` (from its files), one git in the run directory
// reads both: a commit's tree is the same wherever it is read, so the base's ids come with the
// run directory's read where that directory belongs to the base's own repository (its common
// directory is `repo_dir`'s ".git"); what does not come with it is none, and the lookup reads
// it alone. Without `base_head`, the two reads run side by side.
struct RunTreeAndBase {
    std::optional<HeadTreeAndCommonDir> run_tree{};
    std::optional<std::expected<std::vector<std::string>, std::string>> base_ids{};
};
RunTreeAndBase read_run_tree_and_base(const std::filesystem::path& run_dir,
                                      const std::filesystem::path& repo_dir,
                                      const std::optional<std::string>& base_head,
                                      std::stop_token stop = {});

// What the caller of a verification has read of its trees already, with nothing but reads of
// git run there since and nothing able to run there before the lookup: the verification takes
// each answer given instead of reading it again. An absent one is read as always.
struct ReadBeforeVerify {
    // read_tree_status of the run directory: the run takes it as its first status there.
    std::optional<TreeStatus> status{};
    // read_base_ids of the repository directory
    std::optional<std::expected<std::vector<std::string>, std::string>> base_ids{};
    // read_head_tree_and_common_dir of the run directory, where it gave both answers
    std::optional<HeadTreeAndCommonDir> run_tree{};
};

// What a verification tells its caller of the run directory as it left it.
struct ReadAfterVerify {
    // status_finds_tracked_clean of the run directory found no change, read after the run
    // was done with its tracked files (nothing of the run is left to change them then).
    bool tracked_clean = false;
};

// Gathers the context of a verify run in `repo_dir` (where the trusted manifest lies and
// whose HEAD is the base) on `run_dir` (the worktree under verification; none: `repo_dir`),
// creates the cache's directories and reads or creates the host files. The first failing
// step gives the reason, e.g. "worktree dirty — reusable proof запрещён" for a change of
// tracked files; untracked files are no part of the commit a proof is for, and do not keep it
// from the cache. `manifest` is the one the run loaded from `repo_dir`. A stop request ends a
// running git and gives its text.
std::expected<ProofLookup, std::string> prepare_proof_lookup(
    const std::filesystem::path& repo_dir, const std::optional<std::filesystem::path>& run_dir,
    const VerifyManifest& manifest, VerifyProfile profile,
    const std::vector<std::string>& nominated_tests, std::stop_token stop = {});

// prepare_proof_lookup with the run directory's `status` read already (read_tree_status of the
// same directory, nothing run there since), for a caller that uses that answer again; the
// base's ids and the run directory's tree as `read` has them.
std::expected<ProofLookup, std::string> prepare_proof_lookup(
    const std::filesystem::path& repo_dir, const std::optional<std::filesystem::path>& run_dir,
    const std::expected<TreeStatus, std::string>& status, const VerifyManifest& manifest,
    VerifyProfile profile, const std::vector<std::string>& nominated_tests,
    std::stop_token stop = {}, const ReadBeforeVerify& read = {});

// The commands `profile` runs: full takes the manifest's prepare and suite, and its
// single_test only when `nominated_tests` is not empty; docs-content and contract run no
// prepare and no single_test, and their recipe's suite unless it is absent or empty.
Recipe proof_recipe(const VerifyManifest& manifest, VerifyProfile profile,
                    const std::vector<std::string>& nominated_tests);

// "name=path:size:mtime" for git, rustc, cargo and every program of the recipe, sorted by
// name and joined by ";": a path-like name as a path (relative ones against the working
// directory), else the first regular file of that name on PATH, else the bare name, each made
// canonical where possible; 0:0 when its metadata cannot be read.
std::string toolchain_fingerprint(const Recipe& recipe);

// "native-verifier-cache-v1:0.0.0:{size}:{mtime}" of the running executable.
std::string runner_identity();

// sha256 of "NAME=value\n" for each build-environment variable, unset read as empty.
std::string env_fingerprint();

// sha256 of the context's compact JSON. The writer replaces invalid UTF-8 instead of failing,
// so the key always exists and is the same for the same context.
std::string proof_cache_key(const ProofContext& context);

// The canonical absolute path of the common git directory of the checkout at `dir`, shared
// by all its worktrees; git's error text, or "git-common-dir: {system text}".
std::expected<std::filesystem::path, std::string> git_common_dir(const std::filesystem::path& dir,
                                                                 std::stop_token stop = {});

}  // namespace kivo_core::verify
