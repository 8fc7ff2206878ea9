#include "models/account_deletion.h"

namespace halvyn {

Json accountDeletionRequestBody(const std::string& password) {
  Json body = Json::object();
  body["password"] = password;
  body["confirmation"] = "DELETE";
  return body;
}

}  // namespace halvyn
