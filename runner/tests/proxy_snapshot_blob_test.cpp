// The snapshot blob byte for byte, and the blobs the reader must refuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy_settings.h"

namespace halvyn::runner {
namespace {

// Drops spaces and reads two digits per byte, so "1e00 0000" gives 1e 00 00 00. A single digit
// left at the end is ignored, so literals need an even count.
std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// "ProxyEnable" REG_DWORD 0 and no "ProxyServer": the user's values of the worked example.
const ProxySettings kUser{ProxyValue::dword(0), ProxyValue::absent()};

// A record is three little-endian 32-bit words, present, type and length, followed by the data.
// The first here holds 4 data bytes and takes 16; the absent one is three zero words, 12 bytes.
// Together they make 28.
const std::string kUserRecords =
    "01000000 04000000 04000000 00000000"
    "00000000 00000000 00000000";
// Enable is 1, again 16 bytes. The server has length 0x1e, 30 bytes of UTF-16 text, so its record
// takes 42 and the pair 58.
const std::string kLocalRecords =
    "01000000 04000000 04000000 01000000"
    "01000000 01000000 1e000000"
    "3100 3200 3700 2e00 3000 2e00 3000 2e00 3100 3a00 3700 3800 3900 3000 0000";

TEST(ProxySnapshotBlob, CommittedAndJournalBytesOfTheWorkedExample) {
  const ProxySettings local = localProxySettings(7890);
  ASSERT_EQ(local.proxyServer.bytes.size(), 30u);

  ProxySnapshot committed{kUser, local, std::nullopt};
  std::vector<std::uint8_t> committedBlob =
      hex("02000000" + kUserRecords + kLocalRecords + "00000000");
  // 4 for the version, 28 and 58 for the records, 4 for the pending flag.
  ASSERT_EQ(committedBlob.size(), 94u);
  EXPECT_EQ(serializeProxySnapshot(committed), committedBlob);
  EXPECT_EQ(parseProxySnapshot(committedBlob), committed);

  ProxySnapshot journal{kUser, local, ProxySnapshot::Pending{kUser, local}};
  std::vector<std::uint8_t> journalBlob =
      hex("02000000" + kUserRecords + kLocalRecords + "01000000" + kUserRecords + kLocalRecords);
  // The journal sets the flag to 1 and appends the pending pair, another 28 + 58 bytes: 94 + 86 =
  // 180.
  ASSERT_EQ(journalBlob.size(), 180u);
  EXPECT_EQ(serializeProxySnapshot(journal), journalBlob);
  EXPECT_EQ(parseProxySnapshot(journalBlob), journal);
}

// Version 1 ends after the records and has no pending flag, so the reader must not ask for one
// there.
TEST(ProxySnapshotBlob, VersionOneIsACommittedSnapshot) {
  auto parsed = parseProxySnapshot(hex("01000000" + kUserRecords + kLocalRecords));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->userSettings, kUser);
  EXPECT_EQ(parsed->applied, localProxySettings(7890));
  EXPECT_FALSE(parsed->pending.has_value());
  // Written back as version 2.
  EXPECT_EQ(serializeProxySnapshot(*parsed)->at(0), 2);
}

TEST(ProxySnapshotBlob, KeepsOddTypesAndBytesAsTheyAre) {
  // A present value with no data must stay distinct from an absent one, and three bytes of data
  // show that nothing is padded or rounded to whole UTF-16 units.
  ProxySettings odd{ProxyValue{true, 0xDEADBEEF, {}}, ProxyValue{true, kRegBinary, {0, 1, 2}}};
  ProxySnapshot snapshot{odd, kUser, ProxySnapshot::Pending{kUser, odd}};
  EXPECT_EQ(parseProxySnapshot(*serializeProxySnapshot(snapshot)), snapshot);
}

TEST(ProxySnapshotBlob, RefusesMalformedBlobs) {
  const std::string committed = "02000000" + kUserRecords + kLocalRecords + "00000000";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
  };
  // 56 bytes of version and headers, then the data of the last record: 65,537 bytes in all.
  std::vector<std::uint8_t> tooLong =
      hex("01000000" + kUserRecords + "00000000 00000000 00000000 01000000 03000000 c9ff0000");
  // The added 0xffc9 bytes match the length the record declares, so the total size is the only
  // reason to refuse this blob.
  tooLong.resize(tooLong.size() + 0xffc9, 0);
  // Each blob breaks one rule. Cutting 8 characters from committed removes its last word, the
  // pending flag, so another ending can be attached. An absent record must have zero type and
  // length, and the blob must end exactly where its last field does.
  const Case cases[] = {
      {"three bytes", hex("020000")},
      {"version 0", hex("00000000" + kUserRecords + kLocalRecords + "00000000")},
      {"version 3", hex("03000000" + kUserRecords + kLocalRecords + "00000000")},
      {"present word 2", hex("02000000 02000000 04000000 04000000 00000000"
                             "00000000 00000000 00000000" +
                             kLocalRecords + "00000000")},
      {"absent with a type",
       hex("02000000 01000000 04000000 04000000 00000000 00000000 04000000 00000000" +
           kLocalRecords + "00000000")},
      {"absent with a length",
       hex("02000000 01000000 04000000 04000000 00000000 00000000 00000000 01000000 00" +
           kLocalRecords + "00000000")},
      {"pending flag 2", hex(committed.substr(0, committed.size() - 8) + "02000000")},
      {"length past the end", hex("02000000 01000000 04000000 05000000 00000000")},
      {"one extra byte", hex(committed + "00")},
      {"version 2 without the pending flag", hex("02000000" + kUserRecords + kLocalRecords)},
      {"journal cut short",
       hex(committed.substr(0, committed.size() - 8) + "01000000" + kUserRecords)},
      {"over 65,536 bytes", tooLong},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parseProxySnapshot(c.blob).has_value()) << c.name;
  }
}

