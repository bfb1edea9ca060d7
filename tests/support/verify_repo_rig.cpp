/*
 * Sets up a git repository, a work item's worktree and a verify board that looks for repositories
 * in the same directory. Manifest commands built with sh() and logs() append words to a log
 * outside the checkouts, and log_lines() then shows which commands ran and in what order.
 */
#include "tests/support/verify_repo_rig.h"

#include <algorithm>
#include <fstream>

namespace kivo_test {

namespace {

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Only quotes and backslashes are escaped, so the text must stay on one line: a basic TOML
        // string cannot hold a raw newline.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

VerifyRepoRig::VerifyRepoRig() {
    env.set("KIVO_PROOF_HOST_ID_FILE", outside / "proof-host-id")
        .set("EVIDENCE_KEY_FILE", outside / "evidence.key");
    rig.board.repo_base = repos.dir().path();
}

std::string VerifyRepoRig::sh(std::string_view script, std::string_view arg) {
    std::string out = "[\"sh\", \"-c\", " + toml_string(script);
    // The shell sees the word after the script as $0, not $1.
    if (!arg.empty()) out += ", " + toml_string(arg);
    return out + "]";
}

std::string VerifyRepoRig::logs(std::string_view word) const {
    return "echo " + std::string(word) + " >> " + log;
}

void VerifyRepoRig::commit_manifest(std::string_view toml) {
    repos.write(repos.repo(), ".kivo/verify.toml", toml);
    repos.commit(repos.repo(), "verify manifest");
}

std::string VerifyRepoRig::work_item(const std::string& name) {
    const std::string path = repos.add_worktree(name, "kivo/" + name);
    repos.write(path, "src/lib.sh", "echo implemented\n");
    repos.commit(path, "implementation");
    return path;
}

std::vector<std::string> VerifyRepoRig::log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::filesystem::path VerifyRepoRig::cache_root() const {
    return std::filesystem::path(repos.repo()) / ".git" / "kivo-proof-cache" / "loop";
}

std::vector<std::string> VerifyRepoRig::cache_names(std::string_view sub) const {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec a missing directory gives an empty loop instead of an exception. Iteration order is
    // unspecified, hence the sort.
    for (const auto& e : std::filesystem::directory_iterator(cache_root() / sub, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kivo_test
