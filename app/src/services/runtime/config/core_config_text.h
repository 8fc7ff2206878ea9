#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "models/record_text.h"
#include "services/runtime/config/yaml_plain.h"

namespace halvyn {

// The one quoting rule of the core configuration: double quotes, with backslashes doubled and
// then double quotes escaped. Nothing else is escaped, which is why the renderer keeps control
// characters out of every value it writes.
std::string _yamlQuote(std::string_view text);

// True when `text` holds a character that YAML readers take for a line break or that is not
// printable: C0 controls (tab included), DEL, C1 controls, U+2028, U+2029, U+FEFF (a byte order
// mark inside a document), U+FFFE and U+FFFF. With `allowLineFeeds` a plain line feed passes (to
// check a block of lines at once).
bool hasControlCharacter(std::string_view text, bool allowLineFeeds = false);

// `text` without the white space around it. Uses `storage` only when something was trimmed, so
// the usual clean value costs no copy.
std::string_view trimmedView(std::string_view text, std::string& storage);
// Trimmed and lower-cased the same way; a clean lower-case ASCII text is not copied.
std::string_view lowerTrimmedView(std::string_view text, std::string& storage);

// Builds the document as lines, each ended by a line feed, appended to `out`. Lines gather in a
// small buffer of the writer and reach `out` in large pieces; finish() (also run by the
// destructor) hands over the rest, so read `out` only after it.
class LineWriter {
 public:
  struct Quoted {
    std::string_view text;
  };
  // A text value: written as it is when it reads back so, else quoted.
  struct Text {
    std::string_view text;
  };
  struct Int {
    std::int64_t value;
  };
  struct Bool {
    bool value;
  };

  explicit LineWriter(std::string& out) : _out(&out) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { finish(); }

  void finish() {
    _out->append(_chunk, _fill);
    _fill = 0;
  }

  template <typename... Parts>
  void line(const Parts&... parts) {
    (append(parts), ...);
    put("\n", 1);
    ++_lines;
  }

  // Appends lines that are already written, each ended by a line feed.
  void block(std::string_view lines, std::size_t count) {
    put(lines.data(), lines.size());
    _lines += count;
  }

  std::size_t lines() const { return _lines; }

  // While checking, every value appended (not the literal parts of a line) is scanned for
  // control characters.
  void checkValues() { _checking = true; }
  bool sawControlCharacter() const { return _sawControl; }

 private:
  static constexpr std::size_t kChunk = 16384;

  void put(const char* data, std::size_t size) {
    if (_fill + size > kChunk) {
      finish();
      if (size > kChunk / 2) {
        _out->append(data, size);
        return;
      }
    }
    std::memcpy(_chunk + _fill, data, size);
    _fill += size;
  }
  void scan(std::string_view value) {
    if (_checking && !_sawControl && hasControlCharacter(value)) _sawControl = true;
  }
  void append(std::string_view text) {
    scan(text);
    put(text.data(), text.size());
  }
  template <std::size_t N>
  void append(const char (&text)[N]) {
    put(text, N - 1);
  }
  void append(const char* text) { put(text, std::strlen(text)); }
  void append(const std::string& text) { append(std::string_view(text)); }
  void append(const RecordText& text) { append(text.view()); }
  void append(Quoted quoted);
  void append(Text value) {
    if (yamlPlainReadsBack(value.text)) {
      append(value.text);
    } else {
      append(Quoted{value.text});
    }
  }
  void append(Int number) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number.value);
    put(buffer, static_cast<std::size_t>(end - buffer));
  }
  void append(Bool flag) {
    if (flag.value) {
      put("true", 4);
    } else {
      put("false", 5);
    }
  }

  std::string* _out;
  std::size_t _fill = 0;
  std::size_t _lines = 0;
  bool _checking = false;
  bool _sawControl = false;
  char _chunk[kChunk];
};

}  // namespace halvyn
