#include "core/scheduler/fingerprint.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/scheduler/ref_files.h"
#include "core/scheduler/siphash.h"
#include "core/util/digest.h"
#include "core/util/fd.h"
#include "core/util/side_by_side.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

// Standard output of a git run that exited with status 0 in time, as raw bytes.
std::optional<std::string> git_bytes(std::string_view dir, const std::vector<std::string>& args,
                                     const GitBound& bound,
                                     std::optional<std::string> input = std::nullopt) {
    auto ran = run_git_bounded(dir, args, bound, std::move(input));
    if (!ran || ran->end != util::RunOutput::End::exited || !ran->status.success()) {
        return std::nullopt;
    }
    return std::move(ran->out);
}

constexpr std::string_view kBranchOid = "# branch.oid ";

// What one record of `git status --porcelain=v2 -z` says about its path.
struct StatusEntry {
    std::string_view path;
    bool renamed_from = false;   // the next field is the path it was renamed or copied from
    bool read_worktree = false;  // the worktree's bytes are not what the record names
    // A submodule checked out at a commit other than its index entry's: status names no
    // commit, so its HEAD is read.
    bool submodule_moved = false;
};

// Whether the "sub" field of a "1" or "2" record ("N...", or "S" and the flags C, M, U)
// says the submodule's commit differs from the index.
bool submodule_commit_changed(std::string_view record) {
    return record.size() > 6 && record[5] == 'S' && record[6] == 'C';
}

// The path after the first `fields_before` space-separated fields of `record`.
std::string_view field_rest(std::string_view record, int fields_before) {
    size_t at = 0;
    for (int i = 0; i < fields_before; ++i) {
        at = record.find(' ', at);
        if (at == std::string_view::npos) return {};
        ++at;
    }
    return record.substr(at);
}

StatusEntry status_entry(std::string_view record) {
    // "1 XY sub mH mI mW hH hI path", "2 XY sub mH mI mW hH hI Xscore path", "u XY sub m1 m2
    // m3 mW h1 h2 h3 path", "? path": Y is the worktree against the index, '.' when equal.
    if (record.size() < 2 || record[1] != ' ') return {};
    switch (record[0]) {
        case '1':
            return {.path = field_rest(record, 8),
                    .read_worktree = record.size() > 3 && record[3] != '.',
                    .submodule_moved = submodule_commit_changed(record)};
        case '2':
            return {.path = field_rest(record, 9),
                    .renamed_from = true,
                    .read_worktree = record.size() > 3 && record[3] != '.',
                    .submodule_moved = submodule_commit_changed(record)};
        case 'u':
            return {.path = field_rest(record, 10), .read_worktree = true};
        case '?':
            return {.path = record.substr(2), .read_worktree = true};
        default:
            return {};
    }
}

// What the worktree holds at `file`, as a short text that changes whenever it does: the
// digest of a file's bytes, a symlink's target, or the kind of anything else. A fifo or a
// device is never opened, so nothing can block the read; a stop ends a long read early (the
// caller then gives no value).
std::string worktree_content(const std::filesystem::path& file, const std::stop_token& stop) {
    struct stat st{};
    if (::lstat(file.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? "missing" : fmt::format("error {}", errno);
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
        if (ec) return fmt::format("link error {}", ec.value());
        return "link " + target.native();
    }
    if (S_ISDIR(st.st_mode)) return "directory";
    if (!S_ISREG(st.st_mode)) return "special";
    const util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return fmt::format("error {}", errno);
    util::Sha256 digest;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const long n = util::read_some(fd.get(), buffer.data(), buffer.size());
        if (n < 0) return fmt::format("error {}", errno);
        if (n == 0 || stop.stop_requested()) break;
        digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    return "file " + digest.finish_hex();
}

std::optional<std::string> trimmed_head(std::string_view dir, const GitBound& bound) {
    if (auto head = head_commit_from_files(dir)) return head;
    auto head = review_git(dir, {"rev-parse", "HEAD"}, bound);
    if (!head) return std::nullopt;
    return std::string(util::trim(*head));
}

}  // namespace

std::optional<std::string> review_git(std::string_view dir, const std::vector<std::string>& args,
                                      const GitBound& bound) {
    auto out = git_bytes(dir, args, bound);
    if (!out) return std::nullopt;
    return util::from_utf8_lossy(*out);
}

