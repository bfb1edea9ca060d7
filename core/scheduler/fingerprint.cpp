#include "core/scheduler/fingerprint.h"

#include <fmt/format.h>

#include <utility>

#include "core/scheduler/siphash.h"
#include "core/util/digest.h"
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

std::optional<std::string> trimmed_head(std::string_view dir, const GitBound& bound) {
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
    auto head = trimmed_head(dir, bound);
    if (!head) return std::nullopt;
    std::string material = review_git(dir, {"diff", "HEAD"}, bound).value_or(std::string());

    // The names are kept as git's bytes, not as text: a name that is not UTF-8 must still
    // reach hash-object as the file it names, or every untracked file's content would drop
    // out of the fingerprint.
    const std::string listing =
        git_bytes(dir, {"ls-files", "--others", "--exclude-standard", "-z"}, bound)
            .value_or(std::string());
    std::string names;
    bool any = false;
    for (size_t start = 0; start < listing.size();) {
        size_t end = listing.find('\0', start);
        if (end == std::string::npos) end = listing.size();
        if (end > start) {
            const std::string_view name(listing.data() + start, end - start);
            material.append(name);
            material += '\0';
            names.append(name);
            names += '\n';
            any = true;
        }
        start = end + 1;
    }
    if (any) {
        if (auto ids = git_bytes(dir, {"hash-object", "--stdin-paths"}, bound, std::move(names))) {
            material += util::from_utf8_lossy(*ids);
        }
    }
    // Parts cut short by a stop would make the value look changed (or unchanged) for nothing.
    if (bound.stop.stop_requested()) return std::nullopt;
    return *head + ":" + util::sha256_hex(material);
}

std::string_view fingerprint_head(std::string_view fingerprint) {
    return fingerprint.substr(0, fingerprint.find(':'));
}

std::optional<std::string> review_base(std::string_view dir, const GitBound& bound) {
    for (const char* candidate : {"origin/main", "main"}) {
        auto found = review_git(dir, {"merge-base", candidate, "HEAD"}, bound);
        if (!found) continue;
        if (auto trimmed = util::trim(*found); !trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::optional<ReviewState> review_state(std::string_view dir, const GitBound& bound) {
    auto head = trimmed_head(dir, bound);
    if (!head) return std::nullopt;
    std::optional<std::string> base = review_base(dir, bound);
    SipHasher13 hash(0, 0);
    if (base) {
        hash.write(review_git(dir, {"diff", *base + "...HEAD"}, bound).value_or(std::string()));
    }
    hash.write("\xff");
    if (bound.stop.stop_requested()) return std::nullopt;
    return ReviewState{.fingerprint = fmt::format("{}:{:x}", *head, hash.finish()),
                       .base = std::move(base)};
}


}  // namespace kivo_core::scheduler
