#include "core/verify/proof_context.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "core/util/digest.h"
#include "core/util/dirs.h"
#include "core/util/fd.h"
#include "core/util/json_record.h"
#include "core/util/owner_only.h"
#include "core/util/side_by_side.h"
#include "core/util/text.h"
#include "core/verify/git.h"
#include "core/verify/host_files.h"
#include "core/verify/run_git.h"

namespace kivo_core::verify {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The canonical form of `path` (against the working directory when relative), or none.
std::optional<std::string> real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// "{size}:{mtime}" of the file `path` leads to: mtime in whole seconds, 0 before the epoch;
// "0:0" when it cannot be had.
std::string size_and_mtime(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "0:0";
    const long long mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
    return fmt::format("{}:{}", static_cast<long long>(st.st_size), mtime);
}

// How many components a path has when its empty and "." pieces are dropped: a root and a
// leading "." each count. More than one means the name is a path, not a program to search.
std::size_t component_count(std::string_view name) {
    std::size_t count = 0;
    if (name.starts_with('/')) {
        ++count;
    } else if (name == "." || name.starts_with("./")) {
        ++count;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string_view piece = name.substr(start, slash - start);
        if (!piece.empty() && piece != ".") ++count;
        start = slash + 1;
    }
    return count;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where `name` would be run from: a path-like name as it is, else the first regular file of
// that name in the PATH directories, else the bare name.
std::string program_path(const std::string& name) {
    if (component_count(name) > 1) return name;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return name;
    const std::string_view dirs(path);
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const std::string dir(dirs.substr(start, colon - start));
        const std::string candidate = dir.empty()          ? name
                                      : dir.ends_with('/') ? dir + name
                                                           : dir + "/" + name;
        if (is_regular_file(candidate)) return candidate;
        start = colon + 1;
    }
    return name;
}

std::string env_lossy(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : util::from_utf8_lossy(value);
}

}  // namespace

Recipe proof_recipe(const VerifyManifest& manifest, VerifyProfile profile,
                    const std::vector<std::string>& nominated_tests) {
    if (profile == VerifyProfile::full) {
        return Recipe{
            .prepare = manifest.prepare,
            .suite = manifest.suite,
            .single_test = nominated_tests.empty() ? std::nullopt : manifest.single_test,
        };
    }
    const std::optional<ProfileRecipe>& own = profile == VerifyProfile::docs_content
                                                  ? manifest.profiles.docs_content
                                                  : manifest.profiles.contract;
    return Recipe{
        .prepare = {},
        .suite = own && !own->suite.empty() ? own->suite : manifest.suite,
        .single_test = std::nullopt,
    };
}

std::string toolchain_fingerprint(const Recipe& recipe) {
    std::vector<std::string> names{"git", "rustc", "cargo"};
    auto add_program = [&](const Command& command) {
        if (!command.empty()) names.push_back(command.front());
    };
    for (const Command& command : recipe.prepare) add_program(command);
    for (const Command& command : recipe.suite) add_program(command);
    if (recipe.single_test) add_program(*recipe.single_test);

    std::string out;
    for (const std::string& name : sorted_unique(std::move(names))) {
        const std::string found = program_path(name);
        const std::string path = real_path(found).value_or(found);
        if (!out.empty()) out += ';';
        out += fmt::format("{}={}:{}", name, util::from_utf8_lossy(path), size_and_mtime(path));
    }
    return out;
}

std::string runner_identity() {
    // The kernel's own path of the executable, as it reports it: a binary replaced since the
    // start reads "… (deleted)", which stat cannot find, and counts as 0:0.
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    const std::string self = n > 0 && static_cast<std::size_t>(n) < buf.size()
                                 ? std::string(buf.data(), static_cast<std::size_t>(n))
                                 : std::string();
    return fmt::format("native-verifier-cache-v1:0.0.0:{}", size_and_mtime(self));
}

std::string env_fingerprint() {
    static constexpr std::array<const char*, 9> kNames{"PATH",
                                                       "RUSTFLAGS",
                                                       "CARGO_BUILD_TARGET",
                                                       "CARGO_TARGET_DIR",
                                                       "TAURI_CONFIG",
                                                       "CC",
                                                       "CXX",
                                                       "MACOSX_DEPLOYMENT_TARGET",
                                                       "CI"};
    std::string lines;
    for (const char* name : kNames) lines += fmt::format("{}={}\n", name, env_lossy(name));
    return util::sha256_hex(lines);
}

std::string proof_cache_key(const ProofContext& context) {
    return util::sha256_hex(util::json::to_compact(context));
}

