#include <malloc.h>
#include <windows.h>

#include "services/platform/heap_release.h"

namespace halvyn {

void releaseFreedHeapMemory() { _heapmin(); }

// The pages leave the working set for the standby list; a later use takes them back from there.
void trimWorkingSet() {
  SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

// The system heap already maps large blocks apart and frees them back.
void mapLargeBlocksApart() {}

// The system heap keeps no quick lists to sweep.
void freeSmallBlocksAtOnce() {}

// One process heap serves every thread.
void shareHeapArenas() {}

}  // namespace halvyn
