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

}  // namespace halvyn
