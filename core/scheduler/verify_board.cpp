#include "core/scheduler/verify_board.h"

#include "core/util/redact.h"

namespace kivo_core::scheduler {

namespace {

template <class V>
void put(IssueMap<V>& map, std::string_view issue, V value) {
    map.update([&](auto& values) { values.insert_or_assign(std::string(issue), std::move(value)); });
}

}  // namespace

void record_verify_rate_limited(VerifyBoard& board, std::string_view issue, bool flag) {
    put(board.pass_published, issue, flag);
}

void record_proof_cache_status(VerifyBoard& board, std::string_view issue, std::string text) {
    put(board.proof_cache_status, issue, std::move(text));
}

void record_verify_verdict_text(VerifyBoard& board, std::string_view issue, std::string_view text) {
    put(board.verdict_text, issue, util::text_or_notice(text, util::kCheckDetailsHiddenNotice));
}

std::optional<bool> pass_published(const VerifyBoard& board, std::string_view issue) {
    return board.pass_published.find(issue);
}

std::optional<std::string> verify_verdict_text(const VerifyBoard& board, std::string_view issue) {
    return board.verdict_text.find(issue);
}

std::optional<std::string> proof_cache_status(const VerifyBoard& board, std::string_view issue) {
    return board.proof_cache_status.find(issue);
}

}  // namespace kivo_core::scheduler
