/*
 * Checks a start-up handshake: a command-line argument carries an identity, a nonce and a path as
 * base64-encoded JSON, and a receipt is written to that path once content has been painted.
 * Parsing either yields an object or refuses the arguments. The receipt tests drain the event loop
 * after reporting a paint, before they look at the disk. A receipt that cannot be written, or a
 * later framework error, leaves no file and marks the object as failed.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "base/codec/base64.h"
#include "models/json.h"
#include "services/update/windows_update_readiness.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

// Has the accepted form, 32 lower-case hexadecimal characters. The same value must also appear in
// the receipt's file name.
const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::string argumentFor(const Json& record) {
  return std::string(WindowsUpdateReadiness::kArgumentPrefix) + base64Encode(record.dump());
}

// The defaults are valid, so a caller passes just the field it wants to change.
Json record(std::string path, std::string nonce = kNonce,
            std::string identity = WindowsUpdateReadiness::kIdentity) {
  return Json{{"identity", identity}, {"nonce", nonce}, {"path", path}};
}

TEST(UpdateReadinessArgument, AcceptsOneValidRecord) {
  const std::string path = "C:\\Temp\\application-ready-" + kNonce + ".json";
  // An unrelated argument beside the record is ignored; what counts is that exactly one argument
  // has the prefix.
  auto readiness = WindowsUpdateReadiness::fromArguments({"--smoke", argumentFor(record(path))});
  ASSERT_TRUE(readiness);
  EXPECT_EQ(readiness->receiptPath(), path);
  EXPECT_EQ(readiness->nonce(), kNonce);
  // UNC and forward-slash drive paths are absolute too.
  EXPECT_TRUE(WindowsUpdateReadiness::fromArguments(
      {argumentFor(record("\\\\host\\share\\application-ready-" + kNonce + ".json"))}));
  EXPECT_TRUE(WindowsUpdateReadiness::fromArguments(
      {argumentFor(record("D:/x/application-ready-" + kNonce + ".json"))}));
}

TEST(UpdateReadinessArgument, RefusesEveryBrokenRule) {
  const std::string good = "C:\\Temp\\application-ready-" + kNonce + ".json";
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  const std::string prefix = WindowsUpdateReadiness::kArgumentPrefix;
  // Two valid records are refused even when identical. The upper-case row uses the same nonce in
  // its path, so letter case is its sole fault, while the row with 32 times "a" has a well-formed
  // file name that does not match the nonce.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"none", {}},
      {"two arguments", {argumentFor(record(good)), argumentFor(record(good))}},
      {"other identity", {argumentFor(record(good, kNonce, "1.6.58+2026010101"))}},
      {"upper-case nonce",
       {argumentFor(record("C:\\application-ready-" + upper + ".json", upper))}},
      {"short nonce", {argumentFor(record("C:\\application-ready-abc.json", kNonce.substr(1)))}},
      {"long nonce", {argumentFor(record(good, kNonce + "0"))}},
      {"receipt of another nonce",
       {argumentFor(record("C:\\application-ready-" + std::string(32, 'a') + ".json"))}},
      {"relative path", {argumentFor(record("Temp\\application-ready-" + kNonce + ".json"))}},
      {"not base64", {prefix + "!!!"}},
      {"not an object", {prefix + base64Encode("[1,2]")}},
      {"not UTF-8", {prefix + base64Encode("{\"identity\":\"\xff\"}")}},
      {"nonce not a text",
       {argumentFor(
           Json{{"identity", WindowsUpdateReadiness::kIdentity}, {"nonce", 5}, {"path", good}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WindowsUpdateReadiness::fromArguments(c.arguments));
  }
}

TEST(UpdateReadinessReceipt, FirstContentIsWrittenOnce) {
  TempDir dir;
  const std::string path =
      dir.file(QString::fromStdString("application-ready-" + kNonce + ".json")).toStdString();
  auto readiness = WindowsUpdateReadiness::fromArguments({argumentFor(record(path))});
  ASSERT_TRUE(readiness);
  // Both paints are reported before events are drained. The receipt must still name the first
  // content, not the latest.
  readiness->contentPainted("required-update");
  readiness->contentPainted("desktop-shell");
  drainEvents();
  QFile file(QString::fromStdString(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const Json receipt = Json::parse(file.readAll().toStdString());
  // Parsing and dumping the file again makes the comparison independent of whitespace in it.
  EXPECT_EQ(receipt.dump(),
            readiness->receiptJson("required-update", QCoreApplication::applicationPid()));
  EXPECT_EQ(receipt["schema"], 1);
  EXPECT_EQ(receipt["content"], "required-update");
  // The receipt goes through a temporary file named after the target and the process id. None may
  // remain once the receipt is in place.
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path) + "." +
                             QString::number(QCoreApplication::applicationPid()) + ".tmp"));
}

TEST(UpdateReadinessReceipt, LeftoverTemporaryReceiptMeansNoReceipt) {
  TempDir dir;
  const QString path = dir.file(QString::fromStdString("application-ready-" + kNonce + ".json"));
  // Occupies the exact temporary name this process would use. The existing file is not
  // overwritten, so the attempt fails and no receipt appears.
  QFile leftover(path + "." + QString::number(QCoreApplication::applicationPid()) + ".tmp");
  ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
  leftover.close();
  auto readiness = WindowsUpdateReadiness::fromArguments({argumentFor(record(path.toStdString()))});
  readiness->contentPainted("desktop-shell");
  drainEvents();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_TRUE(readiness->failed());
}

TEST(UpdateReadinessReceipt, MissingFolderMeansNoReceipt) {
  TempDir dir;
  // The "missing" folder is never created here, and the writer does not create it either.
  const QString path =
      dir.file(QString::fromStdString("missing/application-ready-" + kNonce + ".json"));
  auto readiness = WindowsUpdateReadiness::fromArguments({argumentFor(record(path.toStdString()))});
  readiness->contentPainted("desktop-shell");
  drainEvents();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_TRUE(readiness->failed());
}

TEST(UpdateReadinessReceipt, FrameworkErrorRemovesTheReceipt) {
  TempDir dir;
  const QString path = dir.file(QString::fromStdString("application-ready-" + kNonce + ".json"));
  auto readiness = WindowsUpdateReadiness::fromArguments({argumentFor(record(path.toStdString()))});
  // Must come before the error is logged, since it is what ties framework messages to the receipt.
  readiness->observeFrameworkErrors();
  readiness->contentPainted("desktop-shell");
  drainEvents();
  // Establishes that the receipt was there, so its absence below means removal and not a write
  // that never happened.
  ASSERT_TRUE(QFile::exists(path));
  // The file is checked straight after this call without draining events, so the removal has to
  // happen while the message is being handled.
  qCritical("framework error after the first frame");
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_TRUE(readiness->failed());
  // Later paints write nothing again.
  readiness->contentPainted("desktop-shell");
  drainEvents();
  EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
}  // namespace halvyn::test
