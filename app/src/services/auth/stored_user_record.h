#pragma once

#include <optional>
#include <string>

#include "models/json.h"
#include "models/user_info.h"

namespace halvyn {

// The user record that the session store keeps beside the tokens, as one JSON object with its
// keys in a fixed order.
Json _encodeUser(const UserInfo& user);

// The stored record read back. Nothing when the text is missing or blank, is not a JSON object,
// holds a list key of another type, or names another user than `storedUserId`.
std::optional<UserInfo> _decodeUser(const std::optional<std::string>& text,
                                    const std::string& storedUserId);

}  // namespace halvyn
