#pragma once

#include <string>
#include <string_view>

#include "models/json.h"

namespace halvyn {

// Where matched traffic goes. Every stored and transmitted form is the upper-case name.
enum class RoutingAction { direct, proxy };

// "DIRECT" or "PROXY".
std::string_view apiValue(RoutingAction action);
// Exactly "DIRECT" (after trimming and upper-casing the value's text form) is direct; anything
// else, an absent value included, is proxy.
RoutingAction parseRoutingAction(const Json& value);

}  // namespace halvyn
