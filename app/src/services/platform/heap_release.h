#pragma once

namespace halvyn {

// Hands the heap's free pages back to the system, so that memory a large list or page used
// before it was replaced no longer counts against the process. On Linux the C library keeps
// freed memory for later allocations (glibc's malloc_trim gives it back); on Windows the CRT
// heap is compacted (_heapmin). A no-op where the platform has neither.
void releaseFreedHeapMemory();

}  // namespace halvyn
