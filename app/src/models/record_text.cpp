#include "models/record_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <ostream>

namespace halvyn {

namespace {

// Values that nearly every node record of a manifest carries, as defaults or as read.
constexpr std::array<std::string_view, 22> kCommonValues = {
    "vless",  "vmess",   "trojan", "hysteria2", "ss",   "wireguard",        "tcp",
    "ws",     "grpc",    "auto",   "chrome",    "/",    "reality",          "tls",
    "online", "offline", "select", "h2",        "none", "xtls-rprx-vision", "true",
    "false"};

constexpr std::size_t kLongestCommonValue = 16;
constexpr std::size_t kCommonValuesPerLength = 4;
static_assert([] {
  std::array<std::size_t, kLongestCommonValue + 1> perLength{};
  for (const std::string_view value : kCommonValues) {
    if (value.empty() || value.size() > kLongestCommonValue) return false;
    if (++perLength[value.size()] > kCommonValuesPerLength) return false;
  }
  return true;
}());

// The bytes of a block holding `text` and its terminating zero; never less than the block type,
// which has room for one character.
std::size_t blockSize(std::size_t header, std::size_t blockType, std::string_view text) {
  return std::max(blockType, header + text.size() + 1);
}

}  // namespace

const RecordText::Block* RecordText::commonBlock(std::string_view text) noexcept {
  // The blocks by length, so a lookup compares the few values of the right size.
  struct Table {
    Table() {
      for (const std::string_view value : kCommonValues) {
        void* memory = ::operator new(blockSize(offsetof(Block, text), sizeof(Block), value));
        auto* block = new (memory) Block{{0}, static_cast<std::uint32_t>(value.size()), {}};
        std::memcpy(block->text, value.data(), value.size());
        block->text[value.size()] = '\0';
        byLength[value.size()][count[value.size()]++] = block;
      }
    }
    std::array<std::array<const Block*, kCommonValuesPerLength>, kLongestCommonValue + 1>
        byLength{};
    std::array<std::size_t, kLongestCommonValue + 1> count{};
  };
  if (text.size() > kLongestCommonValue) return nullptr;
  static const Table table;
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < table.count[size]; ++i) {
    const Block* block = table.byLength[size][i];
    if (block->text[0] == text[0] && std::memcmp(block->text, text.data(), size) == 0) return block;
  }
  return nullptr;
}

RecordText::RecordText(std::string_view text) {
  if (text.empty()) return;
  if (const Block* common = commonBlock(text)) {
    _block = const_cast<Block*>(common);
    return;
  }
  void* memory = ::operator new(blockSize(offsetof(Block, text), sizeof(Block), text));
  _block = new (memory) Block{{1}, static_cast<std::uint32_t>(text.size()), {}};
  std::memcpy(_block->text, text.data(), text.size());
  _block->text[text.size()] = '\0';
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
  if (!_block || _block->refs.load(std::memory_order_relaxed) == 0) return;
  if (_block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    _block->~Block();
    ::operator delete(_block);
  }
}

std::ostream& operator<<(std::ostream& out, const RecordText& text) { return out << text.view(); }

}  // namespace halvyn
