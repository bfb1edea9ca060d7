/*
 * Pins how manifest text becomes a record, a digest or a refusal, down to exact messages and
 * positions. Most cases start from Doc, a valid manifest whose keys are replaced or dropped, and
 * go either straight to read_scenario_manifest or through a temporary file to
 * load_scenario_manifest, which adds the semantic checks and the path prefix. The demo scenario
 * ties the parts together: its canonical text and digest are constants, and an unedited Doc must
 * read as the same record. In the case tables an empty expected error means success.
 */
#include "core/regression/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "core/util/debug_text.h"
#include "tests/support/demo_scenario.h"
#include "tests/support/temp_dir.h"

namespace kivo_core::regression {
namespace {

// The canonical text, the digest and the default Doc below describe this same scenario, so a
// change to its declared values has to be carried into all three.
constexpr std::string_view kExample = kivo_test::kDemoManifest;

// The adjacent literals join into one line. Keys are sorted, not in declaration order: a wave
// declares key, title, blocked_by but prints blocked_by, key, title. Defaults are written out, so
// wave a has an empty list and title although Doc gives only its key.
constexpr std::string_view kExampleCanonical =
    R"({"expected":{"operator_events":[{"kind":"approve","wave":null}],"verdict":"pass"},)"
    R"("fault":null,"models":{"executor":null,"judge":null},"namespace":"rg-{batch}",)"
    R"("payload":{"kind":"docs","root":"fixtures/{batch}"},"scenario":"demo",)"
    R"("soft_time_target_secs":null,"version":1,"waves":[{"blocked_by":[],"key":"a",)"
    R"("title":""},{"blocked_by":["a"],"key":"b","title":"B"}]})";

// Adding, renaming or removing a record field changes the canonical text, and with it this value
// and the digest of existing manifests.
constexpr std::string_view kExampleDigest =
    "df2584f6da99336bab09d672eddf5f45463a505d018f094d9f8c5fd37097ef75";

// A manifest as top-level `key: value` lines (values in flow style), so that a case can
// replace or drop one key of an otherwise valid manifest.
class Doc {
public:
    Doc() {
        set("version", "1");
        set("scenario", "demo");
        set("namespace", "rg-{batch}");
        set("waves", "[{key: a}, {key: b, title: B, blocked_by: [a]}]");
        set("expected", "{verdict: pass, operator_events: [{kind: approve}]}");
        set("payload", "{kind: docs, root: 'fixtures/{batch}'}");
    }
    // Replaces a value in place, so the key keeps its line; an unknown key is appended. A key can
    // therefore not occur twice through this method, and the duplicate-field case appends its
    // second line to the text by hand. Nothing is quoted or escaped: the caller passes ready YAML.
    Doc& set(std::string key, std::string value) {
        for (auto& [k, v] : lines_) {
            if (k == key) {
                v = std::move(value);
                return *this;
            }
        }
        lines_.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    Doc& drop(std::string_view key) {
        std::erase_if(lines_, [&](const auto& l) { return l.first == key; });
        return *this;
    }
    // An empty value leaves nothing after the colon, which YAML reads as null. The final newline
    // lets a case append more lines or a second document directly.
    std::string text() const {
        std::string out;
        for (const auto& [k, v] : lines_) out += k + ": " + v + "\n";
        return out;
    }

private:
    std::vector<std::pair<std::string, std::string>> lines_;
};

// A failed read is recorded here and the default manifest returned, so the test runs on. ASSERT
// cannot be used, as it needs a function returning void. m.error() is valid only without a value;
// gtest evaluates the streamed message only on failure.
ScenarioManifest read_ok(std::string_view yaml) {
    auto m = read_scenario_manifest(yaml);
    EXPECT_TRUE(m.has_value()) << m.error() << "\n" << yaml;
    return m.value_or(ScenarioManifest{});
}

TEST(ScenarioManifestTest, ExampleHasThePinnedCanonicalTextAndDigest) {
    ScenarioManifest m = read_ok(kExample);
    ASSERT_TRUE(check_scenario_manifest(m).has_value());
    // The text is compared before its hash: a text mismatch shows which key or value moved, a
    // digest mismatch only that something did.
    EXPECT_EQ(canonical_json(m), kExampleCanonical);
    EXPECT_EQ(canonical_json(m).size(), 363u);
    EXPECT_EQ(m.digest(), kExampleDigest);

    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.namespace_, "rg-{batch}");
    // ASSERT stops the test here because the next lines index both waves.
    ASSERT_EQ(m.waves.size(), 2u);
    EXPECT_EQ(m.waves[0], (WaveSpec{.key = "a", .title = "", .blocked_by = {}}));
    EXPECT_EQ(m.waves[1], (WaveSpec{.key = "b", .title = "B", .blocked_by = {"a"}}));
    EXPECT_EQ(m.expected.operator_events,
              (std::vector<OperatorEventSpec>{{OperatorEventKind::approve, std::nullopt}}));
    EXPECT_EQ(m.expected.verdict, ExpectedVerdict::pass);
    EXPECT_EQ(m.models, ScenarioModels{});
    EXPECT_EQ(m.soft_time_target_secs, std::nullopt);
    EXPECT_EQ(m.fault, std::nullopt);
    // Every line of the example and the flow-style Doc read as the same record.
    EXPECT_EQ(read_ok(Doc().text()), m);
}

TEST(ScenarioManifestTest, DigestIgnoresLayoutButNotDeclaredValues) {
    // Each text spells the demo record differently. In the first, 0x1 is the integer 1, the empty
    // title equals the default, and time_target_secs is not the declared soft_time_target_secs, so
    // its 600 is skipped. In the second, null and ~ both stand for an absent value.
    const std::string same[] = {
        // Comments, another key order, quoting, flow style and undeclared keys at every level.
        R"(# the demo scenario
payload: {root: "fixtures/{batch}", kind: 'docs', extra: [1, 2]}   # placed into the repo
time_target_secs: 600
expected:
  operator_events: [{kind: approve, note: {deep: [x]}}]
  verdict: "pass"
  why: none
waves:
  - {title: '', key: a, colour: red}
  - {blocked_by: ["a"], key: "b", title: B}
"namespace": "rg-{batch}"
scenario: "demo"
version: 0x1
)",
        // Every default written out.
        R"(version: 1
scenario: demo
namespace: rg-{batch}
waves:
  - key: a
    title: ""
    blocked_by: []
  - key: b
    title: B
    blocked_by:
      - a
expected:
  verdict: pass
  operator_events:
    - kind: approve
      wave: null
soft_time_target_secs: ~
models: {}
payload:
  kind: docs
  root: fixtures/{batch}
fault: null
)",
        // Keys left empty where that means the default.
        R"(version: 1
scenario: demo
namespace: rg-{batch}
waves: [{key: a, blocked_by: }, {key: b, title: B, blocked_by: [a]}]
expected: {verdict: pass, operator_events: [{kind: approve, wave: }]}
soft_time_target_secs:
models:
payload: {kind: docs, root: 'fixtures/{batch}'}
fault:
)",
    };
    for (const std::string& yaml : same) EXPECT_EQ(read_ok(yaml).digest(), kExampleDigest) << yaml;

    // Each entry departs from the demo in one respect. The first only swaps the two waves, so list
    // order counts; the fourth leaves out the operator events, so an empty list and a one-item
    // list must differ.
    const std::string changed[] = {
        Doc().set("waves", "[{key: b, title: B, blocked_by: [a]}, {key: a}]").text(),
        Doc().set("waves", "[{key: a, title: A}, {key: b, title: B, blocked_by: [a]}]").text(),
        Doc().set("expected", "{verdict: non-success, operator_events: [{kind: approve}]}").text(),
        Doc().set("expected", "{verdict: pass}").text(),
        Doc().set("models", "{judge: j}").text(),
        Doc().set("soft_time_target_secs", "60").text(),
        Doc().set("fault", "{mode: transient, wave: a}").text(),
        Doc().set("scenario", "demo2").text(),
    };
    // A text that failed to read would come back as the default manifest and satisfy EXPECT_NE;
    // the check inside read_ok is what reports it.
    for (const std::string& yaml : changed)
        EXPECT_NE(read_ok(yaml).digest(), kExampleDigest) << yaml;
}

