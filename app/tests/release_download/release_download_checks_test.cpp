/*
 * Checks the decisions a release download rests on, each through a static function of the
 * installer and without any request. Inputs and expected results stand mostly in tables, where a
 * refusal shows either as the text of an exception or as an empty optional. Only the last test
 * touches the disk, below its own TempDir. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "base/crypto/crypto.h"
#include "services/update/release_download.h"
#include "support/test_support.h"

namespace halvyn::test {
namespace {

using Installer = DefaultWindowsReleaseInstaller;

// Turns the throwing check into a value, with "" for an accepted address, so that accepted and
// refused rows fit into one table. `redirect` matters for the text: the same plain HTTP address is
// reported differently as a first address and as a redirect target.
std::string validationError(const std::string& url, bool redirect) {
  try {
    Installer::validateOfficialUpdateUri(QUrl(QString::fromStdString(url)), ApiEndpoints(),
                                         redirect);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ReleaseDownloadChecks, OfficialUpdateAddresses) {
  struct Row {
    std::string url;
    bool redirect;
    std::string error;
  };
  // Letter case and a final dot in the host make no difference. "dl.halvyn.com.evil.test" holds an
  // official name but ends in another domain, so the end of the host has to decide. A user name or
  // password is refused with the host's message even when the host itself is right.
  const std::vector<Row> rows = {
      {"https://dl.halvyn.com/a.exe", false, ""},
      {"HTTPS://DL.HALVYN.NET/a.exe", false, ""},
      {"https://downloads.halvyn.org./a.exe", false, ""},
      {"https://halvyn.com/a.exe", true, ""},
      {"http://dl.halvyn.com/a.exe", false, "update download must use HTTPS"},
      {"http://dl.halvyn.com/a.exe", true, "update download redirected to an insecure URL"},
      {"ftp://dl.halvyn.com/a.exe", true, "update download redirected to an insecure URL"},
      {"https://dl.halvyn.com.evil.test/a.exe", false,
       "update download host is not an official domain"},
      {"https://halvyn.com.evil.test/a.exe", true,
       "update download host is not an official domain"},
      {"https://user@dl.halvyn.com/a.exe", false, "update download host is not an official domain"},
      {"https://:pw@dl.halvyn.com/a.exe", false, "update download host is not an official domain"},
      {"https://127.0.0.1/a.exe", false, "update download host is not an official domain"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(validationError(row.url, row.redirect), row.error) << row.url;
  }
}

TEST(ReleaseDownloadChecks, ProxyDirective) {
  EXPECT_EQ(Installer::releaseDownloadProxyDirective(7890), "PROXY 127.0.0.1:7890; DIRECT");
  EXPECT_EQ(Installer::releaseDownloadProxyDirective(1), "PROXY 127.0.0.1:1; DIRECT");
  EXPECT_EQ(Installer::releaseDownloadProxyDirective(65535), "PROXY 127.0.0.1:65535; DIRECT");
  // Valid ports run from 1 to 65535; a missing port and the values just outside the range give no
  // directive at all.
  for (std::optional<int> port : {std::optional<int>(), std::optional<int>(0),
                                  std::optional<int>(-1), std::optional<int>(65536)}) {
    EXPECT_FALSE(Installer::releaseDownloadProxyDirective(port));
  }
}

TEST(ReleaseDownloadChecks, ContentRange) {
  using Range = Installer::ContentRange;
  // Both ends are inclusive: 0-9/10 is all ten bytes, and 5-5/6 is the single last byte. Blanks
  // around the value are dropped, but a second blank inside it is not accepted. The twenty-digit
  // total is beyond a signed 64-bit number and must give no range instead of a wrapped one.
  const std::vector<std::pair<std::optional<std::string>, std::optional<Range>>> rows = {
      {"bytes 0-9/10", Range{0, 9, 10}},
      {"  bytes 100-299999/300000 ", Range{100, 299999, 300000}},
      {"bytes 5-5/6", Range{5, 5, 6}},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"bytes 0-9/*", std::nullopt},
      {"bytes 0-10/10", std::nullopt},  // end not below the total
      {"bytes 9-8/10", std::nullopt},   // end before start
      {"bytes -1-9/10", std::nullopt},
      {"bytes 0-9/10 extra", std::nullopt},
      {"bytes  0-9/10", std::nullopt},
      {"bytes +0-9/10", std::nullopt},
      {"bytes 0-9/99999999999999999999", std::nullopt},
  };
  for (const auto& [value, expected] : rows) {
    EXPECT_EQ(Installer::_parseContentRange(value), expected) << value.value_or("<none>");
  }
}

TEST(ReleaseDownloadChecks, SafeIdentity) {
  const auto identity = [](std::string version, std::int64_t build) {
    ReleaseUpdateInfo release;
    release.latestVersion = std::move(version);
    release.latestBuild = build;
    return Installer::_safeIdentity(release);
  };
  EXPECT_EQ(identity("2.0", 7), "2.0-7");
  // The blank, the slash and the backslash each become a dash, and one more dash joins the build
  // number.
  EXPECT_EQ(identity("2.0 beta/1\\x", 7), "2.0-beta-1-x-7");
  EXPECT_EQ(identity("1.6.59_rc-1", 2026112001), "1.6.59_rc-1-2026112001");
  // "ä" is two bytes in UTF-8 but yields one dash, the other being the joint before the build; a
  // dash for each byte would give "---3".
  EXPECT_EQ(identity("ä", 3), "--3");
}

TEST(ReleaseDownloadChecks, PortableExecutableStartAndFileChecksum) {
  TempDir dir;
  // The file is closed when the lambda ends, so the bytes are on disk before the caller uses the
  // path. WriteOnly also empties an existing file, which lets the loop below reuse "b".
  const auto write = [&](const std::string& name, const std::string& bytes) {
    QFile file(dir.file(QString::fromStdString(name)));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    return dir.file(QString::fromStdString(name)).toStdString();
  };
  // Two bytes are enough to pass: only the start is judged, not the rest of the format.
  EXPECT_NO_THROW(Installer::_verifyPortableExecutable(write("a", "MZ")));
  for (const std::string& bytes :
       {std::string(), std::string("M"), std::string("ZM rest"), std::string("mz rest")}) {
    try {
      Installer::_verifyPortableExecutable(write("b", bytes));
      ADD_FAILURE() << "accepted " << bytes;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "update installer is not a Windows executable");
    }
  }
  // Larger than one read of the stream.
  std::string large(200'000, 'q');
  // One different byte far into the file, so a checksum that stopped after the first read, or read
  // the first piece again, would not match.
  large[150'000] = 'x';
  EXPECT_EQ(Installer::_sha256OfFile(write("c", large)), crypto::sha256Hex(large));
  EXPECT_EQ(Installer::_sha256OfFile(write("d", "")), crypto::sha256Hex(""));
}

}  // namespace
}  // namespace halvyn::test
