/*
 * Manages one random LAN sharing password, cached in _current and stored through _secrets, and
 * renders it as configuration lines. ensureLoaded answers from the cache or runs _load through
 * _pending, and _load turns to rotate when the store holds no valid password. New passwords go
 * through restore, which checks, stores and then caches them.
 */
#include "models/lan_sharing_credentials.h"

#include <stdexcept>

#include "base/codec/base64.h"
#include "base/crypto/crypto.h"

namespace halvyn {
namespace {

constexpr const char* kUnavailable = "LAN sharing credentials are unavailable";

}  // namespace

QCoro::Task<std::string> LanSharingCredentials::ensureLoaded() {
  // A copy: QCoro's return_value moves from an lvalue it is handed.
  if (_current && isValid(*_current)) co_return std::string(*_current);
  co_return co_await _pending.run([this] { return _load(); });
}

QCoro::Task<std::string> LanSharingCredentials::_load() {
  const auto stored = co_await _secrets->read(std::string(kSecretKey));
  if (stored && isValid(*stored)) {
    _current = *stored;
    co_return *stored;
  }
  co_return co_await rotate();
}

QCoro::Task<std::string> LanSharingCredentials::rotate() {
  // 24 bytes make 32 base64 characters without padding (24 * 4 / 3), the length isValid demands.
  std::string password = base64UrlEncode(crypto::secureRandomBytes(24));
  co_await restore(password);
  co_return password;
}

QCoro::Task<void> LanSharingCredentials::restore(std::string password) {
  if (!isValid(password)) throw std::runtime_error(kUnavailable);
  // Stored before it is cached, so a write that throws leaves _current as it was.
  co_await _secrets->write(std::string(kSecretKey), password);
  _current = std::move(password);
}

// The accepted alphabet has no quote, backslash or colon, so configLines can put the password
// between quotes unescaped.
bool LanSharingCredentials::isValid(std::string_view password) {
  if (password.size() != 32) return false;
  for (char c : password) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> LanSharingCredentials::configLines(bool enabled,
                                                            std::string_view password) {
  if (!enabled) return {};
  if (!isValid(password)) throw std::runtime_error(kUnavailable);
  return {
      "authentication:",     "  - \"" + std::string(kUserName) + ":" + std::string(password) + "\"",
      "skip-auth-prefixes:", "  - 127.0.0.1/32",
      "  - ::1/128",
  };
}

}  // namespace halvyn
