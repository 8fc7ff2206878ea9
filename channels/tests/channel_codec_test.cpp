/*
 * Pins the binary codec from both directions: values, calls and replies must survive encoding and
 * decoding, chosen values must produce exact bytes, and damaged input must throw
 * ChannelCodecError. The tests are independent table loops, and the hex helper writes the input as
 * readable byte pairs.
 */
#include "channel_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvyn {
namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Wraps the number 1 in the given number of one-element lists, so nested(2) is [[1]] and nested(0)
// is a bare 1.
ChannelValue nested(int depth) {
  ChannelValue value = 1;
  for (int i = 0; i < depth; ++i) value = ChannelList{value};
  return value;
}

TEST(ChannelCodec, ValuesRoundTripWithTheirKind) {
  const std::string invalidUtf8("a\xff\xfe", 3);
  // Chosen for the edges: both ends of the int32 range, 4294967296 as the first power of two
  // beyond 32 bits, a 300-byte string whose size needs two LEB128 bytes, and text that is not
  // UTF-8. The last entry has exactly the permitted depth, the counterpart of the too-deep case
  // further down.
  const std::vector<ChannelValue> values = {
      {},
      true,
      false,
      0,
      ChannelValue::int64(0),
      std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max(),
      ChannelValue::int64(std::numeric_limits<std::int64_t>::min()),
      ChannelValue::int64(4294967296LL),
      1.5,
      -0.0,
      std::numeric_limits<double>::infinity(),
      std::numeric_limits<double>::quiet_NaN(),
      "",
      "HALVYN · 自动",
      invalidUtf8,
      std::string(300, 'x'),
      ChannelBytes{},
      ChannelBytes{0, 1, 255},
      ChannelList{},
      ChannelList{1, ChannelValue::int64(1), "1", ChannelList{}, ChannelMap{}},
      ChannelMap{{"b", 1}, {"a", ChannelMap{{"", {}}}}, {"c", ChannelBytes(4096, 7)}},
      nested(kChannelMaxDepth),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value.debugText());
    const ChannelValue decoded = decodeChannelValue(encodeChannelValue(value));
    // Works for NaN and tells -0.0 from 0.0 because ChannelValue compares doubles by their bits.
    EXPECT_EQ(decoded, value);
    EXPECT_EQ(decoded.kind(), value.kind());
  }
}

TEST(ChannelCodec, IntegerKindsStayApart) {
  EXPECT_NE(ChannelValue(5), ChannelValue::int64(5));
  EXPECT_TRUE(decodeChannelValue(encodeChannelValue(ChannelValue::int64(5))).isInt64());
  EXPECT_TRUE(decodeChannelValue(encodeChannelValue(5)).isInt32());
  EXPECT_EQ(ChannelValue(-5).toInteger(), -5);
  EXPECT_EQ(ChannelValue::int64(-5).toInteger(), -5);
}

