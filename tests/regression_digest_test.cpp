// The regression-digest subcommand of the real kivo-daemon executable, on files in a
// temporary directory.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/subprocess.h"
#include "tests/support/demo_scenario.h"
#include "tests/support/temp_dir.h"

namespace {

namespace util = kivo_core::util;

// Checks the digest command by comparing its standard output, standard error and exit status
// exactly, over a table of command lines. receipt builds the JSON receipts, run_digest starts the
// binary and packs the result into an Outcome, and the test compares that with the expected one in
// a single step. A successful call prints the digest alone on standard output and its message on
// standard error, so a caller can capture the digest by itself. The manifest text and its digest
// are a pair and must change together.
constexpr std::string_view kManifest = kivo_test::kDemoManifest;

constexpr std::string_view kDigest = kivo_test::kDemoManifestDigest;

constexpr std::string_view kUsage =
    "usage: kivo-daemon regression-digest --scenario FILE [--receipt FILE]\n";

// version is pasted in without quotes, so receipt("2", kDigest) holds the JSON number 2, while
// digest is put in quotes. Neither is escaped, so callers must pass text that needs no escaping.
std::string receipt(std::string_view version, std::string_view digest) {
    return "{\"version\": " + std::string(version) +
           R"(, "scenario": "demo", "batch": "b-7", "project": "rg-b-7",)"
           R"( "issues": {"b": "ENG-2", "a": "ENG-1"}, "digest": ")" +
           std::string(digest) + "\"}\n";
}

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. Without it a failed comparison would show raw bytes instead of the three fields.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "stdout=[" << o.out << "] stderr=[" << o.err << "] status=" << o.status;
}

Outcome run_digest(std::vector<std::string> args) {
    args.insert(args.begin(), "regression-digest");
    util::SpawnOptions opts{.program = KIVO_DAEMON_BIN,
                            .args = std::move(args),
                            .env = util::process_environment(),
                            .out = util::Stdio::pipe,
                            .err = util::Stdio::pipe};
    auto r = util::run(opts, {.deadline = util::deadline_in(std::chrono::seconds(60))});
    // ASSERT_TRUE returns void and would not compile in a function with a result, hence
    // EXPECT_TRUE and the explicit return. The default Outcome has status -1, which matches no
    // expected case.
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    EXPECT_EQ(r->end, util::RunOutput::End::exited);
    return {.out = r->out, .err = r->err, .status = r->status.signal ? -1 : r->status.code};
}

TEST(RegressionDigestTest, ArgumentsDigestAndReceiptThroughTheBinary) {
    kivo_test::TempDir dir;
    const std::string manifest = dir / "demo.yaml";
    const std::string good = dir / "good.json";
    const std::string stale = dir / "stale.json";
    const std::string v2 = dir / "v2.json";
    const std::string missing = dir / "missing.yaml";
    kivo_test::write_file(manifest, kManifest);
    // Each bad receipt is wrong in one respect: stale has the accepted version with a different
    // digest, v2 the right digest with a different version. The message then shows which check
    // refused it.
    kivo_test::write_file(good, receipt("1", kDigest));
    kivo_test::write_file(stale, receipt("1", std::string(64, '0')));
    kivo_test::write_file(v2, receipt("2", kDigest));

    struct Case {
        std::vector<std::string> args;
        Outcome want;
    };
    // missing is never created. The case that names it first and manifest second therefore
    // succeeds only because the later --scenario replaces the earlier one before a file is opened.
    const Case cases[] = {
        {{}, {.out = "", .err = std::string(kUsage), .status = 1}},
        {{"--receipt", good}, {.out = "", .err = std::string(kUsage), .status = 1}},
        {{"--scenario"}, {.out = "", .err = "--scenario needs a value\n", .status = 1}},
        {{"--scenario", manifest, "--receipt"},
         {.out = "", .err = "--receipt needs a value\n", .status = 1}},
        {{"x"}, {.out = "", .err = "unknown arg \"x\"\n", .status = 1}},
        // Arguments are read to the end before any file is opened.
        {{"--scenario", missing, "x"}, {.out = "", .err = "unknown arg \"x\"\n", .status = 1}},
        {{"--scenario", manifest},
         {.out = std::string(kDigest) + "\n", .err = "scenario demo\n", .status = 0}},
        // A value is taken whatever it looks like: here a receipt named "--scenario".
        {{"--receipt", "--scenario", "--scenario", manifest},
         {.out = "", .err = "receipt --scenario: No such file or directory\n", .status = 1}},
        {{"--scenario", missing, "--scenario", manifest},
         {.out = std::string(kDigest) + "\n", .err = "scenario demo\n", .status = 0}},
        {{"--receipt", good, "--scenario", manifest},
         {.out = std::string(kDigest) + "\n",
          .err = "scenario demo, receipt валиден: Project rg-b-7\n",
          .status = 0}},
        {{"--scenario", manifest, "--receipt", stale},
         {.out = "",
          .err = "digest \"" + std::string(64, '0') + "\" не от этого манифеста (ожидается \"" +
                 std::string(kDigest) + "\")\n",
          .status = 1}},
        {{"--scenario", manifest, "--receipt", v2},
         {.out = "", .err = "незнакомая version 2 (контракт понимает 1)\n", .status = 1}},
        {{"--scenario", missing, "--receipt", good},
         {.out = "", .err = missing + " не читается: No such file or directory\n", .status = 1}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "] ";
        EXPECT_EQ(run_digest(c.args), c.want) << shown;
    }
}

}  // namespace
