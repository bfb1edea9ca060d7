/*
 * Checks how the inputs of a verification are gathered into a proof context, turned into a cache
 * key and tied to a cache directory. The first tests take the pure parts alone: the JSON text and
 * its hash, the recipe of each profile, and the environment, toolchain and runner strings. The
 * fixture tests then run the whole preparation on real git repositories, with the host files
 * redirected into a temporary directory. Several of them put a shim in front of git, either to log
 * which reads were made or to force a failure at a chosen step. Expected values are mostly read
 * from git or the file system independently, so a change in the order of reads or in a fallback
 * shows up here.
 */
#include "core/verify/proof_context.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/util/digest.h"
#include "core/util/json_record.h"
#include "tests/support/git_repos.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::verify {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Pins the exact bytes that are hashed. Reordering, renaming or adding a member of the context
// changes this text, and with it the key under which existing proofs are found.
TEST(ProofCacheKey, CompactContextTextAndItsKey) {
    // The values are picked for the writer's escaping: a control character and a tab, a quote and
    // a backslash, a slash that stays bare and a non-ASCII letter that is written as it is.
    const ProofContext context{
        .tree = "t1",
        .base = "b/1",
        .base_tree = "bt",
        .manifest_hash = "mh",
        .profile = "full",
        .recipe = {.prepare = {{"make", "a b"}},
                   .suite = {{"cargo", "test"}},
                   .single_test = std::nullopt},
        .runner = "r",
        .toolchain = "tc",
        .os = "macos",
        .arch = "x86_64",
        .env_hash = "e\x1f\t",
        .nominated_tests = {"é", "q\"\\"},
        .host_id = "h",
    };
    const std::string text = util::json::to_compact(context);
    EXPECT_EQ(
        text,
        R"({"tree":"t1","base":"b/1","base_tree":"bt","manifest_hash":"mh","profile":"full",)"
        R"("recipe":{"prepare":[["make","a b"]],"suite":[["cargo","test"]],"single_test":null},)"
        R"("runner":"r","toolchain":"tc","os":"macos","arch":"x86_64","env_hash":"e\u001f\t",)"
        R"("nominated_tests":["é","q\"\\"],"host_id":"h"})");
    EXPECT_EQ(proof_cache_key(context),
              "651eb8acc40bda29f2231bab90524b36843db850cae787f792fd5711dd57a89e");

    // A stored proof reads its context back equal, and an absent single_test may be left out.
    EXPECT_EQ(util::json::from_text<ProofContext>(text), context);
    // The erased piece, comma included, is 19 characters long: 1 for the comma, 13 for the quoted
    // name, 1 for the colon and 4 for null.
    std::string without = text;
    without.erase(without.find(R"(,"single_test":null)"), 19);
    EXPECT_EQ(util::json::from_text<ProofContext>(without), context);

    // A single_test that is present but has no words is a different value from an absent one, so
    // it must not share a key with it.
    ProofContext other = context;
    other.recipe.single_test = Command{};
    EXPECT_NE(other, context);
    EXPECT_NE(proof_cache_key(other), proof_cache_key(context));
}

