/*
 * Makes scratch directories for tests and reads and writes files. Both constructors end in the one
 * that takes a base, so the name pattern and the exception on failure are the same wherever the
 * directory lies.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kivo_test {

namespace {

std::string_view tmp_base() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the root directory.
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(tmp_base()) {}

TempDir::TempDir(std::string_view base) {
    std::string pattern = std::string(base) + "/kivo-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

std::unique_ptr<TempDir> temp_dir_on_another_file_system(const std::string& than) {
    constexpr std::string_view kElsewhere = "/dev/shm";
    struct stat here {};
    struct stat there {};
    // Equal device numbers mean one file system. A failed stat of either path gives null too, so
    // callers must check the result.
    if (::stat(than.c_str(), &here) != 0 || ::stat(kElsewhere.data(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        return nullptr;
    }
    return std::make_unique<TempDir>(kElsewhere);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

// The mode is set after the write, so the umask does not trim it and a new file can end up
// read-only, as with 0444.
void write_file(const std::string& path, std::string_view content, unsigned mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!f) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kivo_test
