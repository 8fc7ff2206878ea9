#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/with_timeout.h"
#include "models/device_session_info.h"

namespace halvyn {

// A refusal reported by the backend (or by an HTTP status). `code` is the backend's code, such
// as "AUTH_DEVICE_LIMIT", or the HTTP status in decimal.
class HALVYNApiError : public std::exception {
 public:
  HALVYNApiError(std::string code, std::string message, std::string detail, int statusCode);

  const std::string& code() const { return _code; }
  const std::string& message() const { return _message; }
  const std::string& detail() const { return _detail; }  // a JSON text for some codes
  int statusCode() const { return _statusCode; }

  // The message, or the code when the message is empty.
  std::string toString() const { return _message.empty() ? _code : _message; }
  const char* what() const noexcept override { return _text.c_str(); }

  // An expired or revoked session.
  bool isUnauthorized() const;
  bool isDeviceLimit() const { return _code == "AUTH_DEVICE_LIMIT"; }
  bool isGeneratedAccountRecovery() const {
    return _code == "AUTH_GENERATED_ACCOUNT_RECOVERY_REQUIRED";
  }
  // "device_limit" of the detail object, or 0.
  std::int64_t deviceLimit() const;
  // The devices a device-limit refusal names in its detail ("active_devices"); entries that do
  // not read as device sessions are dropped, and any other detail gives none.
  std::vector<DeviceSessionInfo> activeDevices() const;

 private:
  std::string _code;
  std::string _message;
  std::string _detail;
  int _statusCode;
  std::string _text;
};

// A failure of the client's own state or of a value the backend must send: "API client is
// closed", "invalid subscription response". The text is the message alone.
class ApiStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An answer whose body is not the JSON the road expects (not JSON, or not an object).
class ApiFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An exchange that did not finish within its time-out.
class ApiRequestTimeoutError : public TimeoutError {
 public:
  ApiRequestTimeoutError(const std::string& message, Millis duration)
      : TimeoutError(message), _duration(duration) {}
  Millis duration() const { return _duration; }

 private:
  Millis _duration;
};

}  // namespace halvyn
