#include "tests/support/fake_agent.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace kivo_test {

std::string fake_agent_path() { return std::string(KIVO_FIXTURES_DIR) + "/fake_agent"; }

std::optional<std::string> FakeAgentRecord::env_value(const std::string& name) const {
    for (const auto& [k, v] : env) {
        if (k == name) return v;
    }
    return std::nullopt;
}

FakeAgentRecord read_fake_agent_record(const std::string& path) {
    FakeAgentRecord record;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;
        const std::string kind = entry.value("kind", "");
        const nlohmann::json& value = entry["value"];
        if (kind == "argv") {
            record.argv = value.get<std::vector<std::string>>();
        } else if (kind == "cwd") {
            record.cwd = value.get<std::string>();
        } else if (kind == "env") {
            for (const auto& pair : value) record.env.emplace_back(pair[0], pair[1]);
        } else if (kind == "pid") {
            record.pid = value.get<int>();
        } else if (kind == "stdin") {
            record.stdin_lines.push_back(value.get<std::string>());
        } else if (kind == "stdin-eof") {
            record.stdin_eof = true;
        } else if (kind == "child") {
            record.children.push_back(value.get<int>());
        }
    }
    return record;
}

}  // namespace kivo_test
