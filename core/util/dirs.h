#pragma once

#include <filesystem>

namespace kivo_core::util {

// Creates the directory `path` and every missing ancestor (permission bits 0777 before the
// umask), as mkdir -p does: 0 when it exists as a directory afterwards (a racer may have made
// it), else the errno of the failing mkdir(2), e.g. EEXIST when a file holds the place. An
// empty path is nothing to create.
int create_dir_all(const std::filesystem::path& path);

}  // namespace kivo_core::util
