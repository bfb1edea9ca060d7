#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the test programs.
namespace kivo_test {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string operator/(std::string_view name) const;

private:
    std::string path_;
};

// Writes `content` to `path` and sets its permission bits to `mode`.
void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);

// Sets (or, with nullopt, unsets) one environment variable for the scope; restores it after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sends every log event (all levels, no colour) to a buffer for the scope; restores standard
// output logging at info afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const { return out_.str(); }
    // The captured lines that contain `needle`.
    std::vector<std::string> lines_with(std::string_view needle) const;

private:
    std::ostringstream out_;
};

}  // namespace kivo_test
