/*
 * Runs regression_digest() on real files in a temporary directory and compares whole answers,
 * error texts included. The Receipt builder starts from a valid receipt and lets a case alter
 * single members; the ReceiptTest fixture writes the manifests, learns their digests and turns
 * each result into one string. Digests are taken from the manifest loader at run time, so no
 * digest is written into the expectations. The tests cover the receipt checks, a call without a
 * receipt, manifest failures and receipts that cannot be read.
 */
#include "core/regression/receipt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "core/regression/manifest.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::regression {
namespace {

// Waves listed out of key order, so that the coverage message shows which order is which;
// the namespace names the batch twice.
constexpr std::string_view kManifest = R"(version: 1
scenario: demo
namespace: rg-{batch}-{batch}
waves:
  - key: b
  - key: a
    title: A
    blocked_by: [b]
expected:
  verdict: pass
payload:
  kind: docs
  root: fixtures/{batch}
)";

// The same scenario before wave a got its title: the waves' keys are unchanged.
constexpr std::string_view kOlderManifest = R"(version: 1
scenario: demo
namespace: rg-{batch}-{batch}
waves:
  - key: b
  - key: a
    blocked_by: [b]
expected:
  verdict: pass
payload:
  kind: docs
  root: fixtures/{batch}
)";

// A receipt as top-level `"key": value` members (values as JSON text), so that a case can
// change, drop or repeat one member of an otherwise valid receipt.
class Receipt {
  public:
    // Fills in six members that pass against kManifest: batch b-7 put twice into its namespace
    // gives rg-b-7-b-7, and issues names both waves. The digest comes as plain text and gets its
    // JSON quotes here, unlike values given to set(), which must already be JSON.
    explicit Receipt(const std::string& digest) {
        set("version", "1");
        set("scenario", R"("demo")");
        set("batch", R"("b-7")");
        set("project", R"("rg-b-7-b-7")");
        set("issues", R"({"a": "ENG-1", "b": "ENG-2"})");
        set("digest", "\"" + digest + "\"");
    }
    // Replaces the value in place, so the member keeps its position and thus its line in text().
    // The expected parse errors name lines and columns and depend on this. A key that is not there
    // yet goes to the end.
    Receipt& set(std::string key, std::string value) {
        for (auto& [k, v] : members_) {
            if (k == key) {
                v = std::move(value);
                return *this;
            }
        }
        return add(std::move(key), std::move(value));
    }
    // Appends a member even when the key is already there.
    Receipt& add(std::string key, std::string value) {
        members_.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    // Removes each member with this key, so the parser sees the field as missing and not as empty.
    Receipt& drop(std::string_view key) {
        std::erase_if(members_, [&](const auto& m) { return m.first == key; });
        return *this;
    }
    std::string text() const {
        std::string out = "{";
        for (const auto& [k, v] : members_) {
            // A size above 1 means that a member already follows the opening brace, so a separator
            // is due.
            if (out.size() > 1) out += ",\n ";
            out += "\"" + k + "\": " + v;
        }
        return out + "}\n";
    }

  private:
    // A vector of pairs, not a map, since it must keep insertion order and hold the same key
    // twice.
    std::vector<std::pair<std::string, std::string>> members_;
};

// Gives each test its own directory with two loadable manifests and their digests. The check
// helpers fold success and failure into one string, so a table row needs a single expected value.
class ReceiptTest : public ::testing::Test {
  protected:
    // GoogleTest runs this before each test body, and a failed ASSERT here keeps the body from
    // running. The last assertion guards the older-manifest case: with equal digests, a receipt
    // made from the older manifest would be accepted and the case would show nothing.
    void SetUp() override {
        kivo_test::write_file(manifest_path, kManifest);
        kivo_test::write_file(older_path, kOlderManifest);
        auto m = load_scenario_manifest(manifest_path);
        ASSERT_TRUE(m) << m.error();
        digest = m->digest();
        auto older = load_scenario_manifest(older_path);
        ASSERT_TRUE(older) << older.error();
        older_digest = older->digest();
        ASSERT_NE(digest, older_digest);
    }

    // The command's answer for a receipt with `text`: the project, or the error.
    std::string check(std::string_view text) {
        kivo_test::write_file(receipt_path, text);
        return check_path(receipt_path);
    }
    // The "ok: " prefix keeps an accepted project apart from an error message. Scenario and digest
    // are checked on the success path here, so each accepted receipt also proves that they come
    // from the manifest. The path is wrapped explicitly because the parameter is an optional path.
    std::string check_path(const std::string& receipt) {
        auto r = regression_digest(manifest_path, std::filesystem::path(receipt));
        if (!r) return r.error();
        EXPECT_EQ(r->scenario, "demo");
        EXPECT_EQ(r->digest, digest);
        return "ok: " + r->project.value_or("(no project)");
    }

