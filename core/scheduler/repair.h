#pragma once

// The identity of a repair issue: the names that tie it to the released issue it repairs,
// the title test, the creator agent's receipt and the links a run keeps between the two.
// Nothing here talks to the tracker or the store; none of it fails.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/run_store.h"

namespace kivo_core::scheduler {

// The release anchor of a source: the first 12 characters of the commit with which this
// daemon merged it (lower-case hex), or "local" without one (or for anything but such a commit).
std::string release_anchor(const std::optional<std::string>& merged_commit);

// "kivo-repair:<anchor>:<source>": the request id of the repair's journal rows and, inside an
// HTML comment, the marker in the repair's description. It names the released source, not the
// run, so every run (a resumed one too) finds the same repair.
std::string repair_key(std::string_view anchor, std::string_view source);

// "Repair <source>:", the start of every repair title of `source`.
std::string repair_title_prefix(std::string_view source);

// Whether `title` starts, byte for byte, with the title prefix of `source`.
bool is_repair_title_for(std::string_view title, std::string_view source);

// The repair identifier in a creator agent's final answer: the one JSON object spanning the
// first "{" to the last "}" whose "repair_issue" string, trimmed, is letters, "-", digits.
std::optional<std::string> parse_repair_receipt(std::string_view text);

// Adds to `repair_of` the links of the "repair-created" rows in `rows`, in order (a later row
// of a source replaces an earlier one); rows without a valid receipt are skipped.
void restore_repair_links(const std::vector<store::ActionRow>& rows,
                          std::map<std::string, std::string>& repair_of);

// The reverse of `repair_of`: repair issue → source issue.
std::map<std::string, std::string> sources_of(const std::map<std::string, std::string>& repair_of);

}  // namespace kivo_core::scheduler
