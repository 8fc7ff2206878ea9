#include "services/runtime/config/yaml_plain.h"

#include <algorithm>
#include <array>

#include "base/codec/ip_literal.h"
#include "models/routing_rules.h"
#include "services/runtime/config/core_config_text.h"

namespace halvyn {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The words that read as null or as a boolean under YAML 1.1 or 1.2.
bool isReservedWord(std::string_view text) {
  static constexpr std::array<std::string_view, 30> kWords = {
      "~",    "null", "Null", "NULL",  "y",     "Y",     "yes", "Yes", "YES",  "n",
      "N",    "no",   "No",   "NO",    "on",    "On",    "ON",  "off", "Off",  "OFF",
      "true", "True", "TRUE", "false", "False", "FALSE", "<<",  "=",   ".nan", ".NaN"};
  if (std::find(kWords.begin(), kWords.end(), text) != kWords.end()) return true;
  if (text == ".NAN") return true;
  std::string_view unsigned_ = text;
  if (!unsigned_.empty() && (unsigned_[0] == '+' || unsigned_[0] == '-')) {
    unsigned_.remove_prefix(1);
  }
  return unsigned_ == ".inf" || unsigned_ == ".Inf" || unsigned_ == ".INF";
}

// A run of digits and underscores from `i`; true when it held at least one digit.
bool digitRun(std::string_view text, std::size_t& i) {
  bool digit = false;
  while (i < text.size() && (isDigit(text[i]) || text[i] == '_')) {
    digit = digit || isDigit(text[i]);
    ++i;
  }
  return digit;
}

// Integers in any base a reader knows (leading zeros read as octal under 1.1), floats with one
// dot or an exponent, and sexagesimal numbers. Four dotted numbers (an IPv4 address) are none.
bool looksNumeric(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.size() > 2 && text[0] == '0' &&
      std::string_view("xXoObB").find(text[1]) != std::string_view::npos) {
    return std::all_of(text.begin() + 2, text.end(),
                       [](char c) { return isHexDigit(c) || c == '_'; });
  }
  std::size_t i = 0;
  bool digits = digitRun(text, i);
  // Sexagesimal: 1:20, 190:20:30.15.
  if (digits && i < text.size() && text[i] == ':') {
    while (i < text.size() && text[i] == ':') {
      ++i;
      if (!digitRun(text, i)) return false;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      digitRun(text, i);
    }
    return i == text.size();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits = digitRun(text, i) || digits;
  }
  if (!digits) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    if (i == start) return false;
  }
  return i == text.size();
}

// A date as the timestamp type begins: four digits, a hyphen and a digit.
bool looksLikeDate(std::string_view text) {
  return text.size() >= 6 && std::all_of(text.begin(), text.begin() + 4, isDigit) &&
         text[4] == '-' && isDigit(text[5]);
}

bool isHostLabelChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

}  // namespace

bool yamlPlainReadsBack(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  const char first = text.front();
  if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
  // "-", "?" and ":" begin a plain text only when a non-blank follows.
  if ((first == '-' || first == '?' || first == ':') && (text.size() == 1 || text[1] == ' ')) {
    return false;
  }
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return false;
  }
  return !isReservedWord(text) && !looksNumeric(text) && !looksLikeDate(text);
}

bool isServerHost(std::string_view text) {
  if (parseIpLiteral(text)) return true;
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), isHostLabelChar)) {
      return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), isDigit);
}

std::string configServerHost(std::string_view server) {
  std::string storage;
  const std::string_view text = trimmedView(server, storage);
  if (isServerHost(text)) return std::string(text);
  // Only a name with letters beyond ASCII goes through IDNA; its ASCII form must then pass the
  // same check, so a blank, quote or separator stays refused whatever the mapping does with it.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return {};
  std::string mapped = normalizeRoutingHost(text);
  return isServerHost(mapped) ? mapped : std::string();
}

}  // namespace halvyn
