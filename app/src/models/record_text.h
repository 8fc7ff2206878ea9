#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "models/json.h"

namespace halvyn {

// An immutable text member of the node records. A node list holds tens of thousands of records,
// each with dozens of text members of which most are empty and several repeat another record's
// (the node list entry repeats its manifest node's id, name and server). A std::string costs 32
// bytes even when empty and copies its characters; this one is a single pointer, empty without a
// block, and copies share the block. A handful of values that nearly every record carries
// ("vless", "tcp", "auto", ...) are made once and never freed.
//
// It reads like a const std::string: it converts to std::string_view and to std::string, compares
// with any text, and writes into JSON as a string. Changing a member means assigning a new text.
class RecordText {
 public:
  using size_type = std::size_t;
  static constexpr size_type npos = std::string_view::npos;

  RecordText() noexcept = default;
  RecordText(std::string_view text);
  RecordText(const char* text) : RecordText(std::string_view(text)) {}
  RecordText(const std::string& text) : RecordText(std::string_view(text)) {}
  RecordText(const RecordText& other) noexcept : _block(other._block) { retain(); }
  RecordText(RecordText&& other) noexcept : _block(other._block) { other._block = nullptr; }
  ~RecordText() { release(); }

  RecordText& operator=(const RecordText& other) noexcept;
  RecordText& operator=(RecordText&& other) noexcept;
  RecordText& operator=(std::string_view text) { return *this = RecordText(text); }
  RecordText& operator=(const char* text) { return *this = RecordText(text); }
  RecordText& operator=(const std::string& text) { return *this = RecordText(text); }

  // A new text with `more` after this one.
  RecordText& operator+=(std::string_view more) { return *this = *this + more; }

  bool empty() const noexcept { return _block == nullptr; }
  size_type size() const noexcept { return _block ? _block->size & kSizeBits : 0; }
  size_type length() const noexcept { return size(); }
  const char* data() const noexcept { return _block ? _block->text : ""; }
  const char* c_str() const noexcept { return data(); }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_type i) const noexcept { return data()[i]; }
  char front() const noexcept { return data()[0]; }
  char back() const noexcept { return data()[size() - 1]; }

  std::string_view view() const noexcept { return {data(), size()}; }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return str(); }

  // The read-only queries of std::string that callers use.
  size_type find(std::string_view what, size_type from = 0) const noexcept {
    return view().find(what, from);
  }
  size_type find(char c, size_type from = 0) const noexcept { return view().find(c, from); }
  size_type rfind(char c, size_type from = npos) const noexcept { return view().rfind(c, from); }
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  std::string substr(size_type from, size_type count = npos) const {
    return std::string(view().substr(from, count));
  }

  void clear() noexcept {
    release();
    _block = nullptr;
  }

  // Makes each target's text at once. The texts that need a block of their own share one
  // allocation: their characters lie side by side, equal texts are one block, and the allocation
  // lives while any of them does. A record's texts made so cost one allocation and sit together.
  // Every text must stay readable until the call returns.
  struct Made {
    RecordText* target;
    std::string_view text;
  };
  // Each target must be given once.
  static void makeTogether(std::span<const Made> texts);

  // True when both share one block (a copy of the same text, or a common value).
  bool sharesWith(const RecordText& other) const noexcept {
    return _block != nullptr && _block == other._block;
  }

  friend bool operator==(const RecordText& a, const RecordText& b) noexcept {
    return a._block == b._block || a.view() == b.view();
  }
  friend bool operator==(const RecordText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const RecordText& a, const std::string& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend bool operator==(const RecordText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const RecordText& a, const RecordText& b) noexcept {
    return a.view() <=> b.view();
  }

  friend std::string operator+(const RecordText& a, std::string_view b) {
    std::string out(a.view());
    out.append(b);
    return out;
  }
  friend std::string operator+(std::string_view a, const RecordText& b) {
    std::string out(a);
    out.append(b.view());
    return out;
  }
  friend std::string operator+(const RecordText& a, const char* b) {
    return a + std::string_view(b);
  }
  friend std::string operator+(const char* a, const RecordText& b) {
    return std::string_view(a) + b;
  }
  friend std::string operator+(const RecordText& a, const std::string& b) {
    return a + std::string_view(b);
  }
  friend std::string operator+(std::string a, const RecordText& b) {
    a.append(b.view());
    return a;
  }
  friend std::string operator+(const RecordText& a, char b) {
    std::string out(a.view());
    out.push_back(b);
    return out;
  }
  friend std::string operator+(const RecordText& a, const RecordText& b) { return a + b.view(); }

  friend std::ostream& operator<<(std::ostream& out, const RecordText& text);

  friend void to_json(Json& json, const RecordText& text) { json = text.str(); }
  friend void from_json(const Json& json, RecordText& text) {
    text = json.get_ref<const std::string&>();
  }

 private:
  // A text's characters and its count of copies. A block made alone counts its own copies (0: a
  // common value, never freed); a block made together with others is marked in `size` and holds
  // in `refs` its distance from the group's shared count.
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    char text[1];  // size characters and a terminating zero
  };
  struct Group {
    std::atomic<std::uint32_t> refs;
  };
  static constexpr std::uint32_t kInGroup = 0x8000'0000u;
  static constexpr std::uint32_t kSizeBits = kInGroup - 1;

  static Group* groupOf(const Block* block) noexcept {
    return reinterpret_cast<Group*>(reinterpret_cast<char*>(const_cast<Block*>(block)) -
                                    block->refs.load(std::memory_order_relaxed));
  }
  void retain() const noexcept {
    if (!_block) return;
    if (_block->size & kInGroup) {
      groupOf(_block)->refs.fetch_add(1, std::memory_order_relaxed);
    } else if (_block->refs.load(std::memory_order_relaxed) != 0) {
      _block->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  void release() noexcept;

  static const Block* commonBlock(std::string_view text) noexcept;
  static Block* newBlock(std::string_view text);

  Block* _block = nullptr;
};

}  // namespace halvyn

template <>
struct std::hash<halvyn::RecordText> {
  std::size_t operator()(const halvyn::RecordText& text) const noexcept {
    return std::hash<std::string_view>()(text.view());
  }
};
