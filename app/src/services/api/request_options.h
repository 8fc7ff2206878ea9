#pragma once

#include <optional>
#include <string>

#include "services/api/halvyn_api.h"

namespace halvyn {

// The options of one backend request: its method, the bearer token when it needs one, and the body.
inline HALVYNApi::RequestOptions requestOptions(std::string method,
                                                std::optional<std::string> token = std::nullopt,
                                                std::optional<Json> body = std::nullopt) {
  HALVYNApi::RequestOptions options;
  options.method = std::move(method);
  options.token = std::move(token);
  options.body = std::move(body);
  return options;
}

}  // namespace halvyn
