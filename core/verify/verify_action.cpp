/*
 * Turns one verification event into a journal row: the caller's texts are copied or moved into a
 * row stamped with the current time, which goes to the board's store under its run id.
 */
#include "core/verify/verify_action.h"

#include <utility>

#include "core/util/clock.h"

namespace kivo_core::verify {

void record_verify_action(const scheduler::VerifyBoard& board, std::string_view repo,
                          std::string_view issue, std::string_view kind, std::string why) {
    // A board without a store journals nothing, and the caller is not told.
    if (!board.store) return;
    (void)board.store->insert_action(board.run_id, store::ActionRow{
                                                      .at = util::now_epoch_secs_text(),
                                                      .repo = std::string(repo),
                                                      .issue = std::string(issue),
                                                      .request_id = "",
                                                      .decision = std::string(kind),
                                                      .why = std::move(why),
                                                      .auto_ = "verify",
                                                  });
}

}  // namespace kivo_core::verify
