/*
 * Implements the log row's partial copy, its merge key and its clock text. Each method works on
 * the row's own values and leaves the row unchanged.
 */
#include "models/network_log_entry.h"

#include <QDateTime>
#include <QString>
#include <vector>

namespace halvyn {

namespace {

// Goes through QString so that letters beyond ASCII are lowered as well.
std::string lowerCase(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toLower()
      .toStdString();
}

}  // namespace

NetworkLogEntry NetworkLogEntry::copyWith(const NetworkLogEntryChanges& changes) const {
  NetworkLogEntry copy = *this;
  if (changes.timestamp) copy.timestamp = *changes.timestamp;
  if (changes.uploadBytes) copy.uploadBytes = changes.uploadBytes;
  if (changes.downloadBytes) copy.downloadBytes = changes.downloadBytes;
  if (changes.repeatCount) copy.repeatCount = *changes.repeatCount;
  if (changes.detail) copy.detail = changes.detail;
  return copy;
}

// Unset optional fields count as empty, and port, times and byte counts stay out, so rows
// differing only in those share a key.
std::string NetworkLogEntry::mergeKey() const {
  const std::string parts[] = {host,
                               outbound,
                               node.value_or(std::string()),
                               rule.value_or(std::string()),
                               rulePayload.value_or(std::string()),
                               mode,
                               status};
  std::string key;
  for (const auto& part : parts) {
    // Comparing addresses finds the first element; comparing values would also drop the separator
    // before a later part equal to the host.
    if (&part != &parts[0]) key += '|';
    key += part;
  }
  return lowerCase(key);
}

std::string NetworkLogEntry::timeText() const {
  return QDateTime::fromMSecsSinceEpoch(timestamp, Qt::LocalTime)
      .toString(QStringLiteral("HH:mm:ss"))
      .toStdString();
}

}  // namespace halvyn
