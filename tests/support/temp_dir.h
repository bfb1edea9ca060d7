#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kivo_test {

// A fresh directory under TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    // A fresh directory under `base`.
    explicit TempDir(std::string_view base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string operator/(std::string_view name) const;

  private:
    std::string path_;
};

// A TempDir on another file system than the one `than` is on (under /dev/shm); none when
// /dev/shm is not another file system here.
std::unique_ptr<TempDir> temp_dir_on_another_file_system(const std::string& than);

// Writes `content` to `path` and sets its permission bits to `mode`.
void write_file(const std::string& path, std::string_view content, unsigned mode = 0644);

// The bytes of the file at `path`; empty when it cannot be read.
std::string read_text_file(const std::string& path);

}  // namespace kivo_test
