#pragma once

#include <exception>
#include <string>

namespace halvyn {

// The user's text for a failed controller request: "HALVYNService request timed out",
// "HALVYNService is not running" for any failure to reach the service, else the failure's own
// text without the prefixes error types put before it.
std::string formatControllerRuntimeError(const std::exception_ptr& failure);
std::string formatControllerRuntimeError(const std::exception& failure);

}  // namespace halvyn
