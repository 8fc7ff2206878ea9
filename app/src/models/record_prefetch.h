#pragma once

#include <cstddef>
#include <vector>

namespace halvyn {

// Asks for the characters of records a few places ahead of a loop over a long record list, so
// that they are in the cache when the loop reaches them: each record's texts lie apart from the
// list, and a loop that reads them would otherwise wait on memory at every record.
template <class Record, class... Texts>
void prefetchTextsAhead(const std::vector<Record>& records, std::size_t at, Texts... texts) {
  constexpr std::size_t kAhead = 8;
  if (at + kAhead >= records.size()) return;
  const Record& ahead = records[at + kAhead];
  (__builtin_prefetch((ahead.*texts).data()), ...);
}

}  // namespace halvyn
