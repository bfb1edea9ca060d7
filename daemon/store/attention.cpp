/*
 * Compares the whole text, case included, with the fixed list.
 */
#include "daemon/store/attention.h"

#include <algorithm>

namespace kivo_daemon {

bool is_attention_kind(std::string_view decision) {
    return std::ranges::find(kAttentionKinds, decision) != kAttentionKinds.end();
}

}  // namespace kivo_daemon
