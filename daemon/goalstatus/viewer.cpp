/*
 * Finds the latest goal report and prints it as JSON or text. run_goal_status reads the arguments,
 * opens the database read-only if it can and calls goal_status_client, which probes /healthz once
 * and then commits to one source: the daemon over HTTP or the goal_runs table. A daemon that
 * passes the probe and then fails gives an error, with no second try at the store. Pending
 * questions come from the store on both paths, so a live report can appear beside stored
 * questions.
 */
#include "daemon/goalstatus/viewer.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "core/linear/http_client.h"
#include "core/util/clock.h"
#include "core/util/json_record.h"
#include "core/util/json_write.h"
#include "daemon/cli/common.h"
#include "daemon/dto/goal_status.h"
#include "daemon/goalstatus/text_view.h"

namespace kivo_daemon {

namespace store = kivo_core::store;
namespace json = kivo_core::util::json;
using kivo_core::linear::HttpClient;
using kivo_core::linear::HttpResponse;

namespace {

// Runs may share a started_at, and the rowid then decides: of rows at 100, 200 and 200 the one at
// 200 with the larger rowid is read.
constexpr std::string_view kLatestReport =
    "SELECT report_json FROM goal_runs ORDER BY started_at DESC, rowid DESC LIMIT 1";

// A client for the daemon: requests never go through a proxy from the environment.
std::expected<HttpClient, std::string> daemon_client(std::chrono::milliseconds timeout) {
    auto client = HttpClient::create({.timeout = timeout, .loopback = true});
    if (!client) return std::unexpected(client.error().to_string());
    return std::move(*client);
}

// Whether `base` answers its health check as this program's daemon within the limit.
bool daemon_is_up(const std::string& base, std::chrono::milliseconds limit) {
    // The limit becomes the client's timeout, so a healthy answer that comes too late counts as no
    // daemon.
    auto client = daemon_client(limit);
    if (!client) return false;
    auto res = client->get(base + "/healthz");
    // A request can succeed and still carry body_error, when the status arrived but the body was
    // not read whole.
    if (!res || res->body_error || res->status < 200 || res->status > 299) return false;
    auto body = json::from_text<nlohmann::json>(res->body);
    if (!body || !body->is_object()) return false;
    auto ok = body->find("ok");
    auto run_id = body->find("run_id");
    // The end() tests must come before each dereference. Both values are compared as JSON, so the
    // string "true" does not pass for the boolean.
    return ok != body->end() && *ok == true && run_id != body->end() && run_id->is_string() &&
           *run_id == kDaemonRunId;
}

// The body of a 2xx answer read whole; any failure as "{what}: {detail}".
std::expected<std::string, std::string> body_of(
    std::expected<HttpResponse, kivo_core::linear::HttpError> res, std::string_view what) {
    if (!res) return std::unexpected(fmt::format("{}: {}", what, res.error().to_string()));
    // The status is judged before body_error, so a 500 whose body broke off is still reported by
    // its status.
    if (res->status < 200 || res->status > 299) {
        return std::unexpected(
            fmt::format("{}: {}", what, kivo_core::linear::describe_status(res->status)));
    }
    if (res->body_error) {
        return std::unexpected(fmt::format("{}: {}", what, res->body_error->to_string()));
    }
    return std::move(res->body);
}

// Uses one client for both requests and stops at the first failure: a report already read is
// dropped when the feed then fails.
std::expected<GoalStatusFetch, std::string> fetch_online(const std::string& base, bool with_feed,
                                                         std::chrono::milliseconds limit) {
    auto client = daemon_client(limit);
    if (!client) return std::unexpected("GET /goal: " + client.error());
    GoalStatusFetch found;
    found.from_daemon = true;
    // Only a received 404 skips the block below and leaves the report unset. A request that failed
    // outright has no status to look at, so it goes into the block, where body_of turns it into
    // the error text.
    auto goal = client->get(base + "/goal");
    // 404: no goal has run on this daemon, which is no error.
    if (!goal || goal->status != 404) {
        auto body = body_of(std::move(goal), "GET /goal");
        if (!body) return std::unexpected(std::move(body.error()));
        auto value = json::from_text<nlohmann::json>(*body);
        if (!value) return std::unexpected("GET /goal: " + value.error().text());
        found.report = std::move(*value);
    }
    if (with_feed) {
        auto body = body_of(client->get(base + "/feed?cursor=0"), "GET /feed");
        if (!body) return std::unexpected(std::move(body.error()));
        auto feed = dto::read_feed(*body);
        if (!feed) return std::unexpected("GET /feed: " + feed.error().text());
        // An empty feed still sets the optional, and goal_status_json picks its output shape by
        // that, not by the number of events.
        found.feed = std::move(*feed);
    }
    return found;
}

// The newest stored report text; none without the table, without a row or on any error.
std::optional<std::string> latest_stored_report(const store::RunStore& rs) {
    // The guard lives until the return, so the table check and the query run under one hold of the
    // lock.
    auto guard = rs.handle().lock(store::kRunDbLock);
    auto read_text = [](const store::Statement& row) { return row.column_text(0); };
    if (!has_goal_runs_table(guard.conn())) return std::nullopt;
    auto rows = store::query_rows<std::string>(guard.conn(), kLatestReport, read_text);
    if (!rows || rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// Without a store the feed stays unset even when asked for; with one it is set, if only to an
// empty list. Report text that does not parse ends the read before the feed is loaded.
std::expected<GoalStatusFetch, std::string> read_offline(const store::RunStore* rs,
                                                         bool with_feed) {
    GoalStatusFetch found;
    if (rs == nullptr) return found;
    if (auto text = latest_stored_report(*rs)) {
        auto value = json::from_text<nlohmann::json>(*text);
        if (!value) return std::unexpected("goal_report повреждён: " + value.error().text());
        found.report = std::move(*value);
    }
    if (with_feed) found.feed = load_feed_events(*rs);
    return found;
}

std::string strip_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

std::expected<GoalStatusFetch, std::string> goal_status_client(std::string_view base_url,
                                                               bool with_feed,
                                                               const store::RunStore* rs,
                                                               const GoalStatusTimeouts& timeouts) {
    const std::string base = strip_trailing_slashes(base_url);
    if (daemon_is_up(base, timeouts.health)) return fetch_online(base, with_feed, timeouts.fetch);
    return read_offline(rs, with_feed);
}

// Loads the run stored under kDaemonRunId alone, so questions of other runs are left out. Callers
// cannot tell a failed read from a run without questions.
std::vector<store::PendingRequest> load_daemon_run_snapshot(const store::RunStore& rs) {
    auto state = rs.load_run_state(kDaemonRunId);
    if (!state) return {};
    return std::move(state->pending);
}

std::vector<dto::FeedEventDto> load_feed_events(const store::RunStore& rs) {
    auto rows = rs.recent_stream_events();
    if (!rows) return {};
    return dto::feed_from_rows(*rows);
}

std::string goal_status_json(const nlohmann::json& report,
                             const std::optional<std::vector<dto::FeedEventDto>>& feed,
                             const std::vector<store::PendingRequest>& pending) {
    if (!feed) return json::dump_pretty(report);
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : *feed) {
        // nlohmann::json reads a braced list of string-keyed pairs as an object, so each push adds
        // one object to the array.
        events.push_back({{"event", e.event}, {"seq", e.seq}, {"session_key", e.session_key}});
    }
    // The table keeps the session key in column `repo` and the verification in `why`; the
    // output names them after those columns.
    nlohmann::json gates = nlohmann::json::array();
    for (const auto& p : pending) {
        gates.push_back({{"issue", p.issue},
                         {"prompt", p.prompt},
                         {"repo", p.session_key},
                         {"request_id", p.request_id},
                         {"seq", p.seq},
                         {"why", p.verification}});
    }
    return json::dump_pretty(nlohmann::json{
        {"feed", std::move(events)}, {"goal", report}, {"pending", std::move(gates)}});
}

const CommandHelp& goal_status_help() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid. The default URL is spelled out in the text and has to be changed together with
    // kDefaultDaemonUrl.
    static const CommandHelp help{
        .usage = "usage: kivo-daemon goal-status [--json] [--feed] [--addr URL] [--data-dir DIR]",
        .about = "Shows the latest goal run: asked of the daemon at the base URL, else read from "
                 "core.db in the data directory when no daemon answers.",
        .flags = {
            {"--json", "", "print the goal report as JSON instead of the text view"},
            {"--feed", "", "also show the stored stream events"},
            {"--addr", "URL",
             "base URL of the daemon (default $KIVO_DAEMON_URL, else http://127.0.0.1:7700)"},
            {"--data-dir", "DIR",
             "data directory (default $KIVO_DAEMON_DATA_DIR, else $HOME/.kivo-daemon)"},
        }};
    return help;
}

int run_goal_status(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    bool as_json = false;
    bool with_feed = false;
    std::optional<std::string> addr_flag;
    std::optional<std::string> data_dir_flag;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments are handled left to right: a help word after "--feed" prints the help, one
        // after an unknown argument is never reached, and one right after "--addr" is taken as its
        // value.
        if (is_help_word(arg)) return print_help(out, goal_status_help());
        if (arg == "--json") {
            as_json = true;
        } else if (arg == "--feed") {
            with_feed = true;
        } else if (arg == "--addr") {
            if (i + 1 >= args.size()) return fail_subcommand(err, "--addr needs a value");
            addr_flag = args[++i];
        } else if (arg == "--data-dir") {
            if (i + 1 >= args.size()) return fail_subcommand(err, "--data-dir needs a value");
            data_dir_flag = args[++i];
        } else {
            return fail_subcommand(
                err,
                fmt::format("unknown arg {} (known: --json, --feed, --data-dir, --addr)", arg));
        }
    }
    // Resolved before any request is sent, so the command fails without a data directory even if a
    // daemon is running.
    auto data_dir = resolve_data_dir(data_dir_flag);
    if (!data_dir) return fail_subcommand(err, data_dir.error());
    std::string base_url(kDefaultDaemonUrl);
    // The flag beats the variable, which beats the default. An empty variable counts as unset, but
    // an empty --addr value counts as given.
    if (addr_flag) {
        base_url = *addr_flag;
    } else if (const char* env = std::getenv("KIVO_DAEMON_URL"); env && *env != '\0') {
        base_url = env;
    }

