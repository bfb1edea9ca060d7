#include "core/verify/host_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "core/util/dirs.h"
#include "core/util/fd.h"
#include "core/util/log.h"
#include "core/util/mutex.h"
#include "core/util/owner_only.h"
#include "core/util/read_file.h"
#include "core/util/text.h"
#include "core/util/uuid.h"

namespace kivo_core::verify {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kivo_core::verify";

// The files hold a few dozen bytes. A link to /dev/zero planted in their place must not be
// read into the daemon whole; it then fails as any unreadable file does.
constexpr std::size_t kMaxHostFileBytes = 64 * 1024;

std::string shown(const fs::path& path) {
    return util::from_utf8_lossy(path.native());
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// `path` with its extension replaced by "tmp-<uuid>": evidence.key → evidence.tmp-…,
// proof-host-id → proof-host-id.tmp-…. A path without a file name stays as it is; creating
// it exclusively then fails and the caller reports that.
fs::path temp_path(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return path;
    fs::path temp = path;
    temp.replace_extension("tmp-" + util::uuid_v4_simple());
    return temp;
}

// The host files decide whose proofs the cache takes: a link planted in the place of one (it
// may name anyone's file) or another user's file there would have the daemon sign with a key
// someone else chose. Refused as the data directory's files are; none for a file the process
// may take as its own, or none at all.
std::optional<std::string> refused_host_file(const fs::path& path) {
    auto why = util::not_own_file(path);
    if (!why) return std::nullopt;
    // Someone put it there: the verification goes on without the cache, and the operator hears.
    log::warn(kTarget, "файл кэша доказательств отвергнут — проверка идёт без кэша",
              {{"file", shown(path)}, {"why", *why}});
    return fmt::format("proof file {}: {} — refused", shown(path), *why);
}

// A directory of host files that others may read or write is the user's to narrow: told once
// per directory for the life of the process, at the first file looked up there.
void warn_open_directory(const fs::path& dir, mode_t mode) {
    static util::Mutex mu{"host files warning lock"};
    static std::set<std::string> told;
    {
        util::MutexLock lock(mu);
        if (!told.insert(dir.native()).second) return;
    }
    log::warn(kTarget, "каталог ключа доказательств открыт не только владельцу",
              {{"dir", shown(dir)}, {"mode", util::mode_text(mode)}});
}

}  // namespace

std::expected<fs::path, std::string> verify_home_file(const char* var, std::string_view name) {
    if (const char* set = std::getenv(var)) return fs::path(set);
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".kivo" / name;
    return std::unexpected(std::string("HOME не задан"));
}

std::expected<std::string, std::string> publish_file_atomic(const fs::path& path,
                                                            std::size_t byte_count) {
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        auto made = util::create_owner_only_dir(parent);
        if (!made) {
            return std::unexpected(
                fmt::format("{}: {}", shown(parent), util::os_error_text(made.error())));
        }
        if (!made->created && (made->mode & 077) != 0) warn_open_directory(parent, made->mode);
    }
    if (auto refused = refused_host_file(path)) return std::unexpected(std::move(*refused));
    if (auto found = util::read_file_bytes(path, kMaxHostFileBytes); found && !found->empty()) {
        return std::move(*found);
    }
    std::string value;
    while (value.size() < 2 * byte_count) value += util::uuid_v4_simple();
    value.resize(2 * byte_count);

    const fs::path temp = temp_path(path);
    util::UniqueFd fd(
        ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        const int err = errno;
        if (!path_exists(path))
            return std::unexpected(fmt::format("{}: {}", shown(temp), util::os_error_text(err)));
    } else {
        int err = util::write_all(fd.get(), value);
        if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
        fd.reset();
        if (err != 0) {
            ::unlink(temp.c_str());
            return std::unexpected(util::os_error_text(err));
        }
        // link(2), unlike rename(2), never replaces a file: of racing publishers exactly one
        // value becomes the file, and every racer reads that one back below.
        const int linked = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
        ::unlink(temp.c_str());
        if (linked != 0 && !path_exists(path)) {
            return std::unexpected(fmt::format("{}: {}", shown(path), util::os_error_text(linked)));
        }
    }
    // A racer's file is taken only when it is as much the user's own as ours would have been.
    if (auto refused = refused_host_file(path)) return std::unexpected(std::move(*refused));
    auto back = util::read_file_bytes(path, kMaxHostFileBytes);
    if (!back)
        return std::unexpected(
            fmt::format("{}: {}", shown(path), util::os_error_text(back.error())));
    return std::move(*back);
}

}  // namespace kivo_core::verify
