#include "core/platform/process_privacy.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util/fd.h"
#include "core/util/read_file.h"

namespace kivo_core::platform {
namespace {

#if defined(__linux__)

// Where the environment block the process started with lies: fields 50 and 51 (env_start,
// env_end) of /proc/self/stat, counted as proc(5) counts them.
struct StartBlock {
    uintptr_t start = 0;
    uintptr_t end = 0;
};

std::expected<StartBlock, std::string> start_block() {
    auto stat = util::read_file_bytes("/proc/self/stat", 64 * 1024);
    if (!stat) return std::unexpected("/proc/self/stat: " + util::os_error_text(stat.error()));
    // The command name in parentheses may hold blanks and ")": fields are counted after the last.
    const std::string_view text = *stat;
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos)
        return std::unexpected(std::string("/proc/self/stat: no )"));
    std::vector<std::string_view> fields;  // fields[0] is field 3
    size_t pos = close + 1;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
        const size_t end = text.find_first_of(" \n", pos);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > pos) fields.push_back(text.substr(pos, stop - pos));
        pos = stop;
    }
    constexpr size_t kEnvStart = 50 - 3;
    constexpr size_t kEnvEnd = 51 - 3;
    if (fields.size() <= kEnvEnd) {
        return std::unexpected(std::string("/proc/self/stat: no environment bounds"));
    }
    StartBlock block;
    for (auto [field, out] :
         {std::pair{fields[kEnvStart], &block.start}, std::pair{fields[kEnvEnd], &block.end}}) {
        const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), *out);
        if (ec != std::errc{} || ptr != field.data() + field.size()) {
            return std::unexpected(std::string("/proc/self/stat: bad environment bounds"));
        }
    }
    // Zero when the kernel withholds them.
    if (block.start == 0 || block.end <= block.start) {
        return std::unexpected(std::string("/proc/self/stat: environment bounds withheld"));
    }
    return block;
}

// Overwrites every "name=" entry of the start block with NUL bytes.
std::expected<void, std::string> wipe_start_entries(std::string_view name) {
    auto block = start_block();
    if (!block) return std::unexpected(block.error());
    // The block is this process's own memory (the top of the main thread's stack).
    char* at = reinterpret_cast<char*>(block->start);
    char* const end = reinterpret_cast<char*>(block->end);
    while (at < end) {
        const size_t len = ::strnlen(at, static_cast<size_t>(end - at));
        const std::string_view entry(at, len);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            ::explicit_bzero(at, len);
        }
        at += len + 1;
    }
    return {};
}

#else

constexpr std::string_view kUnsupported = "not available on this system";

std::expected<void, std::string> wipe_start_entries(std::string_view) {
    return std::unexpected(std::string(kUnsupported));
}

#endif

}  // namespace

std::expected<void, std::string> close_to_inspection() {
#if defined(__linux__)
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return std::unexpected("prctl(PR_SET_DUMPABLE): " + util::os_error_text(errno));
    }
    return {};
#else
    return std::unexpected(std::string(kUnsupported));
#endif
}

bool open_to_inspection() {
#if defined(__linux__)
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0;
#else
    return true;
#endif
}

std::optional<std::string> take_environment_value(const char* name, AfterTaking after,
                                                  std::string* wipe_error) {
    std::optional<std::string> value;
    if (const char* set = std::getenv(name)) value.emplace(set);
    // The environment leaves the start block before the block is wiped: a child started from
    // it, or a later read, sees the copy (or nothing), never the NUL bytes.
    if (after == AfterTaking::remove) {
        ::unsetenv(name);
    } else if (value) {
        ::setenv(name, value->c_str(), 1);
    }
    if (auto wiped = wipe_start_entries(name); !wiped && wipe_error) *wipe_error = wiped.error();
    return value;
}

}  // namespace kivo_core::platform
