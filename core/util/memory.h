#pragma once

namespace kivo_core::util {

// Hands memory the allocator keeps after large blocks were freed back to the system, where the
// C library can (glibc's malloc_trim); elsewhere nothing. Takes a moment on a large heap: call
// it from a periodic pass, not per allocation.
void release_free_memory();

}  // namespace kivo_core::util
