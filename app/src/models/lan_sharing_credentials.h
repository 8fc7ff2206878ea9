#pragma once

#include <QCoro/QCoroTask>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/single_flight.h"
#include "base/store/secret_store.h"

namespace halvyn {

// The password that other machines of the local network give to use the shared mixed port. Made
// once at random, kept in the secret store and in memory. One object for the life of the app,
// shared by the runtime control and the shell.
class LanSharingCredentials {
 public:
  static constexpr std::string_view kSecretKey = "halvyn.lan.credentials.v1";
  static constexpr std::string_view kUserName = "halvyn";

  explicit LanSharingCredentials(SecretStore& secrets) : _secrets(&secrets) {}
  LanSharingCredentials(const LanSharingCredentials&) = delete;
  LanSharingCredentials& operator=(const LanSharingCredentials&) = delete;

  // The current password: from memory, else from the store, else a new stored one. Concurrent
  // callers share one load, so at most one password is made.
  QCoro::Task<std::string> ensureLoaded();
  // The password held in memory, "" until one was loaded or made.
  std::string current() const { return _current.value_or(""); }
  // A new password, stored and current. A failing store write leaves the previous one current.
  QCoro::Task<std::string> rotate();
  // Stores `password` and makes it current; throws "LAN sharing credentials are unavailable" for
  // a text that is no valid password (nothing changes then).
  QCoro::Task<void> restore(std::string password);

  // Exactly 32 characters of the base64url alphabet.
  static bool isValid(std::string_view password);
  // The core configuration lines that demand the password on the shared port (none when sharing
  // is off). Throws "LAN sharing credentials are unavailable" when on with an invalid password.
  static std::vector<std::string> configLines(bool enabled, std::string_view password);

 private:
  QCoro::Task<std::string> _load();

  SecretStore* _secrets;
  std::optional<std::string> _current;
  SingleFlight<std::string> _pending;
};

}  // namespace halvyn
