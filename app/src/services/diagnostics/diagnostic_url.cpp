/*
 * Normalises a typed address by running it through QUrl's strict parser and writing the parsed URL
 * back as text.
 */
#include "services/diagnostics/diagnostic_url.h"

#include <QString>
#include <QUrl>

#include "models/json_readers.h"

namespace halvyn {

std::string diagnosticHttpUrlFromInput(std::string_view input) {
  std::string text = trimText(input);
  if (text.empty()) return kDefaultDiagnosticCheckUrl;
  // This comes before parsing because "example.com:8080" would otherwise be read with
  // "example.com" as its scheme.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.authority().isEmpty() || url.host().isEmpty()) {
    throw DiagnosticUrlFormatError();
  }
  return url.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace halvyn
