#pragma once

#include <chrono>
#include <optional>

// The time slice the scheduler gives the calling thread. On a machine whose cores are all
// busy (a build beside the daemon), a thread woken for a short piece of work waits for a core
// until the running task's slice ends (a few milliseconds) unless it asks for a shorter slice
// of its own: then its earlier deadline lets it take the core at once. The threads that carry
// an agent's line to the event stream ask for one: beside eight CPU-bound processes on eight
// cores, one thread's wake-up on a pipe took 12 ms at p99 with the default slice and 1.2 ms
// with this one (and 0.7 ms against 0.05 ms at p90).
namespace kivo_core::platform {

// The slice the event path's threads ask for: short enough to run at wake-up beside busy
// processes, long enough for one line's work on one of them.
inline constexpr std::chrono::microseconds kShortSlice{200};

// Asks the scheduler to give the calling thread time slices of `slice`, with its policy and
// nice value kept. Threads and processes started from it later get the default slice again.
// True when the kernel took it; false, with nothing changed, for a slice outside 100 µs to
// 100 ms, a real-time thread, or a system without such a setting (Linux before 6.12, any
// other system).
bool request_thread_slice(std::chrono::microseconds slice);

// The slice the calling thread runs with (asked for or the default), none where the system
// cannot say (Linux before 6.12, any other system).
std::optional<std::chrono::microseconds> thread_slice();

}  // namespace kivo_core::platform
