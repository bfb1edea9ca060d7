/*
 * Reads process facts from a proc-style directory tree under a given root. Each lookup loads a
 * small file whole, parses it strictly and gives nothing when a step fails, because a process can
 * vanish between any two reads. Snapshots, single reads and start times share one path through
 * read_entry, while environment values and pipes are read from their own entries. A table keeps no
 * process data between calls; only the tick rate and the boot id are remembered for the whole
 * program.
 */
#include "core/platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/util/log.h"
#include "core/util/text.h"

namespace kivo_core::platform {
namespace {

constexpr std::string_view kTarget = "kivo_core::platform";

// The whole of a small proc file; nothing when it cannot be opened or read (the process
// behind it is gone, or it never existed).
std::optional<std::string> read_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of a program that another thread may start meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    // Proc files commonly report a size of zero, so the length can't be asked for beforehand: the
    // loop reads until end of file.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // An error midway discards what was read so far, so no caller parses half a file.
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text and fit T: "12a", "self", an empty string and an
    // overflowing value all give nothing.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

RunStatus status_of(char c) {
    switch (c) {
        case 'R': return RunStatus::Running;
        case 'S': return RunStatus::Sleeping;
        case 'D': return RunStatus::DiskSleep;
        case 'T':
        case 't': return RunStatus::Stopped;
        case 'I': return RunStatus::Idle;
        case 'Z': return RunStatus::Zombie;
        case 'X':
        case 'x': return RunStatus::Dead;
        // An unknown letter still yields an entry instead of making the process disappear from the
        // table.
        default: return RunStatus::Other;
    }
}

// The fields of /proc/<pid>/stat this table uses.
struct StatFields {
    RunStatus status;
    uint32_t ppid;
    uint32_t pgid;
    uint64_t start_ticks;
};

// `comm` sits in parentheses and may itself hold spaces and ")", so the fields are counted
// from the last ")" of the line.
std::optional<StatFields> parse_stat(std::string_view text) {
    size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // Fields 3 (state) to 22 (starttime) of proc(5), that is the first 20 after ")".
    std::string_view fields[20];
    size_t count = 0;
    size_t pos = 0;
    while (count < 20) {
        while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\n')) ++pos;
        if (pos >= rest.size()) break;
        size_t end = rest.find_first_of(" \n", pos);
        if (end == std::string_view::npos) end = rest.size();
        fields[count++] = rest.substr(pos, end - pos);
        pos = end;
    }
    // fields[i] holds field i + 3, so the parent is fields[1] (field 4), the group fields[2]
    // (field 5) and the start time fields[19] (field 22).
    if (count < 20 || fields[0].size() != 1) return std::nullopt;
    auto ppid = parse_number<uint32_t>(fields[1]);
    // Parsed as signed because the group can be printed as -1; that becomes 0 below rather than
    // failing the entry.
    auto pgid = parse_number<int64_t>(fields[2]);
    auto start = parse_number<uint64_t>(fields[19]);
    if (!ppid || !pgid || !start) return std::nullopt;
    return StatFields{status_of(fields[0][0]), *ppid,
                      *pgid < 0 ? 0u : static_cast<uint32_t>(*pgid), *start};
}

// Arguments end with NUL, so "ls\0-l\0" gives two and the last NUL adds no empty third. An empty
// argument in the middle is kept, and an empty file, as for a kernel thread, gives no arguments.
std::vector<std::string> split_cmdline(const std::string& raw) {
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < raw.size()) {
        size_t end = raw.find('\0', pos);
        if (end == std::string::npos) end = raw.size();
        args.push_back(util::from_utf8_lossy(std::string_view(raw).substr(pos, end - pos)));
        pos = end + 1;
    }
    return args;
}

uint64_t ticks_to_ms(uint64_t ticks) {
    static const uint64_t per_second = [] {
        long hz = ::sysconf(_SC_CLK_TCK);
        return hz > 0 ? static_cast<uint64_t>(hz) : 100u;
    }();
    // Whole seconds and the remainder are converted apart, so that the multiplication can't
    // overflow on a large tick count. At 100 ticks a second, 12345 ticks give 123 * 1000 + 45 *
    // 1000 / 100 = 123450 ms.
    return ticks / per_second * 1000 + ticks % per_second * 1000 / per_second;
}

}  // namespace

