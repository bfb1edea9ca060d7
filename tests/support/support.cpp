/*
 * Takes over a directory, an environment variable or the log output in a constructor and gives it
 * back in the destructor, so a test's changes end with its scope. The environment belongs to the
 * whole process, so two ScopedEnv on one variable must end in reverse order, or the wrong value is
 * left behind.
 */
#include "tests/support/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/util/log.h"

namespace kivo_test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kivo-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in the buffer, so path_ can be taken from it
    // only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

void write_file(const std::string& path, std::string_view content, unsigned mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!f) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // An unset variable leaves old_ empty, while one set to "" is kept, so the destructor knows
    // whether to unset or restore.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

LogCapture::LogCapture() {
    kivo_core::log::init({.filter = "trace", .color = false, .out = &out_});
}

// The body runs before out_ is destroyed, so the logger is reconfigured while the buffer still
// exists.
LogCapture::~LogCapture() { kivo_core::log::init({.filter = "info", .color = false, .out = nullptr}); }

std::vector<std::string> LogCapture::lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

}  // namespace kivo_test
