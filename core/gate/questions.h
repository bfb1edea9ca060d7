#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Readers of the input of an "AskUserQuestion" permission request: the one shape that asks a
// human to unblock the run, the automatic answer of an autonomous session, and the texts the
// operator is shown. Every function takes any JSON value; a non-object has no members.
namespace kivo_core::gate {

// The (question, first option's description), both trimmed, when `input` holds exactly one
// question headed "Нужен человек", not multi-select, with one or two options, the first
// labelled "Продолжить", and both texts non-empty after trimming; none otherwise.
std::optional<std::pair<std::string, std::string>> match_human_blocker_question(
    const nlohmann::json& input);

// A copy of `input` (an empty object when it is not one) whose "answers" maps every question
// text to the label of its first option; questions without both are skipped, a repeated
// question text keeps its last answer.
nlohmann::json auto_answer_input(const nlohmann::json& input);

// The members of value."answers" in key order as "key: value" (a non-string value writes
// nothing after the colon), joined by "; "; empty when "answers" is not an object.
std::string format_question_answers(const nlohmann::json& value);

// The string "question" members of the elements of a "questions" array, in order.
std::vector<std::string> question_texts(std::span<const nlohmann::json> questions);

}  // namespace kivo_core::gate
