/*
 * Turns the window's width, the signed-in user and a message count into what the bars show,
 * without keeping any state.
 */
#include "pages/navigation/navigation_texts.h"

#include <QTextBoundaryFinder>

#include "l10n/translations.h"

namespace halvyn {

bool topNavCompact(int windowWidth) { return windowWidth < kTopNavCompactBelow; }

std::string profileDisplayName(std::string_view language, const AuthState& auth) {
  if (!auth.user) return t(language, "Guest");
  const QString nickname = QString::fromStdString(auth.user->nickname);
  // Blanks count as no nickname, but the test's trimming is not carried into the returned name.
  if (!nickname.trimmed().isEmpty()) return auth.user->nickname;
  const std::string& email = auth.user->email;
  // Without an '@', find gives npos and substr returns the whole address; "ann@host" gives "ann".
  return email.substr(0, email.find('@'));
}

QString profileAvatarLetter(const std::string& displayName) {
  const QString name = QString::fromStdString(displayName).trimmed();
  if (name.isEmpty()) return QStringLiteral("P");
  // One user-perceived character, so an emoji or a combined letter stays whole.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
  const qsizetype end = finder.toNextBoundary();
  return name.left(end > 0 ? end : 1).toUpper();
}

QString unreadBadgeText(std::int64_t count) {
  if (count <= 0) return {};
  if (count >= 100) return QStringLiteral("99+");
  return QString::number(count);
}

}  // namespace halvyn
