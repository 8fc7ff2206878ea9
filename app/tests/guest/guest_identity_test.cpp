/*
 * Checks how a guest device is identified and how it proves itself, from reading a machine id,
 * through creating and storing an Ed25519 key pair, to signing a request with it. The machine id
 * and runner tests start real child processes through QtProcessRunner, but time limits are counted
 * on a VirtualClock, so a limit passes only when the test advances it. The identity and proof
 * tests replace the machine with a fixed id and the secret store with one in memory, whose log and
 * entries show exactly what a load wrote.
 */
#include "services/guest/guest_identity.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <csignal>

#include "base/codec/base64.h"
#include "base/crypto/ed25519.h"
#include "services/guest/machine_guid.h"
#include "services/platform/process_runner.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::MemorySecretStore;
using test::runTask;
using test::taskError;

// Gives the same id every time, so the results of a load depend on the secret store alone.
class FixedMachine final : public MachineGuidSource {
 public:
  QCoro::Task<std::string> machineId() override { co_return "windows:0f7c1d2e-aaaa-bbbb"; }
};

// A stand-in for reg.exe: a shell script that prints `output` and exits with `code`.
QString writeTool(const test::TempDir& dir, const QString& body) {
  // The name is fixed, so a second call with the same folder replaces the earlier script; the case
  // loop below relies on that.
  const QString path = dir.file(QStringLiteral("reg.exe"));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
  // Closing flushes the script and gives up the write handle, both needed before it is run: Linux
  // can refuse to start a file that is still open for writing.
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

TEST(MachineGuidTest, ReadsRegOutputThroughARealProcess) {
  test::TempDir dir;
  test::VirtualClock clock;
  QtProcessRunner runner(&clock);
  struct Case {
    QString script;
    std::string expected;
  };
  // Each case expects either an id or an error text. The first shows that line ends and trailing
  // blanks are cut and capitals lowered; the second that the value's name and type match in any
  // case and that eight characters are enough, while the five of "short" are not. A non-zero exit
  // reads as unavailable, not invalid. Backslashes are escaped twice, once for C++ and once for
  // the shell's printf: four here print as one.
  const std::vector<Case> cases = {
      {"printf '\\r\\nHKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Cryptography\\r\\n    "
       "MachineGuid    REG_SZ    7E2B1C9A-0D4E-4F1A-9C3B-2A5D6E7F8091  \\r\\n'",
       "windows:7e2b1c9a-0d4e-4f1a-9c3b-2a5d6e7f8091"},
      {"echo '    machineguid reg_sz abcdefgh'", "windows:abcdefgh"},
      {"echo 'nothing here'", "Windows MachineGuid is invalid"},
      {"echo '    MachineGuid    REG_SZ    short'", "Windows MachineGuid is invalid"},
      {"echo 'ERROR: not found' >&2; exit 1", "Windows MachineGuid is unavailable"},
  };
  for (const auto& c : cases) {
    RegistryMachineGuidSource source(&runner, writeTool(dir, c.script).toStdString());
    // Receives the id or the exception's text, so one comparison serves both kinds of case.
    std::string got;
    try {
      got = runTask(source.machineId());
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.script.toStdString();
  }
}

TEST(MachineGuidTest, ToolThatHangsTimesOutAfterTwoSeconds) {
  test::TempDir dir;
  test::VirtualClock clock;
  QtProcessRunner runner(&clock);
  // exec turns the shell into sleep instead of starting a child, so killing the process leaves no
  // sleep behind.
  RegistryMachineGuidSource source(&runner, writeTool(dir, "exec sleep 30").toStdString());
  std::string error;
  // The lambda captures nothing and takes pointers as parameters: captures would live in the
  // lambda object, which is gone after this statement, while parameters are kept in the
  // coroutine's frame.
  auto pending = [](RegistryMachineGuidSource* s, std::string* out) -> QCoro::Task<void> {
    try {
      co_await s->machineId();
    } catch (const std::exception& e) {
      *out = e.what();
    }
  }(&source, &error);
  test::drainEvents();
  // One millisecond short of the limit nothing may have failed yet; the next one reaches 2000. The
  // kill then takes real time, so the test spins for the error instead of expecting it at once.
  clock.advance(Millis(1999));
  EXPECT_TRUE(error.empty());
  clock.advance(Millis(1));
  ASSERT_TRUE(test::spinUntil([&] { return !error.empty(); }));
  EXPECT_NE(error.find("did not end within 2000 ms"), std::string::npos) << error;
}

TEST(MachineGuidTest, LinuxReadsTheMachineIdFile) {
  test::TempDir dir;
  auto files = createNativeFileSystem();
  const std::string path = dir.file(QStringLiteral("machine-id")).toStdString();
  QFile file(QString::fromStdString(path));
  file.open(QIODevice::WriteOnly);
  file.write("4F1A9C3B2A5D6E7F80917E2B1C9A0D4E\n");
  file.close();
  // The temporary source lives to the end of the full expression, so it outlasts the task that
  // runTask drives. The file's capitals and line end are normalised as for the registry, and the
  // prefix is the same.
  EXPECT_EQ(runTask(MachineIdFileSource(files.get(), path).machineId()),
            "windows:4f1a9c3b2a5d6e7f80917e2b1c9a0d4e");
  EXPECT_EQ(taskError(MachineIdFileSource(files.get(), path + ".missing").machineId()),
            "Windows MachineGuid is unavailable");
}

// The virtual clock never moves here, so neither error can be a time-out: the first program is
// refused for its relative path, the second is absolute but does not exist.
TEST(ProcessRunnerTest, RefusesRelativeProgramsAndReportsStartFailures) {
  test::VirtualClock clock;
  QtProcessRunner runner(&clock);
  EXPECT_NE(taskError(runner.run("reg.exe", {}, Millis(1000))).find("absolute path"),
            std::string::npos);
  EXPECT_NE(taskError(runner.run("/nonexistent/reg.exe", {}, Millis(1000))).find("cannot start"),
            std::string::npos);
}

// Qt's warnings while it lives.
class QtWarnings {
 public:
  // Installing a handler returns the one before it, which the destructor puts back. Meanwhile
  // messages are collected and not passed on.
  QtWarnings() { _previous = qInstallMessageHandler(&QtWarnings::record); }
  ~QtWarnings() { qInstallMessageHandler(_previous); }
  // Static because Qt takes a plain function pointer, which carries no object. The list therefore
  // outlives each instance, and a test has to clear it before use.
  static QStringList& lines() {
    static QStringList l;
    return l;
  }

 private:
  static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
    lines().push_back(message);
  }
  QtMessageHandler _previous = nullptr;
};

TEST(ProcessRunnerTest, AProgramPastItsTimeLimitIsKilledAndReapedWithoutAWarning) {
  test::TempDir dir;
  test::VirtualClock clock;
  QtProcessRunner runner(&clock);
  QtWarnings::lines().clear();
  QtWarnings warnings;
  const QString pidFile = dir.file(QStringLiteral("pid"));
  // The shell writes its own process id and then becomes sleep through exec, which keeps the id,
  // so the file names the very process that is to be killed.
  const QString tool = writeTool(dir, "echo $$ > '" + pidFile + "'; exec sleep 30");
  std::string error;
  auto pending = [](QtProcessRunner* r, std::string program,
                    std::string* out) -> QCoro::Task<void> {
    try {
      co_await r->run(std::move(program), {}, Millis(1000));
    } catch (const std::exception& e) {
      *out = e.what();
    }
  }(&runner, tool.toStdString(), &error);
  qint64 pid = 0;
  // The file can exist before its content does: an empty one reads as 0 and the wait goes on. Only
  // then is the limit let pass, so the program is known to be running.
  ASSERT_TRUE(test::spinUntil([&] {
    QFile file(pidFile);
    if (!file.open(QIODevice::ReadOnly)) return false;
    pid = file.readAll().trimmed().toLongLong();
    return pid > 0;
  }));
  clock.advance(Millis(1000));
  ASSERT_TRUE(test::spinUntil([&] { return !error.empty(); }));
  EXPECT_NE(error.find("did not end within 1000 ms"), std::string::npos) << error;
  test::drainEvents();
  // Reaped, not left a zombie: the process id is gone.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // QProcess prints this warning when it is destroyed while its program still runs.
  EXPECT_TRUE(QtWarnings::lines().filter("Destroyed while process").isEmpty())
      << QtWarnings::lines().join('\n').toStdString();
}

TEST(GuestIdentityTest, MakesAKeyPairOnceAndKeepsIt) {
  FixedMachine machine;
  MemorySecretStore secrets;
  auto first = runTask(GuestAccessIdentity::load(&machine, &secrets));
  EXPECT_EQ(first.machineId(), "windows:0f7c1d2e-aaaa-bbbb");
  // 32 bytes are 256 bits, at 6 bits a character 43 characters in base64url without padding. The
  // private entry has the same length, as it holds the 32-byte seed.
  EXPECT_EQ(first.encodedPublicKey().size(), 43u);
  EXPECT_EQ(secrets.peek(GuestAccessIdentity::kPublicKeyKey), first.encodedPublicKey());
  EXPECT_EQ(secrets.peek(GuestAccessIdentity::kPrivateKeyKey)->size(), 43u);
  // Pins the order of the writes as well as their number: private key first, then public. The
  // second load below must add none.
  EXPECT_EQ(secrets.log, (std::vector<std::string>{"set halvyn.guest.ed25519.private.v1",
                                                   "set halvyn.guest.ed25519.public.v1"}));
  auto again = runTask(GuestAccessIdentity::load(&machine, &secrets));
  EXPECT_EQ(again.publicKey(), first.publicKey());
  EXPECT_EQ(secrets.log.size(), 2u);
}

TEST(GuestIdentityTest, StoredKeyForms) {
  FixedMachine machine;
  const auto pair = crypto::ed25519Generate();
  {
    // A public key alone cannot sign, so it is not kept: load makes a new pair and writes both
    // halves.
    MemorySecretStore onlyPublic;
    onlyPublic.seed(GuestAccessIdentity::kPublicKeyKey, base64UrlEncode(pair.publicKey));
    auto identity = runTask(GuestAccessIdentity::load(&machine, &onlyPublic));
    EXPECT_NE(identity.publicKey(), pair.publicKey);
    EXPECT_EQ(onlyPublic.log.size(), 2u) << "both entries are rewritten";
  }
  {
    MemorySecretStore padded;
    // 43 characters and one "=" make the padded form of the same key, which must be read as well.
    padded.seed(GuestAccessIdentity::kPrivateKeyKey, base64UrlEncode(pair.privateSeed) + "=");
    padded.seed(GuestAccessIdentity::kPublicKeyKey, base64UrlEncode(pair.publicKey) + "=");
    auto identity = runTask(GuestAccessIdentity::load(&machine, &padded));
    EXPECT_EQ(identity.publicKey(), pair.publicKey);
  }
  // Unlike a missing private key, one that is present but unreadable makes load fail, even beside
  // a good public key, and the stored entry stays as it was.
  for (const char* bad : {"short", "", "!!!!"}) {
    MemorySecretStore broken;
    broken.seed(GuestAccessIdentity::kPrivateKeyKey, bad);
    broken.seed(GuestAccessIdentity::kPublicKeyKey, base64UrlEncode(pair.publicKey));
    EXPECT_EQ(taskError(GuestAccessIdentity::load(&machine, &broken)),
              "invalid stored guest device key");
    EXPECT_EQ(broken.peek(GuestAccessIdentity::kPrivateKeyKey), std::string(bad))
        << "an unreadable key is never replaced";
  }
  MemorySecretStore failing;
  // An error of the store itself comes through unchanged and is not taken for an absent key.
  failing.failOpen("secret store locked");
  EXPECT_EQ(taskError(GuestAccessIdentity::load(&machine, &failing)), "secret store locked");
}

TEST(GuestProofTest, ProofTextIsByteExact) {
  // Eight fields joined by seven line feeds, with none at the end. The heading, the platform and
  // the client version are not arguments: proofText adds them, so a new client version changes
  // this expectation.
  const std::string text =
      GuestAccessIdentity::proofText("windows:abc12345", "PUBKEY", 1767225600, "NONCE", 0);
  EXPECT_EQ(text,
            "halvyn/guest-proof/v1\nwindows:abc12345\nPUBKEY\n1767225600\nNONCE\nwindows\n"
            "1.6.59\n0");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

TEST(GuestProofTest, SignedRequestVerifiesAndNeverRepeats) {
  FixedMachine machine;
  MemorySecretStore secrets;
  auto identity = runTask(GuestAccessIdentity::load(&machine, &secrets));
  // The 999 ms show that the timestamp is cut to whole seconds, not rounded: it must be
  // 1767225600, not 1767225601.
  test::VirtualClock clock(1'767'225'600'999);
  auto context =
      GuestMonitoringContext::make("inst-1", "10.0.22631", "x64", "zh_CN", "Asia/Shanghai");
  // Two requests from identical input at the same instant, so a difference between them has to
  // come from the nonce.
  const Json a = identity.signedRequest(context, 7, clock);
  const Json b = identity.signedRequest(context, 7, clock);
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // The order is checked too. It is not alphabetical, so the Json type has to keep keys as they
  // were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "machine_id", "device_public_key", "proof_signature", "timestamp", "nonce",
                      "platform", "client_version", "local_cache_version", "installation_id",
                      "guest_session_id", "os_name", "os_version", "architecture", "language",
                      "timezone", "release_channel", "source"}));
  EXPECT_EQ(a["timestamp"], 1767225600);
  EXPECT_EQ(a["nonce"].get<std::string>().size(), 32u);
  // An Ed25519 signature has 64 bytes, 512 bits, which take 86 base64url characters without
  // padding.
  EXPECT_EQ(a["proof_signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(a["os_name"], "Windows 11");
  EXPECT_EQ(a["language"], "zh-CN");
  EXPECT_EQ(a["release_channel"], "stable");
  EXPECT_EQ(a["source"], "windows-client");
  const std::string session = a["guest_session_id"];
  EXPECT_EQ(session.size(), 36u);
  EXPECT_EQ(session.rfind("gss_", 0), 0u);
  EXPECT_NE(a["nonce"], b["nonce"]);
  EXPECT_NE(a["proof_signature"], b["proof_signature"]);
  // The text is rebuilt from the values in the request, with the cache version 7 passed above, so
  // the signature is shown to cover what is actually sent.
  const std::string text = GuestAccessIdentity::proofText(a["machine_id"], a["device_public_key"],
                                                          a["timestamp"], a["nonce"], 7);
  EXPECT_TRUE(crypto::ed25519Verify(identity.publicKey(), text,
                                    *base64UrlDecode(a["proof_signature"].get<std::string>())));
}

}  // namespace
}  // namespace halvyn
