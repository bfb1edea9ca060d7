/*
 * Reads the JSON input of a question request without trusting its shape. Two small lookups turn a
 * wrong type or a missing key into "nothing", and the public functions build on them, so odd input
 * is refused or skipped instead of throwing. The functions share no state and leave their
 * arguments unchanged.
 */
#include "core/gate/questions.h"

#include <fmt/format.h>

#include "core/transport/stored_event.h"
#include "core/util/text.h"

namespace kivo_core::gate {
namespace {

using nlohmann::json;

// value[key] when `value` is an object holding it, else nullptr.
const json* member(const json& value, const char* key) {
    // The result points into `value`, so it is valid only while that lives unchanged. Checking the
    // type first lets callers pass array elements of any kind.
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// value[key] when it is a string.
std::optional<std::string> string_member(const json& value, const char* key) {
    const json* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> match_human_blocker_question(
    const json& input) {
    const json* questions = member(input, "questions");
    if (!questions || !questions->is_array() || questions->size() != 1) return std::nullopt;
    const json& question = (*questions)[0];
    // A missing or non-string header gives nullopt, which also compares unequal to the text and so
    // refuses the match.
    if (string_member(question, "header") != "Нужен человек") return std::nullopt;
    const json* multi = member(question, "multiSelect");
    // Only a boolean true refuses; an absent flag or the text "true" does not.
    if (multi && multi->is_boolean() && multi->get<bool>()) return std::nullopt;
    const json* options = member(question, "options");
    // Ruling out an empty array here is what makes index 0 below valid.
    if (!options || !options->is_array() || options->empty() || options->size() > 2) {
        return std::nullopt;
    }
    const json& first = (*options)[0];
    if (string_member(first, "label") != "Продолжить") return std::nullopt;
    auto text = transport::question_field(question);
    auto description = string_member(first, "description");
    if (!text || !description) return std::nullopt;
    auto text_trimmed = util::trim(*text);
    auto description_trimmed = util::trim(*description);
    if (text_trimmed.empty() || description_trimmed.empty()) return std::nullopt;
    return std::pair{std::string(text_trimmed), std::string(description_trimmed)};
}

json auto_answer_input(const json& input) {
    json answers = json::object();
    if (const json* questions = member(input, "questions"); questions && questions->is_array()) {
        for (const json& question : *questions) {
            auto text = transport::question_field(question);
            const json* options = member(question, "options");
            if (!text || !options || !options->is_array() || options->empty()) continue;
            auto label = string_member((*options)[0], "label");
            if (!label) continue;
            // Plain assignment, so when a question text repeats, the later label replaces the
            // earlier one.
            answers[*text] = *label;
        }
    }
    // Other members of the input are kept, but an "answers" the agent sent is replaced as a whole.
    json updated = input.is_object() ? input : json::object();
    updated["answers"] = std::move(answers);
    return updated;
}

std::string format_question_answers(const json& value) {
    const json* answers = member(value, "answers");
    if (!answers || !answers->is_object()) return {};
    std::string out;
    for (const auto& [key, answer] : answers->items()) {
        if (!out.empty()) out += "; ";
        // For example, {"a?":"A","n?":1} becomes "a?: A; n?: ".
        out += fmt::format("{}: {}", key, answer.is_string() ? answer.get<std::string>() : "");
    }
    return out;
}

std::vector<std::string> question_texts(std::span<const json> questions) {
    std::vector<std::string> texts;
    for (const json& question : questions) {
        if (auto text = transport::question_field(question)) texts.push_back(std::move(*text));
    }
    return texts;
}

}  // namespace kivo_core::gate
