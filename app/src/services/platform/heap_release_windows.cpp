#include <malloc.h>

#include "services/platform/heap_release.h"

namespace halvyn {

void releaseFreedHeapMemory() { _heapmin(); }

// The system heap already maps large blocks apart and frees them back.
void mapLargeBlocksApart() {}

// One process heap serves every thread.
void shareHeapArenas() {}

}  // namespace halvyn
