#pragma once

#include <optional>
#include <string_view>

namespace halvyn {

// An ISO 8601 calendar date, alone or with a time, as the app reads it: year of four to six
// digits with an optional sign, month and day (with or without "-"), then "T" or a blank, hours,
// optional minutes, seconds and fraction (with or without ":"), and an optional zone ("Z", "z",
// or "+"/"-" with hours and optional minutes). Nothing may surround it.
struct IsoDateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  bool hasTime = false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long microsecond = 0;  // the fraction, cut after six digits
  bool hasZone = false;
  int offsetMinutes = 0;  // east of UTC
};

struct IsoDateTimeOptions {
  bool lowercaseT = false;  // also accept "t" between date and time
};

// Nothing when the text does not have that form or names no valid calendar date or time.
std::optional<IsoDateTime> parseIsoDateTime(std::string_view text, IsoDateTimeOptions options = {});

}  // namespace halvyn
