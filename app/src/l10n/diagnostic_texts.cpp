/*
 * Recognises finished English diagnostics texts and rebuilds them in another language. Each
 * catalogue key is turned once into a pattern whose groups capture the values; a text is tried
 * against these patterns in turn, and the first that fits supplies the key to translate and the
 * values to put back. Values that are themselves reasons go through the same recognition again, so
 * a probe's failure inside a summary is translated too. The patterns are built on first use and
 * then shared by later calls.
 */
#include "l10n/diagnostic_texts.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>
#include <map>
#include <vector>

#include "l10n/translations.h"

namespace halvyn {

namespace {

constexpr std::array<std::string_view, 19> kKeys = {
    "No DNS records",
    "DNS lookup failed: {error}",
    "HTTP probes failed: {failures}",
    "HTTP probe returned no HTTP status",
    "HTTP probe returned {code}",
    "HTTP probe {program} exit {code}: {detail}",
    "HTTP probe {program} exit {code}",
    "HTTP probe could not start {program}: {error}",
    "not installed (looked for {candidates})",
    "Route command exit {code}: {detail}",
    "Route command exit {code}",
    "Route command {program} is not installed (looked for {candidates})",
    "Route command could not start {program}: {error}",
    "Invalid IPinfo response",
    "Invalid GeoLookup response",
    "Missing IP address",
    "Missing or invalid IP address",
    "HTTP {status}",
    "HALVYN TUN route is not active. Connect in Tunnel mode and retry.",
};

// What each value may look like; a number never swallows the words around it.
QString valuePattern(const QString& name) {
  // A code may be negative, as in "exit -1", while a status is exactly three digits: "HTTP 404"
  // fits and "HTTP 42" does not. A program is one run without spaces, which keeps it from reaching
  // into the words that follow.
  if (name == QLatin1String("code")) return QStringLiteral("(-?\\d+)");
  if (name == QLatin1String("status")) return QStringLiteral("(\\d{3})");
  if (name == QLatin1String("program")) return QStringLiteral("(\\S+)");
  return QStringLiteral("(.+)");
}

struct Form {
  std::string_view key;
  QRegularExpression pattern;
  QStringList names;
};

const std::vector<Form>& forms() {
  static const std::vector<Form> built = [] {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z]+)\\}"));
    std::vector<Form> out;
    for (std::string_view key : kKeys) {
      const QString text = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
      // The pattern is tied to both ends, so a text that merely contains one of the forms is not
      // taken for it.
      QString pattern = QStringLiteral("\\A");
      QStringList names;
      qsizetype at = 0;
      auto matches = placeholder.globalMatch(text);
      while (matches.hasNext()) {
        const auto match = matches.next();
        // The fixed words are escaped because keys hold characters such as "(" and "." that mean
        // something in a pattern. Escaped words add no group and `valuePattern` adds exactly one,
        // so group i + 1 belongs to `names[i]`. "HTTP {status}" gives the words "HTTP ", one group
        // of three digits and the name "status".
        pattern += QRegularExpression::escape(text.mid(at, match.capturedStart() - at));
        pattern += valuePattern(match.captured(1));
        names << match.captured(1);
        at = match.capturedEnd();
      }
      pattern += QRegularExpression::escape(text.mid(at)) + QStringLiteral("\\z");
      // The dot also matches line breaks, so an error or detail of several lines is captured
      // whole.
      out.push_back({key,
                     QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption),
                     names});
    }
    return out;
  }();
  return built;
}

// A reason inside a diagnostics text: one of the diagnostics' own texts, else a catalogue key
// (a time-out), else the words of the program or the system as they came.
std::string localizedReason(std::string_view language, const std::string& reason) {
  // This and `localizedDiagnosticText` call each other. The nesting ends because a captured reason
  // is always shorter than the text it came from: each form with such a value has fixed words
  // around it.
  if (auto own = localizedDiagnosticText(language, reason)) return *own;
  return t(language, reason);
}

// "host: reason | host: reason", each reason translated.
std::string localizedFailures(std::string_view language, const QString& failures) {
  QStringList parts;
  for (const QString& part : failures.split(QStringLiteral(" | "))) {
    // The first ": " parts host from reason, so a reason with colons of its own stays whole. In
    // "a.example: HTTP 404 | b.example: No DNS records" the hosts are kept and only "HTTP 404" and
    // "No DNS records" are looked up. A part with no host before the colon is passed on unchanged.
    const qsizetype colon = part.indexOf(QStringLiteral(": "));
    if (colon <= 0) {
      parts << part;
      continue;
    }
    parts << part.left(colon + 2) + QString::fromStdString(localizedReason(
                                        language, part.mid(colon + 2).toStdString()));
  }
  return parts.join(QStringLiteral(" | ")).toStdString();
}

}  // namespace

std::span<const std::string_view> diagnosticTextKeys() { return kKeys; }

std::optional<std::string> localizedDiagnosticText(std::string_view language,
                                                   std::string_view text) {
  const QString subject = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  for (const Form& form : forms()) {
    const auto match = form.pattern.match(subject);
    if (!match.hasMatch()) continue;
    std::map<QString, QString> values;
    for (qsizetype i = 0; i < form.names.size(); ++i) {
      const QString& name = form.names[i];
      const QString value = match.captured(static_cast<int>(i + 1));
      if (name == QLatin1String("failures")) {
        values[name] = QString::fromStdString(localizedFailures(language, value));
      } else if (name == QLatin1String("error")) {
        values[name] = QString::fromStdString(localizedReason(language, value.toStdString()));
      } else {
        values[name] = value;
      }
    }
    // One pass over the translated words, so that a value that looks like a placeholder stays
    // as it came.
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z]+)\\}"));
    // The key is translated without values, so its placeholders are still in the words. They are
    // filled by name, which lets a translation put them in another order.
    const QString words = QString::fromStdString(t(language, form.key));
    QString out;
    qsizetype at = 0;
    auto places = placeholder.globalMatch(words);
    while (places.hasNext()) {
      const auto place = places.next();
      out += words.mid(at, place.capturedStart() - at);
      const auto found = values.find(place.captured(1));
      // A placeholder in the translation that the form has no value for is left standing as
      // written.
      out += found == values.end() ? place.captured() : found->second;
      at = place.capturedEnd();
    }
    out += words.mid(at);
    return out.toStdString();
  }
  // None tells the caller to try something else; `localizedReason` then looks the text up in the
  // catalogue.
  return std::nullopt;
}

}  // namespace halvyn
