// Heap accounting for a benchmark program: current and peak bytes handed out by operator new.
// Linking this in replaces the program's global operator new and delete.
#pragma once

#include <cstddef>

namespace halvyn::bench {

std::size_t heapInUse();
std::size_t heapPeak();
// Starts a new peak from the bytes in use now, and gives those bytes.
std::size_t restartHeapPeak();

}  // namespace halvyn::bench
