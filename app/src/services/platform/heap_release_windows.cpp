#include <malloc.h>

#include "services/platform/heap_release.h"

namespace halvyn {

void releaseFreedHeapMemory() { _heapmin(); }

}  // namespace halvyn
