/*
 * Builds the two texts shown for a share link from its record: a title and a one-line summary. The
 * title is the first candidate name that _isPoorShareLinkTitle lets through, with the link's id as
 * the fallback. The summary collects the parts that have a value and runs the device name through
 * the same filter. Both trim names before testing them.
 */
#include "components/texts/share_link_texts.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <array>

#include "components/texts/subscription_texts.h"
#include "l10n/translations.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

QString shareQText(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string shareTrimmed(std::string_view text) { return shareQText(text).trimmed().toStdString(); }

}  // namespace

// The generic words and the hex id are tested on trimmed lower-case text, but the label patterns
// run on the text as given. Their ^ anchors miss " 30d" with a leading blank, so callers pass
// trimmed text.
bool _isPoorShareLinkTitle(std::string_view text) {
  const QString raw = shareQText(text);
  const QString low = raw.trimmed().toLower();
  if (low.isEmpty()) return true;
  static const std::array<const char*, 5> kGeneric = {"meta", "mihomo", "clash", "unknown",
                                                      "default"};
  for (const char* word : kGeneric) {
    if (low == QLatin1String(word)) return true;
  }
  // Twelve or more hex digits or hyphens: a 36-character UUID is caught, while a short word such
  // as "cafe" passes.
  static const QRegularExpression hexId(QStringLiteral("^[a-f0-9-]{12,}$"));
  if (hexId.match(low).hasMatch()) return true;
  // In order these catch "30d/100GB", "12h", "100 GB / 30d" and names ending like "_30d_1.5GB_7".
  // The first and third have no end anchor, so trailing text doesn't save a name.
  static const std::array<QRegularExpression, 4> kLabels = {
      QRegularExpression(QStringLiteral("^\\d+(h|d)\\s*/\\s*\\d+(\\.\\d+)?\\s*(gb|tb|mb)"),
                         QRegularExpression::CaseInsensitiveOption),
      QRegularExpression(QStringLiteral("^\\d+(h|d)$"), QRegularExpression::CaseInsensitiveOption),
      QRegularExpression(QStringLiteral("^\\d+(\\.\\d+)?\\s*(gb|tb|mb)\\s*/"),
                         QRegularExpression::CaseInsensitiveOption),
      QRegularExpression(QStringLiteral("_\\d+(h|d)_\\d+(\\.\\d+)?(gb|tb|mb)_\\d+$"),
                         QRegularExpression::CaseInsensitiveOption)};
  return std::any_of(kLabels.begin(), kLabels.end(), [&raw](const QRegularExpression& label) {
    return label.match(raw).hasMatch();
  });
}

std::string shareLinkTitle(std::string_view language, const SubscriptionLinkInfo& link) {
  for (const std::string* candidate :
       {&link.shareAlias, &link.remark, &link.displayName, &link.deviceFriendlyName,
        &link.boundDeviceName, &link.name}) {
    const std::string name = shareTrimmed(*candidate);
    if (!name.empty() && !_isPoorShareLinkTitle(name)) return name;
  }
  return t(language, "Share link") + " " + std::to_string(link.id);
}

std::string shareLinkMeta(std::string_view language, const SubscriptionLinkInfo& link) {
  std::vector<std::string> parts;
  if (!shareTrimmed(link.createdAt).empty()) {
    parts.push_back(t(language, "Created at") + ": " + link.createdAt);
  }
  if (!shareTrimmed(link.endAt).empty()) {
    parts.push_back(t(language, "End time") + ": " + _formatDateTime(link.endAt));
  }
  // A limit of zero or less adds no traffic part. Usage above the limit counts as 0 left, not as a
  // negative amount.
  if (link.trafficLimitBytes > 0) {
    parts.push_back(
        t(language, "Remaining traffic") + ": " +
        _formatBytes(std::max<std::int64_t>(link.trafficLimitBytes - link.usedBytes, 0)));
  }
  // The friendly name steps in only when the bound name is blank. A bound name that the filter
  // rejects leaves the device out altogether.
  std::string device = shareTrimmed(link.boundDeviceName);
  if (device.empty()) device = shareTrimmed(link.deviceFriendlyName);
  if (!device.empty() && !_isPoorShareLinkTitle(device)) {
    parts.push_back(t(language, "Device") + ": " + device);
  }
  if (parts.empty()) return t(language, "Ready");
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += "    ";
    joined += part;
  }
  return joined;
}

}  // namespace halvyn