    // Must stay ahead of the path members: members are initialized in declaration order, and the
    // paths are built from it.
    kivo_test::TempDir dir;
    const std::string manifest_path = dir / "demo.yaml";
    const std::string older_path = dir / "older.yaml";
    const std::string receipt_path = dir / "receipt.json";
    // Empty until SetUp() fills it, so receipts can only be built inside a test body.
    std::string digest;
    std::string older_digest;
};

// Walks the receipt from parse errors through the checks on its content. Most rows change one
// member; those that break several show which check speaks first.
TEST_F(ReceiptTest, ReceiptChecksInTheirOrder) {
    const std::string ok = "ok: rg-b-7-b-7";
    const std::string bad_json = "невалидный receipt JSON: ";
    std::string upper_digest = digest;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"valid", Receipt(digest).text(), ok},
        {"unknown keys skipped", Receipt(digest).add("note", R"({"by": ["tool"]})").text(), ok},
        {"array form, the six values in declaration order",
         R"([1, "demo", "b-7", "rg-b-7-b-7", {"b": "ENG-2", "a": "ENG-1"}, ")" + digest + "\"]",
         ok},
        {"array form one value short", R"([1, "demo", "b-7", "rg-b-7-b-7", {}])",
         bad_json +
             "invalid length 5, expected struct MaterializerReceipt with 6 elements at line 1 "
             "column 36"},
        {"neither object nor array", "\"receipt\"",
         bad_json + "invalid type: string \"receipt\", expected struct MaterializerReceipt at "
                    "line 1 column 9"},
        {"record key given twice", Receipt(digest).add("batch", R"("b-7")").text(),
         bad_json + "duplicate field `batch` at line 7 column 9"},
        {"missing field", Receipt(digest).drop("digest").text(),
         bad_json + "missing field `digest` at line 5 column 40"},
        {"issues key given twice keeps the last",
         Receipt(digest).set("issues", R"({"a": " ", "b": "ENG-2", "a": "ENG-1"})").text(), ok},
        {"identifier of the wrong type", Receipt(digest).set("issues", R"({"a": 1})").text(),
         bad_json + "invalid type: integer `1`, expected a string at line 5 column 18"},
        // The version is read as u32: out of range or of another type is a parse error.
        {"version past u32", Receipt(digest).set("version", "4294967296").text(),
         bad_json + "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        {"negative version", Receipt(digest).set("version", "-1").text(),
         bad_json + "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {"version as text", Receipt(digest).set("version", R"("1")").text(),
         bad_json + "invalid type: string \"1\", expected u32 at line 1 column 15"},
        {"version 2, all else right", Receipt(digest).set("version", "2").text(),
         "незнакомая version 2 (контракт понимает 1)"},
        {"the first failing step is reported",
         Receipt(digest).set("version", "0").set("batch", R"("B")").set("digest", R"("x")").text(),
         "незнакомая version 0 (контракт понимает 1)"},
        {"another scenario", Receipt(digest).set("scenario", R"("demo-2")").text(),
         R"(receipt сценария "demo-2", манифест "demo")"},
        {"control characters come out escaped",
         Receipt(digest).set("scenario", R"("de\u001bmo\n\"x\"\\")").text(),
         R"(receipt сценария "de\u{1b}mo\n\"x\"\\", манифест "demo")"},
        {"upper-case batch", Receipt(digest).set("batch", R"("B-7")").text(),
         R"(batch "B-7" — только непустой [a-z0-9-])"},
        {"batch with an underscore", Receipt(digest).set("batch", R"("b_7")").text(),
         R"(batch "b_7" — только непустой [a-z0-9-])"},
        {"empty batch", Receipt(digest).set("batch", R"("")").text(),
         R"(batch "" — только непустой [a-z0-9-])"},
        {"non-ASCII batch", Receipt(digest).set("batch", R"("b-é")").text(),
         R"(batch "b-é" — только непустой [a-z0-9-])"},
        {"every {batch} is replaced", Receipt(digest).set("project", R"("rg-b-7-{batch}")").text(),
         R"(project "rg-b-7-{batch}" ≠ namespace манифеста с batch ("rg-b-7-b-7"))"},
        {"project of another batch", Receipt(digest).set("batch", R"("b-8")").text(),
         R"(project "rg-b-7-b-7" ≠ namespace манифеста с batch ("rg-b-8-b-8"))"},
        {"a wave missing", Receipt(digest).set("issues", R"({"a": "ENG-1"})").text(),
         R"(issues покрывают волны ["a"], манифест требует ["b", "a"])"},
        {"an extra wave",
         Receipt(digest).set("issues", R"({"c": "ENG-3", "b": "ENG-2", "a": "ENG-1"})").text(),
         R"(issues покрывают волны ["a", "b", "c"], манифест требует ["b", "a"])"},
        {"no issues at all", Receipt(digest).set("issues", "{}").text(),
         R"(issues покрывают волны [], манифест требует ["b", "a"])"},
        {"a wave key differs only in case",
         Receipt(digest).set("issues", R"({"A": "E-1", "b": "E-2"})").text(),
         R"(issues покрывают волны ["A", "b"], манифест требует ["b", "a"])"},
        {"blank identifier",
         Receipt(digest).set("issues", R"({"a": "ENG-1", "b": " \t\u3000"})").text(),
         R"(волна "b" без identifier issue)"},
        {"empty identifier", Receipt(digest).set("issues", R"({"a": "", "b": "ENG-2"})").text(),
         R"(волна "a" без identifier issue)"},
        {"one identifier for two waves",
         Receipt(digest).set("issues", R"({"a": "ENG-1", "b": "ENG-1"})").text(),
         R"(identifier "ENG-1" назначен двум волнам)"},
        {"identifiers are compared untrimmed",
         Receipt(digest).set("issues", R"({"a": "ENG-1", "b": "ENG-1 "})").text(), ok},
        // Walked in key order: wave a's blank identifier is met before the duplicate.
        {"blank before duplicate in key order",
         Receipt(digest).set("issues", R"({"b": "ENG-1", "a": " "})").text(),
         R"(волна "a" без identifier issue)"},
        {"made from an older manifest", Receipt(older_digest).text(),
         "digest \"" + older_digest + "\" не от этого манифеста (ожидается \"" + digest + "\")"},
        // A digest is compared byte for byte.
        {"digest in upper case", Receipt(digest).set("digest", "\"" + upper_digest + "\"").text(),
         "digest \"" + upper_digest + "\" не от этого манифеста (ожидается \"" + digest + "\")"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name and receipt text are
    // printed to tell which one failed.
    for (const Case& c : cases) EXPECT_EQ(check(c.text), c.want) << c.name << "\n" << c.text;
}

