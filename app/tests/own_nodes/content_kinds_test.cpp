#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec/base64.h"
#include "services/own_nodes/own_node_builder.h"
#include "services/own_nodes/own_node_content.h"
#include "services/own_nodes/own_node_errors.h"
#include "services/own_nodes/own_node_values.h"

namespace halvyn {
namespace {

const std::string kLinks =
    "trojan://pw@192.0.2.1:443#One\n"
    "# a comment\n"
    "; another\n"
    "\r\n"
    "http://example.com/not-a-node\n"
    "hy2://secret@192.0.2.2:8443#Two\r\n";

std::vector<std::string> namesOf(const std::vector<ManifestNode>& nodes) {
  std::vector<std::string> names;
  for (const auto& node : nodes) names.push_back(node.name);
  return names;
}

std::string parseError(const std::string& text) {
  try {
    _parseContent(text, "");
  } catch (const OwnNodeImportException& e) {
    return e.what();
  }
  return "<parsed>";
}

TEST(ImportValueReaderTest, Base64IsLenientAboutAlphabetPaddingAndWhiteSpace) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"aGk/Pz8+", "hi???>"}, {"aGk_Pz8-", "hi???>"},  // URL-safe alphabet
      {"aGk", "hi"},                                   // padding added
      {" aG\nk= ", "hi"},                              // white space anywhere
      {"/w==", std::nullopt},                          // 0xFF is not UTF-8
      {"a", std::nullopt},                             // cannot be padded into base64
      {"", std::nullopt},     {"aGk:", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_decodeBase64(c.text), c.decoded) << c.text;
  }
}

TEST(ImportValueReaderTest, EndpointsPluginOptionsNumbersAndLists) {
  struct EndpointCase {
    std::string text;
    std::optional<std::pair<std::string, std::int64_t>> expected;
  };
  const std::vector<EndpointCase> endpoints = {
      {" example.com:443 ", std::pair<std::string, std::int64_t>{"example.com", 443}},
      {"[2001:db8::1]:51820", std::pair<std::string, std::int64_t>{"2001:db8::1", 51820}},
      {"a:b:8080", std::pair<std::string, std::int64_t>{"a:b", 8080}},
      {"host:port", std::pair<std::string, std::int64_t>{"host", 0}},
      {"[2001:db8::1]", std::nullopt},
      {":443", std::nullopt},
      {"host", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : endpoints) {
    const auto endpoint = _parseEndpoint(c.text);
    ASSERT_EQ(endpoint.has_value(), c.expected.has_value()) << c.text;
    if (endpoint) {
      EXPECT_EQ(endpoint->host, c.expected->first);
      EXPECT_EQ(endpoint->port, c.expected->second);
    }
  }

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(_pluginOptions("obfs-local"), Pairs{});
  EXPECT_EQ(_pluginOptions("p;a=1;=x;junk;b= 2 ;a=3"), (Pairs{{"a", "3"}, {"b", " 2 "}}));

  EXPECT_EQ(_asInt(Json(443.9)), 443);
  EXPECT_EQ(_asInt(Json(-2.5)), -2);
  EXPECT_EQ(_asInt(Json(" 8443 ")), 8443);
  EXPECT_EQ(_asInt(Json("0x1bb")), 0);
  EXPECT_EQ(_asInt(Json("99999999999999999999")), 0);
  EXPECT_TRUE(_asBool(Json(" YES ")));
  EXPECT_FALSE(_asBool(Json("0"), true));
  EXPECT_TRUE(_asBool(Json("maybe"), true));
  EXPECT_EQ(_stringValues(Json::parse(R"([" a ", "", null, 5])")),
            (std::vector<std::string>{"a", "5"}));
  EXPECT_EQ(_stringValues(Json("h2, http/1.1\n x")),
            (std::vector<std::string>{"h2", "http/1.1", "x"}));
  EXPECT_EQ(_intValues(Json::parse(R"([1, "x", " 3 ", 2.0])")), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(_stripCidr(" fd00::2/128"), "fd00::2");
}

TEST(ImportValueReaderTest, PercentDecodingKeepsBrokenValuesAsWritten) {
  EXPECT_EQ(percentDecoded("a%20b%2Bc"), "a b+c");
  EXPECT_EQ(percentDecoded("100%"), "100%");
  EXPECT_EQ(percentDecoded("%zz"), "%zz");
  EXPECT_EQ(percentDecoded("%FF"), "%FF");  // not UTF-8
  EXPECT_EQ(_nameFromUri("trojan://x@h#%20%20", "Fallback"), "Fallback");
  EXPECT_EQ(_nameFromUri("trojan://x@h#", "Fallback"), "Fallback");
}

TEST(ContentKindTest, LinksOnePerLineSkippingCommentsBlanksAndOtherSchemes) {
  const auto nodes = _parseContent(kLinks, "");
  EXPECT_EQ(namesOf(nodes), (std::vector<std::string>{"Own · One", "Own · Two"}));
  EXPECT_TRUE(_parseContent("# only\n; comments\n\nftp://x\n", "").empty());
  EXPECT_TRUE(_parseContent("  \n ", "").empty());
}

TEST(ContentKindTest, ByteOrderMarkAndBase64WrappingsGiveTheSameNodes) {
  const auto plain = _parseContent(kLinks, "");
  ASSERT_EQ(plain.size(), 2u);
  std::string standard = base64Encode(kLinks);
  std::string urlSafe = base64UrlEncode(kLinks);
  std::string wrapped;
  for (std::size_t i = 0; i < standard.size(); i += 76) wrapped += standard.substr(i, 76) + "\r\n";
  const std::vector<std::string> texts = {
      "\xEF\xBB\xBF" + kLinks,  standard, urlSafe, wrapped,
      base64Encode(standard),  // encoded twice
      "\xEF\xBB\xBF" + urlSafe,
  };
  for (const auto& text : texts) {
    const auto nodes = _parseContent(text, "");
    ASSERT_EQ(nodes.size(), 2u) << text;
    EXPECT_EQ(nodes[0], plain[0]);
    EXPECT_EQ(nodes[1], plain[1]);
  }
  // An encoded document is read as that document.
  const auto wireGuard = _parseContent(base64Encode("[Interface]\nPrivateKey = k\nAddress = "
                                                    "10.0.0.2/32\n[Peer]\nPublicKey = p\n"
                                                    "Endpoint = 198.51.100.1:51820\n"),
                                       "");
  EXPECT_EQ(namesOf(wireGuard), (std::vector<std::string>{"Own · WireGuard 1"}));
}

TEST(ContentKindTest, TextLimitIsCountedInUtf16UnitsAtItsBoundary) {
  constexpr std::size_t kLimit = 4'194'304;
  EXPECT_EQ(parseError(std::string(kLimit, 'a')), "<parsed>");
  EXPECT_EQ(parseError(std::string(kLimit + 1, 'a')), "Configuration is larger than 4 MB");
  // A character outside the basic plane counts twice; white space around the text does not.
  std::string emoji;
  for (std::size_t i = 0; i < kLimit / 2; ++i) emoji += "\xF0\x9F\x9A\x80";
  EXPECT_EQ(parseError("  " + emoji + "\n"), "<parsed>");
  EXPECT_EQ(parseError(emoji + "a"), "Configuration is larger than 4 MB");
}

}  // namespace
}  // namespace halvyn
