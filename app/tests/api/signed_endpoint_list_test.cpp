/*
 * Checks the signed endpoint list verifier by building a good payload, signing it with a test
 * signer, and spoiling one thing at a time. A change made before signing leaves the signature
 * valid and so reaches the checks on the payload's content, while a change made after signing
 * reaches the checks on the envelope around it. The fixture's outcome() turns each run into "ok"
 * or a refusal message, so a test can tell which check answered. The later tests look at the
 * accepted list itself: how hosts are normalised, how regions fall back, and how the cached
 * sequence is compared. Time is passed in as a number, so no result depends on the real clock.
 */
#include "services/api/signed_endpoint_list.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/codec/base64.h"
#include "fixtures/fake_backend/endpoint_list_signer.h"

namespace halvyn {
namespace {

using test::EndpointListSigner;

constexpr std::int64_t kNowMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
// The payload's times are compared in seconds while verify() takes milliseconds, so the edits
// below use this value: 1767225600000 / 1000 = 1767225600.
constexpr std::int64_t kNow = kNowMs / 1000;

// n must not be negative: the cast would turn it into a huge size and the string constructor would
// throw.
std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

class SignedEndpointListTest : public ::testing::Test {
 protected:
  // Must stay declared before verifier, because members are initialised in declaration order and
  // the verifier is built from this signer's key table.
  EndpointListSigner signer;
  EndpointListVerifier verifier{signer.keyTable()};

  // The 7 is the sequence number, which the rollback and region tests rely on. Each call builds a
  // new payload, so a case can edit its own without touching the next.
  Json payload() const { return EndpointListSigner::payload(7, kNowMs, {"api.one.test"}); }

