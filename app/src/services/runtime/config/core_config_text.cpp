#include "services/runtime/config/core_config_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "models/json_readers.h"
#include "models/routing_rules.h"

namespace halvyn {

std::string _yamlQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// Bytes that can begin, or end, a white-space character as trimText knows them (ASCII blanks
// and controls, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, U+FEFF). A text whose first and last bytes are none of these has nothing to trim.
constexpr auto kMayBeginSpace = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c <= 0x20; ++c) table[c] = true;
  for (int c : {0xC2, 0xE1, 0xE2, 0xE3, 0xEF}) table[c] = true;
  return table;
}();
constexpr auto kMayEndSpace = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c <= 0x20; ++c) table[c] = true;
  for (int c = 0x80; c <= 0x8A; ++c) table[c] = true;
  for (int c : {0x9F, 0xA0, 0xA8, 0xA9, 0xAF, 0xBF}) table[c] = true;
  return table;
}();

}  // namespace

std::string_view trimmedView(std::string_view text, std::string& storage) {
  if (text.empty()) return text;
  if (!kMayBeginSpace[static_cast<unsigned char>(text.front())] &&
      !kMayEndSpace[static_cast<unsigned char>(text.back())]) {
    return text;
  }
  storage = trimText(text);
  return storage;
}

std::string_view lowerTrimmedView(std::string_view text, std::string& storage) {
  const std::string_view trimmed = trimmedView(text, storage);
  const bool plain = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
  });
  if (plain) return trimmed;
  storage = lowerText(trimmed);
  return storage;
}

void LineWriter::append(Quoted quoted) {
  scan(quoted.text);
  const std::string_view text = quoted.text;
  // The worst case: every character escaped, and the two quotes.
  const std::size_t worst = text.size() * 2 + 2;
  if (worst > kChunk / 2) {
    const std::string whole = _yamlQuote(text);
    put(whole.data(), whole.size());
    return;
  }
  if (_fill + worst > kChunk) finish();
  char* cursor = _chunk + _fill;
  *cursor++ = '"';
  for (const char c : text) {
    if (c == '\\' || c == '"') *cursor++ = '\\';
    *cursor++ = c;
  }
  *cursor++ = '"';
  _fill = static_cast<std::size_t>(cursor - _chunk);
}

namespace {

// 1: a C0 control or DEL; 2: a lead byte that may start U+0080..U+009F, U+2028/U+2029 or
// U+FEFF/U+FFFE/U+FFFF.
constexpr auto kControlClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table[0x7F] = 1;
  table[0xC2] = 2;
  table[0xE2] = 2;
  table[0xEF] = 2;
  return table;
}();

}  // namespace

bool hasControlCharacter(std::string_view text, bool allowLineFeeds) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const auto controlAt = [&](std::size_t i) {
    const unsigned char c = bytes[i];
    const unsigned char kind = kControlClass[c];
    if (kind == 0) return false;
    if (kind == 1) return !(c == '\n' && allowLineFeeds);
    if (c == 0xC2) return i + 1 < size && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F;
    if (c == 0xEF) {
      return i + 2 < size && ((bytes[i + 1] == 0xBB && bytes[i + 2] == 0xBF) ||
                              (bytes[i + 1] == 0xBF && bytes[i + 2] >= 0xBE));
    }
    return i + 2 < size && bytes[i + 1] == 0x80 && (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9);
  };
  // Eight bytes at a time: a word holding no byte below 0x20 and no 0x7F, 0xC2, 0xE2 or 0xEF is
  // clean.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const auto hasByte = [](std::uint64_t word, unsigned char value) {
    const std::uint64_t x = word ^ (kOnes * value);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    const bool suspicious = ((word - kOnes * 0x20) & ~word & kHighs) != 0 || hasByte(word, 0x7F) ||
                            hasByte(word, 0xC2) || hasByte(word, 0xE2) || hasByte(word, 0xEF);
    if (!suspicious) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (controlAt(j)) return true;
    }
  }
  for (; i < size; ++i) {
    if (controlAt(i)) return true;
  }
  return false;
}

}  // namespace halvyn
