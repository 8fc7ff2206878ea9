/*
 * Trims text by ASCII rules and turns ISO date texts into epoch milliseconds, returning nothing
 * when the date or time cannot exist.
 */
#include "components/texts/date_texts.h"

#include <QDate>
#include <QTime>
#include <QTimeZone>

#include "models/iso_date_time.h"

namespace halvyn {

std::string trimmedText(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::int64_t> parseMomentMs(std::string_view text) {
  const auto parsed = parseIsoDateTime(text);
  if (!parsed) return std::nullopt;
  const QDate date(parsed->year, parsed->month, parsed->day);
  if (!date.isValid()) return std::nullopt;
  // 24:00 is the end of the day.
  const bool endOfDay = parsed->hour == 24;
  const QTime time(endOfDay ? 0 : parsed->hour, parsed->minute, parsed->second,
                   static_cast<int>(parsed->microsecond / 1000));
  // The offset is in minutes but QTimeZone takes seconds: +02:00 is 120, so 7200.
  QDateTime moment = parsed->hasZone ? QDateTime(date, time, QTimeZone(parsed->offsetMinutes * 60))
                                     : QDateTime(date, time, Qt::LocalTime);
  if (!moment.isValid()) return std::nullopt;
  // QTime accepts no hour 24, so the moment is built at 00:00 and moved on: 24:00 on 31 March
  // becomes 00:00 on 1 April.
  if (endOfDay) moment = moment.addDays(1);
  return moment.toMSecsSinceEpoch();
}

}  // namespace halvyn