    // Without a readable database the viewer can still ask a running daemon.
    auto opened = store::RunStore::open_read_only(core_db_path(*data_dir).string());
    // rs points into opened, which must therefore outlive every use of rs below.
    const store::RunStore* rs = opened ? &*opened : nullptr;

    auto fetched = goal_status_client(base_url, with_feed, rs);
    if (!fetched) return fail_subcommand(err, fetched.error());
    // With no daemon to ask and no store to read nothing was found out about any goal.
    if (!fetched->report && !fetched->from_daemon && !rs) {
        // rs is null only when opened holds an error, so opened.error() is valid here.
        return fail_subcommand(
            err, fmt::format("нет данных демона: {} не открывается ({}), и демон на {} не "
                             "отвечает — укажи --data-dir или --addr",
                             core_db_path(*data_dir).string(), opened.error().text(), base_url));
    }
    // Reached when the daemon answered 404 or when the opened store gave no report.
    if (!fetched->report) return fail_subcommand(err, "цель не запускалась (нет goal_report)");
    const auto pending = rs ? load_daemon_run_snapshot(*rs) : std::vector<store::PendingRequest>();

    if (as_json) {
        out << goal_status_json(*fetched->report, fetched->feed, pending) << '\n';
        return 0;
    }
    // Only the text view needs the typed record. JSON output has returned by now, so a report of
    // an unexpected shape can still be printed with --json.
    auto status = dto::GoalStatusDto::from_value(*fetched->report);
    if (!status) {
        return fail_subcommand(
            err, "goal_report не распознан как GoalStatusDto: " + status.error().text());
    }
    out << render_goal_status(*status, pending, fetched->feed, kivo_core::util::now_unix()) << '\n';
    return 0;
}

}  // namespace kivo_daemon
