#include "services/platform/heap_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvyn {

void releaseFreedHeapMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// One mapping of /proc/self/smaps as far as the trim needs it.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool candidate = false;  // a read-only mapping of a file
  bool changed = false;    // holds pages of its own (copied on write) or dirty ones
  bool locked = false;

  void trim() const {
    if (!candidate || changed || locked || end <= start) return;
    // Without changed pages the mapping's content is the file's: dropping the pages only
    // unmaps them, and the next access maps the file's page again.
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
};

bool isHeader(const char* line) {
  return (*line >= '0' && *line <= '9') || (*line >= 'a' && *line <= 'f');
}

Mapping parseHeader(const char* line) {
  Mapping m;
  char* rest = nullptr;
  m.start = std::strtoull(line, &rest, 16);
  if (*rest != '-') return m;
  m.end = std::strtoull(rest + 1, &rest, 16);
  char perms[5] = {};
  unsigned long long inode = 0;
  int pathAt = 0;
  if (std::sscanf(rest, " %4s %*s %*s %llu %n", perms, &inode, &pathAt) < 2) return m;
  // Only files: anonymous memory, the stack and the kernel's own pages ([vdso]) keep theirs.
  m.candidate = perms[0] == 'r' && perms[1] == '-' && inode != 0 && rest[pathAt] == '/';
  return m;
}

bool nonZeroField(const char* line, const char* name) {
  const std::size_t length = std::strlen(name);
  if (std::strncmp(line, name, length) != 0) return false;
  return std::strtoull(line + length, nullptr, 10) != 0;
}

}  // namespace

void trimWorkingSet() {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (!smaps) return;
  char line[512];
  Mapping current;
  while (std::fgets(line, sizeof line, smaps)) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    if (isHeader(line)) {
      current.trim();
      current = parseHeader(line);
    } else if (nonZeroField(line, "Anonymous:") || nonZeroField(line, "Private_Dirty:") ||
               nonZeroField(line, "Shared_Dirty:") || nonZeroField(line, "Swap:")) {
      current.changed = true;
    } else if (std::strncmp(line, "VmFlags:", 8) == 0 && std::strstr(line, " lo")) {
      current.locked = true;
    }
    // A line longer than the buffer (a long path) is read on in pieces; skip the rest of it.
    while (!whole && std::fgets(line, sizeof line, smaps) && !std::strchr(line, '\n')) {
    }
  }
  current.trim();
  std::fclose(smaps);
}

void mapLargeBlocksApart() {
#if defined(__GLIBC__)
  // A fixed threshold also turns off glibc's raising of it.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void freeSmallBlocksAtOnce() {
#if defined(__GLIBC__)
  mallopt(M_MXFAST, 0);
#endif
}

void shareHeapArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace halvyn
