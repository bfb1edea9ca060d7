#pragma once

// The goal runner's fixed words: the kinds of the journal rows it writes, their messages, the
// texts it appends to the run's escalations and the wave events it posts. Every runner stage
// takes its texts from here, so that one word means one thing across the run's journal, its
// goal status and the operator's event stream. Templates are {fmt} format strings.

#include <string_view>

namespace kivo_core::scheduler::texts {

// --- Journal kinds (the `decision` column of the run's rows) --------------------------------

inline constexpr std::string_view kTimeoutGuardOff = "timeout-guard-off";
inline constexpr std::string_view kPlanChangedEscalate = "plan-changed-escalate";
inline constexpr std::string_view kConverged = "converged";
inline constexpr std::string_view kConvergedDry = "converged-dry";
// Journal kind of an issue left to the run that holds it.
inline constexpr std::string_view kIssueHeld = "issue-held";
// (issue, the run that holds it)
inline constexpr std::string_view kIssueHeldByRun = "{}: задачу ведёт прогон {} — оставлена ему";
inline constexpr std::string_view kAwaitingApproval = "awaiting-approval";
inline constexpr std::string_view kPlanApproved = "plan-approved";
inline constexpr std::string_view kRateLimitBackpressure = "rate-limit-backpressure";
inline constexpr std::string_view kRateLimitPark = "rate-limit-park";
inline constexpr std::string_view kRateLimitResume = "rate-limit-resume";
inline constexpr std::string_view kRateLimitEscalate = "rate-limit-escalate";
inline constexpr std::string_view kResolveCache = "resolve-cache";
inline constexpr std::string_view kGateTimeoutPark = "gate-timeout-park";
inline constexpr std::string_view kGateEscalationPark = "gate-escalation-park";
inline constexpr std::string_view kIdleStallNeedsHuman = "idle-stall-needs-human";
inline constexpr std::string_view kWatchdogNeedsHuman = "watchdog-needs-human";
inline constexpr std::string_view kSessionTerminalByLinear = "session-terminal-by-linear";
inline constexpr std::string_view kDoneWithoutChanges = "done-without-changes";
inline constexpr std::string_view kNoChangeFixReverify = "no-change-fix-reverify";
inline constexpr std::string_view kProofProfile = "proof-profile";
inline constexpr std::string_view kLightReviewEscalate = "light-review-escalate";
inline constexpr std::string_view kReviewLightClean = "review-light-clean";
inline constexpr std::string_view kCoverageSkippedProfile = "coverage-skipped-profile";
inline constexpr std::string_view kVerifyErrorRetry = "verify-error-retry";
inline constexpr std::string_view kVerifyTimeout = "verify-timeout";
inline constexpr std::string_view kRepairPass = "repair-pass";
inline constexpr std::string_view kRepairIntent = "repair-intent";
inline constexpr std::string_view kRepairCreated = "repair-created";
inline constexpr std::string_view kRepairCreateFailed = "repair-create-failed";
inline constexpr std::string_view kSweep = "sweep";
inline constexpr std::string_view kNoProgressEscalate = "no-progress-escalate";
inline constexpr std::string_view kSlotStarvation = "slot-starvation";
inline constexpr std::string_view kWorktreeEscalate = "worktree-escalate";
inline constexpr std::string_view kSubmoduleEscalate = "submodule-escalate";
inline constexpr std::string_view kMergeFastForward = "merge-ff";
inline constexpr std::string_view kMergeResumePass = "merge-resume-pass";
inline constexpr std::string_view kIssueBranchTaken = "issue-branch-taken";
inline constexpr std::string_view kProofRefused = "proof-refused";
inline constexpr std::string_view kNoChangeProofRefused = "no-change-proof-refused";
inline constexpr std::string_view kHalfMergeFinished = "merge-ff-finish";

// --- Journal messages ------------------------------------------------------------------------

// The two guard texts of a run started with a timeout switched off.
inline constexpr std::string_view kGateWaitGuardOff =
    "KIVO_GATE_WAIT_TIMEOUT_MIN=0: away-policy снята — гейт, который есть кому закрыть, ждёт "
    "оператора без предела (парковка неотвечаемого гейта от порога не зависит, ADR-161)";
// (why the idle watch is off, the hard floor in minutes)
inline constexpr std::string_view kIdleGuardOff =
    "{}: idle-стража снята — залипшую сессию гасит только жёсткий пол {} мин, он не выключается "
    "ни одной переменной";
inline constexpr std::string_view kIdleOffBySetting = "KIVO_IDLE_TIMEOUT_MIN=0";
inline constexpr std::string_view kIdleOffInherited =
    "KIVO_IDLE_TIMEOUT_MIN не задан, а унаследованная away-policy снята";
inline constexpr unsigned kIdleHardFloorMinutes = 120;

inline constexpr std::string_view kPlanChanged =
    "структура цели изменилась (issue/blocked-by) — план перечитан";
// (completed sweeps)
inline constexpr std::string_view kConvergedIn = "цель достигнута за {} свипов";
inline constexpr std::string_view kAwaitingApprovalText =
    "план первой волны посчитан — ждём явный approve оператора";
inline constexpr std::string_view kPlanApprovedText =
    "approve получен — пере-план по свежему Linear (ADR-0009)";
// (used share of the tracker budget in whole percent)
inline constexpr std::string_view kBackpressure =
    "бюджет Linear на {}% исчерпан — новая волна ждёт запаса";
// (tracker error text, pause in whole seconds)
inline constexpr std::string_view kRunParked =
    "{} — прогон припаркован на {} с, работа волн сохранена";
// (summed pauses in whole seconds)
inline constexpr std::string_view kRateWindowOpened =
    "окно Linear открылось через {} с — прогон продолжает работу";
// Whether the sweep head's resolve came from the resolve cache.
inline constexpr std::string_view kResolveCacheHit = "hit";
inline constexpr std::string_view kResolveCacheMiss = "miss";
// (tracker error text, identifier, pause in whole seconds)
inline constexpr std::string_view kRepairResolveDeferred = "{} — resolve repair {} отложен на {} с";
// (tracker error text, seconds)
inline constexpr std::string_view kWavePollDeferred =
    "{} — опрос волны отложен на {} с, сессии живы";
// (issue); journalled as rate-limit-park and appended to the escalations
inline constexpr std::string_view kVerdictHeldByRateLimit =
    "{}: Linear rate limit — вердикт не опубликован, гейт исправен; ждём окно";
// (issue, gate wait in whole minutes)
inline constexpr std::string_view kGateTimeoutParked =
    "{}: гейт ждал оператора дольше {} мин — запарковано, волна едет дальше";
// (issue, escalation reason)
inline constexpr std::string_view kGateEscalationParked =
    "{}: {} — обязательная эскалация, отвечать в автономном прогоне некому; запарковано для "
    "человека, волна едет дальше";
// (issue)
inline constexpr std::string_view kIdleStall =
    "{}: залипла в Idle с не-терминальным Linear-статусом дольше cap — нужен человек";
// (issue)
inline constexpr std::string_view kWatchdogExhausted =
    "{}: respawn-cap исчерпан — failed-needs-human, нужен человек";
// (issue)
inline constexpr std::string_view kTerminalByLinear =
    "{}: терминал в Linear — сессия погашена, verify-гейт";
// (issue)
inline constexpr std::string_view kDoneWithoutChangesText =
    "{}: Done без изменений дерева (fingerprint не сдвинулся) — фикс-волна без verify";
// (issue)
inline constexpr std::string_view kNoChangeFixReverifyText =
    "{}: после предыдущего verify FAIL дерево не изменилось — повторяем verify";
// (issue)
inline constexpr std::string_view kNoChangeProofRefusedText =
    "{}: после отказа proof коммит и дерево не изменились — отказ повторён без review и coverage";
// (issue, profile label, paths joined by ", ", reason)
inline constexpr std::string_view kProofProfileText = "{}: {} [{}] — {}";
// (issue)
inline constexpr std::string_view kLightReviewerMissing =
    "{}: light reviewer не подключён — standard review";
// (issue, byte length of the findings)
inline constexpr std::string_view kLightReviewFindings =
    "{}: light review нашло {} байт — standard review";
// (issue, error)
inline constexpr std::string_view kLightReviewUnavailable =
    "{}: light review недоступно ({}) — standard review";
// (issue)
inline constexpr std::string_view kLightReviewClean = "{}: light review чисто";
// (issue, profile label)
inline constexpr std::string_view kCoverageSkipped = "{}: профиль {} — coverage не применим";
// (issue)
inline constexpr std::string_view kVerifyErrorRetryText =
    "{}: verify ERROR — одна повторная попытка";
// (issue, the verify time-out's whole seconds)
inline constexpr std::string_view kVerifyTimeoutText = "{}: verify завис дольше {}s — ERROR";
// (source issue, repair issue)
inline constexpr std::string_view kRepairPassText = "{}: repair {} получила verify PASS";
// (completed sweeps, terminal count, issues with an outcome, "true"/"false")
inline constexpr std::string_view kSweepText = "свип {}: терминалов {}/{}, прогресс={}";
// (sweeps in a row without progress, cap)
inline constexpr std::string_view kNoProgressText = "{} свипов подряд без прогресса (cap {})";

// --- Escalation texts (the run's escalation list) --------------------------------------------

// (whole minutes the run has waited for the tracker's window); also journalled
inline constexpr std::string_view kRateLimitEscalation =
    "Linear rate limit: прогон ждёт окно уже {} мин — гейты исправны, нужен оператор";
// (no-progress text)
inline constexpr std::string_view kNoProgressEscalation = "no-progress: {}";
// (plan-change text)
inline constexpr std::string_view kPlanChangedEscalation = "plan-changed: {}";
// (label, park text): a park's escalation names what parked it
inline constexpr std::string_view kLabelled = "{}: {}";
inline constexpr std::string_view kGateTimeoutLabel = "gate-timeout";
inline constexpr std::string_view kGateEscalationLabel = "gate-escalation";
// (issue, exit code in debug form: Some(1), None)
inline constexpr std::string_view kSessionFailed = "{}: сессия упала (exit {})";
// (issue, reason)
inline constexpr std::string_view kMergeProofEscalation = "{}: authoritative merge-proof — {}";
// (issue)
inline constexpr std::string_view kVerifyErrorEscalation =
    "{}: verify ERROR — verify-гейт сломался";
// The journal kind of a publication given up: an attention kind of its own, so that the
// operator's inbox tells it from a merge conflict.
inline constexpr std::string_view kPublishFailed = "publish-failed";
// The tracker refused the run's key at a state change: the run ends on it.
inline constexpr std::string_view kKeyRefused = "tracker-key-refused";
// A side branch of the run's agents removed at the run's end ("<repo>: <branch>").
inline constexpr std::string_view kSideBranchRemoved = "side-branch-removed";
// The reason of a verdict the tracker did not take (before why, from the verdict board).
inline constexpr std::string_view kVerdictUnpublished = "вердикт проверки не опубликован в Linear";
// Why, when the verdict board holds no cause for a failed publication.
inline constexpr std::string_view kPublishCauseUnknown = "причина не записана";
// WARN when a publication is given up (fields issue, e)
inline constexpr std::string_view kPublishFailedWarn = "статус задачи в Linear не опубликован";
// (issue, the coverage stage's reason): an item the coverage stage escalated, which no
// verification saw
inline constexpr std::string_view kCoverageEscalation = "{}: coverage-стадия — {}";
// (issue, the reviewer's error as its wave note shows it): a review that did not happen
inline constexpr std::string_view kReviewSkippedNotice =
    "{}: ревью не состоялось — ревьюер недоступен ({}); изменение не просмотрено";
// (issue): how every notice of a review that did not happen begins
inline constexpr std::string_view kReviewSkippedHead = "{}: ревью не состоялось — ";
static_assert(kReviewSkippedNotice.starts_with(kReviewSkippedHead));
// (issue, round cap): findings still open when the review's rounds ran out
inline constexpr std::string_view kReviewCapNotice =
    "{}: cap {} раундов ревью исчерпан — находки последнего раунда не закрыты";
// (issue, fix waves, cap)
inline constexpr std::string_view kDoneWithoutChangesCap =
    "{}: done-without-changes после {} фикс-волн (cap {})";
// The executor's feedback after a Done that left the tree as it was.
inline constexpr std::string_view kDoneWithoutChangesFeedback =
    "прошлая сессия отчиталась Done, не изменив дерево (done-without-changes) — работа не "
    "сделана";
// (merge-proof escalation reason); the verify history's reason of an unfinished merge proof
inline constexpr std::string_view kMergeProofUnfinished = "Merge-proof не завершён: {}";
// WARN when a passed issue's worktree cannot be removed (fields issue, e)
inline constexpr std::string_view kPassWorktreeRemoveFailed = "worktree remove (PASS) провалился";
// (issue, fix waves, cap)
inline constexpr std::string_view kVerifyFailCap = "{}: verify FAIL после {} фикс-волн (cap {})";
// (session key, threshold in whole seconds); also journalled
inline constexpr std::string_view kSlotStarvationText =
    "slot starvation: спавн {} в очереди дольше {}s — все слоты max_parallel заняты без "
    "прогресса";
// (session key, threshold in whole seconds, the session's note: why it does not start); a
// warning of the run's status while the session waits
inline constexpr std::string_view kSlotWaitWarning = "сессия {} не стартует дольше {} с — {}";
// The note of a session that waits for its start with no slot to blame (the credit window).
inline constexpr std::string_view kStartWaitNoNote = "ждёт старта";
// (issue, why its worktree cannot be made); also journalled
inline constexpr std::string_view kWorktreeNotMade =
    "{}: worktree не создан — {}; в общем чекауте задача не исполняется, нужен человек";
// (issue, submodule path, why it cannot be checked out); also journalled
inline constexpr std::string_view kSubmoduleNotCheckedOut =
    "{}: сабмодуль {} не выгружен в worktree — {}; задача не исполняется, нужен человек";
// (submodule path, why): a merge proof's escalation reason
inline constexpr std::string_view kSubmoduleAfterRebase =
    "сабмодуль {} не выгружен после rebase: {}";
// (issue, submodule path, why)
inline constexpr std::string_view kBaseSubmoduleLeft =
    "{}: сабмодуль {} base-чекаута не перенесён на влитый коммит — {}; base-чекаут показывает его "
    "изменённым, нужен человек";
// (submodule path, why, branch, worktree): a merge proof's escalation reason
inline constexpr std::string_view kSubmoduleNotHeld =
    "сабмодуль {} не перенесён в главный чекаут — {}; fast-forward не выполнен, ветка {} и "
    "worktree {} оставлены";
// (issue, submodule path, why)
inline constexpr std::string_view kSubmoduleAfterFix =
    "{}: сабмодуль {} не выгружен после fix-сессии — {}";
// (issue, commit, base branch, branch)
inline constexpr std::string_view kMergeResumePassText =
    "{}: коммит {} уже в {} (fast-forward {} прерванного прогона) — PASS опубликован без "
    "повторного исполнения";
// (issue, base branch, commit)
inline constexpr std::string_view kHalfMergeFinishedText =
    "{}: прерванный fast-forward {} доведён до {} (index и файлы чекаута уже были его)";
// (issue, base branch, the branch's commit)
inline constexpr std::string_view kHalfMergeRolledBackText =
    "{}: прерванный fast-forward откачен — {} ушла в сторону, чекаут возвращён к {}";
// (issue, seconds)
inline constexpr std::string_view kMergedPassParked =
    "{}: ветка уже в base, публикация PASS ждёт окно Linear ({} с)";
// The merge-proof reason of a merged branch whose PASS could not be published.
inline constexpr std::string_view kMergedButUnpublished =
    "tree слит, но guarded publish PASS не завершился — Linear не двигаем вслепую";
// The merge-proof reason when the worktree's tree after the verification is not the one it
// proved (the proved tree, the tree now).
inline constexpr std::string_view kTreeMovedDuringVerify =
    "tree ветки сменился во время verify: verified={}, now={} — merge отменён";
// (": " and the changed paths, or nothing when they could not be listed); why a proof is
// refused for uncommitted changes of tracked files, which the fix session is given
inline constexpr std::string_view kUncommittedTracked =
    "в worktree незакоммиченные изменения отслеживаемых файлов{} — проверяется и вливается "
    "только закоммиченное дерево, suite не запускался; закоммить их (git add + git commit) или "
    "откати (git checkout -- <файл>)";
// (": " and the submodules); why a proof is refused for a submodule whose commit or contents the
// issue's commit does not record, which the fix session is given: the superproject's own git add
// and checkout cannot commit or revert what is inside a submodule
inline constexpr std::string_view kUncommittedSubmodule =
    "в сабмодулях изменения, не записанные в коммит задачи{} — проверяется и вливается только "
    "закоммиченное дерево, suite не запускался; закоммить их внутри сабмодуля (git -C "
    "<сабмодуль> add <файлы> + git -C <сабмодуль> commit) и запиши его новый коммит в задаче "
    "(git add <сабмодуль> + git commit), или откати внутри сабмодуля (git -C <сабмодуль> "
    "checkout -- . и git submodule update -- <сабмодуль>)";
// (the issue's branch, HEAD's commit, where HEAD is: "ветке <name>" or "detached HEAD"); why a
// proof is refused for a HEAD off the issue's branch, which the fix session is given
inline constexpr std::string_view kHeadOffBranch =
    "HEAD worktree не на ветке задачи {0}: коммит {1} на {2}, и {0} не доматывается до него "
    "fast-forward'ом — проверяется и вливается только ветка задачи, suite не запускался; "
    "перенеси коммиты на {0} (git checkout {0}, затем git cherry-pick) и закоммить там";
// (the issue's branch, ", в worktree не закоммичены: " and the paths left there, or nothing);
// why a proof is refused for a branch that holds no commit beyond the base's branch: the base
// would receive nothing of the issue's work, which the fix session is given
inline constexpr std::string_view kNoOwnCommit =
    "на ветке задачи {0} нет ни одного коммита сверх основной ветки{1} — проверяется и "
    "вливается только закоммиченное, вливать нечего, suite не запускался; закоммить работу "
    "задачи на {0} (git add + git commit)";
// (git's error); the merge-proof reason when the worktree's HEAD cannot be told
inline constexpr std::string_view kIssueBranchUnread = "ветка задачи не читается: {}";
// (issue, HEAD's commit, where HEAD was, the issue's branch)
inline constexpr std::string_view kIssueBranchTakenText =
    "{}: коммит {} ({}) взят на ветку {} fast-forward'ом — проверяется и вливается он";
// (issue, fix waves, cap): an issue whose proofs were refused before any suite ran
inline constexpr std::string_view kProofRefusedCap =
    "{}: proof отказан без прогона suite после {} фикс-волн (cap {})";
// (source issue, reason)
inline constexpr std::string_view kRepairNotCreated =
    "{}: repair-задача не создана — {}; нужен оператор";

// --- Wave events (stage, text) and wave notes -------------------------------------------------

struct WaveEventText {
    std::string_view stage;
    std::string_view text;
};

// (spawn-wave counter)
inline constexpr WaveEventText kSpawnEvent{"spawn", "Волна {}"};
// (spawn-wave counter)
inline constexpr WaveEventText kFixWaveEvent{"fix-wave", "Фикс-волна {}"};
inline constexpr WaveEventText kHumanBlockerRestoredEvent{
    "human-blocker-restored", "Контекст восстановлен · ждём действия оператора"};
inline constexpr WaveEventText kReviewLightEvent{"review-light",
                                                 "Лёгкое semantic-review docs-content: 1/1"};
inline constexpr WaveEventText kVerifyEvent{
    "verify", "Verify: suite + red-on-revert — детерминированный прогон"};
inline constexpr WaveEventText kVerifyRetryEvent{"verify-retry",
                                                 "Verify ERROR — повторная попытка 1 из 1"};
inline constexpr WaveEventText kVerifyPassEvent{"verify-pass", "Verify PASS"};
inline constexpr WaveEventText kVerifyFailEvent{"verify-fail", "Verify FAIL — фикс-волна"};
// The same verdicts when the fix cap leaves the issue no fix wave.
inline constexpr WaveEventText kVerifyFailCapEvent{
    "verify-fail", "Verify FAIL — фикс-волн больше не будет: cap исчерпан, нужен человек"};
inline constexpr WaveEventText kVerifyErrorEvent{"verify-error", "Verify ERROR — эскалация"};
inline constexpr WaveEventText kProofRefusedEvent{"proof-refused",
                                                  "Proof отказан без прогона suite — фикс-волна"};
inline constexpr WaveEventText kProofRefusedCapEvent{
    "proof-refused",
    "Proof отказан без прогона suite — фикс-волн больше не будет: cap исчерпан, нужен человек"};
inline constexpr WaveEventText kRepairCreateEvent{
    "repair-create", "Released + verify FAIL — создаю связанную repair-задачу"};

inline constexpr std::string_view kDoneWithoutChangesNote =
    "Done без изменений дерева — фикс-волна без verify";
inline constexpr std::string_view kDoneWithoutChangesCapNote =
    "Done без изменений дерева — фикс-волн больше не будет: cap исчерпан, нужен человек";
inline constexpr std::string_view kLightReviewCleanNote = "Лёгкое semantic-review чисто — к proof";
inline constexpr std::string_view kSlotStarvationNote =
    "Слот-голодание: спавн не получает слот — эскалация";
// (parked issue, failed blocker)
inline constexpr std::string_view kParkedByBlockerNote = "Паркован {} — упал блокер {}";

}  // namespace kivo_core::scheduler::texts
