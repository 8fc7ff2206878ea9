/*
 * Decides from the exception of a failed exchange whether the same call may be sent again to
 * another host. The first function sorts the exception by type, and socket errors also by message
 * and code; the second combines that result with the HTTP method. Transport failures whose moment
 * is unknown count as ambiguous, which keeps a call that changes data from being carried out
 * twice.
 */
#include "services/api/api_error.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "services/http/http_errors.h"

namespace halvyn {

namespace {

std::string lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can have.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Socket failures that happen before anything of the request is written.
bool isBeforeSendSocketFailure(const HttpSocketError& error) {
  // Keep these in lower case, because they are searched for in the lowered message.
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
  // The code is a second chance for messages worded differently; either match is enough.
  return std::find(kCodes.begin(), kCodes.end(), error.osErrorCode()) != kCodes.end();
}

}  // namespace

ApiTransportFailure classifyApiTransportFailure(std::exception_ptr failure) {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
  if (!failure) return ApiTransportFailure::none;
  try {
    // Handlers are tried from top to bottom, so the specific types have to stay ahead of the
    // general HttpError.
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
  // A POST after a refused connection may be resent, but a POST after a time-out may not.
  return failure == ApiTransportFailure::beforeSend;
}

}  // namespace halvyn
