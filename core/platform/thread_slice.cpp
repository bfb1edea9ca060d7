#include "core/platform/thread_slice.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace kivo_core::platform {

#if defined(__linux__)

namespace {

// The kernel's struct sched_attr (glibc 2.36 has no wrapper for these calls).
struct SchedAttr {
    uint32_t size = sizeof(SchedAttr);
    uint32_t sched_policy = 0;
    uint64_t sched_flags = 0;
    int32_t sched_nice = 0;
    uint32_t sched_priority = 0;
    uint64_t sched_runtime = 0;
    uint64_t sched_deadline = 0;
    uint64_t sched_period = 0;
    uint32_t sched_util_min = 0;
    uint32_t sched_util_max = 0;
};

constexpr std::chrono::microseconds kMinSlice{100};
constexpr std::chrono::microseconds kMaxSlice{100'000};

// Children go back to the default slice: an agent started from a thread of the event path
// must not inherit it.
constexpr uint64_t kResetOnFork = 0x01;

std::optional<SchedAttr> current_attr() {
    SchedAttr attr;
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof(attr), 0) != 0) return std::nullopt;
    return attr;
}

}  // namespace

bool request_thread_slice(std::chrono::microseconds slice) {
    // The kernel would clamp a slice outside its range instead of refusing it.
    if (slice < kMinSlice || slice > kMaxSlice) return false;
    auto attr = current_attr();
    // Only the ordinary policies have a slice of this kind; a real-time thread keeps its own.
    if (!attr || (attr->sched_policy != SCHED_OTHER && attr->sched_policy != SCHED_BATCH)) {
        return false;
    }
    const auto before = *attr;
    attr->size = sizeof(SchedAttr);
    attr->sched_flags = kResetOnFork;
    attr->sched_runtime = static_cast<uint64_t>(std::chrono::nanoseconds(slice).count());
    if (::syscall(SYS_sched_setattr, 0, &*attr, 0) != 0) return false;
    // A kernel without custom slices accepts the call and ignores the runtime; the reset-on-fork
    // flag it did take is put back then, so that a refused request changes nothing.
    if (thread_slice() == slice) return true;
    auto restore = before;
    restore.size = sizeof(SchedAttr);
    restore.sched_runtime = 0;
    (void)::syscall(SYS_sched_setattr, 0, &restore, 0);
    return false;
}

std::optional<std::chrono::microseconds> thread_slice() {
    const auto attr = current_attr();
    if (!attr || attr->sched_runtime == 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::nanoseconds(attr->sched_runtime));
}

#else

bool request_thread_slice(std::chrono::microseconds) { return false; }

std::optional<std::chrono::microseconds> thread_slice() { return std::nullopt; }

#endif

}  // namespace kivo_core::platform
