/*
 * Checks the question readers on plain JSON, with no gate or agent involved. One valid
 * human-blocker input is altered one member at a time to find the edges of the accepted shape. The
 * other tests feed mixed good and odd elements and compare the complete result.
 */
#include "core/gate/questions.h"

#include <gtest/gtest.h>

namespace kivo_core::gate {
namespace {

using nlohmann::json;
using Pair = std::pair<std::string, std::string>;

// A human-blocker question; each case below breaks one of its conditions.
json blocker() {
    // The blanks and the line break around the texts must be trimmed from the result. The second
    // option has no description because only the first option's is read.
    return json::parse(R"({"questions":[{"question":"  Нужен доступ к стенду ","header":"Нужен человек",
        "options":[{"label":"Продолжить","description":" после выдачи доступа\n"},{"label":"Стоп"}]}]})");
}

TEST(HumanBlockerQuestion, MatchesOnlyTheOneShape) {
    EXPECT_EQ(match_human_blocker_question(blocker()),
              Pair("Нужен доступ к стенду", "после выдачи доступа"));

    struct Case {
        std::string name;
        std::string pointer;  // member changed, as a JSON pointer
        json value;           // null removes it
        bool matches;
    };
    // Index 2 of the options and index 1 of the questions lie just past the end of their arrays,
    // so writing there appends: a third option, a second question. The multiSelect cases create a
    // member that blocker() lacks.
    const Case cases[] = {
        {"multiSelect false", "/questions/0/multiSelect", false, true},
        {"one option", "/questions/0/options", json::parse(R"([{"label":"Продолжить","description":"d"}])"), true},
        {"multiSelect true", "/questions/0/multiSelect", true, false},
        {"multiSelect as text", "/questions/0/multiSelect", "true", true},
        {"three options", "/questions/0/options/2", json{{"label", "c"}}, false},
        {"other header", "/questions/0/header", "Нужен робот", false},
        {"other first label", "/questions/0/options/0/label", "Продолжить?", false},
        {"blank question", "/questions/0/question", " \n", false},
        {"question not text", "/questions/0/question", 5, false},
        {"blank description", "/questions/0/options/0/description", "   ", false},
        {"no description", "/questions/0/options/0/description", nullptr, false},
        {"two questions", "/questions/1", blocker()["questions"][0], false},
        {"questions not an array", "/questions", json::object(), false},
        {"no options", "/questions/0/options", nullptr, false},
    };
    for (const auto& c : cases) {
        json input = blocker();
        json::json_pointer p(c.pointer);
        if (c.value.is_null()) {
            // Removal goes through the parent, since a member can only be erased from the object
            // that holds it. A null in the table therefore means "absent", not a JSON null.
            input[p.parent_pointer()].erase(p.back());
        } else {
            input[p] = c.value;
        }
        EXPECT_EQ(match_human_blocker_question(input).has_value(), c.matches) << c.name;
    }
    EXPECT_FALSE(match_human_blocker_question(json::array()));
    EXPECT_FALSE(match_human_blocker_question(nullptr));
}

TEST(AutoAnswer, AnswersEachQuestionWithItsFirstOptionAndSkipsOddShapes) {
    // "Which DB?" occurs twice, so MySQL must win over Postgres. The stale answer must vanish, and
    // the last four elements each lack a usable text or first label.
    const json input = json::parse(R"({"other":1,"answers":{"stale":"x"},"questions":[
        {"question":"Which DB?","options":[{"label":"Postgres"},{"label":"SQLite"}]},
        {"question":"Cache?","options":[{"label":"Yes"}]},
        {"question":"Which DB?","options":[{"label":"MySQL"}]},
        {"question":"No options","options":[]},
        {"question":"Label not text","options":[{"label":3}]},
        {"options":[{"label":"orphan"}]},
        "not an object"]})");
    // Starting from a copy of the input proves that the other members come through unchanged.
    json expected = input;
    expected["answers"] = {{"Cache?", "Yes"}, {"Which DB?", "MySQL"}};
    EXPECT_EQ(auto_answer_input(input), expected);

    // An input that is not an object is dropped and replaced by a new object with empty answers.
    EXPECT_EQ(auto_answer_input(json::array({1})), json::parse(R"({"answers":{}})"));
    EXPECT_EQ(auto_answer_input(json{{"questions", "x"}}),
              json::parse(R"({"questions":"x","answers":{}})"));
}

TEST(QuestionAnswers, FormatsAnswersInKeyOrder) {
    // The number 1 is no string, so "n?" keeps its colon and blank with nothing after them.
    EXPECT_EQ(format_question_answers(
                  json::parse(R"({"answers":{"b?":"B","a?":"A","n?":1}})")),
              "a?: A; b?: B; n?: ");
    EXPECT_EQ(format_question_answers(json::parse(R"({"answers":[["a","b"]]})")), "");
    EXPECT_EQ(format_question_answers(json::object()), "");
    EXPECT_EQ(format_question_answers("answers"), "");
}

TEST(QuestionTexts, KeepsTheTextQuestionsInOrder) {
    const json questions =
        json::parse(R"([{"question":"one"},{"question":2},"x",{},{"question":"two"}])");
    // The span needs the underlying vector, which get_ref exposes without a copy.
    EXPECT_EQ(question_texts(questions.get_ref<const json::array_t&>()),
              (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace kivo_core::gate
