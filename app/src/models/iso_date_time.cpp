#include "models/iso_date_time.h"

#include <chrono>
#include <cstddef>

namespace halvyn {

namespace {

struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  bool atEnd() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool accept(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  bool isDigit(std::size_t at) const { return at < s.size() && s[at] >= '0' && s[at] <= '9'; }
  // Exactly `count` digits.
  bool digits(int count, int* out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!isDigit(pos)) return false;
      value = value * 10 + (s[pos++] - '0');
    }
    *out = value;
    return true;
  }
  // ":" then two digits, or two digits alone; nothing consumed when absent.
  bool optionalPart(int* out) {
    const std::size_t save = pos;
    accept(':');
    if (digits(2, out)) return true;
    pos = save;
    return false;
  }
};

}  // namespace

std::optional<IsoDateTime> parseIsoDateTime(std::string_view text, IsoDateTimeOptions options) {
  Scanner sc{text};
  IsoDateTime out;
  int sign = 1;
  if (sc.accept('-')) {
    sign = -1;
  } else {
    sc.accept('+');
  }
  // Without "-" separators the month and day take the last four digits of the run.
  std::size_t run = 0;
  while (sc.isDigit(sc.pos + run)) ++run;
  const bool dashed = sc.pos + run < text.size() && text[sc.pos + run] == '-';
  const std::size_t yearDigits = dashed ? run : (run >= 8 ? run - 4 : 0);
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  if (!sc.digits(static_cast<int>(yearDigits), &out.year)) return std::nullopt;
  const bool separated = sc.accept('-');
  if (!sc.digits(2, &out.month)) return std::nullopt;
  if (separated && !sc.accept('-')) return std::nullopt;
  if (!sc.digits(2, &out.day)) return std::nullopt;
  out.year *= sign;
  using namespace std::chrono;
  const year_month_day date{year{out.year}, month{static_cast<unsigned>(out.month)},
                            day{static_cast<unsigned>(out.day)}};
  if (!date.ok()) return std::nullopt;
  if (sc.atEnd()) return out;

  if (!sc.accept('T') && !(options.lowercaseT && sc.accept('t')) && !sc.accept(' ')) {
    return std::nullopt;
  }
  if (!sc.digits(2, &out.hour)) return std::nullopt;
  out.hasTime = true;
  if (sc.optionalPart(&out.minute) && sc.optionalPart(&out.second) &&
      (sc.peek('.') || sc.peek(','))) {
    ++sc.pos;
    if (!sc.isDigit(sc.pos)) return std::nullopt;
    long place = 100000;
    while (sc.isDigit(sc.pos)) {
      out.microsecond += (text[sc.pos++] - '0') * place;
      place /= 10;
    }
  }
  if (sc.accept('Z') || sc.accept('z')) {
    out.hasZone = true;
  } else if (sc.peek('+') || sc.peek('-')) {
    const int zoneSign = text[sc.pos++] == '-' ? -1 : 1;
    int zoneHours = 0;
    int zoneMinutes = 0;
    if (!sc.digits(2, &zoneHours)) return std::nullopt;
    if (!sc.optionalPart(&zoneMinutes)) zoneMinutes = 0;
    out.hasZone = true;
    out.offsetMinutes = zoneSign * (zoneHours * 60 + zoneMinutes);
  }
  if (!sc.atEnd()) return std::nullopt;
  if (out.hour > 23 || out.minute > 59 || out.second > 59) return std::nullopt;
  return out;
}

}  // namespace halvyn
