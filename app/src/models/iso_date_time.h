#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// A day of the proleptic Gregorian calendar of ISO 8601 (with a year 0), for every year the
// scanner reads; std::chrono::year stops at 32767 and would wrap a six-digit year.
struct CivilDate {
  std::int64_t year = 0;
  int month = 1;
  int day = 1;
};

// Days since 1970-01-01, and back.
std::int64_t daysFromCivil(CivilDate date);
CivilDate civilFromDays(std::int64_t days);

// The year as ISO 8601 writes it: four digits with a "-" before a year below zero ("-0001"),
// and as many digits as it has past 9999.
std::string isoYearText(std::int64_t year);

}  // namespace halvyn