// Compares the whole struct, so a project that appeared without a receipt would fail the test too.
TEST_F(ReceiptTest, WithoutReceiptOnlyTheManifestCounts) {
    auto r = regression_digest(manifest_path, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (DigestResult{.scenario = "demo", .digest = digest, .project = std::nullopt}));
}

// In the first half neither file exists, and the message must name the manifest, without the
// prefix "receipt" that a failed receipt read carries.
TEST_F(ReceiptTest, ManifestErrorsComeFirstAndUnchanged) {
    const std::string missing = dir / "missing.yaml";
    // The receipt path is not looked at when the manifest fails.
    auto r = regression_digest(missing, std::filesystem::path(dir / "missing.json"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), missing + " не читается: No such file or directory");

    const std::string no_waves = dir / "no-waves.yaml";
    // Keeps the lines of kManifest before "waves:", that is version, scenario and namespace, and
    // writes the other sections anew. The empty wave list is then what the loader objects to.
    kivo_test::write_file(no_waves, std::string(kManifest.substr(0, kManifest.find("waves:"))) +
                                        "waves: []\nexpected: {verdict: pass}\n"
                                        "payload: {kind: docs, root: 'f/{batch}'}\n");
    EXPECT_EQ(regression_digest(no_waves, std::nullopt).error(),
              no_waves + ": waves пуст — сценарию нечего материализовывать");
}

// Covers failures before any JSON is parsed: a missing file, a directory in place of a file, and
// bytes that are not UTF-8. Each message starts with the receipt's path.
TEST_F(ReceiptTest, UnreadableReceiptNamesThePath) {
    const std::string missing = dir / "missing.json";
    EXPECT_EQ(check_path(missing), "receipt " + missing + ": No such file or directory");
    EXPECT_EQ(check_path(dir.path()), "receipt " + dir.path() + ": Is a directory");

    const std::string latin1 = dir / "latin1.json";
    kivo_test::write_file(latin1, Receipt(digest).set("batch", "\"b-\xe9\"").text());
    EXPECT_EQ(check_path(latin1), "receipt " + latin1 + ": invalid UTF-8 at byte 49");
}

}  // namespace
}  // namespace kivo_core::regression
