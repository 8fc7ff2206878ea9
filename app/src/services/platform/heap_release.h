#pragma once

namespace halvyn {

// Hands the heap's free pages back to the system, so that memory a large list or page used
// before it was replaced no longer counts against the process. On Linux the C library keeps
// freed memory for later allocations (glibc's malloc_trim gives it back); on Windows the CRT
// heap is compacted (_heapmin). A no-op where the platform has neither.
void releaseFreedHeapMemory();

// Lets go of the pages of program code and read-only files that the process has not changed,
// once it is quiet: start-up runs through much more code than an idle window uses again. The
// pages stay in the system's file cache, so what runs later is mapped again without a disk read.
// Windows trims the process's working set the same way (SetProcessWorkingSetSize with -1, -1);
// on Linux every read-only file mapping without a changed page of its own is dropped from the
// process (a mapping with one, such as relocated data, is left alone).
void trimWorkingSet();

// Gives large blocks (256 KiB and up: an answer of the backend, a cache's text and its sealed
// form) pages of their own, handed back to the system when the block is freed, instead of heap
// space that stays with the process after a burst of them. glibc does so only until the first
// such block is freed (it then raises its threshold to that block's size); Windows' heap already
// maps blocks this large on their own. Call it once, early.
void mapLargeBlocksApart();

// Frees small blocks into the heap at once instead of keeping them on quick lists that glibc
// sweeps together in one go at the next large allocation: after a list of tens of thousands of
// nodes was freed, that sweep held the window's thread for 20 to 30 ms when a thread was next
// started. Windows' heap has no such sweep. Call it once, early.
void freeSmallBlocksAtOnce();

// Lets every thread allocate from the one main heap instead of each getting an arena of its own
// that keeps what its thread freed (glibc makes up to eight per core: the network thread's alone
// kept about a megabyte after the node list arrived). The window's threads allocate little, so
// sharing costs no measurable waiting. Windows' process heap is one for all threads already.
// Call it before the process starts any thread: a thread that has an arena keeps it.
void shareHeapArenas();

}  // namespace halvyn
