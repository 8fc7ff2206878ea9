/*
 * Checks that the signed proofs of one client share a single load of the machine id, device
 * identity and key pair, and that a failed load is remembered rather than retried. The sources
 * count their reads and sit on in-memory stores, so a second proofs object over the same stores
 * acts as a later run of the client.
 */
#include "services/api/guest_device_proofs.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/codec/base64.h"
#include "base/crypto/ed25519.h"
#include "services/telemetry/client_activation_reporter.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::MemoryPreferencesStore;
using test::MemorySecretStore;
using test::runTask;
using test::taskError;

// Counts its reads; fails while `failure` is set.
class CountingMachine final : public MachineGuidSource {
 public:
  int reads = 0;
  std::string failure;
  QCoro::Task<std::string> machineId() override {
    // Counted before the throw, so a failed read shows in the count too.
    ++reads;
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return "windows:7e2b1c9a-0d4e-4f1a-9c3b-2a5d6e7f8091";
  }
};

// Owns what the proofs point to, so it has to outlive the objects that make() returns.
struct Sources {
  CountingMachine machine;
  MemorySecretStore secrets;
  MemoryPreferencesStore prefs;
  FixedLocaleInfo locale{"zh_CN", "China Standard Time"};
  test::VirtualClock clock;
  int deviceLoads = 0;

  GuestDeviceProofs make() {
    return GuestDeviceProofs(
        GuestProofSources{&machine, &secrets, &prefs, &locale},
        [this]() -> QCoro::Task<ClientDeviceIdentity> {
          ++deviceLoads;
          return ClientDeviceIdentity::load(&prefs, "10.0.22631");
        },
        &clock);
  }
};

TEST(GuestDeviceProofsTest, OneLoadPerClientSharedByConcurrentProofs) {
  Sources s;
  auto proofs = s.make();
  // Both calls are made before either is run to its end, so the second can meet the load the first
  // one started.
  auto a = proofs.signedRequest();
  auto b = proofs.signedRequest(3);
  const Json first = runTask(std::move(a));
  const Json second = runTask(std::move(b));
  EXPECT_EQ(s.machine.reads, 1);
  EXPECT_EQ(s.deviceLoads, 1);
  EXPECT_EQ(s.secrets.log.size(), 2u) << "one key pair made";

  EXPECT_EQ(first["local_cache_version"], 0);
  EXPECT_EQ(second["local_cache_version"], 3);
  EXPECT_EQ(first["guest_session_id"], second["guest_session_id"]);
  EXPECT_EQ(first["installation_id"],
            s.prefs.getString(ClientActivationReporter::kInstallationIdKey).value());
  EXPECT_EQ(first["os_version"], "10.0.22631");
  EXPECT_EQ(first["os_name"], "Windows 11");
  // The locale source says zh_CN; the proof carries it with a hyphen.
  EXPECT_EQ(first["language"], "zh-CN");
  EXPECT_EQ(first["timezone"], "China Standard Time");
  EXPECT_EQ(first["architecture"], ClientActivationReporter::runtimeArch());

  const auto publicKey = base64UrlDecode(*s.secrets.peek(GuestAccessIdentity::kPublicKeyKey));
  // The text is rebuilt from the proof's own fields, with cache version 0 as in the first request,
  // and checked against the stored public key.
  const std::string text = GuestAccessIdentity::proofText(
      first["machine_id"], first["device_public_key"], first["timestamp"], first["nonce"], 0);
  EXPECT_TRUE(crypto::ed25519Verify(*publicKey, text,
                                    *base64UrlDecode(first["proof_signature"].get<std::string>())));

  // Another client (another run) keeps the key pair but draws a new session id.
  auto next = s.make();
  const Json third = runTask(next.signedRequest());
  EXPECT_EQ(third["device_public_key"], first["device_public_key"]);
  EXPECT_NE(third["guest_session_id"], first["guest_session_id"]);
}

TEST(GuestDeviceProofsTest, FailedLoadIsKeptForTheClientsLife) {
  Sources s;
  s.machine.failure = "Windows MachineGuid is unavailable";
  auto proofs = s.make();
  EXPECT_EQ(taskError(proofs.signedRequest()), "Windows MachineGuid is unavailable");
  // The cause is gone, yet the next call fails with the same message and the read count stays at
  // 1.
  s.machine.failure.clear();
  EXPECT_EQ(taskError(proofs.identity()), "Windows MachineGuid is unavailable");
  EXPECT_EQ(s.machine.reads, 1);

  // With no sources and no loader the request fails with its own message.
  GuestDeviceProofs unwired({}, {}, &s.clock);
  EXPECT_EQ(taskError(unwired.signedRequest()), "guest device identity is not available");
}

}  // namespace
}  // namespace halvyn
