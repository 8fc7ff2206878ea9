#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "models/api_error.h"

namespace halvyn {

// Whether a failed exchange may be resent to another host.
enum class ApiTransportFailure {
  none,        // not a transport failure, or an abort by the client itself
  beforeSend,  // the request cannot have reached the server
  ambiguous,   // the request may have reached the server
};

ApiTransportFailure classifyApiTransportFailure(std::exception_ptr failure);
// GET and HEAD after any transport failure; other methods only when nothing can have been sent.
bool mayRetryApiCallAfterFailover(std::string_view method, ApiTransportFailure failure);

}  // namespace halvyn
