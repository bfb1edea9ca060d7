#pragma once

// The verdict of a verification moved into the tracker: PASS to "Ready to Release", FAIL to
// "In Progress", never backwards, with one journal row for what happened.

#include <stop_token>
#include <string>
#include <string_view>

#include "core/verify/verdict.h"
#include "core/verify/verify_board.h"

namespace kivo_core::verify {

// The words a verdict of `issue` is told with: "Детерминированная проверка пройдена" for a
// Pass; the board's verdict text of the issue for a Fail, "Детерминированная проверка не
// прошла" when it has none; "Проверку не удалось выполнить" for an Error.
std::string verify_verdict_reason(const scheduler::VerifyBoard& board, std::string_view issue,
                                  VerifyVerdict verdict);

// Publishes `verdict` of `issue` in `repo` through the board's tracker client and journals
// it; the verdict as published: Error for an Error (nothing written) and for every tracker
// failure, which never turns a PASS into a FAIL. A PASS the tracker's rate limit holds back
// sets the issue's rate-limited flag; a FAIL it holds back stays a Fail (the flag cleared), as
// every other failure clears the flag. Each attempt records on the board why it did not reach
// the tracker (record_publish_failure: the state asked for and the tracker's error), or clears
// an earlier attempt's cause; a refusal of the key is kept on the board besides
// (record_key_refusal), for the run to end on. A stop ends the tracker's wait and keeps a state
// change from being sent; nothing is written then. A change already on its way when the stop
// comes is answered, and one the tracker made (or found made) is journalled and answered as
// without the stop.
VerifyVerdict publish_verify_verdict(scheduler::VerifyBoard& board, std::string_view issue,
                                     std::string_view repo, VerifyVerdict verdict,
                                     std::stop_token stop = {});

}  // namespace kivo_core::verify
