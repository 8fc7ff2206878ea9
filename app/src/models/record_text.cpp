#include "models/record_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>

namespace halvyn {

namespace {

// Values that nearly every node record of a manifest carries, as defaults or as read.
constexpr std::array<std::string_view, 22> kCommonValues = {
    "vless",  "vmess",   "trojan", "hysteria2", "ss",   "wireguard",        "tcp",
    "ws",     "grpc",    "auto",   "chrome",    "/",    "reality",          "tls",
    "online", "offline", "select", "h2",        "none", "xtls-rprx-vision", "true",
    "false"};

constexpr std::size_t kLongestCommonValue = 16;
static_assert(std::all_of(kCommonValues.begin(), kCommonValues.end(), [](std::string_view value) {
  return !value.empty() && value.size() <= kLongestCommonValue;
}));

// The common values in an open-addressed table indexed by a hash of the length and the first and
// last characters, built at compile time: most texts are told apart without comparing any.
constexpr std::size_t kCommonSlots = 128;
constexpr std::uint8_t kNoValue = 0xFF;

constexpr std::size_t commonHash(std::string_view text) {
  const auto byte = [](char c) { return static_cast<std::size_t>(static_cast<unsigned char>(c)); };
  return (text.size() + byte(text.front()) * 10 + byte(text.back())) % kCommonSlots;
}

constexpr std::array<std::uint8_t, kCommonSlots> kCommonTable = [] {
  std::array<std::uint8_t, kCommonSlots> table{};
  for (auto& slot : table) slot = kNoValue;
  for (std::size_t i = 0; i < kCommonValues.size(); ++i) {
    std::size_t slot = commonHash(kCommonValues[i]);
    while (table[slot] != kNoValue) slot = (slot + 1) % kCommonSlots;
    table[slot] = static_cast<std::uint8_t>(i);
  }
  return table;
}();

// The lengths of the common values, one bit each: a text of any other length is none of them.
constexpr std::uint32_t kCommonLengths = [] {
  std::uint32_t lengths = 0;
  for (const std::string_view value : kCommonValues) lengths |= std::uint32_t{1} << value.size();
  return lengths;
}();
static_assert(kLongestCommonValue < 32);

// The index of `text` in kCommonValues, or kNoValue.
std::uint8_t commonIndex(std::string_view text) {
  if (text.size() > kLongestCommonValue || (kCommonLengths >> text.size() & 1) == 0) {
    return kNoValue;
  }
  for (std::size_t slot = commonHash(text);; slot = (slot + 1) % kCommonSlots) {
    const std::uint8_t index = kCommonTable[slot];
    if (index == kNoValue) return kNoValue;
    const std::string_view value = kCommonValues[index];
    if (value.size() != text.size()) continue;
    std::size_t i = 0;
    while (i < text.size() && value[i] == text[i]) ++i;
    if (i == text.size()) return index;
  }
}

// The bytes of a block holding `text` and its terminating zero; never less than the block type,
// which has room for one character.
std::size_t blockSize(std::size_t header, std::size_t blockType, std::string_view text) {
  return std::max(blockType, header + text.size() + 1);
}

}  // namespace

const RecordText::Block* RecordText::commonBlock(std::string_view text) noexcept {
  const std::uint8_t index = commonIndex(text);
  if (index == kNoValue) return nullptr;
  struct Blocks {
    Blocks() {
      for (std::size_t i = 0; i < kCommonValues.size(); ++i) {
        const std::string_view value = kCommonValues[i];
        void* memory = ::operator new(blockSize(offsetof(Block, text), sizeof(Block), value));
        auto* block = new (memory) Block{{0}, static_cast<std::uint32_t>(value.size()), {}};
        std::memcpy(block->text, value.data(), value.size());
        block->text[value.size()] = '\0';
        blocks[i] = block;
      }
    }
    std::array<const Block*, kCommonValues.size()> blocks{};
  };
  static const Blocks made;
  return made.blocks[index];
}

RecordText::Block* RecordText::newBlock(std::string_view text) {
  if (text.size() > kSizeBits) throw std::length_error("record text too long");
  void* memory = ::operator new(blockSize(offsetof(Block, text), sizeof(Block), text));
  auto* block = new (memory) Block{{1}, static_cast<std::uint32_t>(text.size()), {}};
  std::memcpy(block->text, text.data(), text.size());
  block->text[text.size()] = '\0';
  return block;
}

RecordText::RecordText(std::string_view text) {
  if (text.empty()) return;
  if (const Block* common = commonBlock(text)) {
    _block = const_cast<Block*>(common);
    return;
  }
  _block = newBlock(text);
}

void RecordText::makeTogether(std::span<const Made> texts) {
  // The blocks of a group follow its count, each at a multiple of the block's alignment.
  constexpr std::size_t kAlign = alignof(Block);
  static_assert(sizeof(Group) % kAlign == 0);
  const auto placeOf = [](std::size_t size) {
    return (offsetof(Block, text) + size + 1 + kAlign - 1) / kAlign * kAlign;
  };

  // Where each text's block lies in the group: 0 for an empty text or a common value, else the
  // offset of its own block or of the first equal text's.
  std::size_t inlineOffsets[64];
  std::unique_ptr<std::size_t[]> heapOffsets;
  std::size_t* offsetOf = inlineOffsets;
  if (texts.size() > std::size(inlineOffsets)) {
    heapOffsets = std::make_unique<std::size_t[]>(texts.size());
    offsetOf = heapOffsets.get();
  }
  std::size_t bytes = sizeof(Group);
  std::size_t blocks = 0;
  std::uint32_t grouped = 0;
  std::uint64_t lengthsMet = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string_view text = texts[i].text;
    offsetOf[i] = 0;
    // Empty texts and common values are set at once: that cannot throw.
    if (text.empty()) {
      texts[i].target->clear();
      continue;
    }
    if (const Block* common = commonBlock(text)) {
      RecordText& target = *texts[i].target;
      target.release();
      target._block = const_cast<Block*>(common);
      continue;
    }
    if (text.size() > kSizeBits) throw std::length_error("record text too long");
    ++grouped;
    // Most texts of a record differ in length from all before them: only a length met before
    // is looked for among them.
    const std::uint64_t lengthBit = std::uint64_t{1} << (text.size() % 64);
    const bool lengthMet = (lengthsMet & lengthBit) != 0;
    lengthsMet |= lengthBit;
    for (std::size_t j = 0; lengthMet && j < i; ++j) {
      const std::string_view earlier = texts[j].text;
      if (offsetOf[j] != 0 && earlier.size() == text.size() && earlier[0] == text[0] &&
          earlier == text) {
        offsetOf[i] = offsetOf[j];
        break;
      }
    }
    if (offsetOf[i] == 0) {
      offsetOf[i] = bytes;
      bytes += placeOf(text.size());
      ++blocks;
    }
  }
  if (blocks == 0) return;
  // A lone block needs no group; a group too large to address gives each text its own block.
  if (blocks == 1 || bytes > kSizeBits) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (offsetOf[i] != 0) *texts[i].target = RecordText(texts[i].text);
    }
    return;
  }

  char* memory = static_cast<char*>(::operator new(bytes));
  new (memory) Group{{grouped}};
  std::size_t next = sizeof(Group);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::size_t at = offsetOf[i];
    if (at == 0) continue;
    if (at == next) {
      // The first of its text: the block is made here.
      const std::string_view text = texts[i].text;
      auto* block = new (memory + at) Block{
          {static_cast<std::uint32_t>(at)}, static_cast<std::uint32_t>(text.size()) | kInGroup, {}};
      std::memcpy(block->text, text.data(), text.size());
      block->text[text.size()] = '\0';
      next += placeOf(text.size());
    }
    RecordText& target = *texts[i].target;
    target.release();
    target._block = reinterpret_cast<Block*>(memory + at);
  }
}

RecordText& RecordText::operator=(const RecordText& other) noexcept {
  if (_block != other._block) {
    other.retain();
    release();
    _block = other._block;
  }
  return *this;
}

RecordText& RecordText::operator=(RecordText&& other) noexcept {
  if (this != &other) {
    release();
    _block = other._block;
    other._block = nullptr;
  }
  return *this;
}

void RecordText::release() noexcept {
  if (!_block) return;
  if (_block->size & kInGroup) {
    Group* group = groupOf(_block);
    if (group->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      group->~Group();
      ::operator delete(group);
    }
    return;
  }
  if (_block->refs.load(std::memory_order_relaxed) == 0) return;
  if (_block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    _block->~Block();
    ::operator delete(_block);
  }
}

std::ostream& operator<<(std::ostream& out, const RecordText& text) { return out << text.view(); }

}  // namespace halvyn
