/*
 * Turns a failed controller request into one of two fixed service messages or the failure's own
 * text. Known exception types are decided first; other failures are judged by words in their
 * message. The pointer overload unwraps its exception and hands it to the other overload, so both
 * give the same text.
 */
#include "services/runtime/controller_errors.h"

#include <string_view>

#include "base/async/with_timeout.h"
#include "models/json_readers.h"
#include "services/http/http_errors.h"

namespace halvyn {

namespace {

constexpr std::string_view kTimedOut = "HALVYNService request timed out";
constexpr std::string_view kNotRunning = "HALVYNService is not running";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string fromText(const std::string& raw) {
  const std::string text = trimText(raw);
  // The lowered copy serves matching only; the returned text keeps its case.
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (contains(lower, "timeoutexception") || contains(lower, "future not completed")) {
    return std::string(kTimedOut);
  }
  if (contains(lower, "socketexception") || contains(lower, "clientexception") ||
      contains(lower, "httpexception") || contains(lower, "connection refused") ||
      (contains(lower, "refused") && contains(lower, "127.0.0.1")) ||
      contains(lower, "127.0.0.1:9090") || contains(lower, "127.0.0.1:19090") ||
      contains(lower, "/configs")) {
    return std::string(kNotRunning);
  }
  // The state-error prefix (either form), then the generic one, each at most once.
  std::string rest = text;
  for (std::string_view prefix : {"Bad state:", "StateError:"}) {
    if (std::string_view(rest).starts_with(prefix)) {
      rest = trimText(std::string_view(rest).substr(prefix.size()));
      break;
    }
  }
  // The order matters: "Bad state: Exception: x" gives "x", but "Exception: Bad state: x" gives
  // "Bad state: x".
  if (std::string_view(rest).starts_with("Exception:")) {
    rest = trimText(std::string_view(rest).substr(std::string_view("Exception:").size()));
  }
  return rest;
}

}  // namespace

std::string formatControllerRuntimeError(const std::exception& failure) {
  if (dynamic_cast<const TimeoutError*>(&failure) != nullptr) return std::string(kTimedOut);
  if (dynamic_cast<const HttpError*>(&failure) != nullptr) return std::string(kNotRunning);
  return fromText(failure.what());
}

std::string formatControllerRuntimeError(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return formatControllerRuntimeError(e);
  } catch (...) {
  }
  // Reached for a null pointer and for a thrown value that is not a std::exception.
  return fromText("Unknown error");
}

}  // namespace halvyn
