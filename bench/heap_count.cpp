/*
 * Counts heap bytes by replacing the global operator new and delete. Each allocation adds its size
 * to a shared total and may raise the peak; each release subtracts the size stored in front of the
 * block. A caller runs restartHeapPeak() before the work and subtracts its result from heapPeak()
 * afterwards.
 */
#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> gHeapInUse{0};
std::atomic<std::size_t> gHeapPeak{0};

void noteAllocation(std::size_t size) {
  const auto now = gHeapInUse.fetch_add(size) + size;
  // A failed exchange reloads `peak`, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  auto peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

namespace halvyn::bench {

std::size_t heapInUse() { return gHeapInUse.load(); }
std::size_t heapPeak() { return gHeapPeak.load(); }
std::size_t restartHeapPeak() {
  const std::size_t now = gHeapInUse.load();
  gHeapPeak.store(now);
  return now;
}

}  // namespace halvyn::bench

// Each block carries its size in front so that delete can subtract it.
void* operator new(std::size_t size) {
  // The header takes a whole max_align_t, so the returned pointer keeps malloc's alignment.
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  noteAllocation(size);
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block =
      reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
  gHeapInUse.fetch_sub(*block);
  std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }
