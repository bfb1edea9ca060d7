/*
 * Turns the JSON lines that agents append to a record file into one AgentProcess per process, and
 * prints a finished Observation as text. The reader goes through the file once, using the pid to
 * find the process a line belongs to, and then leaves out the one-shot runs. It sets no end times:
 * the runner adds those afterwards by pid and start time, and dump prints what it finds.
 */
#include "tests/model/observation.h"

#include <algorithm>
#include <fstream>
#include <map>

namespace kivo_model {

namespace {

using nlohmann::json;

// Gives the argument right behind the first `flag`: {"--model", "m1"} with "--model" gives "m1". A
// flag that is missing or stands last gives nothing, and a joined "--model=m1" is not found.
std::optional<std::string> arg_after(const std::vector<std::string>& argv, std::string_view flag) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    if (it == argv.end() || std::next(it) == argv.end()) return std::nullopt;
    return *std::next(it);
}

// Nothing means the line is no user turn, or not JSON at all; a user line whose content holds no
// text blocks gives an empty string instead. Blocks are joined without a separator, so "a" and "b"
// become "ab".
std::optional<std::string> user_text(const std::string& raw) {
    const json line = json::parse(raw, nullptr, false);
    if (!line.is_object() || line.value("type", "") != "user") return std::nullopt;
    const json& content = line["message"]["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (content.is_array()) {
        for (const json& block : content) {
            if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
        }
    }
    return text;
}

}  // namespace

std::vector<AgentProcess> read_agent_processes(const std::string& record_file) {
    // In the order they started; a pid used again (a long run starts more processes than there
    // are pids) is a new process from its "argv" record, which every process writes first.
    std::vector<AgentProcess> all;
    std::map<int, size_t> current;  // pid → its latest process
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a line that does not parse becomes a discarded value, fails the
        // is_object test and is skipped.
        const json r = json::parse(line, nullptr, false);
        if (!r.is_object() || !r.contains("pid")) continue;
        const int pid = r["pid"].get<int>();
        const int64_t t = r.value("t", int64_t{0});
        const std::string kind = r.value("kind", "");
        const json& v = r["value"];
        auto at = current.find(pid);
        // Records of pid 7 at 100 (argv), 200 (stdin) and 900 (argv) give two processes, started
        // at 100 and 900; the stdin line goes to the first.
        if (at == current.end() || (kind == "argv" && !all[at->second].argv.empty())) {
            all.push_back(AgentProcess{});
            all.back().pid = pid;
            all.back().start_ns = t;
            // Replaces the older index, so that the pid's later records reach the new process. An
            // index stays valid when `all` grows, where a pointer would not.
            at = current.insert_or_assign(pid, all.size() - 1).first;
        }
        AgentProcess& p = all[at->second];
        if (kind == "argv") {
            for (const json& a : v) p.argv.push_back(a.get<std::string>());
            p.resume = arg_after(p.argv, "--resume");
            p.model = arg_after(p.argv, "--model");
            p.effort = arg_after(p.argv, "--effort");
            p.permission_mode = arg_after(p.argv, "--permission-mode");
        } else if (kind == "cwd") {
            const std::string cwd = v.get<std::string>();
            // "/tmp/x/k1" gives "k1"; without a slash, npos + 1 wraps to 0 and the whole string is
            // the key.
            p.key = cwd.substr(cwd.rfind('/') + 1);
        } else if (kind == "conv") {
            p.conv = v.value("id", "");
        } else if (kind == "refused") {
            p.refused = true;
        } else if (kind == "forgot") {
            p.forgot = true;
        } else if (kind == "own-exit") {
            p.own_exit = v;
        } else if (kind == "stdin") {
            const std::string raw = v.get<std::string>();
            p.stdin_lines.push_back({.t = t, .raw = raw, .user_text = user_text(raw)});
        } else if (kind == "result") {
            p.results.push_back({.t = t, .marker = v.value("marker", ""), .text = v.value("text", "")});
        } else if (kind == "control") {
            p.controls.push_back(v);
        } else if (kind == "behaviour") {
            p.behaviours.push_back(v);
        }
    }
    // Filtered only after the reading: removing an entry earlier would shift the indices held in
    // `current`.
    std::vector<AgentProcess> out;
    for (AgentProcess& p : all) {
        // One-shot runs (session summaries) belong to no session.
        if (std::find(p.argv.begin(), p.argv.end(), "--print") != p.argv.end()) continue;
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace kivo_model

namespace kivo_model {

std::string dump(const Observation& obs) {
    using nlohmann::json;
    std::string out = "operations:\n";
    // Times print relative to the first daemon's start: with t0 at 5000000000, 5250000000 shows as
    // 250ms. Without a daemon they are the raw clock.
    int64_t t0 = obs.daemons.empty() ? 0 : obs.daemons.front().up_ns;
    auto at = [&](int64_t t) { return std::to_string((t - t0) / 1000000) + "ms"; };
    for (const OpResult& r : obs.ops) {
        out += "  " + at(r.sent_ns) + " " + to_text(r.op) + " → " + std::to_string(r.status) + " " + r.body +
               (r.detail.is_null() ? "" : " " + r.detail.dump()) + "\n";
    }
    out += "daemons:\n";
    for (const DaemonLife& d : obs.daemons) {
        out += "  up " + at(d.up_ns) + " stop " + (d.stop_ns ? at(d.stop_ns) : "-") +
               (d.killed ? " (kill -9)" : "") + "\n";
    }
    out += "processes:\n";
    for (const AgentProcess& p : obs.processes) {
        out += "  pid " + std::to_string(p.pid) + " " + p.key + " start " + at(p.start_ns) + " end " +
               (p.death_ns ? at(*p.death_ns) : "-") + " conv " + p.conv.value_or("-") +
               (p.refused ? " REFUSED" : "") + (p.own_exit ? " own-exit " + p.own_exit->dump() : "") + "\n    argv";
        for (const auto& a : p.argv) out += " " + a;
        out += "\n";
        for (const StdinLine& l : p.stdin_lines) {
            out += "    " + at(l.t) + " < " + (l.user_text ? "user: " + *l.user_text : l.raw) + "\n";
        }
        for (const AgentResult& r : p.results) out += "    " + at(r.t) + " > " + r.text + "\n";
    }
    out += "rows:\n";
    for (const StoredRow& r : obs.rows) {
        // The replace handler substitutes bytes that are not valid UTF-8; the default one would
        // throw and lose the whole account.
        std::string e = r.event.dump(-1, ' ', false, json::error_handler_t::replace);
        if (e.size() > 300) e = e.substr(0, 300) + "…";
        out += "  " + std::to_string(r.seq) + " " + r.key + " " + e + "\n";
    }
    out += "final snapshot (at rest: " + std::string(obs.at_rest ? "yes" : "no") + "):\n  " +
           obs.final_snapshot.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 3000) + "\n";
    return out;
}

}  // namespace kivo_model
