/*
 * Chooses and shortens the texts of the update views from the language, the install's progress and
 * the release notes, without keeping state.
 */
#include "pages/update/release_update_texts.h"

#include <QString>
#include <QTextBoundaryFinder>

#include "l10n/translations.h"

namespace halvyn {

std::string releaseInstallLabel(std::string_view language, bool installing,
                                const ReleaseInstallProgress* progress) {
  if (!installing || !progress) return t(language, "Update now");
  switch (progress->stage) {
    case ReleaseInstallStage::launchingInstaller:
      return t(language, "Installing update...");
    case ReleaseInstallStage::verifying:
      return t(language, "Verifying update...");
    case ReleaseInstallStage::downloading:
      break;
  }
  // An unknown percentage is shown as 0.
  return t(language, "Downloading update {percent}%",
           {{"percent", progress->percent().value_or(0)}});
}

// Counts grapheme clusters, so an accented letter or a joined emoji is not cut apart. Exactly 500
// come back whole; at the 501st the text is cut where the 499th ended, and the ellipsis makes it
// 500 again.
std::string releaseNotesSummary(std::string_view notes) {
  const QString text =
      QString::fromUtf8(notes.data(), static_cast<qsizetype>(notes.size())).simplified();
  constexpr int kLimit = 500;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  qsizetype cut = 0;  // where the 499th cluster ends
  while (graphemes.toNextBoundary() != -1) {
    ++count;
    if (count == kLimit - 1) cut = graphemes.position();
    if (count > kLimit) return (text.left(cut) + QStringLiteral("…")).toStdString();
  }
  return text.toStdString();
}

std::string releaseNotesViewMoreLabel(std::string_view languageCode) {
  if (languageCode == "es") return "Ver más";
  if (languageCode == "pt") return "Ver mais";
  if (languageCode == "id") return "Lihat selengkapnya";
  if (languageCode == "zh") return "查看更多";
  return "View more";
}

// An install that has not reported progress yet counts as cancellable; with no install running
// there is nothing to cancel.
bool releaseInstallCancellable(bool installing, const ReleaseInstallProgress* progress) {
  return installing && (!progress || progress->stage != ReleaseInstallStage::launchingInstaller);
}

std::string currentVersionLabel() { return std::string("v") + HALVYN_VERSION; }

}  // namespace halvyn
