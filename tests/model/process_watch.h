#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Watches every agent process named in a record file and notes when each ended (steady clock,
// nanoseconds): a process found already gone is noted at the time it was found, the latest it
// can have ended. A long run starts more processes than there are pids: a process is its pid and
// the time its "pid" record was written.
namespace kivo_model {

struct ProcessDeath {
    int pid = 0;
    int64_t named_ns = 0;  // its "pid" record
    int64_t death_ns = 0;
};

class ProcessWatch {
  public:
    explicit ProcessWatch(std::string record_file);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    // The processes that ended, in the order they were named.
    std::vector<ProcessDeath> deaths() const;
    // The pids seen so far that have not ended.
    std::vector<int> alive() const;
    // Reads the record file once more and polls every process now, so that what happened
    // before this call is in the answers.
    void catch_up();

  private:
    void run(std::stop_token stop);
    void scan();
    void poll_once(int timeout_ms);

    std::string record_file_;
    size_t read_offset_ = 0;
    mutable std::mutex mu_;
    struct Watched {
        int fd = -1;
        int64_t named_ns = 0;
    };
    std::map<int, Watched> fds_;  // pid → pidfd of a process not yet ended
    std::vector<ProcessDeath> deaths_;
    std::jthread thread_;
};

int64_t steady_ns();

}  // namespace kivo_model
