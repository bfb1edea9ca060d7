#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Helpers around the fake_agent test program (tests/fixtures/fake_agent.cpp): where it is, and
// what it recorded about its start and its standard input.
namespace kivo_test {

// Path of the built fake_agent program.
std::string fake_agent_path();

// What one fake_agent run appended to its FAKE_AGENT_RECORD file.
struct FakeAgentRecord {
    std::vector<std::string> argv;  // after the program name
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<int> pid;
    std::vector<std::string> stdin_lines;
    bool stdin_eof = false;  // its standard input has ended
    std::vector<int> children;
    std::optional<std::string> prompt;  // the prompt a "roles" run found
    std::optional<std::string> role;    // the head of the section it played ("" for none)

    // The value of `name` in env, if set.
    std::optional<std::string> env_value(const std::string& name) const;
    // env without the two markers the spawn wrapper adds to every child: the environment its
    // starter gave it.
    std::vector<std::pair<std::string, std::string>> given_env() const;
};

// Reads the record file (an empty record when it does not exist).
FakeAgentRecord read_fake_agent_record(const std::string& path);

// Reads the record file as one record per agent process, in the order the processes started,
// for tests in which several processes share the file.
std::vector<FakeAgentRecord> read_fake_agent_runs(const std::string& path);

}  // namespace kivo_test
