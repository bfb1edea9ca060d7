/*
 * Answers the tracker client's GraphQL requests from a list of issues held in memory. Each request
 * reaches answer() on a server thread, which recognises the query by a fragment of its text, reads
 * or changes the issues and builds the JSON reply. Tests switch on faults (held, slow, refused,
 * rate-limited, cut or failing answers) through setters, and counters show how often each was met.
 * The issues, switches and counters share mu_, and reads_released_ wakes the answers that wait
 * inside answer().
 */
#include "tests/support/fake_tracker.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kivo_test {

namespace {

using nlohmann::json;

constexpr std::string_view kProjectId = "project-1";

struct StateInfo {
    std::string_view name;
    std::string_view type;
};
// Serves as the list of states offered to the client, the source of their types and the set of
// targets that a change may name.
constexpr StateInfo kStates[] = {
    {"Todo", "unstarted"},     {"In Progress", "started"}, {"Ready to Release", "started"},
    {"Released", "completed"}, {"Done", "completed"},      {"Canceled", "canceled"},
};

std::string type_of(std::string_view state) {
    for (const auto& s : kStates) {
        if (s.name == state) return std::string(s.type);
    }
    // A state outside the table gets an empty type and no error.
    return "";
}

// Ids are derived from names and not stored: issue "ENG-7" has the id "id-ENG-7", and state "Done"
// has "state-Done".
std::string issue_id(const TrackerIssue& issue) {
    return "id-" + issue.identifier;
}
std::string state_id(std::string_view name) {
    return "state-" + std::string(name);
}

FakeReply data(json d) {
    return FakeReply::json(json{{"data", std::move(d)}}.dump());
}

// An answer that never comes: the connection is held open until the tracker goes away.
FakeReply held_reply() {
    FakeReply held;
    // The server waits out this delay, and its destructor cuts the wait short. If the ten minutes
    // do run out, BeforeReply closes the connection without an answer.
    held.delay = std::chrono::minutes(10);
    held.drop = FakeReply::Drop::BeforeReply;
    return held;
}

// Queries are recognised by plain substring search, so changing a query's wording or spacing in
// the client can stop it from matching.
bool has(std::string_view query, std::string_view part) {
    return query.find(part) != std::string_view::npos;
}

// The issue of `issues` named by its identifier or its id; none when there is none.
TrackerIssue* find_issue(std::vector<TrackerIssue>& issues, const std::string& id) {
    for (auto& issue : issues) {
        if (issue.identifier == id || issue_id(issue) == id) return &issue;
    }
    return nullptr;
}

// `issue` as the tracker's issue query answers it.
json issue_node(std::vector<TrackerIssue>& issues, const std::string& project_name,
                const TrackerIssue& issue) {
    json blocks = json::array();
    // Only blocked_by is stored, so the opposite direction is found by a scan: if ENG-2 lists
    // ENG-1 as a blocker, the node of ENG-1 shows that it blocks ENG-2.
    for (const auto& other : issues) {
        if (std::ranges::find(other.blocked_by, issue.identifier) != other.blocked_by.end()) {
            blocks.push_back(
                {{"type", "blocks"}, {"relatedIssue", {{"identifier", other.identifier}}}});
        }
    }
    json blocked_by = json::array();
    for (const auto& blocker : issue.blocked_by) {
        // A blocker that is not among the issues is still listed, with the type "unstarted".
        const TrackerIssue* b = find_issue(issues, blocker);
        blocked_by.push_back(
            {{"type", "blocks"},
             {"issue",
              {{"identifier", blocker},
               {"state", {{"type", b != nullptr ? type_of(b->state) : "unstarted"}}}}}});
    }
    json labels = json::array();
    for (const auto& label : issue.labels) labels.push_back({{"name", label}});
    return json{
        {"id", issue_id(issue)},
        {"identifier", issue.identifier},
        {"title", issue.title},
        {"description", "Сделать: " + issue.title},
        {"url", "https://linear.app/eng/issue/" + issue.identifier},
        {"priority", 2},
        {"state", {{"name", issue.state}, {"type", type_of(issue.state)}}},
        {"labels", {{"nodes", labels}}},
        {"projectMilestone", nullptr},
        {"project",
         {{"id", kProjectId}, {"name", project_name}, {"initiatives", {{"nodes", json::array()}}}}},
        {"relations", {{"nodes", blocks}}},
        {"inverseRelations", {{"nodes", blocked_by}}}};
}

}  // namespace