  // "ok" or the refusal's message.
  std::string outcome(const std::string& document,
                      std::optional<std::int64_t> cachedSequence = std::nullopt,
                      std::int64_t nowMs = kNowMs) const {
    // Only EndpointListException becomes text. Any other exception leaves this helper and fails
    // the test, so a parser error that the verifier forgot to translate would not pass as a
    // refusal.
    try {
      verifier.verify(document, nowMs, cachedSequence);
      return "ok";
    } catch (const EndpointListException& e) {
      // message() is the bare reason; what() puts the class name in front of it, as the rollback
      // test shows.
      return e.message();
    }
  }
};

TEST_F(SignedEndpointListTest, EachFaultOfTheDocumentHasItsMessage) {
  struct Case {
    const char* name;
    // Runs before signing, so the signature covers the edited payload.
    std::function<void(Json& payload)> editPayload;
    // Runs after signing, so the signature no longer has to match what the document holds.
    std::function<void(Json& document)> editDocument;
    const char* expected;
  };
  const auto none = [](Json&) {};
  // The text of the unedited payload, for cases that sign or encode it themselves. The lambdas
  // below hold it by reference, so it has to outlive the case table.
  const std::string payloadText = payload().dump();
  const std::vector<Case> cases = {
      {"valid", none, none, "ok"},
      {"signed with k2", none, [&](Json& d) { d = signer.sign(payloadText, "k2"); }, "ok"},
      {"not JSON", none, [](Json& d) { d = "{not json"; }, "invalid document"},
      {"not an object", none, [](Json& d) { d = Json::array({1}); }, "invalid document"},
      {"other format", none, [](Json& d) { d["format"] = "halvyn-endpoints-v2"; },
       "unsupported format"},
      {"unknown key", none, [](Json& d) { d["key_id"] = "k3"; }, "untrusted key id"},
      {"key id not text", none, [](Json& d) { d["key_id"] = 1; }, "untrusted key id"},
      {"no key id", none, [](Json& d) { d.erase("key_id"); }, "untrusted key id"},
      {"url-safe payload", none, [](Json& d) { d["payload"] = "ab-_"; },
       "invalid payload encoding"},
      {"unpadded payload", none,
       [&](Json& d) {
         // Makes the length wrong for padded base64. Stripping '=' is enough when there was
         // padding; a payload whose byte count divides by 3 has none.
         std::string text = d["payload"];
         while (!text.empty() && text.back() == '=') text.pop_back();
         // Without padding to strip, the length is still a multiple of 4 and the text would still
         // decode, so one more character goes.
         if (text.size() % 4 == 0) text.pop_back();
         d["payload"] = text;
       },
       "invalid payload encoding"},
      {"payload with line break", none,
       [](Json& d) { d["payload"] = d["payload"].get<std::string>().insert(8, "\n"); },
       "invalid payload encoding"},
      {"payload not text", none, [](Json& d) { d["payload"] = 5; }, "invalid payload encoding"},
      {"signature too short", none, [](Json& d) { d["signature"] = base64Encode(repeat('s', 63)); },
       "invalid signature encoding"},
      {"url-safe signature", none,
       [](Json& d) {
         std::string s = d["signature"];
         // The signature bytes stay the same and only their text form changes, so the refusal has
         // to come from the encoding check and not from a mismatch.
         d["signature"] = base64UrlEncode(*base64Decode(s));
       },
       "invalid signature encoding"},
      {"payload byte changed", none,
       [&](Json& d) {
         std::string text = payloadText;
         // Turns api.one.test into api.xne.test, which is still good JSON of the same length, so
         // only the signature can give the change away. The payload must contain "one", or find()
         // would return npos and the index would be out of range.
         text[text.find("one")] = 'x';
         d["payload"] = base64Encode(text);
       },
       "signature mismatch"},
      {"signed without the format line", none,
       [&](Json& d) { d["signature"] = signer.signatureOf(payloadText); }, "signature mismatch"},
      {"signed by k2 but named k1", none,
       [&](Json& d) { d["signature"] = signer.sign(payloadText, "k2")["signature"]; },
       "signature mismatch"},
      {"schema 2", [](Json& p) { p["schema"] = 2; }, none, "unsupported schema"},
      {"schema 1.0", [](Json& p) { p["schema"] = 1.0; }, none, "unsupported schema"},
      {"schema text", [](Json& p) { p["schema"] = "1"; }, none, "unsupported schema"},
      {"sequence 0", [](Json& p) { p["sequence"] = 0; }, none, "sequence must be positive"},
      {"sequence text", [](Json& p) { p["sequence"] = "7"; }, none, "sequence must be positive"},
      {"sequence missing", [](Json& p) { p.erase("sequence"); }, none, "sequence must be positive"},
      {"issued at 0", [](Json& p) { p["issued_at"] = 0; }, none, "invalid issued_at/expires_at"},
      {"issued at expiry", [](Json& p) { p["issued_at"] = p["expires_at"]; }, none,
       "invalid issued_at/expires_at"},
      {"expiry real", [](Json& p) { p["expires_at"] = 1e12; }, none,
       "invalid issued_at/expires_at"},
      {"expires one second from now", [](Json& p) { p["expires_at"] = kNow + 1; }, none, "ok"},
      {"expires now", [](Json& p) { p["expires_at"] = kNow; }, none, "document expired"},
      {"issued a day ahead",
       [](Json& p) {
         // Exactly 86400 seconds ahead is still accepted. The expiry moves along to stay after the
         // issue time, otherwise the case could fail on the order of the two times.
         p["issued_at"] = kNow + 86400;
         p["expires_at"] = kNow + 2 * 86400;
       },
       none, "ok"},
      {"issued a day and a second ahead",
       [](Json& p) {
         // One second past the allowed day, with the same expiry as the case before, so the two
         // differ only in that second.
         p["issued_at"] = kNow + 86401;
         p["expires_at"] = kNow + 2 * 86400;
       },
       none, "document issued in the future"},
      {"api hosts missing", [](Json& p) { p.erase("api_hosts"); }, none, "invalid host list"},
      {"api hosts empty", [](Json& p) { p["api_hosts"] = Json::array(); }, none,
       "at least one api host is required"},
      {"website hosts null", [](Json& p) { p["website_hosts"] = nullptr; }, none, "ok"},
      {"website hosts text", [](Json& p) { p["website_hosts"] = "x"; }, none, "invalid host list"},
      {"regions list", [](Json& p) { p["regions"] = Json::array(); }, none, "invalid regions"},
      {"region lower case",
       [](Json& p) {
         // The hosts are well formed, leaving the lower case key as the only fault.
         p["regions"] = {{"us", {{"api_hosts", {"a.us.test"}}}}};
       },
       none, "invalid region code"},
      {"region not object",
       [](Json& p) {
         p["regions"] = {{"US", Json::array()}};
       },
       none, "invalid region"},
      {"region without api hosts",
       [](Json& p) {
         // A listed region needs its own api_hosts; it does not borrow the top-level list, and the
         // message is the same as for a missing top-level list.
         p["regions"] = {{"US", {{"website_hosts", {"www.us.test"}}}}};
       },
       none, "invalid host list"},
      {"65 regions",
       [](Json& p) {
         Json regions = Json::object();
         for (int i = 0; i < 65; ++i) {
           // Counts through two-letter codes so that the 65 keys are distinct and valid: 0 gives
           // "AA", 25 "AZ", 26 "BA" and 64 "CM". A repeated code would overwrite an entry and
           // bring the count back under the limit.
           const std::string code{static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
           regions[code] = {{"api_hosts", {"api.r.test"}}};
         }
         p["regions"] = regions;
       },
       none, "too many regions"},
  };
  for (const auto& c : cases) {
    Json p = payload();
    c.editPayload(p);
    // Signing sits between the two edits; moving it would make payload edits fail as signature
    // mismatches.
    Json document = signer.sign(p);
    c.editDocument(document);
    // A case that sets the document to a JSON string means that raw text. Dumping it would add
    // quotes and turn "{not json" into valid JSON.
    const std::string text = document.is_string() ? document.get<std::string>() : document.dump();
    EXPECT_EQ(outcome(text), c.expected) << c.name;
  }
}

TEST_F(SignedEndpointListTest, SizeLimitsAndStrictUtf8) {
  EXPECT_EQ(outcome(""), "document size out of range");
  const std::string document = signer.document(payload());
  // Trailing spaces are legal JSON whitespace, so the document grows to exactly 65536 bytes
  // without changing its meaning. One more space, 65537 bytes, is refused.
  const std::string exact = document + repeat(' ', 65536 - static_cast<int>(document.size()));
  EXPECT_EQ(outcome(exact), "ok");
  EXPECT_EQ(outcome(exact + " "), "document size out of range");
  std::string badUtf8 = document;
  // C0 AF is an overlong form of '/', which strict UTF-8 forbids. It lands inside the format
  // value, so a lenient reader would get as far as "unsupported format"; the expected message
  // shows the refusal comes earlier.
  badUtf8.insert(badUtf8.find("halvyn-endpoints-v1"), "\xC0\xAF");
  EXPECT_EQ(outcome(badUtf8), "invalid document");
  // A payload that verifies but is not UTF-8 JSON.
  const Json notJson = signer.sign(std::string("{\"schema\":\xFF}"));
  EXPECT_EQ(outcome(notJson.dump()), "invalid payload");
  // Valid JSON with a valid signature, refused because the top level is an array and not an
  // object.
  EXPECT_EQ(outcome(signer.sign(std::string("[1]")).dump()), "invalid payload");
  // A verifier whose key for the id is not 32 bytes trusts nothing signed under it.
  EndpointListVerifier broken({{"k1", base64Encode(repeat('k', 31))}});
  EXPECT_THROW(broken.verify(document, kNowMs), EndpointListException);
}

TEST_F(SignedEndpointListTest, HostsAreNormalisedAndChecked) {
  const std::string label63 = repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) + ".";
  // Three labels of 63 with their dots make 192 characters, and 61 more make 253, the longest
  // accepted name. Adding one "d" gives 254 while the last label is only 62 long, so the total
  // length is what fails.
  const std::string host253 = label63 + repeat('d', 61);
  struct Case {
    Json host;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"api.one.test.", "invalid host"},
      {"localhost", "invalid host"},
      {"10.0.0.1", "invalid host"},
      {"api_one.test", "invalid host"},
      {"-api.one.test", "invalid host"},
      {"api.one.test:443", "invalid host"},
      {host253 + "d", "invalid host"},
      {host253, "ok"},
      {7, "invalid host"},
      {"  API.Two.TEST ", "ok"},
  };
  for (const auto& c : cases) {
    Json p = payload();
    // The first host is good, so the outcome depends on the second alone.
    p["api_hosts"] = {"api.one.test", c.host};
    EXPECT_EQ(outcome(signer.document(p)), c.expected) << c.host.dump();
  }

