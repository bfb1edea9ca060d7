#include "core/transport/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/platform/proctree.h"
#include "core/util/json_write.h"
#include "core/util/log.h"
#include "core/util/oneshot.h"
#include "core/util/select.h"
#include "core/util/task.h"

namespace kivo_core::transport {
namespace {

constexpr std::string_view kTarget = "kivo_core::transport";

// How often a write that the agent does not take looks for kill requests.
constexpr std::chrono::milliseconds kBlockedWriteSlice{10};

// Sleeps `d` unless `stop` is requested first; false when it was.
bool pause_unless_stopped(std::chrono::milliseconds d, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

using ExitResult = std::optional<util::ExitStatus>;

// How long the exit report waits for the agent's last output lines to be read.
constexpr std::chrono::seconds kStdoutDrain{5};

class Writer {
  public:
    Writer(WriterParts parts, std::stop_token stop) : p_(std::move(parts)), stop_(std::move(stop)) {
        if (p_.stdin_pipe) {
            // A kill must get through while the agent leaves its input unread, so writes
            // never block the task: it waits in poll, where it also sees kills and the exit.
            int fd = p_.stdin_pipe.get();
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        auto [tx, rx] = util::oneshot<ExitResult>();
        exit_rx_ = std::move(rx);
        util::Subprocess* child = &p_.child;
        waiter_ = util::spawn(kTarget, [child, tx = std::move(tx)](std::stop_token st) mutable {
            ExitResult status = child->wait_exit({}, st);
            if (!st.stop_requested()) tx.send(status);
        });
    }

    void run() {
        for (;;) {
            if (kill_closed_) {
                // Nobody holds the handle any more: the kill has been sent, wait for the end.
                auto status = exit_rx_.recv(stop_);
                if (!status && status.error() == util::WaitError::stopped) return;
                finish(status ? *status : ExitResult{});
                return;
            }
            // With lines taken and not yet written, the look at the inputs does not wait: the
            // next line goes out once nothing else is ready.
            const util::Deadline deadline = unread_.empty() ? util::Deadline{} : util::no_wait;
            auto ready = util::select(stop_, deadline, exit_rx_, p_.kill, p_.input, p_.control);
            if (!ready) {
                if (ready.error() != util::WaitError::timed_out) return;  // stopped
                if (take_pending_kill()) serve_next_unread();
                continue;
            }
            switch (*ready) {
                case 0: {
                    auto status = exit_rx_.recv(stop_, util::no_wait);
                    if (!status && status.error() == util::WaitError::stopped) return;
                    finish(status ? *status : ExitResult{});
                    return;
                }
                case 1:
                    on_kill_message(p_.kill.recv(stop_, util::no_wait));
                    break;
                case 2:
                    if (!take_pending_kill()) break;
                    write_answers_given_so_far();
                    if (stop_.stop_requested()) return;
                    if (auto in = p_.input.recv(stop_, util::no_wait)) serve_input(std::move(*in));
                    break;
                case 3:
                    take_control_lines();
                    break;
                default:
                    return;
            }
        }
    }

  private:
    void on_kill_message(const util::WaitResult<KillRequest>& message) {
        if (message) {
            note_request(*message);
            if (*message == kStopRequest) {
                p_.stdin_pipe.reset();
            } else {
                kill_tree();
            }
        } else if (message.error() == util::WaitError::closed && !kill_closed_) {
            kill_tree();
            kill_closed_ = true;
        }
    }

    // A stop or an end of the session takes along, at the agent's exit, everything that carries
    // its marker; a kill alone leaves a server it started to them.
    void note_request(KillRequest request) {
        if (request != kKillRequest) take_all_marked_ = true;
    }

    // select starts at a random input, so a stop or kill sent before a line may be seen after
    // it: take it first, so that a line sent after a stop finds the input closed. False when the
    // handle is gone and nothing more is written.
    bool take_pending_kill() {
        auto message = p_.kill.recv(stop_, util::no_wait);
        if (message || message.error() == util::WaitError::closed) on_kill_message(message);
        return !kill_closed_;
    }

    void serve_input(SessionInput input) {
        std::optional<std::string> failure = write_line(user_turn_line(input) + "\n");
        if (stop_.stop_requested()) return;
        if (failure) send_event({StreamEvent::Error{"stdin: " + *failure, true}});
        if (input.ack) {
            input.ack->send(failure ? WriteAck(std::unexpected(*failure)) : WriteAck{});
        }
        after_write();
    }

    // Every control line sent before a turn goes out before it, the ones held for an agent that
    // was not reading included: an agent never reads a turn ahead of the answer it waits for.
    void write_answers_given_so_far() {
        take_control_lines();
        while (!unread_.empty() && !stop_.stop_requested()) serve_next_unread();
    }

    // Writes the oldest control line taken and not yet written.
    void serve_next_unread() {
        std::string line = std::move(unread_.front());
        unread_.pop_front();
        unread_bytes_ -= line.size();
        serve_control(line);
    }

    void serve_control(const std::string& line) {
        if (!p_.stdin_pipe) {
            send_event({StreamEvent::Error{"stdin closed", true}});
            return;
        }
        std::optional<std::string> failure = write_line(line + "\n");
        if (stop_.stop_requested()) return;
        // Once the agent was ended for not reading, a line cut off is no news: its Exit says why.
        if (failure && !unread_why_) send_event({StreamEvent::Error{"stdin: " + *failure, true}});
        after_write();
    }

    // A stop that arrived during a write closes the input once the write is over.
    void after_write() {
        if (stop_after_write_) p_.stdin_pipe.reset();
        stop_after_write_ = false;
    }

    // Writes the whole line; the failure text when it could not.
    std::optional<std::string> write_line(std::string_view line) {
        if (!p_.stdin_pipe) return "stdin closed";
        util::StopWaker waker(stop_);
        const int fd = p_.stdin_pipe.get();
        while (!line.empty()) {
            long n = util::write_nosigpipe(fd, line.data(), line.size());
            if (n > 0) {
                line.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return util::errno_text(errno);
            pollfd fds[3] = {
                {fd, POLLOUT, 0}, {p_.child.pidfd(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
            int count = waker.fd() >= 0 ? 3 : 2;
            ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(kBlockedWriteSlice.count()));
            if (stop_.stop_requested()) return "stopped";
            // The agent is gone while a descendant may still hold the pipe open: the rest of
            // the line has no reader.
            if ((fds[1].revents & POLLIN) != 0) return util::errno_text(EPIPE);
            drain_kills();
            take_control_lines();
        }
        return std::nullopt;
    }

    void drain_kills() {
        for (;;) {
            auto message = p_.kill.recv(stop_, util::no_wait);
            if (message && *message == kStopRequest) {
                note_request(*message);
                stop_after_write_ = true;
                continue;
            }
            if (message || (message.error() == util::WaitError::closed && !kill_closed_)) {
                on_kill_message(message);
                continue;
            }
            return;
        }
    }

    // Takes the control lines queued so far into the writer's own queue; an agent that leaves
    // more of them unread than the bound allows is ended. Once it is, they are dropped: nobody
    // will read them.
    void take_control_lines() {
        while (auto line = p_.control.recv(stop_, util::no_wait)) {
            if (unread_why_) continue;
            unread_bytes_ += line->size();
            unread_.push_back(std::move(*line));
        }
        const bool over = unread_.size() > kUnreadLinesLimit ||
                          (unread_.size() > 1 && unread_bytes_ > kUnreadBytesLimit);
        if (over && !unread_why_) end_unread_agent();
    }

    // The agent asks on without reading its answers: what it was sent would only pile up, and
    // its requests with it. It is killed as a kill request kills it, with the reason for its
    // Exit.
    void end_unread_agent() {
        unread_why_ = fmt::format("агент не читает свой ввод — ответов ждёт {} ({} байт), процесс убит",
                                  unread_.size(), unread_bytes_);
        // The WARN is the orchestrator's, which takes the reason with the exit and knows the
        // session: said here too, the one kill would read as two, one of them naming no session.
        log::info(kTarget, "агент не читает свой ввод — процесс убит",
                  {{"pid", p_.pgid.value_or(0)},
                   {"lines", unread_.size()},
                   {"bytes", unread_bytes_}});
        unread_.clear();
        unread_bytes_ = 0;
        kill_tree();
    }

    void kill_tree() {
        if (!p_.pgid || reaped_) return;
        const auto pid = static_cast<uint32_t>(p_.child.pid());
        for (const platform::PidStamp& found : proctree::kill_process_tree(pid).found) {
            remember(found);
        }
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    void remember(const platform::PidStamp& process) {
        if (std::find(wait_for_.begin(), wait_for_.end(), process) == wait_for_.end()) {
            wait_for_.push_back(process);
        }
    }

    void finish(const ExitResult& status) {
        // A request sent from here on finds the channel closed, and its sender ends what this end
        // leaves (Transport::end_left_behind); one queued already still counts.
        for (KillRequest request : p_.kill.close()) note_request(request);
        std::optional<int32_t> code;
        std::optional<int32_t> signal;
        if (status && status->signal == 0) code = status->code;
        if (status && status->signal != 0) signal = status->signal;
        platform::ProcessTable table;
        if (p_.pgid) {
            for (const platform::PidStamp& member :
                 group_members(table.snapshot(platform::ProcessTable::Args::skip),
                               static_cast<uint32_t>(*p_.pgid))) {
                remember(member);
            }
            // The unreaped agent still holds the group id, so this cannot reach a stranger.
            ::killpg(*p_.pgid, SIGKILL);
        }
        {
            // However the agent ended, what it started outside its group (a setsid'd tool) that
            // still holds its output or input goes with it, waited for like the group, so that
            // output it held open does not hold up the exit report. A server that let go of the
            // agent's streams stays, unless the session was stopped or ended: servers are shared
            // (a build or language server, tmux: started by their first client, used by the
            // next), and the session's later kill, stop or deletion, or the daemon's shutdown,
            // ends it.
            std::vector<platform::PidStamp> marked;
            (void)kill_left_behind(p_.child.marker(),
                                   take_all_marked_ ? std::nullopt : std::optional(p_.pipes),
                                   &marked);
            for (const platform::PidStamp& process : marked) remember(process);
        }
        p_.child.reap();
        reaped_ = true;
        ReapWait wait{
            .read = [&table](uint32_t pid) { return table.read(pid); },
            .pause = [this](std::chrono::milliseconds d) { return pause_unless_stopped(d, stop_); },
        };
        std::vector<platform::PidStamp> left = wait_until_gone(wait_for_, wait);
        if (stop_.stop_requested()) return;
        if (!left.empty()) {
            std::string pids;
            for (const auto& p : left) pids += (pids.empty() ? "" : ",") + std::to_string(p.pid);
            log::warn(
                kTarget,
                "процессы группы агента живы после SIGKILL — Exit отправлен, не дождавшись их",
                {{"pgid", p_.pgid.value_or(0)}, {"pids", pids}});
        }
        // The group is gone, so its output ends; bounded all the same, for a descendant that
        // left the group and kept the pipe.
        if (p_.stdout_done) {
            (void)p_.stdout_done->wait_for([](bool done) { return done; }, stop_,
                                           util::deadline_in(kStdoutDrain));
            if (stop_.stop_requested()) return;
        }
        // The watch first: whoever waits on it for a kill may be the consumer of the events
        // too, and not reading while it waits.
        p_.exit.send(true);
        send_event({StreamEvent::Exit{code, signal, unread_why_}});
    }

    // A closed event channel only means nobody listens any more.
    void send_event(StreamEvent event) { (void)p_.events.send(std::move(event), stop_); }

    WriterParts p_;
    std::stop_token stop_;
    util::OneshotReceiver<ExitResult> exit_rx_;
    std::vector<platform::PidStamp> wait_for_;
    std::deque<std::string> unread_;  // control lines taken off the channel, not yet written
    size_t unread_bytes_ = 0;
    std::optional<std::string> unread_why_;  // set once the agent was ended for not reading
    bool kill_closed_ = false;
    bool stop_after_write_ = false;
    bool take_all_marked_ = false;  // a stop or an end was asked for
    bool reaped_ = false;
    util::Task<void> waiter_;  // last: stopped and joined before the child goes away
};

}  // namespace

nlohmann::json user_message_content(std::string_view text,
                                    const std::vector<SessionImage>& images) {
    nlohmann::json content = nlohmann::json::array();
    for (const SessionImage& image : images) {
        nlohmann::json source = nlohmann::json::object();
        source["data"] = image.data;
        source["media_type"] = image.media_type;
        source["type"] = "base64";
        nlohmann::json block = nlohmann::json::object();
        block["source"] = std::move(source);
        block["type"] = "image";
        content.push_back(std::move(block));
    }
    if (!text.empty()) {
        nlohmann::json block = nlohmann::json::object();
        block["text"] = text;
        block["type"] = "text";
        content.push_back(std::move(block));
    }
    return content;
}

std::string user_turn_line(const SessionInput& input) {
    nlohmann::json message = nlohmann::json::object();
    message["content"] = user_message_content(input.text, input.images);
    message["role"] = "user";
    nlohmann::json line = nlohmann::json::object();
    line["message"] = std::move(message);
    line["type"] = "user";
    return util::json::dump_compact(line);
}

std::string interrupt_request_line(std::string_view request_id) {
    nlohmann::json request = nlohmann::json::object();
    request["subtype"] = "interrupt";
    nlohmann::json line = nlohmann::json::object();
    line["request"] = std::move(request);
    line["request_id"] = std::string(request_id);
    line["type"] = "control_request";
    return util::json::dump_compact(line);
}

size_t kill_left_behind(std::string_view marker, std::optional<std::vector<uint64_t>> holding,
                        std::vector<platform::PidStamp>* signalled) {
    if (marker.empty()) return 0;
    // Another daemon started under the agent owns what it started and is spared.
    return proctree::kill_marked(
        {.name = std::string(util::kChildMarkerVar),
         .value = std::string(marker),
         .sparing = proctree::sparing_of(static_cast<uint32_t>(::getpid())),
         .holding = std::move(holding)},
        proctree::system_marker_ops_with_args(), signalled);
}

std::vector<platform::PidStamp> group_members(const platform::ProcessSnapshot& snapshot,
                                              uint32_t pgid) {
    std::vector<platform::PidStamp> members;
    for (const platform::ProcessInfo& p : snapshot) {
        if (p.pgid == pgid && p.live()) members.push_back({p.pid, p.start_time});
    }
    return members;
}

std::vector<platform::PidStamp> wait_until_gone(const std::vector<platform::PidStamp>& processes,
                                                const ReapWait& wait) {
    std::vector<platform::PidStamp> alive = processes;
    const util::MonoTime deadline = wait.clock->mono_now() + wait.limit;
    std::chrono::milliseconds step{1};
    for (;;) {
        std::erase_if(alive, [&](const platform::PidStamp& p) {
            auto info = wait.read(p.pid);
            return !info || !info->live() || info->start_time != p.start_time;
        });
        const util::MonoTime now = wait.clock->mono_now();
        if (alive.empty() || now >= deadline) return alive;
        step = std::min(step, wait.poll_every);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (!wait.pause(std::min(step, left))) return alive;
        step *= 2;
    }
}

void run_session_writer(WriterParts parts, std::stop_token stop) {
    Writer writer(std::move(parts), std::move(stop));
    writer.run();
}

}  // namespace kivo_core::transport