std::optional<std::string> worktree_fingerprint(std::string_view dir, const GitBound& bound) {
    // One git reads all that git itself knows: HEAD, and for every path that differs from it
    // its HEAD and index modes and ids, and the untracked names. What git leaves unsaid, the
    // worktree's bytes of the paths that differ from the index, is read here.
    const std::optional<std::string> status = git_bytes(
        dir,
        {"--no-optional-locks", "-c", "status.relativePaths=true", "status", "--porcelain=v2", "-z",
         "--branch", "--no-ahead-behind", "--untracked-files=all", "--no-renames"},
        bound);
    if (!status) return std::nullopt;

    std::optional<std::string> head;
    std::string material;
    std::vector<std::string_view> fields;
    for (size_t start = 0; start < status->size();) {
        size_t end = status->find('\0', start);
        if (end == std::string::npos) end = status->size();
        fields.emplace_back(status->data() + start, end - start);
        start = end + 1;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string_view record = fields[i];
        if (record.starts_with("# ")) {
            // The other headers (upstream, ahead/behind) move with refs outside the tree.
            if (record.starts_with(kBranchOid)) {
                head = std::string(record.substr(kBranchOid.size()));
            }
            continue;
        }
        material.append(record);
        material += '\0';
        const StatusEntry entry = status_entry(record);
        if (entry.renamed_from && i + 1 < fields.size()) {
            material.append(fields[++i]);
            material += '\0';
        }
        const std::filesystem::path at =
            std::filesystem::path(std::string(dir)) / std::string(entry.path);
        if (entry.submodule_moved) {
            // Rare: only a worktree with a submodule moved off its entry pays this git.
            material += "commit " + trimmed_head(at.native(), bound).value_or("unreadable");
            material += '\n';
        } else if (entry.read_worktree) {
            material += worktree_content(at, bound.stop);
            material += '\n';
        }
        if (bound.stop.stop_requested()) return std::nullopt;
    }
    // An unborn branch has no HEAD to start from, as when rev-parse cannot read one.
    if (!head || *head == "(initial)" || head->empty()) return std::nullopt;
    if (bound.stop.stop_requested()) return std::nullopt;
    return *head + ":" + util::sha256_hex(material);
}

std::string_view fingerprint_head(std::string_view fingerprint) {
    return fingerprint.substr(0, fingerprint.find(':'));
}

namespace {

struct FoundBase {
    std::string base;
    std::optional<std::string> diff;  // "{candidate}...HEAD", when asked for
};

// The merge base of HEAD with the first candidate that has one. With `with_diff`, the diff
// "{candidate}...HEAD" is read beside each merge-base: three dots diff from the merge base, so
// it is the diff "{base}...HEAD" without waiting for the base first.
std::optional<FoundBase> find_review_base(std::string_view dir, const GitBound& bound,
                                          bool with_diff) {
    for (const char* candidate : {"origin/main", "main"}) {
        // Most repositories have no origin: that merge-base would only fail.
        if (ref_surely_missing(dir, candidate)) continue;
        std::optional<std::string> found;
        std::optional<std::string> diff;
        if (with_diff) {
            // git's own patch of the blobs: an external diff program or a text conversion the
            // repository names (an agent can write its config) would be a command started by
            // the daemon, outside every gate, and would only change what is hashed.
            util::side_by_side({
                [&] { found = review_git(dir, {"merge-base", candidate, "HEAD"}, bound); },
                [&] {
                    diff = review_git(dir,
                                      {"diff", "--no-ext-diff", "--no-textconv",
                                       std::string(candidate) + "...HEAD"},
                                      bound);
                },
            });
        } else {
            found = review_git(dir, {"merge-base", candidate, "HEAD"}, bound);
        }
        if (!found) continue;
        if (auto trimmed = util::trim(*found); !trimmed.empty()) {
            return FoundBase{.base = std::string(trimmed), .diff = std::move(diff)};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> review_base(std::string_view dir, const GitBound& bound) {
    auto found = find_review_base(dir, bound, false);
    if (!found) return std::nullopt;
    return std::move(found->base);
}

std::optional<ReviewState> review_state(std::string_view dir, const GitBound& bound,
                                        std::optional<std::string> head) {
    if (!head) head = trimmed_head(dir, bound);
    if (!head) return std::nullopt;
    std::optional<FoundBase> found = find_review_base(dir, bound, true);
    SipHasher13 hash(0, 0);
    if (found) hash.write(found->diff.value_or(std::string()));
    hash.write("\xff");
    if (bound.stop.stop_requested()) return std::nullopt;
    std::optional<std::string> base;
    if (found) base = std::move(found->base);
    return ReviewState{.fingerprint = fmt::format("{}:{:x}", *head, hash.finish()),
                       .base = std::move(base)};
}

}  // namespace kivo_core::scheduler