namespace {

// The canonical form of the common directory git printed.
std::expected<fs::path, std::string> canonical_common_dir(const std::string& printed) {
    char* resolved = ::realpath(printed.c_str(), nullptr);
    if (resolved == nullptr) {
        return std::unexpected(fmt::format("git-common-dir: {}", util::os_error_text(errno)));
    }
    fs::path common(resolved);
    std::free(resolved);
    return common;
}

// `ids` lines of ids, then the path the rest of the output is (as its own read would give it,
// whatever it holds); none when a part is missing.
std::optional<std::pair<std::vector<std::string>, std::string>> ids_then_path(
    const std::string& out, std::size_t ids) {
    std::vector<std::string> read;
    std::size_t at = 0;
    for (std::size_t i = 0; i < ids; ++i) {
        const std::size_t newline = out.find('\n', at);
        if (newline == std::string::npos) return std::nullopt;
        std::string id(util::trim(std::string_view(out).substr(at, newline - at)));
        if (id.empty()) return std::nullopt;
        read.push_back(std::move(id));
        at = newline + 1;
    }
    std::string path = out.substr(at);
    if (path.empty()) return std::nullopt;
    return std::pair{std::move(read), std::move(path)};
}

// The cache's directories under the git directory `common`, down to `root` and its entries,
// locks and temporary ones: the user's alone (0700) whatever the umask, also where an earlier
// version made them with the umask's modes. What a proof records (commands, the environment's
// fingerprint) is nobody else's to read, and a directory others may write to would let them
// put a proof of their own in.
std::expected<void, std::string> make_private_cache_dirs(const fs::path& common,
                                                         const fs::path& root) {
    std::vector<fs::path> dirs;
    for (fs::path dir = root; dir != common && dir.has_relative_path(); dir = dir.parent_path()) {
        dirs.insert(dirs.begin(), dir);
    }
    for (const char* sub : {"entries", "locks", "tmp"}) dirs.push_back(root / sub);
    for (const fs::path& dir : dirs) {
        auto made = util::create_owner_only_dir(dir);
        if (made && !made->created && (made->mode & 077) != 0 &&
            ::chmod(dir.c_str(), made->mode & ~mode_t{077}) != 0) {
            made = std::unexpected(errno);
        }
        if (!made) {
            return std::unexpected(fmt::format("proof cache {}: {}", dir.filename().native(),
                                               util::os_error_text(made.error())));
        }
    }
    return {};
}

}  // namespace

std::optional<HeadTreeAndCommonDir> read_head_tree_and_common_dir(const fs::path& dir,
                                                                 std::stop_token stop) {
    auto out = scheduler::run_git(dir.native(), git_args::rev_parse_head_tree_and_common_dir(),
                                  std::move(stop));
    if (!out) return std::nullopt;
    auto parts = ids_then_path(*out, 2);
    if (!parts) return std::nullopt;
    auto& [ids, common_dir] = *parts;
    return HeadTreeAndCommonDir{std::move(ids[0]), std::move(ids[1]), std::move(common_dir)};
}

RunTreeAndBase read_run_tree_and_base(const fs::path& run_dir, const fs::path& repo_dir,
                                      const std::optional<std::string>& base_head,
                                      std::stop_token stop) {
    RunTreeAndBase read;
    if (!base_head) {
        util::side_by_side({
            [&] { read.base_ids = read_base_ids(repo_dir, stop); },
            [&] { read.run_tree = read_head_tree_and_common_dir(run_dir, stop); },
        });
        return read;
    }
    auto out = scheduler::run_git(
        run_dir.native(), git_args::rev_parse_head_trees_and_common_dir(*base_head),
        std::move(stop));
    if (!out) return {};
    auto parts = ids_then_path(*out, 3);
    if (!parts) return {};
    auto& [ids, common_dir] = *parts;
    // Another repository may hold the same commit under other replacements of its objects.
    const auto common = canonical_common_dir(common_dir);
    const auto own = canonical_common_dir((repo_dir / ".git").native());
    if (common && own && *common == *own) {
        read.base_ids = std::vector<std::string>{*base_head, std::move(ids[2])};
    }
    read.run_tree =
        HeadTreeAndCommonDir{std::move(ids[0]), std::move(ids[1]), std::move(common_dir)};
    return read;
}

std::expected<std::vector<std::string>, std::string> read_base_ids(const fs::path& repo_dir,
                                                                   std::stop_token stop) {
    return scheduler::rev_parse_each(repo_dir.native(), {"HEAD", "HEAD^{tree}"}, std::move(stop));
}

std::expected<fs::path, std::string> git_common_dir(const fs::path& dir, std::stop_token stop) {
    auto out = scheduler::run_git(dir.native(), git_args::rev_parse_common_dir(), std::move(stop));
    if (!out) return std::unexpected(std::move(out.error()));
    return canonical_common_dir(*out);
}

