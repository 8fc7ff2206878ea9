#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvyn {

// The one quoting rule of the core configuration: double quotes, with backslashes doubled and
// then double quotes escaped. Nothing else is escaped, which is why the renderer keeps control
// characters out of every value it writes.
std::string _yamlQuote(std::string_view text);

// True when `text` holds a character that YAML readers take for a line break or that is not
// printable: C0 controls (tab included), DEL, C1 controls, U+2028 and U+2029. With
// `allowLineFeeds` a plain line feed passes (to check a block of lines at once).
bool hasControlCharacter(std::string_view text, bool allowLineFeeds = false);

// Builds the document straight into one buffer: every line ends with a line feed.
class LineWriter {
 public:
  struct Quoted {
    std::string_view text;
  };
  struct Int {
    std::int64_t value;
  };
  struct Bool {
    bool value;
  };

  explicit LineWriter(std::string& out) : _out(&out) {}

  template <typename... Parts>
  void line(const Parts&... parts) {
    (append(parts), ...);
    _out->push_back('\n');
    ++_lines;
  }

  std::size_t lines() const { return _lines; }
  std::string& buffer() { return *_out; }

 private:
  void append(std::string_view text) { _out->append(text); }
  void append(const char* text) { _out->append(text); }
  void append(const std::string& text) { _out->append(text); }
  void append(Quoted quoted);
  void append(Int number) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number.value);
    _out->append(buffer, end);
  }
  void append(Bool flag) { _out->append(flag.value ? "true" : "false"); }

  std::string* _out;
  std::size_t _lines = 0;
};

}  // namespace halvyn
