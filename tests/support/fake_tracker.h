#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/mutex.h"
#include "tests/support/fake_graphql.h"

namespace kivo_test {

// One issue of the fake tracker.
struct TrackerIssue {
    std::string identifier;  // "ENG-1"; its team is the part before the "-"
    std::string title;
    std::string state = "Todo";  // a state name of the team (see FakeTracker)
    std::vector<std::string> labels{};
    std::vector<std::string> blocked_by{};  // identifiers of issues of the same tracker
};

// A tracker with one project on a loopback fake GraphQL server, for runs of the real daemon:
// it answers the project look-ups and listings, single-issue reads, batch status polls, label
// reads, and workflow state changes (which it applies and records). Issue states are those of
// one team: "Todo" (unstarted), "In Progress" (started), "Ready to Release" (started),
// "Released" and "Done" (completed), "Canceled" (canceled). Any other request is answered 400.
class FakeTracker {
  public:
    FakeTracker(std::string project_name, std::vector<TrackerIssue> issues);
    ~FakeTracker();
    FakeTracker(const FakeTracker&) = delete;
    FakeTracker& operator=(const FakeTracker&) = delete;

    std::string url() const { return server_.url(); }
    const std::string& project_name() const { return project_name_; }

    // Every state change the tracker applied, as (identifier, new state name), in order.
    std::vector<std::pair<std::string, std::string>> changes() const;
    // The current state name of `identifier` ("" when unknown).
    std::string state_of(const std::string& identifier) const;
    // Requests the tracker could not answer, as their query texts.
    std::vector<std::string> unanswered() const;

    // While `state` is set, a change of any issue into that state is neither applied nor
    // answered: it is counted and its connection held open until the tracker goes away. None
    // lets such changes through again.
    void hold_changes_to(std::optional<std::string> state);
    // How many changes were held so far.
    std::size_t held_changes() const;
    // While `state` is set, a change of any issue into that state is counted and takes `delay`
    // (a slow tracker): it is made and answered only then, also when the client has hung up
    // meanwhile. None lets such changes through at once again.
    void slow_changes_to(std::optional<std::string> state,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // How many changes were slowed so far.
    std::size_t slowed_changes() const;
    // While `state` is set, a change of any issue into that state is refused as over the
    // tracker's rate limit (429, retry after 1 s) and counted. None lets such changes through.
    void rate_limit_changes_to(std::optional<std::string> state);
    // How many changes were refused so far.
    std::size_t limited_changes() const;
    // While `state` is set, a change of any issue into that state is answered 401, as by a
    // tracker that no longer takes the key, and counted. None lets such changes through.
    void refuse_key_at_changes_to(std::optional<std::string> state);
    // How many changes were answered 401 so far.
    std::size_t key_refusals() const;
    // While `identifier` is set, a single-issue read of it is held: counted and left without
    // an answer. Lifting the hold (another identifier, or none) answers the reads it held as
    // any other read; the tracker's end drops them.
    void hold_reads_of(std::optional<std::string> identifier);
    // How many reads were held so far.
    std::size_t held_reads() const;
    // While down, every request is answered `status` (503: a tracker in an outage; 401: one
    // that no longer takes the key) and counted; with `padding`, that many blanks follow the
    // answer's body (200 and more than a client holds: a tracker that answers too much).
    void set_down(bool down, unsigned status = 503, std::size_t padding = 0);
    // While set, every request is answered 200 with its body broken off halfway and the
    // connection closed (a tracker, or a proxy before it, whose answers break off on the way),
    // and counted with the answers of a tracker that is down.
    void cut_answers(bool cut);
    // How many requests were answered so far while down or cut off.
    std::size_t down_answers() const;
    // While set, every read of a team's workflow states is answered 503 only after `delay`, as
    // by a tracker too slow to answer it, and counted. None answers such reads again.
    void fail_state_reads_after(std::optional<std::chrono::milliseconds> delay);
    // How many state reads were failed so far.
    std::size_t failed_state_reads() const;
    // From now on the team's workflow has no state named `state` (as after a rename): the
    // states a change looks up no longer list it.
    void drop_state(std::string state);

  private:
    FakeReply answer(const RecordedRequest& request);

    std::string project_name_;
    mutable kivo_core::util::Mutex mu_{"fake tracker lock"};
    std::vector<TrackerIssue> issues_ GUARDED_BY(mu_);
    std::vector<std::pair<std::string, std::string>> changes_ GUARDED_BY(mu_);
    std::vector<std::string> unanswered_ GUARDED_BY(mu_);
    std::optional<std::string> held_state_ GUARDED_BY(mu_);
    std::size_t held_ GUARDED_BY(mu_) = 0;
    std::optional<std::string> slow_state_ GUARDED_BY(mu_);
    std::chrono::milliseconds slow_delay_ GUARDED_BY(mu_){0};
    std::size_t slowed_ GUARDED_BY(mu_) = 0;
    std::optional<std::string> limited_state_ GUARDED_BY(mu_);
    std::optional<std::string> refused_state_ GUARDED_BY(mu_);
    std::size_t refusals_ GUARDED_BY(mu_) = 0;
    std::size_t limited_ GUARDED_BY(mu_) = 0;
    std::optional<std::string> held_read_ GUARDED_BY(mu_);
    std::size_t held_reads_ GUARDED_BY(mu_) = 0;
    std::condition_variable_any reads_released_;
    bool closing_ GUARDED_BY(mu_) = false;
    bool down_ GUARDED_BY(mu_) = false;
    bool cut_ GUARDED_BY(mu_) = false;
    unsigned down_status_ GUARDED_BY(mu_) = 503;
    std::size_t down_padding_ GUARDED_BY(mu_) = 0;
    std::size_t down_answers_ GUARDED_BY(mu_) = 0;
    std::vector<std::string> dropped_states_ GUARDED_BY(mu_);
    std::optional<std::chrono::milliseconds> failed_state_delay_ GUARDED_BY(mu_);
    std::size_t failed_state_reads_ GUARDED_BY(mu_) = 0;
    // Last: its connection threads call answer() until it is destroyed.
    FakeGraphql server_;
};

}  // namespace kivo_test