TEST(ScenarioManifestTest, CanonicalTextEscapesOnlyWhatItMust) {
    ScenarioManifest m = read_ok(kExample);
    m.waves[0].title = std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\0", 14) + "é→";
    m.models.executor = "opus";
    // This is 2^64-1, the largest value the field holds. A detour through a double, with its 53
    // bits of precision, would print a rounded number.
    m.soft_time_target_secs = 18446744073709551615u;
    m.fault = FaultSpec{FaultMode::repairable, "b"};
    std::string text = canonical_json(m);
    EXPECT_NE(text.find(R"("title":"q\"b\\/\b\t\n\f\r\u0001\u001f)"
                        "\x7f"
                        R"(\u0000é→")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("fault":{"mode":"repairable","wave":"b"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("models":{"executor":"opus","judge":null})"), std::string::npos);
    EXPECT_NE(text.find(R"("soft_time_target_secs":18446744073709551615,)"), std::string::npos);
    // The canonical text is itself a manifest (JSON is YAML), and reads back as the record.
    EXPECT_EQ(read_ok(text), m);
}

struct ReadCase {
    std::string name;
    std::string yaml;
    std::string error;  // empty: reads
};

TEST(ScenarioManifestTest, ReaderRefusesWithItsTexts) {
    // The limit is met inside an undeclared key, so skipped values count towards depth too. The
    // root mapping, the waves list and the wave are levels 1 to 3, and the first bracket, in
    // column 24, is level 4. Level 65 is then the 62nd bracket, in column 85, where the error
    // points.
    const std::string deep =
        "waves: [{key: a, junk: " + std::string(80, '[') + std::string(80, ']') + "}]\n";
    // Each list names the one before it ten times, so sizes grow about tenfold: a0 is 11 nodes
    // counting the list itself, a1 111, a2 1111, a3 11111, and a7 would be over 111 million.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i < 8; ++i) {
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
        bomb += "]\n";
    }
    // A wrong value is reported at the value, a duplicate at the second key, and a missing key at
    // the start of the mapping that lacks it. An empty value has no text, so the next token gives
    // its place: the empty title points at the closing brace in column 25. Columns count
    // characters, not bytes: é takes two bytes but one column, which puts the NUL after it in
    // column 12.
    const ReadCase cases[] = {
        {"undeclared keys are dropped",
         Doc()
             .set("time_target_secs", "600")
             .set("waves", "[{key: a, eta: {days: [1, 2]}}, {key: b, title: B, blocked_by: [a]}]")
             .text(),
         ""},
        {"unknown verdict", Doc().set("expected", "{verdict: passed}").text(),
         "unknown variant `passed`, expected `pass` or `non-success` at line 5 column 21"},
        {"unknown fault mode", Doc().set("fault", "{mode: sometimes, wave: a}").text(),
         "unknown variant `sometimes`, expected one of `transient`, `repairable`, `permanent` at "
         "line 7 column 15"},
        {"unknown event kind",
         Doc().set("expected", "{verdict: pass, operator_events: [{kind: nudge}]}").text(),
         "unknown variant `nudge`, expected one of `approve`, `blocker`, `continue`, "
         "`hibernate`, `resume`, `restart` at line 5 column 52"},
        {"expected without verdict", Doc().set("expected", "{operator_events: []}").text(),
         "missing field `verdict` at line 5 column 11"},
        {"expected left empty", Doc().set("expected", "").text(),
         "missing field `verdict` at line 6 column 1"},
        {"event without kind",
         Doc().set("expected", "{verdict: pass, operator_events: [{wave: a}]}").text(),
         "missing field `kind` at line 5 column 45"},
        {"version twice", Doc().set("version", "1").text() + "version: 1\n",
         "duplicate field `version` at line 7 column 1"},
        {"waves none", Doc().set("waves", "none").text(),
         "invalid type: string \"none\", expected a sequence at line 4 column 8"},
        {"waves map", Doc().set("waves", "{key: a}").text(),
         "invalid type: map, expected a sequence at line 4 column 8"},
        {"expected a list", Doc().set("expected", "[pass]").text(),
         "invalid type: sequence, expected struct ExpectedSpec at line 5 column 11"},
        {"payload missing", Doc().drop("payload").text(),
         "missing field `payload` at line 1 column 1"},
        {"version 2^32", Doc().set("version", "4294967296").text(),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
        {"version -1", Doc().set("version", "-1").text(),
         "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {"version 2^32-1", Doc().set("version", "4294967295").text(), ""},
        {"version quoted", Doc().set("version", "'1'").text(),
         "invalid type: string \"1\", expected u32 at line 1 column 10"},
        {"version fraction", Doc().set("version", "1.0").text(),
         "invalid type: floating point `1.0`, expected u32 at line 1 column 10"},
        {"soft target 2^64", Doc().set("soft_time_target_secs", "18446744073709551616").text(),
         "invalid value: integer `18446744073709551616`, expected u64 at line 7 column 24"},
        {"soft target 2^64-1", Doc().set("soft_time_target_secs", "18446744073709551615").text(),
         ""},
        {"scenario number", Doc().set("scenario", "2024").text(),
         "invalid type: integer `2024`, expected a string at line 2 column 11"},
        {"scenario quoted number", Doc().set("scenario", "\"2024\"").text(), ""},
        {"scenario boolean", Doc().set("scenario", "true").text(),
         "invalid type: boolean `true`, expected a string at line 2 column 11"},
        {"wave key number", Doc().set("waves", "[{key: 1}]").text(),
         "invalid type: integer `1`, expected a string at line 4 column 15"},
        {"title left empty", Doc().set("waves", "[{key: a, title: }]").text(),
         "invalid type: null, expected a string at line 4 column 25"},
        {"blocker null", Doc().set("waves", "[{key: a, blocked_by: [~]}]").text(),
         "invalid type: null, expected a string at line 4 column 31"},
        {"top level a list", "- version: 1\n",
         "invalid type: sequence, expected struct ScenarioManifest at line 1 column 1"},
        {"case-sensitive keys", Doc().drop("version").set("Version", "1").text(),
         "missing field `version` at line 1 column 1"},
        {"NUL in a plain scalar", Doc().set("scenario", std::string("é\0N", 4)).text(),
         "NUL character at line 2 column 12"},
        {"empty file", "", "EOF while parsing a value"},
        {"only a comment", "# nothing yet\n", "EOF while parsing a value"},
        {"two documents", Doc().text() + "---\n" + Doc().text(),
         "more than one document at line 7 column 1"},
        {"syntax error", Doc().set("waves", "[{key: a}").text() + "\n",
         "end of sequence flow not found at line 5 column 1"},
        {"undefined alias", Doc().set("scenario", "*nothing").text(),
         "the referenced anchor is not defined at line 2 column 11"},
        {"recursive alias", Doc().set("junk", "&loop [1, *loop]").text(),
         "recursive alias at line 7 column 17"},
        {"deep nesting in an undeclared key", Doc().drop("waves").text() + deep,
         "nesting deeper than 64 levels at line 6 column 85"},
        {"alias bomb in an undeclared key", Doc().text() + bomb,
         "document expands past 100000 nodes at line 11 column 45"},
    };
    for (const ReadCase& c : cases) {
        auto m = read_scenario_manifest(c.yaml);
        if (c.error.empty()) {
            EXPECT_TRUE(m.has_value()) << c.name << ": " << m.error();
        } else {
            // error() must not be called on a manifest that read, so that outcome becomes the word
            // "read", which matches no expected text and shows plainly in the failure.
            EXPECT_EQ(m ? std::string("read") : m.error(), c.error) << c.name << "\n" << c.yaml;
        }
    }
}

TEST(ScenarioManifestTest, ReaderValuesAndDefaults) {
    const ScenarioManifest base = read_ok(Doc().text());

    // `fault` left empty, null and absent are one record; so are `models` absent and empty.
    for (const std::string& yaml :
         {Doc().set("fault", "").text(), Doc().set("fault", "null").text(),
          Doc().set("models", "").text(), Doc().set("models", "{}").text(),
          Doc().set("models", "{executor: ~, judge: }").text()}) {
        EXPECT_EQ(read_ok(yaml), base) << yaml;
    }
    // `waves` left empty is an empty list for the checks to refuse.
    EXPECT_TRUE(read_ok(Doc().set("waves", "").text()).waves.empty());

    ScenarioManifest m = read_ok(Doc().set("models", "{executor: sonnet}")
                                     .set("fault", "{mode: permanent, wave: b}")
                                     .set("soft_time_target_secs", "90")
                                     .set("version", "4294967295")
                                     .text());
    EXPECT_EQ(m.models, (ScenarioModels{.executor = "sonnet", .judge = std::nullopt}));
    EXPECT_EQ(m.fault, (FaultSpec{FaultMode::permanent, "b"}));
    EXPECT_EQ(m.soft_time_target_secs, 90u);
    // The reader takes any version that fits in 32 bits; refusing values other than 1 is left to
    // the semantic checks.
    EXPECT_EQ(m.version, 4294967295u);

    // An alias reads as the value it names; `<<` is only an undeclared key here.
    m = read_ok("version: 1\nscenario: demo\nnamespace: rg-{batch}\n"
                "waves: [{key: &first a}, {<<: {x: 1}, key: b, blocked_by: [*first, *first]}]\n"
                "expected: &exp {verdict: non-success}\npayload: {kind: docs, root: '{batch}'}\n"
                "copy: *exp\n");
    // Both aliases resolve and the repeated blocker stays. Since the canonical text lists it twice
    // as well, [a, a] and [a] have different digests.
    EXPECT_EQ(m.waves[1].blocked_by, (std::vector<std::string>{"a", "a"}));
    EXPECT_NE(canonical_json(m).find(R"("blocked_by":["a","a"])"), std::string::npos);
    EXPECT_EQ(m.expected.verdict, ExpectedVerdict::non_success);

    // Every escape of a double-quoted scalar gives UTF-8 text.
    m = read_ok(Doc().set("waves", R"([{key: a, title: "\N\_\L\x85\u00e9\t"}])").text());
    // \N is U+0085, \_ is U+00A0 and \L is U+2028. \x85 names a code point, not a byte, so it
    // gives the UTF-8 bytes C2 85; a lone 85 would not be valid UTF-8.
    EXPECT_EQ(m.waves[0].title, "\u0085\u00a0\u2028\u0085\u00e9\t");

    // Debug names come from the third column of KIVO_ENUM and differ from the spelling in YAML and
    // JSON: "non-success" there, "NonSuccess" here.
    EXPECT_EQ(util::debug_text(ExpectedVerdict::pass), "Pass");
    EXPECT_EQ(util::debug_text(ExpectedVerdict::non_success), "NonSuccess");
}

TEST(ScenarioManifestTest, ErrorsWhileReadingValuesComeFirstInDocumentOrder) {
    // A bad value before a duplicate, a duplicate before a missing key.
    EXPECT_EQ(read_scenario_manifest("version: -1\nversion: 1\n").error(),
              "invalid value: integer `-1`, expected u32 at line 1 column 10");
    // version is missing too, but that is known only once the mapping ends, after the second
    // scenario has been met.
    EXPECT_EQ(read_scenario_manifest("scenario: a\nscenario: b\n").error(),
              "duplicate field `scenario` at line 2 column 1");
    EXPECT_EQ(read_scenario_manifest("waves: [{}]\nversion: x\n").error(),
              "missing field `key` at line 1 column 9");
}

struct LoadCase {
    std::string name;
    Doc doc;
    std::string error;  // after "{path}: "; empty: loads
};

// The graph cases mark what is not a cycle: a diamond reaches a by two paths, a repeated blocker
// names it twice, and a chain may list each wave before its blocker. A free wave does not break a
// cycle behind it: with f done, a and b still wait for each other.
TEST(ScenarioManifestTest, LoaderChecksInOrderWithTheirMessages) {
    // Entries with two faults pin the order of the checks by expecting only the first. Wave keys
    // are taken one by one, so "b c" is refused before the second a is reached. Blocker names are
    // resolved for the whole list before cycles are sought, so the unknown x in the last wave wins
    // over the cycle of a and b. An empty root also lacks {batch} but is refused as not relative,
    // and a blank executor is named before an empty judge.
    const LoadCase cases[] = {
        {"valid", Doc(), ""},
        {"yaml refused", Doc().set("version", "1.5"),
         "невалидный YAML: invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
        {"version 2", Doc().set("version", "2"), "незнакомая version 2 (контракт понимает 1)"},
        {"version max", Doc().set("version", "4294967295"),
         "незнакомая version 4294967295 (контракт понимает 1)"},
        {"empty scenario id", Doc().set("scenario", "''"), "scenario id  — только [a-z0-9-]"},
        {"upper-case scenario id", Doc().set("scenario", "Demo"),
         "scenario id Demo — только [a-z0-9-]"},
        {"underscore in scenario id", Doc().set("scenario", "de_mo"),
         "scenario id de_mo — только [a-z0-9-]"},
        {"blank in scenario id", Doc().set("scenario", "'de mo'"),
         "scenario id de mo — только [a-z0-9-]"},
        {"non-ASCII scenario id", Doc().set("scenario", "démo"),
         "scenario id démo — только [a-z0-9-]"},
        {"scenario id of digits and hyphens", Doc().set("scenario", "'2024-q1-x'"), ""},
        {"placeholder is case-sensitive", Doc().set("namespace", "rg-{Batch}"),
         "namespace rg-{Batch} без {batch} — batch/run namespace обязан быть уникальным"},
        {"placeholder alone", Doc().set("namespace", "'{batch}'"), ""},
        {"no waves", Doc().set("waves", "[]"), "waves пуст — сценарию нечего материализовывать"},
        {"waves left empty", Doc().set("waves", ""),
         "waves пуст — сценарию нечего материализовывать"},
        {"duplicate wave key", Doc().set("waves", "[{key: a}, {key: a}]"), "дубль ключа волны a"},
        {"bad key before a later duplicate", Doc().set("waves", "[{key: a}, {key: b c}, {key: a}]"),
         "ключ волны b c — только [A-Za-z0-9_-]"},
        {"empty wave key", Doc().set("waves", "[{key: ''}]"), "ключ волны  — только [A-Za-z0-9_-]"},
        {"non-ASCII wave key", Doc().set("waves", "[{key: wäve}]"),
         "ключ волны wäve — только [A-Za-z0-9_-]"},
        {"wave key with upper case and underscore", Doc().set("waves", "[{key: Wave_1-x}]"), ""},
        {"wave blocked by itself", Doc().set("waves", "[{key: a}, {key: b, blocked_by: [a, b]}]"),
         "волна b блокирует сама себя"},
        {"blocker names no wave", Doc().set("waves", "[{key: a}, {key: b, blocked_by: [x]}]"),
         "blocked_by: волна x не описана в waves"},
        {"unknown blocker before a cycle",
         Doc().set(
             "waves",
             "[{key: a, blocked_by: [b]}, {key: b, blocked_by: [a]}, {key: c, blocked_by: [x]}]"),
         "blocked_by: волна x не описана в waves"},
        {"two waves blocking each other",
         Doc().set("waves", "[{key: a, blocked_by: [b]}, {key: b, blocked_by: [a]}]"),
         "цикл в wave graph — blocked_by не разрешим"},
        {"ring of three",
         Doc().set(
             "waves",
             "[{key: a, blocked_by: [c]}, {key: b, blocked_by: [a]}, {key: c, blocked_by: [b]}]"),
         "цикл в wave graph — blocked_by не разрешим"},
        {"cycle behind a free wave",
         Doc().set("waves", "[{key: f}, {key: a, blocked_by: [f, b]}, {key: b, blocked_by: [a]}]"),
         "цикл в wave graph — blocked_by не разрешим"},
        {"chain",
         Doc().set("waves", "[{key: c, blocked_by: [b]}, {key: b, blocked_by: [a]}, {key: a}]"),
         ""},
        {"diamond",
         Doc().set("waves",
                   "[{key: a}, {key: b, blocked_by: [a]}, {key: c, blocked_by: [a]}, "
                   "{key: d, blocked_by: [b, c]}]"),
         ""},
        {"blocker listed twice", Doc().set("waves", "[{key: a}, {key: b, blocked_by: [a, a]}]"),
         ""},
        {"blocker listed twice in a cycle",
         Doc().set("waves", "[{key: a, blocked_by: [b, b]}, {key: b, blocked_by: [a]}]"),
         "цикл в wave graph — blocked_by не разрешим"},
        {"event names no wave",
         Doc().set("expected",
                   "{verdict: pass, operator_events: [{kind: blocker}, {kind: resume, wave: zz}]}"),
         "operator_events: волна zz не описана в waves"},
        {"event names a wave",
         Doc().set("expected", "{verdict: pass, operator_events: [{kind: hibernate, wave: b}]}"),
         ""},
        {"soft target 0", Doc().set("soft_time_target_secs", "0"),
         "soft_time_target_secs: 0 — убери ключ или задай цель"},
        {"soft target 1", Doc().set("soft_time_target_secs", "1"), ""},
        {"blank judge", Doc().set("models", "{judge: '   '}"),
         "models.judge пуст (убери ключ или задай модель)"},
        {"executor of Unicode blanks",
         Doc().set("models", "{executor: \"\\u00a0\\u3000\", judge: ''}"),
         "models.executor пуст (убери ключ или задай модель)"},
        {"judge only", Doc().set("models", "{judge: opus}"), ""},
        {"soft target before models",
         Doc().set("soft_time_target_secs", "0").set("models", "{executor: ''}"),
         "soft_time_target_secs: 0 — убери ключ или задай цель"},
        {"blank payload kind", Doc().set("payload", "{kind: \"\\t\\u2028\", root: '{batch}'}"),
         "payload.kind пуст"},
        {"absolute root", Doc().set("payload", "{kind: docs, root: '/tmp/{batch}'}"),
         "payload.root /tmp/{batch} — только относительный путь"},
        {"empty root", Doc().set("payload", "{kind: docs, root: ''}"),
         "payload.root  — только относительный путь"},
        {"root through ..", Doc().set("payload", "{kind: docs, root: 'x/../{batch}'}"),
         "payload.root x/../{batch} с `..` — выход из репы запрещён"},
        {"root starting with ..", Doc().set("payload", "{kind: docs, root: '../{batch}'}"),
         "payload.root ../{batch} с `..` — выход из репы запрещён"},
        {"root ending with ..", Doc().set("payload", "{kind: docs, root: '{batch}/..'}"),
         "payload.root {batch}/.. с `..` — выход из репы запрещён"},
        {"root with ..y", Doc().set("payload", "{kind: docs, root: 'x/..y/{batch}'}"), ""},
        {"root with .", Doc().set("payload", "{kind: docs, root: './{batch}'}"), ""},
        {"root not batch-scoped", Doc().set("payload", "{kind: docs, root: fixtures/run}"),
         "payload.root fixtures/run без {batch} — payload обязан быть batch-scoped"},
        {"fault names no wave", Doc().set("fault", "{mode: transient, wave: zz}"),
         "fault: волна zz не описана в waves"},
        {"fault names a wave", Doc().set("fault", "{mode: repairable, wave: a}"), ""},
        {"payload before fault",
         Doc()
             .set("payload", "{kind: ' ', root: '{batch}'}")
             .set("fault", "{mode: permanent, wave: zz}"),
         "payload.kind пуст"},
    };
    kivo_test::TempDir dir;
    const std::string path = dir / "scenario.yaml";
    for (const LoadCase& c : cases) {
        kivo_test::write_file(path, c.doc.text());
        auto m = load_scenario_manifest(path);
        if (c.error.empty()) {
            EXPECT_TRUE(m.has_value()) << c.name << ": " << m.error();
            // The loader must return the record just as the reader gives it. The guard is needed
            // because EXPECT_TRUE does not stop the test on a refusal.
            if (m) EXPECT_EQ(*m, read_ok(c.doc.text())) << c.name;
        } else {
            // The table leaves out the path, which is known only at run time, and the prefix is
            // added here.
            EXPECT_EQ(m ? std::string("loaded") : m.error(), path + ": " + c.error) << c.name;
        }
    }
}

// The two message forms tell how far a load got: with no colon after the path the content never
// reached the YAML reader, with one it was read and then refused.
TEST(ScenarioManifestTest, UnreadableFilesAreNotWrapped) {
    kivo_test::TempDir dir;
    const std::string missing = dir / "missing.yaml";
    EXPECT_EQ(load_scenario_manifest(missing).error(),
              missing + " не читается: No such file or directory");
    EXPECT_EQ(load_scenario_manifest(dir.path()).error(),
              dir.path() + " не читается: Is a directory");

    // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the m after it cannot
    // continue one.
    const std::string latin1 = dir / "latin1.yaml";
    kivo_test::write_file(latin1, Doc().set("scenario", "'d\xe9mo'").text());
    EXPECT_EQ(load_scenario_manifest(latin1).error(),
              latin1 + " не читается: invalid UTF-8 at byte 23");

    const std::string empty = dir / "empty.yaml";
    kivo_test::write_file(empty, "");
    EXPECT_EQ(load_scenario_manifest(empty).error(),
              empty + ": невалидный YAML: EOF while parsing a value");

    // An endless device is cut off instead of filling memory.
    EXPECT_EQ(load_scenario_manifest("/dev/zero").error(),
              "/dev/zero не читается: larger than 16777216 bytes");

    // A pipe nobody writes to reads as empty instead of holding the caller forever.
    const std::string fifo = dir / "fifo.yaml";
    // A blocking open of a FIFO for reading waits until it is opened for writing, which nothing
    // here does. ASSERT is used because without the FIFO the load would fail as a missing file and
    // hide the cause.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load_scenario_manifest(fifo).error(),
              fifo + ": невалидный YAML: EOF while parsing a value");
}

}  // namespace
}  // namespace kivo_core::regression
