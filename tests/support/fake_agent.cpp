/*
 * Turns the fake agent's record file, one JSON object per line, back into FakeAgentRecord values.
 * for_each_entry parses the lines and apply_entry folds each into a record; the two readers differ
 * in whether entries are kept apart by pid.
 */
#include "tests/support/fake_agent.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/util/subprocess.h"

namespace kivo_test {

std::string fake_agent_path() { return std::string(KIVO_FIXTURES_DIR) + "/fake_agent"; }

// The first match wins when a name occurs twice.
std::optional<std::string> FakeAgentRecord::env_value(const std::string& name) const {
    for (const auto& [k, v] : env) {
        if (k == name) return v;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> FakeAgentRecord::given_env() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : env) {
        if (pair.first == kivo_core::util::kInstanceMarkerVar ||
            pair.first == kivo_core::util::kChildMarkerVar) {
            continue;
        }
        out.push_back(pair);
    }
    return out;
}

namespace {

// Repeated argv, cwd, pid, prompt and role entries overwrite, while env, stdin and child entries
// add up. Unknown kinds are ignored; a value of the wrong JSON type throws.
void apply_entry(FakeAgentRecord& record, const std::string& kind, const nlohmann::json& value) {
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
    } else if (kind == "prompt") {
        record.prompt = value.get<std::string>();
    } else if (kind == "role") {
        record.role = value.get<std::string>();
    }
}

// Calls fn(pid, kind, value) for every readable entry of the file, in file order.
template <class Fn>
void for_each_entry(const std::string& path, Fn fn) {
    // A missing file just fails the first getline, so fn is not called.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        // Parsing is set not to throw, so a line that is incomplete JSON is skipped.
        if (entry.is_discarded()) continue;
        // A missing "value" becomes null, which is enough for "stdin-eof", as its value is not
        // read.
        fn(entry.value("pid", 0), entry.value("kind", ""), entry["value"]);
    }
}

}  // namespace

FakeAgentRecord read_fake_agent_record(const std::string& path) {
    FakeAgentRecord record;
    // The pid is dropped here, so a file shared by several processes would blend into one record.
    for_each_entry(path, [&](int, const std::string& kind, const nlohmann::json& value) {
        apply_entry(record, kind, value);
    });
    return record;
}

std::vector<FakeAgentRecord> read_fake_agent_runs(const std::string& path) {
    std::vector<FakeAgentRecord> runs;
    std::vector<int> pids;
    for_each_entry(path, [&](int pid, const std::string& kind, const nlohmann::json& value) {
        // pids and runs grow in step, so an index fits both: entries from pids 40, 41, 40 give two
        // records, the first taking entries one and three.
        auto at = std::find(pids.begin(), pids.end(), pid);
        if (at == pids.end()) {
            pids.push_back(pid);
            runs.emplace_back();
            // push_back may have moved the storage, so the iterator is taken anew.
            at = pids.end() - 1;
        }
        apply_entry(runs[static_cast<size_t>(at - pids.begin())], kind, value);
    });
    return runs;
}

}  // namespace kivo_test
