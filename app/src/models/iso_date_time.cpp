/*
 * Parses ISO 8601 date texts strictly and converts between civil dates and day counts with integer
 * arithmetic. parseIsoDateTime moves one Scanner from left to right, so the parts must be read in
 * order, and whatever is left at the end rejects the text. It sends the date through daysFromCivil
 * and civilFromDays and back to reject days such as 30 February.
 */
#include "models/iso_date_time.h"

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
    // A failure part way leaves pos advanced but *out unwritten; optionalPart therefore restores
    // pos itself.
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
  // "20240115" has a run of 8, which leaves 4 digits for the year; in "2024-01-15" the run of 4 is
  // all year. A shorter run without a dash gives 0 and fails the next check.
  const std::size_t yearDigits = dashed ? run : (run >= 8 ? run - 4 : 0);
  if (yearDigits < 4 || yearDigits > 6) return std::nullopt;
  if (!sc.digits(static_cast<int>(yearDigits), &out.year)) return std::nullopt;
  const bool separated = sc.accept('-');
  if (!sc.digits(2, &out.month)) return std::nullopt;
  // One dash demands the other, so "2024-0115" is rejected.
  if (separated && !sc.accept('-')) return std::nullopt;
  if (!sc.digits(2, &out.day)) return std::nullopt;
  out.year *= sign;
  if (out.month < 1 || out.month > 12 || out.day < 1 || out.day > 31) return std::nullopt;
  // A day past the month's end comes back as a day of the next month.
  const CivilDate date{out.year, out.month, out.day};
  const CivilDate back = civilFromDays(daysFromCivil(date));
  if (back.month != out.month || back.day != out.day) return std::nullopt;
  if (sc.atEnd()) return out;

  if (!sc.accept('T') && !(options.lowercaseT && sc.accept('t')) && !sc.accept(' ')) {
    return std::nullopt;
  }
  if (!sc.digits(2, &out.hour)) return std::nullopt;
  out.hasTime = true;
  // Seconds are tried only after minutes, and a fraction only after seconds.
  if (sc.optionalPart(&out.minute) && sc.optionalPart(&out.second) &&
      (sc.peek('.') || sc.peek(','))) {
    ++sc.pos;
    if (!sc.isDigit(sc.pos)) return std::nullopt;
    // place reaches 0 after six digits, so further digits are consumed but add nothing: ".1234567"
    // gives 123456.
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

// Howard Hinnant's civil-day algorithms, on 64-bit years.
std::int64_t daysFromCivil(CivilDate date) {
  // Years start in March here, which puts the leap day last. 1970-01-01 belongs to year 1969: era
  // 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and the result is 0.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  // Division cuts toward zero, so the shift by 399 makes it floor for negative years: year -1
  // falls in era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t m = date.month;
  const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

CivilDate civilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  // Leap days are taken out before the division by 365: day 135080 of an era gives 134991 / 365,
  // year 369.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  CivilDate date;
  date.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

std::string isoYearText(std::int64_t year) {
  // Padding precedes the sign, so 7 becomes "0007" and -7 becomes "-0007".
  std::string digits = std::to_string(year < 0 ? -year : year);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return year < 0 ? "-" + digits : digits;
}

}  // namespace halvyn
