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

// A tree whose submodules are checked out. A submodule's own tree is named to git with its git
// directory and work tree: a clone's configuration (core.worktree, which an agent can write,
// in the main checkout's shared clones too) must not send the daemon's git elsewhere.
struct Tree {
    fs::path dir;
    std::vector<std::string> git{};  // "--git-dir", "--work-tree" of a submodule; none at the top
};

// `args` for git in `tree`.
std::vector<std::string> in(const Tree& tree, std::vector<std::string> args) {
    args.insert(args.begin(), tree.git.begin(), tree.git.end());
    return args;
}

// The git directory of a repository whose work tree is `at`: its ".git" directory, or the one
// its ".git" file names; why not, a ".git" that is a link included.
std::expected<fs::path, std::string> git_dir_of(const fs::path& at) {
    const fs::path dot_git = at / ".git";
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(dot_git, ec).type();
    if (type == fs::file_type::symlink) return std::unexpected(".git — символическая ссылка");
    if (type == fs::file_type::directory) return dot_git;
    if (type != fs::file_type::regular) return std::unexpected(".git не найден");
    auto text = util::read_file_bytes(dot_git, 4096);
    constexpr std::string_view kGitdir = "gitdir: ";
    const std::string_view line = text ? util::trim(*text) : std::string_view();
    if (!line.starts_with(kGitdir)) return std::unexpected(".git не называет git-каталог");
    fs::path git_dir(std::string(util::trim(line.substr(kGitdir.size()))));
    if (git_dir.is_relative()) git_dir = at / git_dir;
    return git_dir.lexically_normal();
}

// Why the submodule path `path` of the tree at `root` is refused: a link on the way to it, or a
// place outside the tree; none when it is neither, or when nothing is there yet.
std::optional<std::string> path_refusal(const fs::path& root, std::string_view path) {
    std::error_code ec;
    fs::path at = root;
    for (const fs::path& part : fs::path(std::string(path))) {
        at /= part;
        const fs::file_type type = fs::symlink_status(at, ec).type();
        if (type == fs::file_type::symlink) return "путь сабмодуля — символическая ссылка";
        if (ec || type == fs::file_type::not_found) return std::nullopt;
    }
    std::error_code real_ec;
    const fs::path real = fs::weakly_canonical(at, ec);
    const fs::path top = fs::weakly_canonical(root, real_ec);
    if (ec || real_ec) return std::nullopt;
    const fs::path rest = real.lexically_relative(top);
    if (rest.empty() || *rest.begin() == "..") return "путь сабмодуля ведёт за пределы дерева";
    return std::nullopt;
}

// The tree of the checked-out submodule at `at`, named by its git directory; why it cannot be.
std::expected<Tree, std::string> submodule_tree(const fs::path& at) {
    auto git_dir = git_dir_of(at);
    if (!git_dir) return std::unexpected(std::move(git_dir.error()));
    return Tree{.dir = at, .git = {"--git-dir", git_dir->native(), "--work-tree", at.native()}};
}

// The submodules ".gitmodules" of `tree` names, in its order, each with its name, path and URL;
// no commit is read.
std::expected<std::vector<Submodule>, SubmoduleFault> named_submodules(
    const Tree& tree, const std::string& shown, const SubmoduleCheckout& how) {
    const fs::path& dir = tree.dir;
    const std::vector<std::string> listing =
        in(tree, {"config", "--file", (dir / ".gitmodules").native(), "--no-includes", "-z",
                  "--list"});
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
    std::vector<Submodule> out;
    for (auto& [name, path] : named) {
        const auto url = urls.find(name);
        out.push_back(Submodule{.name = std::move(name),
                                .path = std::move(path),
                                .commit = {},
                                .url = url == urls.end() ? std::string() : url->second});
    }
    return out;
}

// The submodules of `tree` that its index records a commit for, in the order of its
// ".gitmodules".
std::expected<std::vector<Submodule>, SubmoduleFault> list_submodules(
    const Tree& tree, const std::string& shown, const SubmoduleCheckout& how) {
    const fs::path& dir = tree.dir;
    auto named = named_submodules(tree, shown, how);
    if (!named || named->empty()) return named;

    std::vector<std::string> staging =
        in(tree, {"--literal-pathspecs", "ls-files", "--stage", "-z", "--"});
    for (const Submodule& entry : *named) staging.push_back(entry.path);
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
    for (Submodule& sub : *named) {
        const auto it = gitlinks.find(sub.path);
        if (it == gitlinks.end()) continue;
        sub.commit = it->second;
        out.push_back(std::move(sub));
    }
    return out;
}