TEST(ChannelCodec, MapsKeepInsertionOrder) {
  ChannelMap map{{"z", 1}, {"a", 2}};
  // Replacing z must not move it to the end, so the expected order is z, a, m, with z now 4.
  map.set("m", 3).set("z", 4);
  const ChannelValue decoded = decodeChannelValue(encodeChannelValue(map));
  std::vector<std::string> keys;
  for (const auto& [key, value] : decoded.asMap()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(*decoded.get("z"), ChannelValue(4));
}

// The byte layout is the contract between both ends; these pin it.
TEST(ChannelCodec, ExactBytes) {
  // Numbers are little endian: -2 is fe ff ff ff after tag 03, and 258, which is 0x0102, starts
  // with 02 01 after tag 04. Sizes count bytes, not characters, so "hé" has size 3, as é takes two
  // bytes in UTF-8.
  struct Case {
    ChannelValue value;
    const char* bytes;
  };
  const Case cases[] = {
      {{}, "00"},
      {false, "01"},
      {true, "02"},
      {-2, "03feffffff"},
      {ChannelValue::int64(258), "040201000000000000"},
      {1.0, "05000000000000f03f"},
      {"hé", "060368c3a9"},
      {ChannelBytes{9}, "070109"},
      {ChannelList{true, {}}, "08020200"},
      {ChannelMap{{"k", 1}}, "0901016b0301000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debugText());
    EXPECT_EQ(encodeChannelValue(c.value).toHex(), QByteArray(c.bytes));
  }
  // A size of 130 takes two LEB128 bytes.
  EXPECT_EQ(encodeChannelValue(std::string(130, 'a')).left(3).toHex(), QByteArray("068201"));
}

TEST(ChannelCodec, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  QByteArray tooDeep;
  // The loop includes its limit, so it writes 65 one-element lists around a null, one more than
  // the decoder accepts.
  for (int i = 0; i <= kChannelMaxDepth; ++i) tooDeep += hex("0801");
  tooDeep += hex("00");
  // The unknown tag 0a is one past the highest, 9. The list claims 4294967295 items and supplies
  // none. The size that never ends has its continuation bit set in each byte until the input
  // stops. Trailing bytes are a complete null with one byte left over. The repeated key k must be
  // refused here, although ChannelMap::set would simply replace it.
  const Case cases[] = {
      {"empty", {}},
      {"unknown tag", hex("0a")},
      {"truncated int32", hex("03010203")},
      {"truncated double", hex("05000000")},
      {"string past the end", hex("060561")},
      {"list count past the end", hex("08ffffffff0f")},
      {"size above 32 bits", hex("0680808080ff")},
      {"size never ends", hex("06ffffff")},
      {"trailing bytes", hex("0000")},
      {"repeated map key", hex("0902016b00016b00")},
      {"map value missing", hex("0901016b")},
      {"nested too deeply", tooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(decodeChannelValue(c.bytes), ChannelCodecError);
  }
}

TEST(ChannelCodec, MethodCallsAndRepliesRoundTrip) {
  // An empty method name is valid to the codec, and a call without an argument carries null.
  const MethodCall calls[] = {
      {"setTrayState", ChannelMap{{"connected", true}, {"mode", "rule"}}},
      {"exitForUpdate", {}},
      {"", ChannelValue::int64(1)},
  };
  for (const auto& call : calls) {
    EXPECT_EQ(decodeMethodCall(encodeMethodCall(call)), call);
  }
  // The second error leaves out its details, which must come back as null.
  const ChannelReply replies[] = {
      ChannelReply::success(),
      ChannelReply::success(ChannelValue::int64(4242)),
      ChannelReply::error("elevation-failed", "Windows rejected runtime elevation", 1223),
      ChannelReply::error("unknown-runtime", "Elevated runtime is not owned"),
      ChannelReply::notImplemented(),
  };
  for (const auto& reply : replies) {
    EXPECT_EQ(decodeChannelReply(encodeChannelReply(reply)), reply);
  }
}

TEST(ChannelCodec, MalformedCallsAndRepliesAreRefused) {
  // The input starts with the int32 0 where the name belongs, followed by a valid null argument,
  // so only the kind of the name is wrong.
  EXPECT_THROW(decodeMethodCall(hex("0300000000"
                                    "00")),
               ChannelCodecError);                                   // name not a string
  EXPECT_THROW(decodeMethodCall(hex("060161")), ChannelCodecError);  // no argument
  EXPECT_THROW(decodeChannelReply(hex("03")), ChannelCodecError);    // unknown status
  // An error reply whose code is null instead of a string; the message "a" and the null details
  // are well formed.
  EXPECT_THROW(decodeChannelReply(hex("01"
                                      "00"
                                      "060161"
                                      "00")),
               ChannelCodecError);
  // Not implemented carries no payload, so the extra byte makes it malformed.
  EXPECT_THROW(decodeChannelReply(hex("0200")), ChannelCodecError);
  EXPECT_THROW(decodeChannelReply({}), ChannelCodecError);
}

}  // namespace
}  // namespace halvyn
