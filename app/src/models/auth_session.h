#pragma once

#include <optional>
#include <string>

#include "models/user_info.h"

namespace halvyn {

// The result of a sign-in, a registration or a token renewal.
struct AuthSession {
  std::string accessToken;                  // never empty
  std::optional<std::string> refreshToken;  // absent when the backend sent none or an empty one
  UserInfo user;
  bool userIsPartial = false;  // only a renewal's user is partly known

  bool operator==(const AuthSession&) const = default;
};

// A session as the session store loads it back.
struct PersistedAuth {
  std::string accessToken;  // never empty in a loaded value
  std::optional<std::string> refreshToken;
  std::optional<UserInfo> user;  // absent when the stored record did not decode or match

  bool operator==(const PersistedAuth&) const = default;
};

// The shell's sign-in state; the default value is signed out.
struct AuthState {
  bool signedIn = false;
  std::optional<std::string> accessToken;
  std::optional<std::string> refreshToken;
  std::optional<UserInfo> user;

  bool operator==(const AuthState&) const = default;
};

}  // namespace halvyn