// The commits `tree` recorded at `commit` for `subs`, by path; none that git cannot read.
std::map<std::string, std::string, std::less<>> recorded_at(const Tree& tree,
                                                            const std::vector<Submodule>& subs,
                                                            const SubmoduleCheckout& how) {
    const std::string& commit = how.before;
    std::map<std::string, std::string, std::less<>> out;
    if (commit.empty() || commit.starts_with('-')) return out;
    std::vector<std::string> args = in(tree, {"--literal-pathspecs", "ls-tree", "-z", commit, "--"});
    for (const Submodule& sub : subs) args.push_back(sub.path);
    auto listed = run_git(tree.dir.native(), args, how.stop, how.deadline);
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

// The commit the checked-out submodule `sub` stands at; none when it cannot be read.
std::optional<std::string> head_of(const Tree& sub, const SubmoduleCheckout& how) {
    if (auto head = head_commit_from_files(sub.dir.native())) return head;
    auto head = run_git(sub.dir.native(), in(sub, {"rev-parse", "HEAD"}), how.stop, how.deadline);
    if (!head) return std::nullopt;
    return std::move(*head);
}

// The URL a linked worktree's submodule `sub` is cloned from where the main checkout
// (`how.main_checkout`) and the worktree would take different ones: a URL relative in
// ".gitmodules", not set in the repository's configuration, of a repository without a remote,
// which git takes from the directory of the tree it is run in. None where git takes it as it
// does in the main checkout.
std::optional<std::string> main_checkout_url(const Tree& tree, const Submodule& sub,
                                             const SubmoduleCheckout& how) {
    if (!how.main_checkout || !(sub.url.starts_with("./") || sub.url.starts_with("../"))) {
        return std::nullopt;
    }
    if (run_git(tree.dir.native(),
                in(tree, {"config", "--get", fmt::format("submodule.{}.url", sub.name)}),
                how.stop, how.deadline)) {
        return std::nullopt;
    }
    auto remotes = run_git(how.main_checkout->native(), {"remote"}, how.stop, how.deadline);
    if (!remotes || !remotes->empty()) return std::nullopt;
    return (*how.main_checkout / sub.url).lexically_normal().native();
}

// git refuses local transports for submodules unless told: allowed for the commands whose only
// URL is a clone of the main checkout.
constexpr std::string_view kFileAllowed[] = {"-c", "protocol.file.allow=always"};

// Whether the git directory `git_dir` (a clone that is not a link) holds `commit`, asked from
// `dir`.
bool clone_holds(const fs::path& dir, const fs::path& git_dir, const std::string& commit,
                 const SubmoduleCheckout& how) {
    std::error_code ec;
    return fs::is_directory(git_dir, ec) &&
           run_git(dir.native(),
                   {"--git-dir", git_dir.native(), "cat-file", "-e", commit + "^{commit}"},
                   how.stop, how.deadline)
               .has_value();
}

// Whether the checked-out submodule `sub` (its tree) holds `commit`.
bool submodule_holds(const Tree& sub, const std::string& commit, const SubmoduleCheckout& how) {
    return run_git(sub.dir.native(), in(sub, {"cat-file", "-e", commit + "^{commit}"}), how.stop,
                   how.deadline)
        .has_value();
}

// Fetches `commit` into the checked-out submodule `sub` from the clone `source`, this level
// alone: a nested submodule's commit is fetched at its own level, from its own clone, never from
// its remote. Nothing is checked out and no ref written. Nothing, or git's reason.
std::expected<void, std::string> fetch_into(const Tree& sub, const fs::path& source,
                                            const std::string& commit,
                                            const SubmoduleCheckout& how) {
    std::vector<std::string> fetch = in(sub, {std::begin(kFileAllowed), std::end(kFileAllowed)});
    fetch.insert(fetch.end(), {"fetch", "--quiet", "--no-tags", "--no-recurse-submodules",
                               "--no-write-fetch-head", "--", source.native(), commit});
    if (auto fetched = run_git(sub.dir.native(), fetch, how.stop, deadline_of(how)); !fetched) {
        return std::unexpected(reason_of(fetch, fetched.error()));
    }
    return {};
}

// Checks out `sub` at its recorded commit, from `source` when that clone holds the commit,
// else from its URL: nothing, or why not.
std::expected<void, std::string> update(const Tree& tree, const Submodule& sub,
                                        const std::optional<fs::path>& source,
                                        const SubmoduleCheckout& how) {
    const fs::path& dir = tree.dir;
    std::error_code ec;
    const bool local = source && clone_holds(dir, *source, sub.commit, how);
    const fs::path at = dir / sub.path;
    if (fs::exists(at / ".git", ec)) {
        auto checked_out = submodule_tree(at);
        if (!checked_out) return std::unexpected(std::move(checked_out.error()));
        // A clone that holds the commit is moved to it here: git's update would fetch from the
        // clone's remote a commit no ref of the clone reaches. One that lacks it takes it from
        // the source's clone (a commit made in another worktree's clone and merged, say).
        bool held = submodule_holds(*checked_out, sub.commit, how);
        if (!held && local) {
            if (auto fetched = fetch_into(*checked_out, *source, sub.commit, how); !fetched) {
                return fetched;
            }
            held = true;
        }
        if (held) {
            std::vector<std::string> checkout = in(*checked_out, {"checkout", "--quiet", "--detach"});
            if (how.move == SubmoduleMove::force) checkout.emplace_back("--force");
            checkout.insert(checkout.end(), {sub.commit, "--"});
            if (auto moved = run_git(at.native(), checkout, how.stop, how.deadline); !moved) {
                return std::unexpected(reason_of(checkout, moved.error()));
            }
            return {};
        }
    }
    std::vector<std::string> args = in(tree, {"--literal-pathspecs"});
    if (local) {
        args.insert(args.end(), std::begin(kFileAllowed), std::end(kFileAllowed));
        args.insert(args.end(),
                    {"-c", fmt::format("submodule.{}.url={}", sub.name, source->native())});
    } else if (auto url = main_checkout_url(tree, sub, how)) {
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

std::expected<void, SubmoduleFault> checkout_level(const Tree& tree, const std::string& shown,
                                                   const SubmoduleCheckout& how, int depth) {
    const fs::path& dir = tree.dir;
    if (!has_submodules(dir)) return {};
    if (depth > kMaxDepth) {
        return std::unexpected(
            SubmoduleFault{shown, fmt::format("сабмодули вложены глубже {} уровней", kMaxDepth)});
    }
    auto subs = list_submodules(tree, shown, how);
    if (!subs) return std::unexpected(std::move(subs.error()));
    std::optional<std::map<std::string, std::string, std::less<>>> before;
    for (const Submodule& sub : *subs) {
        const fs::path at = dir / sub.path;
        const std::string path = shown + sub.path;
        // A link in its place would have the daemon's git work in another repository.
        if (auto refused = path_refusal(dir, sub.path)) {
            return std::unexpected(SubmoduleFault{path, std::move(*refused)});
        }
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
            auto checked_out = submodule_tree(at);
            if (!checked_out) return std::unexpected(SubmoduleFault{path, checked_out.error()});
            const std::optional<std::string> head = head_of(*checked_out, how);
            if (head && *head != sub.commit) {
                if (!before) before = recorded_at(tree, *subs, how);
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
            if (auto done = update(tree, sub, source, how); !done) {
                return std::unexpected(SubmoduleFault{path, std::move(done.error())});
            }
        }
        if (source && fs::is_directory(*source / "modules", ec))
            nested.source = *source / "modules";
        if (!has_submodules(at)) continue;
        auto deeper_tree = submodule_tree(at);
        if (!deeper_tree) return std::unexpected(SubmoduleFault{path, deeper_tree.error()});
        if (auto deeper = checkout_level(*deeper_tree, path + "/", nested, depth + 1); !deeper) {
            return deeper;
        }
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
    return checkout_level(Tree{.dir = dir}, "", how, 1);
}

std::expected<void, SubmoduleFault> fetch_submodule_commits(const fs::path& dir,
                                                            const fs::path& source_checkout,
                                                            const std::string& path,
                                                            const std::vector<std::string>& commits,
                                                            std::stop_token stop) {
    const SubmoduleCheckout how{.stop = std::move(stop)};
    auto named = named_submodules(Tree{.dir = dir}, "", how);
    if (!named) return std::unexpected(std::move(named.error()));
    const auto sub = std::ranges::find(*named, path, &Submodule::path);
    if (sub == named->end()) return std::unexpected(SubmoduleFault{path, "нет в .gitmodules"});
    if (auto refused = path_refusal(dir, path)) {
        return std::unexpected(SubmoduleFault{path, std::move(*refused)});
    }
    auto tree = submodule_tree(dir / path);
    if (!tree) return std::unexpected(SubmoduleFault{path, std::move(tree.error())});
    const std::optional<fs::path> modules = checkout_modules_dir(source_checkout);
    for (const std::string& commit : commits) {
        if (commit.empty() || submodule_holds(*tree, commit, how)) continue;
        if (!modules || !usable_name(sub->name) ||
            !clone_holds(dir, *modules / sub->name, commit, how)) {
            return std::unexpected(SubmoduleFault{
                path,
                fmt::format("коммита {} нет ни в клоне сабмодуля, ни в клоне главного чекаута",
                            commit)});
        }
        if (auto fetched = fetch_into(*tree, *modules / sub->name, commit, how); !fetched) {
            return std::unexpected(SubmoduleFault{path, std::move(fetched.error())});
        }
    }
    return {};
}

namespace {

// A commit the tree of a commit records for a submodule: its path, commit and name.
struct Gitlink {
    std::string path;
    std::string commit;
    std::string name;
};

// The submodule commits the tree of `commit` records, read from the git directory `git_dir`,
// each named by that commit's ".gitmodules"; a commit recorded at a path no entry of it names
// (no submodule git could check out) is left out.
std::expected<std::vector<Gitlink>, std::string> gitlinks_of(const fs::path& git_dir,
                                                              const std::string& commit,
                                                              const std::stop_token& stop) {
    const std::vector<std::string> listing{"--git-dir", git_dir.native(), "ls-tree", "-r", "-z",
                                           "--full-tree", commit};
    auto listed = run_git(git_dir.native(), listing, stop);
    if (!listed) return std::unexpected(reason_of(listing, listed.error()));
    std::vector<std::pair<std::string, std::string>> links;  // (path, commit)
    // "<mode> <type> <id>\t<path>"
    for (const std::string_view record : records(*listed)) {
        const std::size_t tab = record.find('\t');
        const std::vector<std::string_view> fields = util::split_white_space(record.substr(0, tab));
        if (tab == std::string_view::npos || fields.size() != 3 || fields[0] != "160000") continue;
        links.emplace_back(record.substr(tab + 1), fields[2]);
    }
    if (links.empty()) return std::vector<Gitlink>{};
    const std::vector<std::string> config{"--git-dir", git_dir.native(), "config", "--blob",
                                          commit + ":.gitmodules", "--no-includes", "-z",
                                          "--list"};
    auto named = run_git(git_dir.native(), config, stop);
    std::map<std::string, std::string, std::less<>> name_of;  // path → name
    for (const std::string_view record : records(named.value_or(""))) {
        const std::size_t newline = record.find('\n');
        if (newline == std::string_view::npos) continue;
        const std::string_view key = record.substr(0, newline);
        constexpr std::string_view kSection = "submodule.";
        constexpr std::string_view kPath = ".path";
        if (key.size() <= kSection.size() + kPath.size() || !key.starts_with(kSection) ||
            !key.ends_with(kPath)) {
            continue;
        }
        const std::string_view name =
            key.substr(kSection.size(), key.size() - kSection.size() - kPath.size());
        if (usable_name(name)) name_of.emplace(record.substr(newline + 1), name);
    }
    std::vector<Gitlink> out;
    for (auto& [path, id] : links) {
        const auto name = name_of.find(path);
        if (name == name_of.end()) continue;
        out.push_back(Gitlink{.path = std::move(path), .commit = std::move(id), .name = name->second});
    }
    return out;
}

// Whether the repository at `git_dir` holds `commit`.
bool holds_commit(const fs::path& git_dir, const std::string& commit, const std::stop_token& stop) {
    std::error_code ec;
    return fs::is_directory(git_dir, ec) &&
           fs::symlink_status(git_dir, ec).type() != fs::file_type::symlink &&
           run_git(git_dir.native(),
                   {"--git-dir", git_dir.native(), "cat-file", "-e", commit + "^{commit}"}, stop)
               .has_value();
}

// The ref under which a clone of the main checkout keeps a submodule commit main records:
// git's submodule update takes a commit no ref reaches for one it must fetch.
std::string held_ref(const std::string& commit) { return "refs/kivo/merged/" + commit; }

// One level of hold_submodule_commits: the gitlinks of `commit` read from `tree_git_dir`, the
// main checkout's clones under `main_modules`, the worktree's under `source_modules`.
std::expected<void, SubmoduleFault> hold_level(const fs::path& tree_git_dir,
                                               const std::string& commit,
                                               const fs::path& main_modules,
                                               const fs::path& source_modules,
                                               const std::string& shown, int depth,
                                               const std::stop_token& stop) {
    if (depth > kMaxDepth) {
        return std::unexpected(
            SubmoduleFault{shown, fmt::format("сабмодули вложены глубже {} уровней", kMaxDepth)});
    }
    auto links = gitlinks_of(tree_git_dir, commit, stop);
    if (!links) {
        return std::unexpected(SubmoduleFault{shown.empty() ? std::string(".gitmodules") : shown,
                                              std::move(links.error())});
    }
    std::error_code ec;
    for (const Gitlink& link : *links) {
        const std::string path = shown + link.path;
        const fs::path main_clone = main_modules / link.name;
        const fs::path source_clone = source_modules / link.name;
        if (fs::symlink_status(main_clone, ec).type() == fs::file_type::symlink) {
            return std::unexpected(SubmoduleFault{
                path, fmt::format("клон главного чекаута {} — символическая ссылка",
                                  main_clone.native())});
        }
        if (!holds_commit(main_clone, link.commit, stop)) {
            if (!holds_commit(source_clone, link.commit, stop)) {
                return std::unexpected(SubmoduleFault{
                    path, fmt::format("коммита {} нет ни в клоне главного чекаута {}, ни в клоне "
                                      "worktree",
                                      link.commit, main_clone.native())});
            }
            // A clone the main checkout never made is made bare of any work tree: nothing is
            // checked out where the user did not, and git's own update finds it later.
            if (!fs::exists(main_clone, ec)) {
                const std::vector<std::string> init{"init", "--quiet", "--bare", main_clone.native()};
                auto made = run_git(main_modules.parent_path().native(), init, stop);
                const std::vector<std::string> unbare{"--git-dir", main_clone.native(), "config",
                                                      "core.bare", "false"};
                if (made) made = run_git(main_clone.native(), unbare, stop);
                if (!made) {
                    return std::unexpected(SubmoduleFault{path, reason_of(init, made.error())});
                }
            }
            const std::vector<std::string> fetch{
                "--git-dir", main_clone.native(), "-c", "protocol.file.allow=always", "fetch",
                "--quiet", "--no-tags", "--no-recurse-submodules", "--no-write-fetch-head", "--",
                source_clone.native(), link.commit + ":" + held_ref(link.commit)};
            if (auto fetched = run_git(main_clone.native(), fetch, stop,
                                       util::deadline_in(kUpdateLimit));
                !fetched) {
                return std::unexpected(SubmoduleFault{path, reason_of(fetch, fetched.error())});
            }
        }
        if (auto deeper = hold_level(main_clone, link.commit, main_clone / "modules",
                                     source_clone / "modules", path + "/", depth + 1, stop);
            !deeper) {
            return deeper;
        }
    }
    return {};
}

}  // namespace

std::expected<void, SubmoduleFault> hold_submodule_commits(const fs::path& checkout,
                                                           const fs::path& worktree,
                                                           const std::string& commit,
                                                           std::stop_token stop) {
    if (!has_submodules(worktree)) return {};
    const std::optional<fs::path> main_modules = checkout_modules_dir(checkout);
    const std::optional<fs::path> source_modules = checkout_modules_dir(worktree);
    if (!main_modules || !source_modules) {
        return std::unexpected(SubmoduleFault{".git", "git-каталог чекаута не читается"});
    }
    return hold_level(main_modules->parent_path(), commit, *main_modules, *source_modules, "", 1,
                      stop);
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