std::expected<ProofLookup, std::string> prepare_proof_lookup(
    const fs::path& repo_dir, const std::optional<fs::path>& run_dir,
    const VerifyManifest& manifest, VerifyProfile profile,
    const std::vector<std::string>& nominated_tests, std::stop_token stop) {
    const auto status = read_tree_status(run_dir ? *run_dir : repo_dir, stop);
    return prepare_proof_lookup(repo_dir, run_dir, status, manifest, profile, nominated_tests,
                                std::move(stop));
}

std::expected<ProofLookup, std::string> prepare_proof_lookup(
    const fs::path& repo_dir, const std::optional<fs::path>& run_dir,
    const std::expected<TreeStatus, std::string>& status, const VerifyManifest& manifest,
    VerifyProfile profile, const std::vector<std::string>& nominated_tests, std::stop_token stop,
    const ReadBeforeVerify& read) {
    const fs::path& run = run_dir ? *run_dir : repo_dir;
    auto git = [&](const fs::path& dir, const std::vector<std::string>& args) {
        return scheduler::run_git(dir.native(), args, stop);
    };

    if (!status) return std::unexpected(status.error());
    // What a proof covers is the committed tree: untracked files are set aside while the
    // commands run, and only a change of tracked files leaves a tree no key names.
    if (!status->changed.empty())
        return std::unexpected(std::string("worktree dirty — reusable proof запрещён"));

    auto manifest_bytes = read_verify_manifest_bytes(repo_dir);
    if (!manifest_bytes) {
        return std::unexpected(
            fmt::format("manifest bytes: {}", util::os_error_text(manifest_bytes.error())));
    }

    ProofContext context;
    // Reads of one state that do not wait for each other, each unless the caller has it.
    std::expected<std::vector<std::string>, std::string> base;
    std::optional<HeadTreeAndCommonDir> both;
    util::side_by_side({
        [&] { base = read.base_ids ? *read.base_ids : read_base_ids(repo_dir, stop); },
        [&] { both = read.run_tree ? read.run_tree : read_head_tree_and_common_dir(run, stop); },
    });
    if (!base) return std::unexpected(std::move(base.error()));
    context.base = std::move((*base)[0]);
    context.base_tree = std::move((*base)[1]);
    if (both) {
        context.tree = std::move(both->tree);
    } else {
        auto tree = git(run, git_args::rev_parse_head_tree());
        if (!tree) return std::unexpected(std::move(tree.error()));
        context.tree = std::move(*tree);
    }

    auto host_id_path = verify_home_file("KIVO_PROOF_HOST_ID_FILE", "proof-host-id");
    if (!host_id_path) return std::unexpected(std::move(host_id_path.error()));
    auto host_id = publish_file_atomic(*host_id_path, 16);
    if (!host_id) return std::unexpected(std::move(host_id.error()));
    if (!util::is_valid_utf8(*host_id))
        return std::unexpected(std::string("proof-host-id не UTF-8"));
    context.host_id = std::string(util::trim(*host_id));

    auto key_path = verify_home_file("EVIDENCE_KEY_FILE", "evidence.key");
    if (!key_path) return std::unexpected(std::move(key_path.error()));
    auto hmac_key = publish_file_atomic(*key_path, 32);
    if (!hmac_key) return std::unexpected(std::move(hmac_key.error()));
    // Only ASCII blanks at the end go: a key written by hand with a final newline is the same
    // key, while everything before them, leading blanks included, is key material.
    const std::size_t kept = hmac_key->find_last_not_of(" \t\n\f\r");
    if (kept == std::string::npos) return std::unexpected(std::string("evidence HMAC key пуст"));
    hmac_key->resize(kept + 1);

    context.nominated_tests = sorted_unique(nominated_tests);
    context.recipe = proof_recipe(manifest, profile, context.nominated_tests);
    context.toolchain = toolchain_fingerprint(context.recipe);
    context.manifest_hash = util::sha256_hex(*manifest_bytes);
    context.profile = std::string(verify_profile_name(profile));
    context.runner = runner_identity();
    context.os = std::string(kProofOs);
    context.arch = std::string(kProofArch);
    context.env_hash = env_fingerprint();

    std::string key = proof_cache_key(context);

    auto common = both ? canonical_common_dir(both->common_dir) : git_common_dir(run, stop);
    if (!common) return std::unexpected(std::move(common.error()));
    fs::path root = *common / "kivo-proof-cache" / "loop";
    if (auto made = make_private_cache_dirs(*common, root); !made) {
        return std::unexpected(std::move(made.error()));
    }

    return ProofLookup{
        .root = std::move(root),
        .key = std::move(key),
        .context = std::move(context),
        .hmac_key = std::move(*hmac_key),
    };
}

}  // namespace kivo_core::verify
