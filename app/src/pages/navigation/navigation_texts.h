#pragma once

// Texts and rules of the navigation bar and the title bar.

#include <QString>
#include <string>
#include <string_view>

#include "models/auth_session.h"

namespace halvyn {

// Narrower windows get the compact bar.
inline constexpr int kTopNavCompactBelow = 1400;
bool topNavCompact(int windowWidth);

// The profile button's name: the nickname, else the e-mail's local part, else "Guest".
std::string profileDisplayName(std::string_view language, const AuthState& auth);
// The avatar's letter: the first character of the trimmed name in upper case, "P" for none.
QString profileAvatarLetter(const std::string& displayName);
// The unread badge: nothing for 0, the count up to 99, then "99+".
QString unreadBadgeText(std::int64_t count);

}  // namespace halvyn
