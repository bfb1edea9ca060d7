#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/linear/issue.h"
#include "core/scheduler/worktree.h"
#include "core/verify/repo_base.h"

// The fan-out of a goal's issues to repositories: which product (and so which repository)
// an issue belongs to, the blocker order inside each repository, and the checkout
// directories a run may touch.
namespace kivo_core::scheduler {

// The repository of a product alias: the first matching pair of KIVO_PRODUCT_REPOS
// ("alias=repo,..."; read at every call), else the built-in table; none when neither has it.
std::optional<std::string> product_repo(std::string_view alias);

// A label that names a product, and that product's repository.
struct ProductLabel {
    std::string label;
    std::string repo;
};

// The first of `labels`, in order, that names a product; none when no label does.
std::optional<ProductLabel> first_product_label(const std::vector<std::string>& labels);

// The product of `issue`: its first label that names a product, with the repository that label
// was found by; none when no label does. The one rule by which an issue belongs to a product.
std::optional<ProductLabel> product_key_of(const linear::LinearIssue& issue);

struct FanoutGroup {
    std::string repo;                         // repository of the product
    std::string product;                      // the label that matched
    std::filesystem::path path;               // repo_base() / repo
    std::vector<linear::LinearIssue> issues;  // open issues, each after its blockers here
};

struct Fanout {
    std::vector<FanoutGroup> groups;             // by product key, ascending bytewise
    std::vector<linear::LinearIssue> ungrouped;  // open issues without a product, input order
};

// Drops closed issues and groups the rest by product; an issue comes after the issues of its
// group that block it, except inside a cycle, which keeps its input order.
Fanout group_fanout(const std::vector<linear::LinearIssue>& issues);

// The checkout directory of repository `repo` in the run: the run's own base / repo when it
// has one, else repo_base() / repo.
std::filesystem::path repo_checkout_path(const CheckoutContext& context, std::string_view repo);

// The worktree key of an issue: "<key prefix>/<identifier>", or the identifier when the run
// has no prefix. It names the worktree directory and its branch.
std::string worktree_key_for(const CheckoutContext& context, std::string_view identifier);

// Every checkout directory the run may touch for `issues`: each product's checkout and, when
// the run has a worktree provider, the worktree of each of its open issues; sorted component
// by component, each once. Issues without a product are left out.
std::vector<std::filesystem::path> fanout_checkout_paths(
    const CheckoutContext& context, const std::vector<linear::LinearIssue>& issues);

}  // namespace kivo_core::scheduler
