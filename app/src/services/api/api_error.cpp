#include "services/api/api_error.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/json_parse.h"
#include "models/json.h"
#include "models/json_readers.h"
#include "services/api/account_operations.h"
#include "services/http/http_errors.h"

namespace halvyn {

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Socket failures that happen before anything of the request is written.
bool isBeforeSendSocketFailure(const HttpSocketError& error) {
  static constexpr std::array kPhrases = {
      "failed host lookup",
      "no address associated",
      "nodename nor servname",
      "name or service not known",
      "temporary failure in name resolution",
      "no such host",
      "connection refused",
      "network is unreachable",
      "no route to host",
      "host is unreachable",
  };
  static constexpr std::array kCodes = {61, 111, 10061, 51,    101,  10051,
                                        65, 113, 10065, 11001, 11004};
  const std::string text = lower(error.what());
  if (std::any_of(kPhrases.begin(), kPhrases.end(),
                  [&](const char* phrase) { return text.find(phrase) != std::string::npos; })) {
    return true;
  }
  return std::find(kCodes.begin(), kCodes.end(), error.osErrorCode()) != kCodes.end();
}

}  // namespace

HALVYNApiError::HALVYNApiError(std::string code, std::string message, std::string detail,
                               int statusCode)
    : _code(std::move(code)),
      _message(std::move(message)),
      _detail(std::move(detail)),
      _statusCode(statusCode),
      _text(toString()) {}

bool HALVYNApiError::isUnauthorized() const {
  static constexpr std::array kCodes = {"AUTH_401",
                                        "401",
                                        "AUTH_REFRESH_EXPIRED",
                                        "AUTH_REFRESH_INVALID",
                                        "AUTH_SESSION_REVOKED",
                                        "AUTH_ACCOUNT_DISABLED"};
  return std::any_of(kCodes.begin(), kCodes.end(), [&](const char* code) { return _code == code; });
}

std::int64_t HALVYNApiError::deviceLimit() const {
  if (trimText(_detail).empty()) return 0;
  const std::optional<Json> parsed = parseJson(_detail);
  if (!parsed || !parsed->is_object()) return 0;
  const auto found = parsed->find("device_limit");
  return found == parsed->end() ? 0 : _toInt(*found);
}

std::vector<DeviceSessionInfo> HALVYNApiError::activeDevices() const {
  std::vector<DeviceSessionInfo> devices;
  const std::optional<Json> parsed = parseJson(_detail);
  if (!parsed || !parsed->is_object()) return devices;
  const auto found = parsed->find("active_devices");
  if (found == parsed->end() || !found->is_array()) return devices;
  for (const auto& entry : *found) {
    if (auto device = deviceSessionFromJson(entry)) devices.push_back(std::move(*device));
  }
  return devices;
}

ApiTransportFailure classifyApiTransportFailure(std::exception_ptr failure) {
  if (!failure) return ApiTransportFailure::none;
  try {
    std::rethrow_exception(failure);
  } catch (const HttpAbortedError&) {
    return ApiTransportFailure::none;
  } catch (const HttpTlsError& e) {
    // Only a failed handshake is certain to come before the request left; any later TLS
    // failure may follow a request the server already has.
    return e.handshake() ? ApiTransportFailure::beforeSend : ApiTransportFailure::ambiguous;
  } catch (const HttpSocketError& e) {
    return isBeforeSendSocketFailure(e) ? ApiTransportFailure::beforeSend
                                        : ApiTransportFailure::ambiguous;
  } catch (const TimeoutError&) {
    return ApiTransportFailure::ambiguous;
  } catch (const HttpError&) {
    return ApiTransportFailure::ambiguous;
  } catch (...) {
    return ApiTransportFailure::none;
  }
}

bool mayRetryApiCallAfterFailover(std::string_view method, ApiTransportFailure failure) {
  if (failure == ApiTransportFailure::none) return false;
  const std::string upper = [&] {
    std::string out(method);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }();
  if (upper == "GET" || upper == "HEAD") return true;
  return failure == ApiTransportFailure::beforeSend;
}

}  // namespace halvyn