  Json p = payload();
  std::vector<std::string> hosts;
  // h0 to h15 fill the limit of 16. The seventeenth entry is allowed because duplicates are
  // dropped before counting.
  for (int i = 0; i < 16; ++i) hosts.push_back("h" + std::to_string(i) + ".test");
  hosts.push_back("H3.test");  // a duplicate once normalised
  p["api_hosts"] = hosts;
  p["website_hosts"] = {"  WWW.One.Test", "www.one.test"};
  const auto list = verifier.verify(signer.document(p), kNowMs);
  ASSERT_EQ(list.apiHosts().size(), 16u);
  // The first occurrence keeps its place in the order.
  EXPECT_EQ(list.apiHosts()[3], "h3.test");
  EXPECT_EQ(list.websiteHosts(), std::vector<std::string>{"www.one.test"});
  // Now the seventeenth entry is a distinct name, so the same list length is refused.
  hosts.back() = "h16.test";
  p["api_hosts"] = hosts;
  EXPECT_EQ(outcome(signer.document(p)), "too many hosts");
}

TEST_F(SignedEndpointListTest, SequenceRollbackComesAfterEveryOtherCheck) {
  Json p = payload();  // sequence 7
  // A sequence equal to the cached one passes, so the same document can be verified again; only a
  // lower one is a rollback.
  EXPECT_EQ(outcome(signer.document(p), 7), "ok");
  EXPECT_EQ(outcome(signer.document(p), 8), "sequence rollback");
  p["sequence"] = 6;
  EXPECT_EQ(outcome(signer.document(p)), "ok");
  p["website_hosts"] = {"bad_host.test"};
  // Sequence 6 against a cached 7 would also be a rollback, yet the bad host is reported, which
  // fixes the order of the checks.
  EXPECT_EQ(outcome(signer.document(p), 7), "invalid host");
  EXPECT_STREQ(EndpointListException("sequence rollback").what(),
               "EndpointListException: sequence rollback");
}

TEST_F(SignedEndpointListTest, RegionViews) {
  Json p = payload();
  p["api_hosts"] = {"t1.test", "r1.test"};
  p["website_hosts"] = {"www.t.test"};
  // r1.test is in both the top-level list and CN, to show that the combined list drops repeats. US
  // has no website hosts on purpose.
  p["regions"] = {
      {"CN", {{"api_hosts", {"r1.test", "r2.test"}}, {"website_hosts", {"www.r.test"}}}},
      {"US", {{"api_hosts", {"u1.test"}}}}};
  const std::string document = signer.document(p);
  const auto list = verifier.verify(document, kNowMs);
  using Hosts = std::vector<std::string>;
  EXPECT_EQ(list.apiHostsFor("CN"), (Hosts{"r1.test", "r2.test"}));
  // A region that is not listed, or no region at all, gets the top-level hosts.
  EXPECT_EQ(list.apiHostsFor("DE"), (Hosts{"t1.test", "r1.test"}));
  EXPECT_EQ(list.apiHostsFor(std::nullopt), (Hosts{"t1.test", "r1.test"}));
  EXPECT_EQ(list.websiteHostsFor("US"), Hosts{});
  EXPECT_EQ(list.websiteHostsFor("DE"), Hosts{"www.t.test"});
  // Top-level hosts come first, then those of each region in turn, with r1.test kept only at its
  // first place.
  EXPECT_EQ(list.allApiHosts(), (Hosts{"t1.test", "r1.test", "r2.test", "u1.test"}));
  EXPECT_EQ(list.allWebsiteHosts(), (Hosts{"www.t.test", "www.r.test"}));
  EXPECT_EQ(list.regions()[0].first, "CN");
  EXPECT_EQ(list.document(), document);
  EXPECT_EQ(list.sequence(), 7);
}

}  // namespace
}  // namespace halvyn