TEST(ProxySnapshotBlob, ReaderTakesExactly65536Bytes) {
  // One byte less than the refused blob: 56 bytes of version and headers plus 0xffc8, or 65,480,
  // gives 65,536.
  std::vector<std::uint8_t> blob =
      hex("01000000" + kUserRecords + "00000000 00000000 00000000 01000000 03000000 c8ff0000");
  blob.resize(blob.size() + 0xffc8, 0);
  ASSERT_EQ(blob.size(), 65536u);
  EXPECT_TRUE(parseProxySnapshot(blob).has_value());
}

TEST(ProxySnapshotBlob, SerialiserRefusesMoreThan65536Bytes) {
  // Sized to hit the limit: the version, four record headers of 12 bytes and the flag take 56
  // bytes, leaving 65,480 for data. The other three values are absent and add only their headers.
  ProxyValue big{true, kRegSz, std::vector<std::uint8_t>(65536 - 4 - 4 * 12 - 4, 'x')};
  ProxySnapshot fits{{ProxyValue::absent(), big}, {}, std::nullopt};
  ASSERT_TRUE(serializeProxySnapshot(fits).has_value());
  EXPECT_EQ(serializeProxySnapshot(fits)->size(), 65536u);
  // One more byte makes 65,537, and the serialiser returns nothing instead of a blob its own
  // reader would refuse.
  fits.userSettings.proxyServer.bytes.push_back('x');
  EXPECT_FALSE(serializeProxySnapshot(fits).has_value());
}

TEST(ProxySnapshotMatch, AccountsForTheStatesOfAWrite) {
  const ProxySettings user{ProxyValue::dword(0), ProxyValue::asciiString("corp:8080")};
  const ProxySettings local = localProxySettings(7890);
  // The state between two writes when the server goes first: old enable, new server. reverseHalf
  // is the opposite order, which a journal must not accept as its own.
  const ProxySettings halfWritten{user.proxyEnable, local.proxyServer};
  const ProxySettings reverseHalf{local.proxyEnable, user.proxyServer};
  const ProxySettings other = localProxySettings(1080);

  // Without a journal only the applied settings match; finding the user's own values does not
  // count.
  ProxySnapshot committed{user, local, std::nullopt};
  EXPECT_TRUE(committed.matchesCurrent(local));
  EXPECT_FALSE(committed.matchesCurrent(user));
  EXPECT_FALSE(committed.matchesCurrent(other));

  // With a journal, the state before, the half-written one and the state after all match, since
  // the write may have stopped at any of them.
  ProxySnapshot journal{user, other, ProxySnapshot::Pending{user, local}};
  EXPECT_TRUE(journal.matchesCurrent(user));
  EXPECT_TRUE(journal.matchesCurrent(halfWritten));
  EXPECT_TRUE(journal.matchesCurrent(local));
  EXPECT_FALSE(journal.matchesCurrent(reverseHalf));
  EXPECT_FALSE(journal.matchesCurrent(other)) << "applied is not looked at with a journal";
}

TEST(LocalProxySettings, RecognisesOnlyWhatTheRunnerWrites) {
  EXPECT_TRUE(looksLikeLocalProxy(localProxySettings(1)));
  EXPECT_TRUE(looksLikeLocalProxy(localProxySettings(65535)));
  ProxySettings disabled = localProxySettings(7890);
  disabled.proxyEnable = ProxyValue::dword(0);
  EXPECT_FALSE(looksLikeLocalProxy(disabled));
  // The port must be plain decimal from 1 to 65535 without a leading zero, and the host exactly
  // 127.0.0.1.
  for (const char* server : {"127.0.0.1:0", "127.0.0.1:07890", "127.0.0.1:65536",
                             "127.0.0.1:", "127.0.0.2:7890", "127.0.0.1:78a0", "corp:8080"}) {
    EXPECT_FALSE(looksLikeLocalProxy({ProxyValue::dword(1), ProxyValue::asciiString(server)}))
        << server;
  }
  ProxySettings withoutNul = localProxySettings(7890);
  // Two bytes are the UTF-16 NUL. The visible text is unchanged, but the comparison includes the
  // terminator.
  withoutNul.proxyServer.bytes.resize(withoutNul.proxyServer.bytes.size() - 2);
  EXPECT_FALSE(looksLikeLocalProxy(withoutNul));
}

}  // namespace
}  // namespace halvyn::runner
