#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/util/fatal.h"
#include "core/util/thread_annotations.h"

namespace kivo_core::util {

// A named, annotated mutex. The name is the text the process ends with when an exception
// escapes while the lock is held (see `locked`).
class CAPABILITY("mutex") Mutex {
public:
    explicit constexpr Mutex(std::string_view name) : name_(name) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    std::string_view name() const { return name_; }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
    std::string_view name_;
};

// RAII holder of a Mutex; usable with std::condition_variable_any.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // For condition variables: they unlock and relock through these.
    void lock() NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
    void unlock() NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }

private:
    Mutex& m_;
};

// Runs `fn` under `m`. An exception escaping `fn` means the guarded state may be half
// changed: the process ends with the lock's name instead of going on with it.
template <class Fn>
decltype(auto) locked(Mutex& m, Fn&& fn) {
    MutexLock lock(m);
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        fatal(m.name());
    }
}

}  // namespace kivo_core::util
