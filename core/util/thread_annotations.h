/*
 * Maps short macro names to Clang's thread-safety attributes, which are checked at compile time
 * and add no run-time locking.
 */
#pragma once

// Clang thread-safety analysis attributes. Every mutex-protected member carries GUARDED_BY.

#if defined(__clang__)
#define KIVO_TSA(x) __attribute__((x))
#else
// Other compilers see nothing here, so they don't check the annotations.
#define KIVO_TSA(x)
#endif

#define CAPABILITY(x) KIVO_TSA(capability(x))
#define SCOPED_CAPABILITY KIVO_TSA(scoped_lockable)
#define GUARDED_BY(x) KIVO_TSA(guarded_by(x))
// Covers the data pointed to; the pointer itself needs GUARDED_BY.
#define PT_GUARDED_BY(x) KIVO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KIVO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KIVO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KIVO_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KIVO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KIVO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KIVO_TSA(try_acquire_capability(__VA_ARGS__))
// The caller must not hold these locks, which catches self-deadlock.
#define EXCLUDES(...) KIVO_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KIVO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KIVO_TSA(no_thread_safety_analysis)
