#include "core/scheduler/fanout.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/util/env.h"
#include "core/util/text.h"

namespace kivo_core::scheduler {

namespace {

struct ProductRow {
    std::string_view alias;
    std::string_view repo;
};

// Product aliases of this installation. Shipped empty: every alias comes from
// KIVO_PRODUCT_REPOS until an installation fills it in.
constexpr std::array<ProductRow, 0> kBuiltinProducts{};

// The repository of `alias` in a KIVO_PRODUCT_REPOS value; malformed pieces are skipped.
std::optional<std::string> repo_in_variable(std::string_view value, std::string_view alias) {
    while (true) {
        const auto comma = value.find(',');
        const std::string_view piece = value.substr(0, comma);
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            const std::string_view name = util::trim(piece.substr(0, eq));
            const std::string_view repo = util::trim(piece.substr(eq + 1));
            if (!name.empty() && !repo.empty() && name == alias) return std::string(repo);
        }
        if (comma == std::string_view::npos) return std::nullopt;
        value.remove_prefix(comma + 1);
    }
}

// The group's issues, each after those of the group that block it. E grows during a pass,
// so an issue may follow its blocker in the same pass.
std::vector<linear::LinearIssue> blocker_order(std::vector<linear::LinearIssue> remaining) {
    std::unordered_set<std::string> group;
    for (const auto& issue : remaining) group.insert(issue.identifier);
    std::unordered_set<std::string> emitted;
    std::vector<linear::LinearIssue> ordered;
    ordered.reserve(remaining.size());
    while (!remaining.empty()) {
        std::vector<linear::LinearIssue> held;
        for (auto& issue : remaining) {
            const bool waits = std::ranges::any_of(issue.blocked_by, [&](const std::string& b) {
                return group.contains(b) && !emitted.contains(b);
            });
            if (waits) {
                held.push_back(std::move(issue));
            } else {
                emitted.insert(issue.identifier);
                ordered.push_back(std::move(issue));
            }
        }
        if (held.size() == remaining.size()) {
            // A cycle inside the group: the rest keeps its order.
            std::ranges::move(held, std::back_inserter(ordered));
            break;
        }
        remaining = std::move(held);
    }
    return ordered;
}

}  // namespace

std::optional<ProductLabel> first_product_label(const std::vector<std::string>& labels) {
    for (const std::string& label : labels) {
        if (auto repo = product_repo(label)) return ProductLabel{label, std::move(*repo)};
    }
    return std::nullopt;
}

std::optional<std::string> product_repo(std::string_view alias) {
    if (const auto value = util::env_text("KIVO_PRODUCT_REPOS")) {
        if (auto repo = repo_in_variable(*value, alias)) return repo;
    }
    for (const ProductRow& row : kBuiltinProducts) {
        if (row.alias == alias) return std::string(row.repo);
    }
    return std::nullopt;
}

std::optional<ProductLabel> product_key_of(const linear::LinearIssue& issue) {
    return first_product_label(issue.labels);
}

Fanout group_fanout(const std::vector<linear::LinearIssue>& issues) {
    Fanout fanout;
    // std::string orders its keys bytewise, as unsigned bytes.
    // The repository is kept from the lookup that chose the key, so a variable changed
    // meanwhile cannot leave a group without one.
    std::map<std::string, std::pair<std::string, std::vector<linear::LinearIssue>>> by_product;
    for (const auto& issue : issues) {
        if (linear::is_closed_state_type(issue.state_type)) continue;
        auto product = product_key_of(issue);
        if (!product) {
            fanout.ungrouped.push_back(issue);
            continue;
        }
        auto [it, fresh] = by_product.try_emplace(std::move(product->label));
        if (fresh) it->second.first = std::move(product->repo);
        it->second.second.push_back(issue);
    }
    const std::filesystem::path base = repo_base();
    for (auto& [product, group] : by_product) {
        auto& [repo, members] = group;
        auto path = base / repo;
        fanout.groups.push_back(FanoutGroup{
            .repo = std::move(repo),
            .product = product,
            .path = std::move(path),
            .issues = blocker_order(std::move(members)),
        });
    }
    return fanout;
}

std::filesystem::path repo_checkout_path(const CheckoutContext& context, std::string_view repo) {
    return (context.repo_base ? *context.repo_base : repo_base()) / repo;
}

std::string worktree_key_for(const CheckoutContext& context, std::string_view identifier) {
    if (!context.key_prefix) return std::string(identifier);
    std::string key = *context.key_prefix;
    key += '/';
    key += identifier;
    return key;
}

std::vector<std::filesystem::path> fanout_checkout_paths(
    const CheckoutContext& context, const std::vector<linear::LinearIssue>& issues) {
    std::vector<std::filesystem::path> paths;
    for (const FanoutGroup& group : group_fanout(issues).groups) {
        const auto checkout = repo_checkout_path(context, group.repo);
        if (context.worktrees) {
            for (const auto& issue : group.issues) {
                // An issue whose key is refused is never worked: it has no worktree to list.
                if (auto key = issue_worktree_key(context, issue.identifier)) {
                    paths.push_back(worktree_path(checkout, *key));
                }
            }
        }
        paths.push_back(checkout);
    }
    std::ranges::sort(paths);
    const auto [first, last] = std::ranges::unique(paths);
    paths.erase(first, last);
    return paths;
}

}  // namespace kivo_core::scheduler