// Each case compares the whole recipe, so a command that slips into a profile which should not run
// it fails the test just as a missing one does.
TEST(ProofRecipe, EachProfileRunsItsOwnCommands) {
    const Command prepare{"make", "deps"};
    const Command main_suite{"cargo", "test"};
    const Command single{"cargo", "test", "{name}"};
    const Command docs_suite{"mdcheck"};
    const Command contract_suite{"./contract"};
    // Varies only the two profile recipes; prepare, suite and single_test stay filled in, so a
    // profile that wrongly took them over would be noticed.
    auto manifest = [&](std::optional<ProfileRecipe> docs, std::optional<ProfileRecipe> contract) {
        return VerifyManifest{
            .version = 1,
            .prepare = {prepare},
            .suite = {main_suite},
            .single_test = single,
            .profiles = {.docs_content = std::move(docs), .contract = std::move(contract)}};
    };
    const ProfileRecipe docs{.include = {"docs/**"}, .suite = {docs_suite}};
    const ProfileRecipe contract{.suite = {contract_suite}};
    // A recipe that is present but names no suite. It must fall back to the manifest's suite like
    // an absent recipe, or the profile would run nothing.
    const ProfileRecipe no_suite{.include = {"docs/**"}};
    struct Case {
        const char* name;
        VerifyManifest manifest;
        VerifyProfile profile;
        std::vector<std::string> nominated;
        Recipe want;
    };
    // The docs-content and contract cases that nominate "t" still expect no single_test:
    // nominations matter to the full profile alone. With full, dropping the nomination changes
    // only the third member, from the manifest's single_test to none.
    const std::vector<Case> cases{
        {"full with nominations",
         manifest(docs, contract),
         VerifyProfile::full,
         {"t"},
         {{prepare}, {main_suite}, single}},
        {"full without nominations",
         manifest(docs, contract),
         VerifyProfile::full,
         {},
         {{prepare}, {main_suite}, {}}},
        {"docs-content, own suite",
         manifest(docs, contract),
         VerifyProfile::docs_content,
         {"t"},
         {{}, {docs_suite}, {}}},
        {"docs-content, no recipe",
         manifest({}, contract),
         VerifyProfile::docs_content,
         {},
         {{}, {main_suite}, {}}},
        {"docs-content, empty suite",
         manifest(no_suite, contract),
         VerifyProfile::docs_content,
         {},
         {{}, {main_suite}, {}}},
        {"contract, own suite",
         manifest(docs, contract),
         VerifyProfile::contract,
         {"t"},
         {{}, {contract_suite}, {}}},
        {"contract, no recipe",
         manifest(docs, {}),
         VerifyProfile::contract,
         {},
         {{}, {main_suite}, {}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proof_recipe(c.manifest, c.profile, c.nominated), c.want) << c.name;
    }
}

// HOME is set as well to show that a variable outside the list does not enter the hash. The byte
// 0xff in CARGO_TARGET_DIR is not valid UTF-8 and is hashed as the replacement character.
TEST(EnvFingerprint, HashesTheNineBuildVariablesWithUnsetAsEmpty) {
    kivo_test::ScopedEnv env;
    env.set("PATH", "/p:/q")
        .set("RUSTFLAGS", "-C x")
        .set("CARGO_BUILD_TARGET", std::nullopt)
        .set("CARGO_TARGET_DIR", "\xff")
        .set("TAURI_CONFIG", "")
        .set("CC", "clang")
        .set("CXX", std::nullopt)
        .set("MACOSX_DEPLOYMENT_TARGET", std::nullopt)
        .set("CI", std::nullopt)
        .set("HOME", "/not/part/of/it");
    // sha256 of "PATH=/p:/q\nRUSTFLAGS=-C x\nCARGO_BUILD_TARGET=\nCARGO_TARGET_DIR=\uFFFD\n
    // TAURI_CONFIG=\nCC=clang\nCXX=\nMACOSX_DEPLOYMENT_TARGET=\nCI=\n".
    const std::string unset_ci = env_fingerprint();
    EXPECT_EQ(unset_ci, "f8419e3cec426a729bff23e7dc418a220ed84b092ff545130828b5cdb2727e4d");
    // Unset and empty both give the line "CI=", so switching between them must leave the hash
    // alone, while a real value must move it.
    env.set("CI", "");
    EXPECT_EQ(env_fingerprint(), unset_ci);
    env.set("CI", "1");
    EXPECT_NE(env_fingerprint(), unset_ci);
}

// Changes the working directory for one test.
class ScopedCwd {
  public:
    // old_ is initialised before the body runs, so it holds the directory from before the change.
    // The working directory belongs to the whole process, hence the restoration in the destructor.
    explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// The times are set after the content because writing the file would move its mtime again.
// Nanoseconds are zero, matching the whole seconds in the fingerprint. The ASSERT leaves only this
// helper, not the calling test.
void write_dated(const std::string& path, std::string_view content, std::time_t mtime) {
    kivo_test::write_file(path, content, 0755);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One directory tree covers the ways a program name can resolve: through PATH, through a symbolic
// link, as a path, against the working directory, or not at all.
TEST(ToolchainFingerprint, ListsEveryProgramUnderItsCanonicalPathWithSizeAndMtime) {
    kivo_test::TempDir tmp;
    // The fingerprint prints resolved paths, so the expected ones must start from a resolved root
    // too, in case the temporary directory itself is reached through a link.
    const std::string root = fs::canonical(tmp.path());
    // bin1 comes before bin2 on PATH, so the search meets this directory first and has to go on to
    // the regular file bin2/rustc.
    fs::create_directories(root + "/bin1/rustc");  // a directory is not a program
    fs::create_directories(root + "/bin2");
    fs::create_directories(root + "/real");
    fs::create_directories(root + "/work/scripts");
    write_dated(root + "/bin2/rustc", "rustc!", 1'700'000'000);
    // Five bytes dated 100 seconds before the epoch: the negative time is clamped, and the entry
    // ends in ":5:0".
    write_dated(root + "/bin2/cargo", "cargo", -100);  // before the epoch: mtime 0
    write_dated(root + "/real/git-2.39", "git binary", 1'600'000'000);
    // The entry keeps the name "git" but shows the link's target, with that file's 10 bytes and
    // mtime. Replacing the target therefore changes the fingerprint although the link stays the
    // same.
    fs::create_symlink(root + "/real/git-2.39", root + "/bin1/git");
    write_dated(root + "/work/scripts/check", "#!/bin/sh\n", 1'650'000'000);
    write_dated(root + "/work/here-only", "cwd", 1'650'000'001);
    // The same file name exists here and in bin2 with different sizes. "./tool" counts as two
    // components, the leading dot and the name, so the PATH search is skipped and the 8-byte file
    // in the working directory must be reported.
    write_dated(root + "/work/tool", "cwd tool", 1'650'000'002);
    write_dated(root + "/bin2/tool", "path tool", 1'650'000'003);

    kivo_test::ScopedEnv env;
    // Covers a directory that does not exist, which is passed over, and one with a trailing slash,
    // which must not be joined with a second slash.
    env.set("PATH", root + "/nowhere:" + root + "/bin1:" + root + "/bin2/");
    // Declared after tmp and so destroyed before it: the process is back in its old directory by
    // the time tmp's destructor runs.
    ScopedCwd cwd(root + "/work");
    // The empty command in prepare has no program and adds no entry. "git" in the suite repeats
    // one of the built-in names and must still be listed once.
    const Recipe recipe{
        .prepare = {{"./scripts/check", "--fast"}, {}},
        .suite = {{"git", "status"}, {"missing-tool"}, {"/abs/none/make", "x"}, {"./tool"}},
        .single_test = Command{"here-only", "{name}"},
    };
    // Names are sorted bytewise, so "." (0x2e) comes before "/" (0x2f) and both before letters.
    // Sorting is by the name as written in the recipe, not by the resolved path.
    EXPECT_EQ(toolchain_fingerprint(recipe),
              "./scripts/check=" + root +
                  "/work/scripts/check:10:1650000000;"
                  // A path is never looked up on PATH, even where PATH holds one of that name.
                  "./tool=" +
                  root +
                  "/work/tool:8:1650000002;"
                  "/abs/none/make=/abs/none/make:0:0;"
                  "cargo=" +
                  root +
                  "/bin2/cargo:5:0;"
                  "git=" +
                  root +
                  "/real/git-2.39:10:1600000000;"
                  // Not on PATH, but the working directory holds such a file.
                  "here-only=" +
                  root +
                  "/work/here-only:3:1650000001;"
                  "missing-tool=missing-tool:0:0;"
                  "rustc=" +
                  root + "/bin2/rustc:6:1700000000");

    // Without PATH the bare names are resolved against the working directory, which holds none of
    // the three, so each stands for itself with 0:0. An empty recipe still lists the built-in
    // programs.
    env.set("PATH", std::nullopt);
    EXPECT_EQ(toolchain_fingerprint(Recipe{}), "cargo=cargo:0:0;git=git:0:0;rustc=rustc:0:0");
}

// Calling stat on the link reaches the executable directly, while the code under test first reads
// the link and then stats the path it got; both must describe the same file.
TEST(RunnerIdentity, DescribesTheRunningExecutable) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
    EXPECT_EQ(runner_identity(), "native-verifier-cache-v1:0.0.0:" + std::to_string(st.st_size) +
                                     ":" + std::to_string(st.st_mtim.tv_sec));
}

// A repository with a committed manifest, host files under a temp directory, and a run of
// the preparation over it.
class PrepareProofLookup : public ::testing::Test {
  protected:
    // Kept as one constant because its exact bytes are used twice: written into the repository and
    // hashed for the expected manifest_hash. It has no profile recipes, so docs-content falls back
    // to the cargo suite.
    static constexpr std::string_view kManifest =
        "version = 1\n"
        "prepare = [[\"make\", \"deps\"]]\n"
        "suite = [[\"cargo\", \"test\"]]\n"
        "single_test = [\"cargo\", \"test\", \"{name}\"]\n";

    // The overrides come first so that no preparation touches the real host files. The manifest is
    // committed, which makes it part of HEAD and leaves the repository clean; the ignore rule for
    // target/ serves the test of dirty directories.
    void SetUp() override {
        env_.set("KIVO_PROOF_HOST_ID_FILE", id_path_).set("EVIDENCE_KEY_FILE", key_path_);
        repos_.write(repos_.repo(), ".kivo/verify.toml", kManifest);
        repos_.write(repos_.repo(), ".gitignore", "target/\n");
        repos_.commit(repos_.repo(), "manifest");
        auto manifest = load_verify_manifest(repos_.repo());
        ASSERT_TRUE(manifest) << manifest.error();
        manifest_ = std::move(*manifest);
    }

    // Uses the overload that reads the status itself. Without a run directory the repository is
    // verified against its own HEAD.
    std::expected<ProofLookup, std::string> prepare(std::optional<fs::path> run,
                                                    std::vector<std::string> nominated = {},
                                                    VerifyProfile profile = VerifyProfile::full) {
        return prepare_proof_lookup(repos_.repo(), run, manifest_, profile, nominated);
    }
    // Gives a fixed marker on success, so that a test can compare outcomes as plain text whether
    // or not the preparation went through.
    std::string reason(std::optional<fs::path> run) {
        auto out = prepare(std::move(run));
        return out ? "<prepared>" : out.error();
    }

    kivo_test::GitRepos repos_;
    // Must stay above the two paths, which are built from it: members are initialised in the order
    // of their declaration.
    kivo_test::TempDir host_;
    // The parent directories do not exist at first, so the first preparation to get this far has
    // to create them.
    const std::string id_path_ = host_ / "missing/dir/proof-host-id";
    const std::string key_path_ = host_ / "evidence.key";
    kivo_test::ScopedEnv env_;
    VerifyManifest manifest_;
};

TEST_F(PrepareProofLookup, GathersTheContextOfAWorktreeAndCreatesTheCache) {
    const std::string wt = repos_.add_worktree("ENG-1", "kivo/ENG-1");
    repos_.write(wt, "src/lib.rs", "work\n");
    repos_.commit(wt, "work");

    // A umask that takes nothing away: what the lookup makes is the user's alone all the same.
    const mode_t umask_bits = ::umask(0);
    // The repeated and unsorted nominations must come out as "a", "b". The umask is put back
    // straight after this call, before an assertion can leave the test with it still at 0.
    auto lookup = prepare(wt, {"b", "a", "b"});
    ::umask(umask_bits);
    ASSERT_TRUE(lookup) << lookup.error();
    const ProofContext& c = lookup->context;
    EXPECT_EQ(c.tree, repos_.git(wt, {"rev-parse", "HEAD^{tree}"}));
    EXPECT_EQ(c.base, repos_.git(repos_.repo(), {"rev-parse", "HEAD"}));
    EXPECT_EQ(c.base_tree, repos_.git(repos_.repo(), {"rev-parse", "HEAD^{tree}"}));
    // The worktree has a commit of its own, so mixing up the run directory and the base would be
    // caught here.
    EXPECT_NE(c.tree, c.base_tree);
    EXPECT_EQ(c.manifest_hash, util::sha256_hex(kManifest));
    EXPECT_EQ(c.profile, "full");
    const Recipe recipe{
        {{"make", "deps"}}, {{"cargo", "test"}}, Command{"cargo", "test", "{name}"}};
    EXPECT_EQ(c.recipe, recipe);
    EXPECT_EQ(c.runner, runner_identity());
    EXPECT_EQ(c.toolchain, toolchain_fingerprint(recipe));
    EXPECT_EQ(c.os, "macos");
    EXPECT_EQ(c.arch, "x86_64");
    EXPECT_EQ(c.env_hash, env_fingerprint());
    EXPECT_EQ(c.nominated_tests, (std::vector<std::string>{"a", "b"}));
    // The host files were published on first use, the identity's directory created for it.
    EXPECT_THAT(c.host_id, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(kivo_test::read_text_file(id_path_), c.host_id);
    // 32 bytes written as hexadecimal give 64 digits, as 16 bytes give the 32 digits of the
    // identity above.
    EXPECT_THAT(lookup->hmac_key, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_EQ(kivo_test::read_text_file(key_path_), lookup->hmac_key);
    EXPECT_EQ(lookup->key, proof_cache_key(c));

    // The expected root lies under the main repository's .git although the run was in a linked
    // worktree, because worktrees share the common directory.
    const fs::path root = fs::canonical(repos_.repo() + "/.git") / "kivo-proof-cache" / "loop";
    EXPECT_EQ(lookup->root, root);
    const auto mode = [](const fs::path& path) {
        return fs::status(path).permissions() & fs::perms::mask;
    };
    // The parent kivo-proof-cache is checked along with the directories below it: each level has
    // to be private, not only the last one.
    for (const fs::path& dir : {root.parent_path(), root, root / "entries", root / "locks",
                               root / "tmp", fs::path(id_path_).parent_path()}) {
        EXPECT_TRUE(fs::is_directory(dir)) << dir;
        EXPECT_EQ(mode(dir), fs::perms::owner_all) << dir;
    }
    for (const std::string& file : {id_path_, key_path_}) {
        EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write) << file;
    }

    // The same state prepares the same lookup; the host files are not rewritten.
    auto again = prepare(wt, {"a", "b"});
    // The nominations now come sorted and without the duplicate, yet key and context must be
    // equal, since they are normalised before hashing.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->key, lookup->key);
    EXPECT_EQ(again->context, lookup->context);
    EXPECT_EQ(again->hmac_key, lookup->hmac_key);

    // Without nominations the full recipe has no single_test, and the key moves.
    auto none = prepare(wt);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->context.nominated_tests, std::vector<std::string>{});
    EXPECT_EQ(none->context.recipe.single_test, std::nullopt);
    EXPECT_NE(none->key, lookup->key);
}

// The run directory's path is no part of the context, so a proof made in one checkout can be found
// from another with the same tree and base.
TEST_F(PrepareProofLookup, IdenticalTreesShareTheKeyAcrossWorktrees) {
    const std::string wt = repos_.add_worktree("ENG-2", "kivo/ENG-2");
    auto in_repo = prepare(std::nullopt);
    auto in_worktree = prepare(wt);
    ASSERT_TRUE(in_repo) << in_repo.error();
    ASSERT_TRUE(in_worktree) << in_worktree.error();
    EXPECT_EQ(in_worktree->key, in_repo->key);
    EXPECT_EQ(in_worktree->root, in_repo->root);

    // The tree is unchanged, but the profile name is hashed, so a proof of a docs-content run
    // can't be taken for one of a full run.
    auto docs = prepare(wt, {"t"}, VerifyProfile::docs_content);
    ASSERT_TRUE(docs) << docs.error();
    EXPECT_EQ(docs->context.profile, "docs-content");
    // The nominated "t" stays in the context but brings no single_test into this recipe, and the
    // manifest's prepare is left out too.
    EXPECT_EQ(docs->context.recipe, (Recipe{{}, {{"cargo", "test"}}, {}}));
    EXPECT_NE(docs->key, in_repo->key);
}

// The run directory's tree and common directory are read by one git; in each kind of run
// directory they are what the two reads alone give, and a run directory with no HEAD fails
// with the tree read's own text.
TEST_F(PrepareProofLookup, OneGitReadsTheTreeAndTheCommonDirectoryAsTheirOwnReadsWould) {
    const std::string linked = repos_.add_worktree("ENG-5", "kivo/ENG-5");
    repos_.write(linked, "src/lib.rs", "work\n");
    repos_.commit(linked, "work");
    // A common directory reached through a symbolic link, in a path with a blank and
    // non-ASCII letters: the link is resolved, the path kept as it is.
    const fs::path odd = repos_.dir() / "с пробелом";
    fs::create_directories(odd);
    // The clone has its own .git, so its cache root must lie there and not in the repository it
    // was cloned from.
    repos_.git(odd.native(), {"clone", "-q", repos_.repo(), "clone"});
    fs::create_symlink(odd / "clone", repos_.dir() / "link");
    const fs::path via_link = repos_.dir() / "link";
    const std::string calls = repos_.dir() / "calls";
    for (const std::optional<fs::path>& run :
         {std::optional<fs::path>(linked), std::optional<fs::path>(), std::optional(via_link)}) {
        const std::string dir = run.value_or(repos_.repo()).native();
        SCOPED_TRACE(dir);
        // The expected values are read before the logging shim is installed; otherwise these calls
        // would end up in the log and spoil the count.
        const std::string tree = repos_.git(dir, {"rev-parse", "HEAD^{tree}"});
        const fs::path common = fs::canonical(
            repos_.git(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}));
        // Appends the arguments of each git call as one line to the log.
        repos_.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");
        auto lookup = prepare(run);
        repos_.isolated().put_git_shim("");
        ASSERT_TRUE(lookup) << lookup.error();
        EXPECT_EQ(lookup->context.tree, tree);
        EXPECT_EQ(lookup->root, common / "kivo-proof-cache" / "loop");
        // The status first; the base's ids and the run directory's read run side by side.
        std::vector<std::string> gits;
        std::istringstream lines(kivo_test::read_text_file(calls));
        for (std::string line; std::getline(lines, line);) gits.push_back(line);
        ASSERT_EQ(gits.size(), 3u) << testing::PrintToString(gits);
        EXPECT_EQ(gits[0], "--no-optional-locks status --porcelain=v2 -z --untracked-files=normal");
        // The two reads run side by side and may be logged in either order, unlike the status,
        // whose answer is needed before they start.
        EXPECT_THAT(std::vector<std::string>(gits.begin() + 1, gits.end()),
                    UnorderedElementsAre(
                        "rev-parse HEAD HEAD^{tree}",
                        "rev-parse HEAD HEAD^{tree} --path-format=absolute --git-common-dir"));
        // The shim appends, so a log left over would add this round's calls to the next count.
        fs::remove(calls);
    }

    // Status works in a repository without commits, but the joint read fails for want of HEAD. The
    // lookup then falls back to reading the tree alone, and that command's error is the one
    // reported.
    const std::string unborn = repos_.dir() / "unborn";
    fs::create_directories(unborn);
    repos_.git(unborn, {"init", "-q", "-b", "main"});
    EXPECT_THAT(reason(unborn),
                StartsWith(R"(git ["rev-parse", "HEAD^{tree}"]: fatal: ambiguous argument)"));
}

// The base's ids and the run directory's tree read by the caller beforehand are taken as they
// are: the lookup runs no git for what it was given and prepares what its own reads would.
TEST_F(PrepareProofLookup, ReadsGivenBeforehandAreTakenInsteadOfReadAgain) {
    const std::string linked = repos_.add_worktree("ENG-6", "kivo/ENG-6");
    repos_.write(linked, "src/lib.rs", "work\n");
    repos_.commit(linked, "work");
    // Detached at the base's own commit, so run tree and base tree are equal here, while the
    // linked worktree above has a tree of its own.
    const std::string detached = repos_.dir() / "detached";
    repos_.git(repos_.repo(), {"worktree", "add", "-q", "--detach", detached, "HEAD"});
    const std::string calls = repos_.dir() / "calls";
    // A default-constructed expected holds a value, here a status with no changed files, which
    // lets the lookup pass its first check.
    const std::expected<TreeStatus, std::string> clean_status;
    const std::string both_read = "rev-parse HEAD HEAD^{tree} --path-format=absolute --git-common-dir";
    const std::string base_read = "rev-parse HEAD HEAD^{tree}";

    // The logging git is on PATH throughout: it is part of the context (the toolchain).
    repos_.isolated().put_git_shim("echo \"$*\" >> '" + calls + "'");
    for (const std::optional<fs::path>& run :
         {std::optional<fs::path>(linked), std::optional<fs::path>(detached),
          std::optional<fs::path>()}) {
        const fs::path dir = run.value_or(repos_.repo());
        SCOPED_TRACE(dir.native());
        // The reference is prepared with the logging shim already in place; without it the
        // toolchain entry for git would differ and the keys could not match.
        auto own = prepare(run, {"a"});
        ASSERT_TRUE(own) << own.error();
        // The status in this struct is not used by the lookup, which takes its status as a
        // separate argument; the calls below pass clean_status for that.
        const ReadBeforeVerify given{.status = TreeStatus{},
                                     .base_ids = read_base_ids(repos_.repo()),
                                     .run_tree = read_head_tree_and_common_dir(dir)};
        ASSERT_TRUE(given.run_tree);
        // Drops the calls made by the reference preparation and by the reads just above, so that
        // the log shows only what each case runs.
        fs::remove(calls);

        // Each of the two given, or one of them: only the other is read.
        struct Case {
            std::string name;
            ReadBeforeVerify read;
            std::vector<std::string> gits;
        };
        // With both given, even the common directory needs no git, because it comes with run_tree.
        // With one given, exactly the other read must appear.
        const Case cases[] = {
            {"both", given, {}},
            {"the base's ids", {.base_ids = given.base_ids}, {both_read}},
            {"the run directory's tree", {.run_tree = given.run_tree}, {base_read}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto got = prepare_proof_lookup(repos_.repo(), run, clean_status, manifest_,
                                            VerifyProfile::full, {"a"}, {}, c.read);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->key, own->key);
            EXPECT_EQ(got->context, own->context);
            EXPECT_EQ(got->root, own->root);
            std::vector<std::string> gits;
            // When no git ran, the log was never created; that counts as an empty list of calls.
            std::istringstream lines(fs::exists(calls) ? kivo_test::read_text_file(calls) : "");
            for (std::string line; std::getline(lines, line);) gits.push_back(line);
            EXPECT_EQ(gits, c.gits);
            fs::remove(calls);
        }
    }

    repos_.isolated().put_git_shim("");

    // A base without HEAD: its ids' error read beforehand is the lookup's reason, as its own
    // read gives it; a dirty status still comes first.
    const std::string unborn = repos_.dir() / "unborn";
    fs::create_directories(unborn);
    repos_.git(unborn, {"init", "-q", "-b", "main"});
    // The manifest's bytes are read before the base's ids. Without this file the lookup would stop
    // there and the missing HEAD would not be reached.
    repos_.write(unborn, ".kivo/verify.toml", kManifest);
    const ReadBeforeVerify no_head{.base_ids = read_base_ids(unborn),
                                   .run_tree = read_head_tree_and_common_dir(linked)};
    // The optional is filled and the error sits inside it: "read, and it failed" is a different
    // state from "not read", which would make the lookup run git again.
    ASSERT_FALSE(*no_head.base_ids);
    auto own = prepare_proof_lookup(unborn, linked, manifest_, VerifyProfile::full, {});
    ASSERT_FALSE(own);
    auto got = prepare_proof_lookup(unborn, linked, clean_status, manifest_, VerifyProfile::full,
                                    {}, {}, no_head);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), own.error());
    // The base's error is passed in here as well, yet the changed file must win, because the
    // status is checked before anything else is looked at.
    auto dirty = prepare_proof_lookup(
        repos_.repo(), linked, std::expected<TreeStatus, std::string>(TreeStatus{{"src/lib.rs"}}),
        manifest_, VerifyProfile::full, {}, {}, no_head);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error(), "worktree dirty — reusable proof запрещён");
}

// The base's ids come with the run directory's read only where that directory belongs to the
// base's own repository, and then as the base's own read gives them.
TEST_F(PrepareProofLookup, TheBasesIdsComeWithTheRunDirectorysReadOnlyInItsOwnRepository) {
    const std::string linked = repos_.add_worktree("ENG-7", "kivo/ENG-7");
    repos_.write(linked, "src/lib.rs", "work\n");
    repos_.commit(linked, "work");
    const std::string head = repos_.git(repos_.repo(), {"rev-parse", "HEAD"});
    // Shares the base's commit but has a different common directory. The repository below shares
    // neither, so it cannot even resolve the base's HEAD.
    const std::string clone = repos_.dir() / "clone";
    repos_.git(repos_.dir().path(), {"clone", "-q", repos_.repo(), clone});
    const std::string stranger = repos_.dir() / "stranger";
    fs::create_directories(stranger);
    repos_.git(stranger, {"init", "-q", "-b", "main"});
    repos_.commit(stranger, "unrelated");

    // Compares with a separate read of the same directory. Its assertions return from the lambda
    // only, so the caller goes on after a failure here.
    auto same_run_read = [](const std::optional<HeadTreeAndCommonDir>& got,
                            const std::string& dir) {
        const auto own = read_head_tree_and_common_dir(dir);
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(own.has_value());
        EXPECT_EQ(got->commit, own->commit);
        EXPECT_EQ(got->tree, own->tree);
        EXPECT_EQ(got->common_dir, own->common_dir);
    };

    // Both directories share the repository's .git, so the ids must be present either way: from
    // the one joint git when HEAD is known, or from the base's own read when it is not.
    for (const std::string& dir : {linked, repos_.repo()}) {
        for (const std::optional<std::string>& known :
             {std::optional(head), std::optional<std::string>()}) {
            SCOPED_TRACE(dir + (known ? " with the base's HEAD" : " without it"));
            const RunTreeAndBase both = read_run_tree_and_base(dir, repos_.repo(), known);
            same_run_read(both.run_tree, dir);
            ASSERT_TRUE(both.base_ids.has_value());
            EXPECT_EQ(*both.base_ids, read_base_ids(repos_.repo()));
        }
    }
    // A clone holds the same commit, but its objects are its own.
    const RunTreeAndBase cloned = read_run_tree_and_base(clone, repos_.repo(), head);
    // The run directory's half of the answer is still good; only the base's ids are withheld, and
    // the lookup reads them itself in the base repository.
    same_run_read(cloned.run_tree, clone);
    EXPECT_FALSE(cloned.base_ids.has_value());
    // Where the commit is unknown, git gives neither.
    const RunTreeAndBase unknown = read_run_tree_and_base(stranger, repos_.repo(), head);
    // One unresolvable revision makes the whole joint command fail, so the run directory's own
    // tree is lost too and is left for the lookup to read.
    EXPECT_FALSE(unknown.run_tree.has_value());
    EXPECT_FALSE(unknown.base_ids.has_value());
}

// A proof is for the committed tree: only a change of tracked files leaves a tree no key
// names. Untracked files, which the verification sets aside, and ignored ones do not.
TEST_F(PrepareProofLookup, OnlyChangesOfTrackedFilesMakeTheRunDirectoryDirty) {
    const std::string wt = repos_.add_worktree("ENG-3", "kivo/ENG-3");
    const std::string dirty = "worktree dirty — reusable proof запрещён";
    // Matches the target/ rule that the fixture committed.
    repos_.write(wt, "target/out.o", "ignored\n");
    EXPECT_EQ(reason(wt), "<prepared>");
    repos_.write(wt, "new.txt", "untracked\n");
    EXPECT_EQ(reason(wt), "<prepared>");
    repos_.write(wt, "README.md", "changed\n");
    EXPECT_EQ(reason(wt), dirty);
    // Restores the file first, so that the next check sees a deletion alone and not the earlier
    // edit.
    repos_.git(wt, {"checkout", "--", "README.md"});
    fs::remove(wt + "/README.md");
    EXPECT_EQ(reason(wt), dirty);
    repos_.git(wt, {"checkout", "--", "README.md"});
    fs::remove(wt + "/new.txt");

    // Output of blanks only is clean.
    repos_.isolated().put_git_shim(
        R"(case " $* " in *" status "*) printf '  \n\t\n'; exit 0;; esac)");
    EXPECT_EQ(reason(wt), "<prepared>");
}

// Provokes the failures one after another and undoes each, so that the next one is reached. The
// expected text shows which step spoke first, which pins the order of the checks.
TEST_F(PrepareProofLookup, TheFirstFailingStepGivesTheReason) {
    // 1: a run directory that is not a checkout.
    const std::string plain = repos_.dir() / "plain";
    fs::create_directories(plain);
    const std::string status =
        R"(git ["--no-optional-locks", "status", "--porcelain=v2", "-z", )"
        R"("--untracked-files=normal"]: )";
    EXPECT_EQ(reason(plain),
              status + "fatal: not a git repository (or any of the parent directories): .git");
    EXPECT_THAT(reason(repos_.dir() / "gone"), StartsWith(status + "No such file"));

    // 2: the repository's manifest is gone (only the repository directory is dirty now).
    const std::string wt = repos_.add_worktree("ENG-4", "kivo/ENG-4");
    // The worktree has its own copy and stays clean. The bytes are read from the repository
    // directory, so moving the file away there is enough to fail, even though manifest_ is already
    // loaded.
    fs::rename(repos_.repo() + "/.kivo/verify.toml", repos_.dir() / "verify.toml");
    EXPECT_EQ(reason(wt), "manifest bytes: No such file or directory (os error 2)");
    fs::rename(repos_.dir() / "verify.toml", repos_.repo() + "/.kivo/verify.toml");

    // 3: a repository without HEAD.
    const std::string unborn = repos_.dir() / "unborn";
    fs::create_directories(unborn);
    repos_.git(unborn, {"init", "-q", "-b", "main"});
    repos_.write(unborn, ".kivo/verify.toml", kManifest);
    // The run directory is a good worktree, so the error can only come from the base. Its text
    // names HEAD alone, not the pair of revisions that is asked for.
    auto no_head = prepare_proof_lookup(unborn, wt, manifest_, VerifyProfile::full, {});
    ASSERT_FALSE(no_head);
    EXPECT_THAT(no_head.error(),
                StartsWith(R"(git ["rev-parse", "HEAD"]: fatal: ambiguous argument 'HEAD')"));

    // 6: no HOME and no override; the key file is not reached.
    {
        // Limited to this block, because the later steps need the fixture's identity file path
        // again. No earlier step got as far as the host files, which is why the key file must not
        // exist yet.
        kivo_test::ScopedEnv no_home;
        no_home.set("KIVO_PROOF_HOST_ID_FILE", std::nullopt).set("HOME", std::nullopt);
        EXPECT_EQ(reason(wt), "HOME не задан");
        EXPECT_FALSE(fs::exists(key_path_));
    }
    // No preparation in this test has reached the identity file so far, so its directory has to be
    // made by hand.
    fs::create_directories(fs::path(id_path_).parent_path());
    kivo_test::write_file(id_path_, "\xff\xfe");
    EXPECT_EQ(reason(wt), "proof-host-id не UTF-8");
    // With the bad file gone, the next preparation publishes a new identity and gets on to the
    // key.
    fs::remove(id_path_);

    // 7: a key of blanks only, or an empty key file, which stays empty.
    kivo_test::write_file(key_path_, " \t\r\n");
    EXPECT_EQ(reason(wt), "evidence HMAC key пуст");
    // An existing empty file counts as found: it is reported and not filled with a new key.
    kivo_test::write_file(key_path_, "");
    EXPECT_EQ(reason(wt), "evidence HMAC key пуст");
    EXPECT_EQ(kivo_test::read_text_file(key_path_), "");
    fs::remove(key_path_);

    // 15: something else where a cache directory belongs.
    const fs::path loop = fs::canonical(repos_.repo() + "/.git") / "kivo-proof-cache" / "loop";
    fs::create_directories(loop);
    // The directories are made in the order entries, locks, tmp. The failure at locks therefore
    // leaves entries in place, as checked below.
    kivo_test::write_file(loop / "locks", "not a directory");
    EXPECT_EQ(reason(wt), "proof cache locks: File exists (os error 17)");
    EXPECT_TRUE(fs::is_directory(loop / "entries"));
    fs::remove(loop / "locks");

    // 14: git cannot name the common directory, or names one that does not exist.
    repos_.isolated().put_git_shim(
        R"(case "$*" in *--git-common-dir*) echo 'no common' >&2; exit 1;; esac)");
    // The joint read fails as well under this shim, since it asks for the common directory too.
    // The tree is then read alone and succeeds, and the separate read of the common directory
    // gives the reason.
    EXPECT_EQ(reason(wt),
              R"(git ["rev-parse", "--path-format=absolute", "--git-common-dir"]: no common)");
    repos_.isolated().put_git_shim(
        R"(case "$*" in *--git-common-dir*) echo /nonexistent/common; exit 0;; esac)");
    // The single line is too short for the joint answer of two ids and a path, so the lookup falls
    // back again. The separate read accepts the line, and resolving the path fails.
    EXPECT_EQ(reason(wt), "git-common-dir: No such file or directory (os error 2)");
}

TEST_F(PrepareProofLookup, AStoppedRunEndsItsGitAndGivesThatAsTheReason) {
    // With exec the sleep replaces the shell, so the process to be ended is the one that was
    // started as git. If the stop were ignored, the test would hang for ten minutes.
    repos_.isolated().put_git_shim(R"(case " $* " in *" status "*) exec sleep 600;; esac)");
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    auto out = prepare_proof_lookup(repos_.repo(), std::nullopt, manifest_, VerifyProfile::full, {},
                                    stop.get_token());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(),
              R"(git ["--no-optional-locks", "status", "--porcelain=v2", "-z", )"
              R"("--untracked-files=normal"]: stopped)");
}

// The two files are trimmed differently: the identity loses blanks at both ends, the key only at
// its end.
TEST_F(PrepareProofLookup, HostFilesAreUsedAsFound) {
    struct Case {
        std::string_view host_id_file;
        std::string_view key_file;
        std::string host_id;
        std::string hmac_key;
    };
    // In the first case the identity also loses a leading no-break space, which is not ASCII. The
    // last key starts with a byte that is invalid in UTF-8 and is taken over unchanged, where the
    // same byte in the identity would be an error.
    const std::vector<Case> cases{
        {" \u00a0id-1\n", "key\n", "id-1", "key"},
        {"id-1", "key \t\f\r\n", "id-1", "key"},
        {"id-1", " key", "id-1", " key"},  // leading blanks are key material
        {"  \n", "k", "", "k"},            // a blank identity is accepted as empty
        {"", "\xff key", "", "\xff key"},  // an empty identity file is kept; key bytes are not text
    };
    fs::create_directories(fs::path(id_path_).parent_path());
    for (const Case& c : cases) {
        kivo_test::write_file(id_path_, c.host_id_file);
        kivo_test::write_file(key_path_, c.key_file);
        auto lookup = prepare(std::nullopt);
        ASSERT_TRUE(lookup) << lookup.error();
        EXPECT_EQ(lookup->context.host_id, c.host_id) << c.host_id_file;
        EXPECT_EQ(lookup->hmac_key, c.hmac_key) << c.key_file;
        // Trimming applies to the value in memory; the file keeps its blanks, and an empty one is
        // not replaced by a generated identity.
        EXPECT_EQ(kivo_test::read_text_file(id_path_), c.host_id_file);
    }
}

}  // namespace
}  // namespace kivo_core::verify
