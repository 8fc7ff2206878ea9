#include "models/network_log_entry.h"

#include <QDateTime>
#include <QString>
#include <vector>

#include "l10n/network_labels.h"
#include "l10n/translations.h"

namespace halvyn {

namespace {

std::string lowerCase(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toLower()
      .toStdString();
}

std::string trimmed(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .trimmed()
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

std::string NetworkLogEntry::format(std::string_view language) const {
  std::vector<std::string> parts;
  auto labelled = [&](std::string_view label, const std::string& value) {
    parts.push_back(t(language, label) + ": " + value);
  };
  parts.push_back("[" + timeText() + "]");
  labelled("Target / Event", host);
  labelled("Outbound", networkOutboundLabel(language, outbound));
  const std::string nodeName = trimmed(node.value_or(std::string()));
  if (outbound == "proxy" && !nodeName.empty()) labelled("Node", nodeName);
  labelled("Matched rule", networkRouteReasonText(language, *this));
  labelled("Status", t(language, networkStatusLabel(status)));
  if (port && *port > 0) labelled("Port", std::to_string(*port));
  if (repeatCount > 1) parts.push_back("x" + std::to_string(repeatCount));

  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line += " | ";
    line += part;
  }
  return line;
}

}  // namespace halvyn