FakeTracker::FakeTracker(std::string project_name, std::vector<TrackerIssue> issues)
    : project_name_(std::move(project_name)), issues_(std::move(issues)) {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

FakeTracker::~FakeTracker() {
    {
        kivo_core::util::MutexLock lock(mu_);
        // Set under the lock before the notify, so that answers waiting in answer() see it and
        // return. A server thread still waiting there could not be joined.
        closing_ = true;
    }
    reads_released_.notify_all();
}

std::vector<std::pair<std::string, std::string>> FakeTracker::changes() const {
    kivo_core::util::MutexLock lock(mu_);
    return changes_;
}

std::string FakeTracker::state_of(const std::string& identifier) const {
    kivo_core::util::MutexLock lock(mu_);
    for (const auto& issue : issues_) {
        if (issue.identifier == identifier) return issue.state;
    }
    return "";
}

std::vector<std::string> FakeTracker::unanswered() const {
    kivo_core::util::MutexLock lock(mu_);
    return unanswered_;
}

// Affects changes that arrive from now on. One already held has been given its long delay, so
// clearing the state does not release it; compare hold_reads_of.
void FakeTracker::hold_changes_to(std::optional<std::string> state) {
    kivo_core::util::MutexLock lock(mu_);
    held_state_ = std::move(state);
}

std::size_t FakeTracker::held_changes() const {
    kivo_core::util::MutexLock lock(mu_);
    return held_;
}

// The delay is read when a change arrives, so a later call does not alter a wait in progress.
void FakeTracker::slow_changes_to(std::optional<std::string> state,
                                  std::chrono::milliseconds delay) {
    kivo_core::util::MutexLock lock(mu_);
    slow_state_ = std::move(state);
    slow_delay_ = delay;
}

std::size_t FakeTracker::slowed_changes() const {
    kivo_core::util::MutexLock lock(mu_);
    return slowed_;
}

void FakeTracker::rate_limit_changes_to(std::optional<std::string> state) {
    kivo_core::util::MutexLock lock(mu_);
    limited_state_ = std::move(state);
}

std::size_t FakeTracker::limited_changes() const {
    kivo_core::util::MutexLock lock(mu_);
    return limited_;
}

void FakeTracker::refuse_key_at_changes_to(std::optional<std::string> state) {
    kivo_core::util::MutexLock lock(mu_);
    refused_state_ = std::move(state);
}

std::size_t FakeTracker::key_refusals() const {
    kivo_core::util::MutexLock lock(mu_);
    return refusals_;
}

// Hides the state from the team's list of states alone; a change that names its id is still
// carried out.
void FakeTracker::drop_state(std::string state) {
    kivo_core::util::MutexLock lock(mu_);
    dropped_states_.push_back(std::move(state));
}

void FakeTracker::hold_reads_of(std::optional<std::string> identifier) {
    {
        kivo_core::util::MutexLock lock(mu_);
        held_read_ = std::move(identifier);
    }
    // Waiting reads check the identifier again, so naming a different issue releases them just as
    // clearing the hold does.
    reads_released_.notify_all();
}

std::size_t FakeTracker::held_reads() const {
    kivo_core::util::MutexLock lock(mu_);
    return held_reads_;
}

void FakeTracker::set_down(bool down, unsigned status, std::size_t padding) {
    kivo_core::util::MutexLock lock(mu_);
    down_ = down;
    down_status_ = status;
    down_padding_ = padding;
}

// Takes precedence over set_down when both are on, and its answers are counted in down_answers()
// as well.
void FakeTracker::cut_answers(bool cut) {
    kivo_core::util::MutexLock lock(mu_);
    cut_ = cut;
}

void FakeTracker::fail_state_reads_after(std::optional<std::chrono::milliseconds> delay) {
    kivo_core::util::MutexLock lock(mu_);
    failed_state_delay_ = delay;
}

std::size_t FakeTracker::failed_state_reads() const {
    kivo_core::util::MutexLock lock(mu_);
    return failed_state_reads_;
}

std::size_t FakeTracker::down_answers() const {
    kivo_core::util::MutexLock lock(mu_);
    return down_answers_;
}

FakeReply FakeTracker::answer(const RecordedRequest& request) {
    // Parsing does not throw. A body that is not a JSON object gives an empty query, which matches
    // no fragment below and ends up among the unanswered ones.
    const json body = json::parse(request.body, nullptr, false);
    const std::string query = body.is_object() ? body.value("query", "") : "";
    const json vars =
        body.is_object() && body.contains("variables") && body["variables"].is_object()
            ? body["variables"]
            : json::object();
    // Held to the end of the answer, apart from the two waits below, which release it while they
    // sleep. Anything looked up before such a wait may be out of date after it.
    kivo_core::util::MutexLock lock(mu_);
    if (cut_) {
        ++down_answers_;
        FakeReply cut = FakeReply::json(R"({"data":{"note":"an answer broken off on the way"}})");
        cut.drop = FakeReply::Drop::MidBody;
        return cut;
    }
    if (down_) {
        ++down_answers_;
        FakeReply down = FakeReply::json(R"({"error":"service unavailable"})", down_status_);
        down.stream_bytes = down_padding_;
        return down;
    }
    // The lambdas carry REQUIRES because thread-safety analysis checks a lambda's body on its own
    // and would not know that the lock is held.
    auto find = [this](const std::string& id) REQUIRES(mu_) { return find_issue(issues_, id); };
    auto node = [this](const TrackerIssue& issue)
                    REQUIRES(mu_) { return issue_node(issues_, project_name_, issue); };
    const json project = {
        {"id", kProjectId},
        {"name", project_name_},
        {"url", "https://linear.app/eng/project/site-" + std::string(kProjectId)}};

    // The first matching fragment decides the answer, so the order of these tests matters: the
    // narrower issue queries are tried before the general "issue(id: $id)".
    if (has(query, "projects(first: 50")) {
        return data({{"projects", {{"nodes", json::array({project})}}}});
    }
    if (has(query, "project(id: $id)")) {
        return data({{"project", vars.value("id", "") == kProjectId ? project : json(nullptr)}});
    }
    if (has(query, "project(id: $pid)")) {
        if (vars.value("pid", "") != kProjectId) return data({{"project", nullptr}});
        json nodes = json::array();
        for (const auto& issue : issues_) nodes.push_back(node(issue));
        // The issues go out as a single page, with hasNextPage false, so the client has no cursor
        // to follow.
        return data({{"project",
                      {{"issues",
                        {{"nodes", nodes},
                         {"pageInfo", {{"hasNextPage", false}, {"endCursor", nullptr}}}}}}}});
    }
    if (has(query, "issueUpdate(")) {
        TrackerIssue* issue = find(vars.value("id", ""));
        const std::string sid = vars.value("sid", "");
        // The faults are tried in a fixed order: held, slow, refused, limited. A held, refused or
        // limited change leaves the issue as it was and adds nothing to changes_.
        if (held_state_ && sid == state_id(*held_state_)) {
            ++held_;
            return held_reply();
        }
        if (slow_state_ && sid == state_id(*slow_state_)) {
            ++slowed_;
            const auto delay = slow_delay_;
            // True means that the tracker is closing. A notify from hold_reads_of wakes this wait
            // too, but the predicate sends it back to sleep for the rest of the delay.
            if (reads_released_.wait_for(lock, delay, [&]() REQUIRES(mu_) { return closing_; })) {
                return FakeReply::dropped();
            }
            // The wait released the lock, so the issue is looked up afresh. The change then goes
            // on to the checks below and can still be refused or limited.
            issue = find(vars.value("id", ""));
        }
        if (refused_state_ && sid == state_id(*refused_state_)) {
            ++refusals_;
            return FakeReply::json(R"({"error":"authentication required"})", 401);
        }
        if (limited_state_ && sid == state_id(*limited_state_)) {
            ++limited_;
            FakeReply limited = FakeReply::json(
                R"({"errors":[{"message":"rate limited","extensions":{"code":"RATELIMITED"}}]})",
                429);
            limited.headers = {{"Retry-After", "1"}};
            return limited;
        }
        // The state's name is recovered by rebuilding each id: "state-Done" matches the entry
        // "Done". An unknown issue or state falls through to success false, while moving an issue
        // to the state it already has is recorded as a change.
        for (const auto& s : kStates) {
            if (issue != nullptr && state_id(s.name) == sid) {
                issue->state = std::string(s.name);
                changes_.emplace_back(issue->identifier, issue->state);
                return data({{"issueUpdate", {{"success", true}}}});
            }
        }
        return data({{"issueUpdate", {{"success", false}}}});
    }
    if (has(query, "team { states(")) {
        if (failed_state_delay_) {
            // Counted when the request arrives, before the delay. The server does the waiting
            // after this returns, so the lock is not held meanwhile.
            ++failed_state_reads_;
            FakeReply late = FakeReply::json(R"({"error":"upstream timed out"})", 503);
            late.delay = *failed_state_delay_;
            return late;
        }
        const TrackerIssue* issue = find(vars.value("id", ""));
        if (issue == nullptr) return data({{"issue", nullptr}});
        json states = json::array();
        for (const auto& s : kStates) {
            if (std::ranges::find(dropped_states_, s.name) != dropped_states_.end()) continue;
            states.push_back({{"id", state_id(s.name)}, {"name", s.name}});
        }
        return data(
            {{"issue", {{"id", issue_id(*issue)}, {"team", {{"states", {{"nodes", states}}}}}}}});
    }
    if (has(query, "labels(first: 50) { nodes { id name }")) {
        const TrackerIssue* issue = find(vars.value("id", ""));
        if (issue == nullptr) return data({{"issue", nullptr}});
        json labels = json::array();
        for (const auto& label : issue->labels)
            labels.push_back({{"id", "label-" + label}, {"name", label}});
        return data({{"issue", {{"id", issue_id(*issue)}, {"labels", {{"nodes", labels}}}}}});
    }
    if (has(query, "number: { in: $numbers }")) {
        json nodes = json::array();
        const std::string team = vars.value("team", "");
        for (const auto& number : vars.value("numbers", json::array())) {
            if (!number.is_number()) continue;
            // Team "ENG" with number 7 asks for "ENG-7". Entries that are not numbers and issues
            // that do not exist are left out, so the answer can be shorter than the request.
            const std::string id = team + "-" + std::to_string(number.get<long>());
            if (const TrackerIssue* issue = find(id)) {
                nodes.push_back(
                    {{"identifier", id},
                     {"state", {{"name", issue->state}, {"type", type_of(issue->state)}}}});
            }
        }
        return data({{"issues", {{"nodes", nodes}}}});
    }
    if (has(query, "issue(id: $id)")) {
        const std::string id = vars.value("id", "");
        if (held_read_ && id == *held_read_) {
            // Counts reads that began to wait; releasing them does not lower it.
            ++held_reads_;
            // Answered once the hold is lifted; dropped when the tracker goes away first.
            reads_released_.wait(lock, [&]() REQUIRES(mu_) {
                return closing_ || !held_read_ || *held_read_ != id;
            });
            if (closing_) return FakeReply::dropped();
        }
        // Looked up after the wait, so a read that was held reports the issue as it stands at its
        // release, including changes made in the meantime.
        const TrackerIssue* issue = find(vars.value("id", ""));
        return data({{"issue", issue != nullptr ? node(*issue) : json(nullptr)}});
    }
    // Keeps the query's text, so a test can see through unanswered() which request matched none of
    // the fragments.
    unanswered_.push_back(query);
    return FakeReply::json(R"({"errors":[{"message":"fake tracker: unknown request"}]})", 400);
}

}  // namespace kivo_test
