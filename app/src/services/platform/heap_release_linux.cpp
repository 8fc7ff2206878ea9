#include "services/platform/heap_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace halvyn {

void releaseFreedHeapMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void mapLargeBlocksApart() {
#if defined(__GLIBC__)
  // A fixed threshold also turns off glibc's raising of it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void shareHeapArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace halvyn
