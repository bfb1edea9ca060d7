/*
 * Sits between a client and a tracker on a loopback port, numbering requests as they arrive and
 * looking each number up in a map of scheduled faults. A request without a fault is replayed to
 * the tracker and its answer handed back. One with a fault is logged and gets a made-up or damaged
 * answer. The lock covers the counter, the map and the log, which connection threads and the test
 * share.
 */
#include "tests/model_goals/faulty_tracker.h"

#include <fmt/format.h>

#include <optional>

#include "tests/support/raw_http.h"

namespace kivo_model {

namespace {

// Past the tracker client's 8 MiB cap on an answer.
constexpr std::size_t kOversize = std::size_t{9} << 20;

// The tracker's answer to `request` as it gave it; 502 when it gave none.
kivo_test::FakeReply pass_on(std::uint16_t port, const kivo_test::RecordedRequest& request) {
    // Only these two headers travel on, matched in just the two spellings listed; on the way back
    // only Retry-After is copied.
    kivo_test::FieldList fields;
    for (const auto& [name, value] : request.headers) {
        if (name == "Authorization" || name == "authorization" || name == "Content-Type" ||
            name == "content-type") {
            fields.emplace_back(name, value);
        }
    }
    kivo_test::RawHttpClient client(port);
    const auto response = client.request(
        kivo_test::http_request(port, request.method, request.target, request.body, fields));
    if (!response) return kivo_test::FakeReply::json(R"({"error":"tracker gave no answer"})", 502);
    kivo_test::FakeReply reply = kivo_test::FakeReply::json(response->body, response->status);
    for (const auto& [name, value] : response->headers) {
        if (name == "Retry-After" || name == "retry-after") reply.headers.emplace_back(name, value);
    }
    return reply;
}

// The first words of the request's query: which call a fault hit.
std::string call_of(const kivo_test::RecordedRequest& request) {
    // Searching from 1 skips the brace that opens the JSON body, so {"query":"query { viewer }"}
    // gives the text from the brace before viewer. With no second brace in the first 120 bytes,
    // the body's first 60 bytes serve instead.
    const std::size_t brace = request.body.find('{', 1);
    std::string head = request.body.substr(0, std::min<std::size_t>(request.body.size(), 60));
    if (brace != std::string::npos && brace < 120) head = request.body.substr(brace, 50);
    for (char& c : head) {
        if (c == '\n' || c == '"' || c == '\\') c = ' ';
    }
    return head;
}

}  // namespace

std::string_view fault_name(TrackerFault fault) {
    switch (fault) {
        case TrackerFault::no_answer:
            return "no_answer";
        case TrackerFault::server_error:
            return "server_error";
        case TrackerFault::cut_body:
            return "cut_body";
        case TrackerFault::rate_limited:
            return "rate_limited";
        case TrackerFault::oversize:
            return "oversize";
    }
    return "?";
}

FaultyTracker::FaultyTracker(std::uint16_t port) : port_(port) {
    // The handler keeps `this`, so the object must stay where it is; the deleted copies see to
    // that.
    server_.set_handler([this](const kivo_test::RecordedRequest& r) { return answer(r); });
}

void FaultyTracker::schedule(std::size_t after, TrackerFault fault) {
    kivo_core::util::MutexLock lock(mu_);
    // Keys are absolute request numbers: with 4 seen, `after` 2 gives key 6, the third request
    // from now. A second fault for the same number replaces the first.
    scheduled_.insert_or_assign(seen_ + after, fault);
}

void FaultyTracker::clear() {
    kivo_core::util::MutexLock lock(mu_);
    // seen_ and dealt_ stay as they are, so later numbers still count from the first request.
    scheduled_.clear();
}

std::vector<std::string> FaultyTracker::dealt() const {
    kivo_core::util::MutexLock lock(mu_);
    return dealt_;
}

kivo_test::FakeReply FaultyTracker::answer(const kivo_test::RecordedRequest& request) {
    std::optional<TrackerFault> fault;
    {
        // Held only to take a number and its fault; forwarding happens after release, so a slow
        // tracker does not hold up other requests.
        kivo_core::util::MutexLock lock(mu_);
        const std::size_t number = seen_++;
        if (auto it = scheduled_.find(number); it != scheduled_.end()) {
            fault = it->second;
            scheduled_.erase(it);
            dealt_.push_back(fmt::format("{} at {}", fault_name(*fault), call_of(request)));
        }
    }
    if (!fault) return pass_on(port_, request);
    switch (*fault) {
        // Of the faults only cut_body reaches the tracker, so under the others a request that
        // would change something there has no effect.
        case TrackerFault::no_answer:
            return kivo_test::FakeReply::dropped();
        case TrackerFault::server_error:
            return kivo_test::FakeReply::json(R"({"error":"bad gateway"})", 502);
        case TrackerFault::cut_body: {
            // The tracker did the request; only its answer is lost on the way.
            kivo_test::FakeReply reply = pass_on(port_, request);
            reply.drop = kivo_test::FakeReply::Drop::MidBody;
            return reply;
        }
        case TrackerFault::rate_limited: {
            kivo_test::FakeReply limited = kivo_test::FakeReply::json(
                R"({"errors":[{"message":"rate limited","extensions":{"code":"RATELIMITED"}}]})",
                429);
            limited.headers = {{"Retry-After", "1"}};
            return limited;
        }
        case TrackerFault::oversize: {
            kivo_test::FakeReply big = kivo_test::FakeReply::json(R"({"data":{}})");
            big.stream_bytes = kOversize;
            return big;
        }
    }
    return pass_on(port_, request);
}

}  // namespace kivo_model