ProcessTable::ProcessTable(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::string> ProcessTable::boot_id() const {
    auto text = read_file(root_ / "sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    std::string id(util::trim(*text));
    if (id.empty()) return std::nullopt;
    return id;
}

std::optional<ProcessInfo> ProcessTable::read_entry(uint32_t pid, bool with_args) const {
    std::filesystem::path dir = root_ / std::to_string(pid);
    auto stat = read_file(dir / "stat");
    if (!stat) return std::nullopt;
    auto fields = parse_stat(*stat);
    if (!fields) return std::nullopt;
    ProcessInfo info;
    if (with_args) {
        auto cmdline = read_file(dir / "cmdline");
        // A process that goes away between the two reads is dropped whole, not returned without
        // its arguments.
        if (!cmdline) return std::nullopt;
        info.args = split_cmdline(*cmdline);
    }
    info.pid = pid;
    // A parent of 0 means there is none to name, so parent_pid stays unset.
    if (fields->ppid != 0) info.parent_pid = fields->ppid;
    info.status = fields->status;
    info.start_time = ticks_to_ms(fields->start_ticks);
    info.pgid = fields->pgid;
    return info;
}

// Entries are read one after another, not at one instant: a listed process may be gone already,
// and its parent may be missing from the result. An unreadable root gives an empty snapshot, which
// only the log tells apart from an empty table.
ProcessSnapshot ProcessTable::snapshot(Args args) const {
    ProcessSnapshot out;
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) {
        log::error(kTarget, "таблица процессов не читается",
                   {{"root", root_.string()}, {"e", std::strerror(errno)}});
        return out;
    }
    while (dirent* entry = ::readdir(dir)) {
        auto pid = parse_number<uint32_t>(entry->d_name);
        if (!pid || *pid == 0) continue;
        if (auto info = read_entry(*pid, args == Args::read)) out.push_back(std::move(*info));
    }
    ::closedir(dir);
    return out;
}

std::optional<ProcessInfo> ProcessTable::read(uint32_t pid) const {
    if (pid == 0) return std::nullopt;
    return read_entry(pid, true);
}

std::optional<std::string> ProcessTable::environ_value(uint32_t pid, std::string_view name) const {
    if (pid == 0) return std::nullopt;
    auto raw = read_file(root_ / std::to_string(pid) / "environ");
    if (!raw) return std::nullopt;
    std::string_view rest(*raw);
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        // The "=" must follow the name directly, so asking for "PATH" doesn't match "PATHEXT=x". A
        // variable set to nothing gives an empty string, not nullopt.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
        // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Gives the inode of each pipe the process holds, once however many descriptors refer to it: a
// link "pipe:[4711]" yields 4711. An fd directory that can't be opened gives the same empty list
// as a process without pipes.
std::vector<uint64_t> ProcessTable::open_pipes(uint32_t pid) const {
    std::vector<uint64_t> pipes;
    if (pid == 0) return pipes;
    const std::filesystem::path fds = root_ / std::to_string(pid) / "fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return pipes;
    constexpr std::string_view kPrefix = "pipe:[";
    while (dirent* entry = ::readdir(dir)) {
        if (!parse_number<uint32_t>(entry->d_name)) continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
        // readlinkat cuts a long target silently, so a full buffer may hold a partial one. A pipe
        // link fits easily: 6 characters, at most 20 digits and the bracket.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
        std::string_view link(target, static_cast<size_t>(n));
        if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
        link.remove_prefix(kPrefix.size());
        link.remove_suffix(1);
        const auto inode = parse_number<uint64_t>(link);
        if (inode && std::find(pipes.begin(), pipes.end(), *inode) == pipes.end()) {
            pipes.push_back(*inode);
        }
    }
    ::closedir(dir);
    return pipes;
}

// Skips the arguments, which aren't needed here. A process that is gone or no longer live gives 0,
// as does pid 0.
uint64_t ProcessTable::start_time(uint32_t pid) const {
    if (pid == 0) return 0;
    auto info = read_entry(pid, false);
    return info && info->live() ? info->start_time : 0;
}

// The number is the one open_pipes finds in the links, so a pipe held here can be matched to
// another process that has it open.
std::optional<uint64_t> pipe_inode(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_ino);
}

uint64_t process_start_time(uint32_t pid) { return ProcessTable().start_time(pid); }

std::optional<std::string> machine_boot_id() {
    // A failed read (out of descriptors, say) is tried again next time.
    static const std::optional<std::string> known = ProcessTable().boot_id();
    // The static is set once, by the first call; if that read failed it stays empty, and later
    // calls read the file afresh.
    if (known) return known;
    return ProcessTable().boot_id();
}

}  // namespace kivo_core::platform
