#pragma once

#include <QCoro/QCoroTask>
#include <optional>

#include "base/store/secret_store.h"
#include "services/guest/guest_authorization.h"

namespace halvyn {

// Keeps the last accepted guest answer in the secret store, so that a restart within the
// capability's lifetime needs no request. A cached answer is verified again, in full, before use.
class GuestAccessCache {
 public:
  static constexpr const char* kKey = "halvyn.guest.authorization.v1";

  GuestAccessCache(SecretStore* secrets, const GuestCapabilityVerifier* verifier)
      : _secrets(secrets), _verifier(verifier) {}

  QCoro::Task<void> save(GuestAuthorization authorization);
  // The cached grant when it still verifies against the current time; an entry that does not is
  // deleted. A failing secret store passes its error on.
  QCoro::Task<std::optional<GuestAuthorization>> load(GuestAccessIdentity identity);
  QCoro::Task<void> clear();

 private:
  SecretStore* _secrets;
  const GuestCapabilityVerifier* _verifier;
};

}  // namespace halvyn
