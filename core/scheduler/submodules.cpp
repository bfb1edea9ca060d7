#include "core/scheduler/submodules.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/scheduler/ref_files.h"
#include "core/scheduler/runner_context.h"
#include "core/util/debug_text.h"
#include "core/util/log.h"
#include "core/util/read_file.h"
#include "core/util/redact.h"
#include "core/util/text.h"
#include "core/util/wait.h"
#include "core/verify/path_component.h"
#include "core/verify/run_git.h"

namespace kivo_core::scheduler {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kivo_core::orchestrator::scheduler";
// A clone from a submodule's URL may take long; one that hangs must not hold the run for good.
constexpr auto kUpdateLimit = std::chrono::minutes(15);
// Deeper nesting is taken for repositories that hold each other as submodules.
constexpr int kMaxDepth = 8;

struct Submodule {
    std::string name;
    std::string path;    // from the tree's root
    std::string commit;  // the commit the tree's index records
    std::string url{};   // as ".gitmodules" gives it
};

// The records of git's "-z" output.
std::vector<std::string_view> records(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\0'), text.size());
        if (end > 0) out.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

// git's own reason for a failed command: the first line of its error output that is not a
// warning or a hint (the first line when all are), without the command line that run_git puts
// before it; a notice instead when it may quote a credential (a URL with its user's token,
// say).
std::string reason_of(const std::vector<std::string>& args, std::string_view error) {
    const std::string prefix = fmt::format("git {}: ", util::debug_text(args));
    if (error.starts_with(prefix)) error.remove_prefix(prefix.size());
    std::string_view reason = error.substr(0, error.find('\n'));
    for (std::string_view rest = error; !rest.empty();) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = util::trim(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (!line.empty() && !line.starts_with("warning:") && !line.starts_with("hint:")) {
            reason = line;
            break;
        }
    }
    return util::text_or_notice(util::trim(reason), util::kCheckDetailsHiddenNotice);
}

// A path each of whose components stays where it is put: git refuses any other as a
// submodule's path or name too.
bool stays_inside(std::string_view path) {
    if (path.empty()) return false;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        if (!is_path_component(path.substr(start, slash - start))) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Whether the submodule's name can stand in a configuration key given on git's command line
// ("submodule.<name>.url=...") and as a directory under the main checkout's modules.
bool usable_name(std::string_view name) {
    return stays_inside(name) && name.find_first_of("=\n\r") == std::string_view::npos;
}

// The submodules of the tree at `dir` that its index records a commit for, in the order of its
// ".gitmodules".
std::expected<std::vector<Submodule>, SubmoduleFault> list_submodules(
    const fs::path& dir, const std::string& shown, const SubmoduleCheckout& how) {
    const std::vector<std::string> listing{"config",        "--file", ".gitmodules",
                                           "--no-includes", "-z",     "--list"};
    auto listed = run_git(dir.native(), listing, how.stop, how.deadline);
    if (!listed) {
        return std::unexpected(
            SubmoduleFault{shown + ".gitmodules", reason_of(listing, listed.error())});
    }
    std::vector<std::pair<std::string, std::string>> named;
    std::map<std::string, std::string, std::less<>> urls;
    for (const std::string_view record : records(*listed)) {
        const std::size_t newline = record.find('\n');
        if (newline == std::string_view::npos) continue;
        const std::string_view key = record.substr(0, newline);
        constexpr std::string_view kSection = "submodule.";
        const std::string_view value = record.substr(newline + 1);
        for (const std::string_view variable : {std::string_view(".path"), std::string_view(".url")}) {
            if (key.size() <= kSection.size() + variable.size() || !key.starts_with(kSection) ||
                !key.ends_with(variable)) {
                continue;
            }
            std::string name(
                key.substr(kSection.size(), key.size() - kSection.size() - variable.size()));
            if (variable == ".url") {
                urls.insert_or_assign(std::move(name), std::string(value));
            } else if (stays_inside(value)) {
                named.emplace_back(std::move(name), value);
            }
        }
    }
    if (named.empty()) return std::vector<Submodule>{};

    std::vector<std::string> staging{"--literal-pathspecs", "ls-files", "--stage", "-z", "--"};
    for (const auto& entry : named) staging.push_back(entry.second);
    auto staged = run_git(dir.native(), staging, how.stop, how.deadline);
    if (!staged) {
        return std::unexpected(
            SubmoduleFault{shown + ".gitmodules", reason_of(staging, staged.error())});
    }
    // "<mode> <id> <stage>\t<path>": a submodule is a gitlink, and only a merged entry has a
    // commit to check out.
    std::map<std::string, std::string, std::less<>> gitlinks;
    for (const std::string_view record : records(*staged)) {
        const std::size_t tab = record.find('\t');
        const std::vector<std::string_view> fields = util::split_white_space(record.substr(0, tab));
        if (tab == std::string_view::npos || fields.size() != 3 || fields[0] != "160000" ||
            fields[2] != "0") {
            continue;
        }
        gitlinks.emplace(record.substr(tab + 1), fields[1]);
    }
    std::vector<Submodule> out;
    for (auto& [name, path] : named) {
        const auto it = gitlinks.find(path);
        if (it == gitlinks.end()) continue;
        const auto url = urls.find(name);
        out.push_back(Submodule{.name = std::move(name),
                                .path = std::move(path),
                                .commit = it->second,
                                .url = url == urls.end() ? std::string() : url->second});
    }
    return out;
}

// The commits the tree at `dir` recorded at `commit` for `subs`, by path; none that git cannot
// read.
std::map<std::string, std::string, std::less<>> recorded_at(const fs::path& dir,
                                                            const std::vector<Submodule>& subs,
                                                            const SubmoduleCheckout& how) {
    const std::string& commit = how.before;
    std::map<std::string, std::string, std::less<>> out;
    if (commit.empty() || commit.starts_with('-')) return out;
    std::vector<std::string> args{"--literal-pathspecs", "ls-tree", "-z", commit, "--"};
    for (const Submodule& sub : subs) args.push_back(sub.path);
    auto listed = run_git(dir.native(), args, how.stop, how.deadline);
    if (!listed) return out;
    // "<mode> <type> <id>\t<path>"
    for (const std::string_view record : records(*listed)) {
        const std::size_t tab = record.find('\t');
        const std::vector<std::string_view> fields = util::split_white_space(record.substr(0, tab));
        if (tab == std::string_view::npos || fields.size() != 3 || fields[1] != "commit") continue;
        out.emplace(record.substr(tab + 1), fields[2]);
    }
    return out;
}

// The bound of a command that may fetch or clone: its own limit, or the call's deadline first.
util::Deadline deadline_of(const SubmoduleCheckout& how) {
    util::Deadline deadline = util::deadline_in(kUpdateLimit);
    if (how.deadline) deadline = std::min(*deadline, *how.deadline);
    return deadline;
}

// The commit the checked-out submodule at `at` stands at; none when it cannot be read.
std::optional<std::string> head_of(const fs::path& at, const SubmoduleCheckout& how) {
    if (auto head = head_commit_from_files(at.native())) return head;
    auto head = run_git(at.native(), {"rev-parse", "HEAD"}, how.stop, how.deadline);
    if (!head) return std::nullopt;
    return std::move(*head);
}

// The URL a linked worktree's submodule `sub` is cloned from where the main checkout
// (`how.main_checkout`) and the worktree would take different ones: a URL relative in
// ".gitmodules", not set in the repository's configuration, of a repository without a remote,
// which git takes from the directory of the tree it is run in. None where git takes it as it
// does in the main checkout.
std::optional<std::string> main_checkout_url(const fs::path& dir, const Submodule& sub,
                                             const SubmoduleCheckout& how) {
    if (!how.main_checkout || !(sub.url.starts_with("./") || sub.url.starts_with("../"))) {
        return std::nullopt;
    }
    if (run_git(dir.native(), {"config", "--get", fmt::format("submodule.{}.url", sub.name)},
                how.stop, how.deadline)) {
        return std::nullopt;
    }
    auto remotes = run_git(how.main_checkout->native(), {"remote"}, how.stop, how.deadline);
    if (!remotes || !remotes->empty()) return std::nullopt;
    return (*how.main_checkout / sub.url).lexically_normal().native();
}

// Checks out `sub` at its recorded commit, from `source` when that clone holds the commit,
// else from its URL: nothing, or why not.
std::expected<void, std::string> update(const fs::path& dir, const Submodule& sub,
                                        const std::optional<fs::path>& source,
                                        const SubmoduleCheckout& how) {
    std::error_code ec;
    const auto holds = [&](const fs::path& git_dir) {
        return run_git(dir.native(),
                       {"--git-dir", git_dir.native(), "cat-file", "-e", sub.commit + "^{commit}"},
                       how.stop, how.deadline)
            .has_value();
    };
    const bool local = source && fs::is_directory(*source, ec) && holds(*source);
    // git refuses local transports for submodules unless told: allowed for the commands whose
    // only URL is the source's clone.
    const std::vector<std::string> file_allowed{"-c", "protocol.file.allow=always"};
    const fs::path at = dir / sub.path;
    if (fs::exists(at / ".git", ec)) {
        // A clone that holds the commit is moved to it here: git's update would fetch from the
        // clone's remote a commit no ref of the clone reaches. One that lacks it takes it from
        // the source's clone (a commit made in another worktree's clone and merged, say).
        bool held = run_git(at.native(), {"cat-file", "-e", sub.commit + "^{commit}"}, how.stop,
                            how.deadline)
                        .has_value();
        if (!held && local) {
            std::vector<std::string> fetch = file_allowed;
            fetch.insert(fetch.end(), {"fetch", "--quiet", "--no-tags", "--no-write-fetch-head",
                                       "--", source->native(), sub.commit});
            if (auto fetched = run_git(at.native(), fetch, how.stop, deadline_of(how)); !fetched) {
                return std::unexpected(reason_of(fetch, fetched.error()));
            }
            held = true;
        }
        if (held) {
            std::vector<std::string> checkout{"checkout", "--quiet", "--detach"};
            if (how.move == SubmoduleMove::force) checkout.emplace_back("--force");
            checkout.insert(checkout.end(), {sub.commit, "--"});
            if (auto moved = run_git(at.native(), checkout, how.stop, how.deadline); !moved) {
                return std::unexpected(reason_of(checkout, moved.error()));
            }
            return {};
        }
    }
    std::vector<std::string> args{"--literal-pathspecs"};
    if (local) {
        args.insert(args.end(), file_allowed.begin(), file_allowed.end());
        args.insert(args.end(),
                    {"-c", fmt::format("submodule.{}.url={}", sub.name, source->native())});
    } else if (auto url = main_checkout_url(dir, sub, how)) {
        args.insert(args.end(), {"-c", fmt::format("submodule.{}.url={}", sub.name, *url)});
    }
    args.insert(args.end(), {"submodule", "update", "--init", "--checkout", "--quiet"});
    if (how.move == SubmoduleMove::force) args.emplace_back("--force");
    args.insert(args.end(), {"--", sub.path});
    auto ran = run_git(dir.native(), args, how.stop, deadline_of(how));
    if (ran) return {};
    std::string reason = reason_of(args, ran.error());
    if (local) return std::unexpected(std::move(reason));
    return std::unexpected(fmt::format("главный чекаут не держит коммит {}, по URL: {}",
                                       sub.commit.substr(0, 12), reason));
}

std::expected<void, SubmoduleFault> checkout_level(const fs::path& dir, const std::string& shown,
                                                   const SubmoduleCheckout& how, int depth) {
    if (!has_submodules(dir)) return {};
    if (depth > kMaxDepth) {
        return std::unexpected(
            SubmoduleFault{shown, fmt::format("сабмодули вложены глубже {} уровней", kMaxDepth)});
    }
    auto subs = list_submodules(dir, shown, how);
    if (!subs) return std::unexpected(std::move(subs.error()));
    std::optional<std::map<std::string, std::string, std::less<>>> before;
    for (const Submodule& sub : *subs) {
        const fs::path at = dir / sub.path;
        const std::string path = shown + sub.path;
        std::optional<fs::path> source;
        if (how.source && usable_name(sub.name)) source = *how.source / sub.name;
        SubmoduleCheckout nested{.move = SubmoduleMove::keep,
                                 .populate = how.populate,
                                 .stop = how.stop,
                                 .deadline = how.deadline};
        std::error_code ec;
        const bool checked_out = fs::exists(at / ".git", ec);
        if (!checked_out && !how.populate) continue;
        bool move = !checked_out;
        if (!move && how.move == SubmoduleMove::force) {
            // Also at its commit: its uncommitted changes go as the tree's own do.
            move = true;
            nested.move = SubmoduleMove::force;
        } else if (!move && how.move == SubmoduleMove::follow) {
            const std::optional<std::string> head = head_of(at, how);
            if (head && *head != sub.commit) {
                if (!before) before = recorded_at(dir, *subs, how);
                const auto was = before->find(sub.path);
                // Standing where the old pointer was: the pointer moved, not the submodule.
                if (was != before->end() && was->second == *head) {
                    move = true;
                    nested.move = SubmoduleMove::follow;
                    nested.before = *head;
                }
            }
        }
        if (move) {
            if (auto done = update(dir, sub, source, how); !done) {
                return std::unexpected(SubmoduleFault{path, std::move(done.error())});
            }
        }
        if (source && fs::is_directory(*source / "modules", ec))
            nested.source = *source / "modules";
        if (auto deeper = checkout_level(at, path + "/", nested, depth + 1); !deeper) return deeper;
    }
    return {};
}

}  // namespace

bool has_submodules(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir / ".gitmodules", ec);
}

std::optional<fs::path> checkout_modules_dir(const fs::path& checkout) {
    const fs::path dot_git = checkout / ".git";
    std::error_code ec;
    if (fs::is_directory(dot_git, ec)) return dot_git / "modules";
    auto text = util::read_file_bytes(dot_git, 4096);
    if (!text) return std::nullopt;
    constexpr std::string_view kGitdir = "gitdir: ";
    const std::string_view line = util::trim(*text);
    if (!line.starts_with(kGitdir)) return std::nullopt;
    fs::path git_dir(std::string(util::trim(line.substr(kGitdir.size()))));
    if (git_dir.is_relative()) git_dir = checkout / git_dir;
    return git_dir.lexically_normal() / "modules";
}

std::expected<void, SubmoduleFault> checkout_submodules(const fs::path& dir,
                                                        const SubmoduleCheckout& how) {
    return checkout_level(dir, "", how, 1);
}

std::optional<std::string> submodule_anchor(const fs::path& dir, std::stop_token stop) {
    if (auto head = head_commit_from_files(dir.native())) return head;
    if (!has_submodules(dir)) return std::nullopt;
    auto head = run_git(dir.native(), {"rev-parse", "HEAD"}, stop);
    if (!head) return std::nullopt;
    return std::move(*head);
}

std::expected<void, SubmoduleFault> follow_submodules(const fs::path& dir,
                                                      const fs::path& source_checkout,
                                                      const std::optional<std::string>& anchor,
                                                      bool populate, std::stop_token stop) {
    if (!has_submodules(dir)) return {};
    // A linked worktree has a ".git" file, a main checkout a directory.
    std::error_code ec;
    const bool linked = fs::is_regular_file(dir / ".git", ec);
    return checkout_submodules(
        dir, {.source = checkout_modules_dir(source_checkout),
              .move = anchor ? SubmoduleMove::follow : SubmoduleMove::keep,
              .before = anchor.value_or(""),
              .main_checkout = linked ? std::optional<fs::path>(source_checkout) : std::nullopt,
              .populate = populate,
              .stop = std::move(stop)});
}

namespace {

constexpr std::string_view kAsideName = "modules.moving";
// Beside the clones set aside: where the tree was when they were, which they point at until
// they are put back. A move cut off by a kill leaves it for the next one.
constexpr std::string_view kAsideFromName = "modules.moving.from";

// The git directory a linked worktree's ".git" file names.
std::optional<fs::path> linked_git_dir(const fs::path& tree) {
    std::error_code ec;
    if (!fs::is_regular_file(tree / ".git", ec)) return std::nullopt;
    return checkout_modules_dir(tree).transform([](const fs::path& m) { return m.parent_path(); });
}

// Points every clone under `modules` (and the clones nested in them) whose tree lies under
// one of `froms` at the same place under `to`, and that place's ".git" at it.
std::expected<void, std::string> relink_clones(const fs::path& modules,
                                               const std::vector<fs::path>& froms,
                                               const fs::path& to, const std::stop_token& stop) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(modules, ec)) {
        if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
        const fs::path clone = entry.path();
        // A name with "/" keeps its clone one directory deeper.
        if (!fs::exists(clone / "HEAD", ec) || !fs::exists(clone / "config", ec)) {
            if (auto deeper = relink_clones(clone, froms, to, stop); !deeper) return deeper;
            continue;
        }
        const std::string config = (clone / "config").native();
        auto named = run_git(modules.native(), {"config", "--file", config, "core.worktree"}, stop);
        if (named) {
            fs::path tree(*named);
            if (tree.is_relative()) tree = clone / tree;
            fs::path rest;
            for (const fs::path& from : froms) {
                rest = tree.lexically_normal().lexically_relative(from);
                if (!rest.empty() && *rest.begin() != "..") break;
            }
            if (!rest.empty() && *rest.begin() != "..") {
                const fs::path moved = (to / rest).lexically_normal();
                const std::vector<std::string> set{"config", "--file", config, "core.worktree",
                                                   moved.native()};
                if (auto done = run_git(modules.native(), set, stop); !done) {
                    return std::unexpected(std::move(done.error()));
                }
                std::ofstream link(moved / ".git", std::ios::trunc);
                link << "gitdir: " << clone.native() << "\n";
                if (!link.flush()) {
                    return std::unexpected(
                        fmt::format("{}: не записан", (moved / ".git").native()));
                }
            }
        }
        if (fs::is_directory(clone / "modules", ec)) {
            if (auto deeper = relink_clones(clone / "modules", froms, to, stop); !deeper)
                return deeper;
        }
    }
    return {};
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> set_submodule_clones_aside(
    const fs::path& tree) {
    const std::optional<fs::path> git_dir = linked_git_dir(tree);
    std::error_code ec;
    if (!git_dir) return std::nullopt;
    const fs::path aside = *git_dir / kAsideName;
    if (!fs::is_directory(*git_dir / "modules", ec)) {
        // Left aside by a move a kill cut off: they go back with this one.
        if (fs::is_directory(aside, ec)) return aside;
        return std::nullopt;
    }
    // Where they point is told first: a kill after the rename leaves it for the next move. One
    // left by a move cut off while it put them back stays, for the clones not pointed anew.
    const fs::path told = *git_dir / kAsideFromName;
    const bool telling = !fs::exists(told, ec);
    if (telling) {
        std::ofstream from(told, std::ios::trunc);
        from << tree.native();
        if (!from.flush()) return std::unexpected(fmt::format("{}: не записан", told.native()));
    }
    fs::rename(*git_dir / "modules", aside, ec);
    if (ec) {
        std::error_code ignored;
        if (telling) fs::remove(told, ignored);
        return std::unexpected(
            fmt::format("{}: {}", (*git_dir / "modules").native(), ec.message()));
    }
    return aside;
}

std::expected<void, std::string> put_submodule_clones_back(const fs::path& aside,
                                                           const fs::path& from, const fs::path& to,
                                                           std::stop_token stop) {
    const fs::path modules = aside.parent_path() / "modules";
    const fs::path told = aside.parent_path() / kAsideFromName;
    std::error_code ec;
    fs::rename(aside, modules, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", aside.native(), ec.message()));
    // The clones point where the tree was when they were set aside, which is not `from` when a
    // kill cut off the move that set them aside after git had moved the tree.
    std::vector<fs::path> froms;
    if (from != to) froms.push_back(from);
    if (auto was = util::read_file_bytes(told, 4096); was && !was->empty() && fs::path(*was) != to &&
                                                      fs::path(*was) != from) {
        froms.emplace_back(*was);
    }
    if (!froms.empty()) {
        if (auto relinked = relink_clones(modules, froms, to, stop); !relinked) return relinked;
    }
    fs::remove(told, ec);
    return {};
}

void follow_submodules_or_tell(RunnerContext& context, std::string_view issue,
                               const SubmoduleFollow& follow) {
    auto moved = follow_submodules(follow.dir, follow.source_checkout, follow.anchor,
                                   follow.populate, context.stop);
    if (moved || context.stop.stop_requested()) return;
    std::string text =
        fmt::format(fmt::runtime(follow.left), issue, moved.error().path, moved.error().reason);
    log::warn(kTarget, "сабмодуль не перенесён за своим указателем",
              {{"issue", issue}, {"dir", follow.dir.native()}, {"e", text}});
    context.pending_escalations.push_back(std::move(text));
}

}  // namespace kivo_core::scheduler
