/*
 * Trims the heap under glibc, asking for no slack at its top.
 */
#include "core/util/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivo_core::util {

void release_free_memory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

}  // namespace kivo_core::util
