// Every reader of JSON that comes from outside the process (backend answers, tokens, endpoint
// lists, guest grants, caches and stored records) refuses text nested past the shared limit with
// its own error, and a hundred thousand levels neither crash it nor reach its record readers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../guest_access/guest_grant_fixture.h"
#include "base/platform/data_protector.h"
#include "base/platform/file_system.h"
#include "base/store/file_preferences_store.h"
#include "base/store/file_secret_store.h"
#include "base/store/store_errors.h"
#include "common/json_parse.h"
#include "components/texts/test_ad_rules.h"
#include "components/ticker_rules.h"
#include "fixtures/fake_backend/endpoint_list_signer.h"
#include "models/application_routing_rule.h"
#include "models/client_manifest.h"
#include "services/api/api_error.h"
#include "services/api/halvyn_api.h"
#include "services/api/signed_endpoint_list.h"
#include "services/auth/stored_user_record.h"
#include "services/guest/guest_cache.h"
#include "services/local_stores/client_manifest_cache.h"
#include "services/local_stores/node_latency_cache.h"
#include "services/local_stores/routing_rules_cache.h"
#include "services/local_stores/update_connection_resume.h"
#include "shell/recent_node_usage.h"
#include "support/fake_stores.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::runTask;

// As nested arrays this makes a text of 200,000 characters, half of them opening brackets and half
// closing ones.
constexpr std::size_t kHugeDepth = 100000;

// The brackets balance, so the text is well-formed JSON and depth is the one thing wrong with it:
// depth 3 gives "[[[]]]". Depth 0 gives an empty string, which is not JSON.
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// `text` (a JSON object) with one more member "x" in front holding `value`.
std::string withMember(const std::string& text, const std::string& value) {
  // `text` must begin with its opening brace, because substr(1) drops exactly that character. For
  // example {"id":1} with value 0 becomes {"x":0,"id":1}. The empty object is handled apart, since
  // a comma after the new member would leave invalid JSON. `value` goes in as raw JSON text and is
  // not quoted.
  return R"({"x":)" + value + (text == "{}" ? "}" : "," + text.substr(1));
}

// One reader of outside JSON: its verdict on a text ("taken", or what it made of a refusal),
// and, where it reads records that can carry a member it ignores, a record it takes.
struct Reader {
  // Printed when an expectation fails, since both tests run the whole table in one loop.
  std::string name;
  // Readers report refusal in different ways (an exception, an empty optional, a default value, an
  // empty list), so each verdict turns its reader's way into a word the tests can compare.
  std::function<std::string(const std::string& text)> verdict;
  // Takes the JSON text of the extra value, not a depth, so the same builder yields the harmless
  // record (with "0") and the nested ones.
  std::function<std::string(const std::string& nested)> recordWith;  // may be empty
  std::string refusal;           // the verdict on a record nested past the limit
  std::string hugeRefusal = {};  // the verdict on the huge text, when it differs
  bool hugeRecord = true;        // whether recordWith can carry the huge text
};

// The lambdas of the reader table capture this fixture, so the table must not outlive the test
// that built it. The stores, keys and temporary directory are shared by the readers of one test.
class DeepJsonTest : public ::testing::Test {
 protected:
  // Turns a throwing read into a comparable string. Callers match the start of the message where
  // its tail may vary. Something thrown that is not a std::exception passes through and fails the
  // test.
  static std::string caught(const std::function<void()>& read) {
    try {
      read();
      return "taken";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Each entry is filled by position: name, verdict, recordWith, refusal, then optionally
  // hugeRefusal and hugeRecord. A new reader needs a record that its verdict calls "taken" when
  // the extra member is 0, or nullptr when it has no such record.
  std::vector<Reader> readers() {
    std::vector<Reader> list;
    list.push_back({"API envelope",
                    [](const std::string& text) {
                      HttpResponse response;
                      // A success status and a JSON content type leave the body as the part under
                      // test.
                      response.statusCode = 200;
                      response.headers = {{"Content-Type", "application/json"}};
                      response.body = text;
                      try {
                        HALVYNApi::_decodeApiEnvelope(response);
                        return std::string("taken");
                      } catch (const ApiFormatError&) {
                        return std::string("format error");
                      }
                    },
                    [](const std::string& n) {
                      return withMember(R"({"success": true, "data": {"id": 1}})", n);
                    },
                    "format error"});
    list.push_back({"token claims",
                    [](const std::string& text) {
                      // The text travels as the middle segment of a three-part token, base64url
                      // encoded as claims are. This reader does not throw on a refusal: an empty
                      // device id is its sign, hence the expected "device id ''".
                      const std::string id =
                          HALVYNApi::_deviceIdFromJwt("e30." + base64UrlEncode(text) + ".c2ln");
                      return id == "dev-1" ? "taken" : "device id '" + id + "'";
                    },
                    [](const std::string& n) { return withMember(R"({"device_id": "dev-1"})", n); },
                    "device id ''"});
    list.push_back({"error detail",
                    [](const std::string& text) {
                      // A refused detail reads as limit 0, so the record carries 3 to tell a value
                      // that was read from the fallback.
                      const auto limit = HALVYNApiError("c", "m", text, 403).deviceLimit();
                      return limit == 3 ? "taken" : "limit " + std::to_string(limit);
                    },
                    [](const std::string& n) { return withMember(R"({"device_limit": 3})", n); },
                    "limit 0"});
    list.push_back({"error detail devices",
                    [](const std::string& text) {
                      // The record lists one device, so a count of 1 means it was read and 0 means
                      // the detail was refused.
                      const auto devices = HALVYNApiError("c", "m", text, 403).activeDevices();
                      return devices.size() == 1 ? "taken" : std::to_string(devices.size());
                    },
                    [](const std::string& n) {
                      return withMember(
                          R"({"active_devices": [{"device_id": "d-1", "device_name": "PC"}]})", n);
                    },
                    "0"});
    // Here the extra member sits in the outer document, beside the signed payload and not inside
    // it. The huge text gets a different answer because the verifier turns it down for its size,
    // before nesting comes into question.
    list.push_back({"endpoint list document",
                    [this](const std::string& text) { return endpointVerdict(text); },
                    [this](const std::string& n) { return withMember(endpointDocument("{}"), n); },
                    "invalid document", "document size out of range"});
    // Here the extra member is inside the payload and is signed along with it, so the outer
    // document stays shallow and the refusal has to come from reading the payload.
    list.push_back({"endpoint list payload",
                    [this](const std::string& text) { return endpointVerdict(text); },
                    [this](const std::string& n) { return endpointDocument(n); }, "invalid payload",
                    "document size out of range"});
    list.push_back({"manifest text",
                    [](const std::string& text) {
                      try {
                        ClientManifest::fromJsonText(text);
                        return std::string("taken");
                      } catch (const JsonTextError&) {
                        return std::string("refused");
                      }
                    },
                    [](const std::string& n) {
                      // Unlike most records here, the value takes the place of a node's own field
                      // instead of an unknown member. The test therefore also expects a node whose
                      // name is the number 0 to be taken.
                      return R"({"nodes": [{"id": "a", "name": )" + n +
                             R"(, "server": "a.example.net", "port": 443}]})";
                    },
                    "refused"});
    list.push_back(
        {"stored user",
         [](const std::string& text) { return _decodeUser(text, "u-1") ? "taken" : "nothing"; },
         [](const std::string& n) { return withMember(R"({"id": "u-1"})", n); }, "nothing"});
    list.push_back({"routing rules cache",
                    [](const std::string& text) {
                      // Json(text) wraps the text as a JSON string value and does not parse it, so
                      // the parsing under test happens inside the reader.
                      return routingSnapshotFromStored(Json(text)) ? "taken" : "nothing";
                    },
                    [](const std::string& n) { return withMember(R"({"rules": []})", n); },
                    "nothing"});
    list.push_back({"manifest cache",
                    [this](const std::string& text) {
                      // Seeding under the key the store derives for "u-1" puts the text where
                      // load("u-1") looks, bypassing the store's own saving code.
                      secrets.seed(SecureClientManifestCacheStore::_key("u-1"), text);
                      return runTask(manifestCache.load("u-1")) ? "taken" : "nothing";
                    },
                    [this](const std::string& n) { return withMember(storedManifestEntry(), n); },
                    "nothing"});
    list.push_back({"latency cache",
                    [this](const std::string& text) {
                      prefs.seed(NodeLatencyCacheStorage::keyForScope("s"), text);
                      const auto entries = runTask(NodeLatencyCacheStorage(&prefs).load("s"));
                      return entries.size() == 1 ? "taken" : std::to_string(entries.size());
                    },
                    [](const std::string& n) {
                      // The entry is written by its own toJson, so the record keeps to the format
                      // the cache reads without a copy of it here. One entry goes in, so "taken"
                      // means exactly one comes back.
                      NodeLatencyCacheEntry entry;
                      entry.nodeId = "a";
                      entry.nodeName = "A";
                      entry.latencyMs = 42;
                      entry.status = NodeLatencyTestStatus::success;
                      // The same instant as kNowMs, given in seconds.
                      entry.testedAt = QDateTime::fromSecsSinceEpoch(1'767'225'600, Qt::UTC);
                      return withMember(Json{{"items", Json::array({entry.toJson()})}}.dump(), n);
                    },
                    "0"});
    list.push_back(
        {"application routing rules",
         [this](const std::string& text) {
           prefs.seed(std::string(PreferencesApplicationRoutingRuleStore::kKey), text);
           const auto rules = runTask(PreferencesApplicationRoutingRuleStore(prefs).load());
           return rules.size() == 1 ? "taken" : std::to_string(rules.size());
         },
         [](const std::string& n) {
           // The stored root is an array of rules, so the extra member goes into the rule and the
           // brackets are added around it afterwards.
           return "[" + withMember(R"({"executable_path": "C:/A.exe", "action": "direct"})", n) +
                  "]";
         },
         "0"});
    list.push_back({"connection resume",
                    [this](const std::string& text) {
                      // The record is seeded again for each verdict, so a verdict does not depend
                      // on what an earlier take left in the store.
                      prefs.seed(UpdateConnectionResume::kRecordKey, text);
                      return runTask(UpdateConnectionResume::take(&prefs, false)) ? "taken"
                                                                                  : "nothing";
                    },
                    [](const std::string& n) {
                      return withMember(R"({"accountId": "u-1", "nodeId": "a"})", n);
                    },
                    "nothing"});
    list.push_back({"ticker answer",
                    [](const std::string& text) {
                      const auto answer = parseTickerAnswer(text);
                      // Three outcomes are kept apart: no answer at all is the refusal, while an
                      // answer without its single item would show as "no item" and fail the
                      // comparison.
                      return !answer ? "nothing" : answer->items.size() == 1 ? "taken" : "no item";
                    },
                    [](const std::string& n) {
                      return withMember(R"({"data": {"items": [{"id": 1, "text": "Hi"}]}})", n);
                    },
                    "nothing"});
    list.push_back({"ticker dismissals",
                    [](const std::string& text) {
                      return decodeTickerDismissals(text, "guest") ? "taken" : "nothing";
                    },
                    [](const std::string& n) {
                      return withMember(R"({"scope": "guest", "keys": ["1:1"]})", n);
                    },
                    "nothing"});
    list.push_back({"promotion answer",
                    [](const std::string& text) {
                      try {
                        // The result is ignored because "taken" means only that nothing was
                        // thrown; the record's null data is a valid answer with no promotion in
                        // it.
                        parseTestAdAnswer(text, "https://api.test", kNowMs);
                        return std::string("taken");
                      } catch (const TestAdFormatError&) {
                        return std::string("format error");
                      }
                    },
                    [](const std::string& n) { return withMember(R"({"data": null})", n); },
                    "format error"});
    list.push_back({"favourite nodes",
                    [](const std::string& text) {
                      // With "0" the text is ["a", 0] and one id is expected, so the number is
                      // passed over and "a" stays. With a nested element the whole list is refused
                      // and "a" goes with it, hence 0.
                      const auto ids = decodeFavoriteNodeIds(text);
                      return ids.size() == 1 ? "taken" : std::to_string(ids.size());
                    },
                    [](const std::string& n) { return R"(["a", )" + n + "]"; }, "0"});
    list.push_back(
        {"recent nodes",
         [](const std::string& text) {
           const auto usages = decodeRecentNodeUsages(text);
           return usages.size() == 1 ? "taken" : std::to_string(usages.size());
         },
         [](const std::string& n) { return "[" + withMember(R"({"nodeId": "a"})", n) + "]"; },
         "0"});
    list.push_back({"preferences file",
                    [this](const std::string& text) {
                      // The text goes through a real file in the temporary directory, and a new
                      // store opens it each time, so nothing read earlier is held in memory. The
                      // rfind(..., 0) == 0 below is a starts-with check on the error message.
                      files->replaceFile(dir.file("prefs.json").toStdString(), text, true);
                      FilePreferencesStore store(files.get(), dir.file("prefs.json").toStdString());
                      return caught([&] { runTask(store.open()); }).rfind("preferences", 0) == 0
                                 ? "damaged"
                                 : "taken";
                    },
                    [](const std::string& n) { return withMember(R"({"a": 1})", n); }, "damaged"});
    list.push_back({"secret store file",
                    [this](const std::string& text) {
                      const std::string path = dir.file("secrets.bin").toStdString();
                      auto protector =
                          createUserDataProtector(files.get(), dir.file("key").toStdString());
                      // The text is protected with the same protector the store is given and
                      // placed after the header line, so the store can unwrap the file and it is
                      // the parser that meets the nesting. The entry has no recordWith, so the raw
                      // nested text is its whole check.
                      files->replaceFile(path, "HVSECRET1\n" + protector->protect(text), true);
                      FileSecretStore store(files.get(), protector.get(), path);
                      return caught([&] { runTask(store.read("a")); }).rfind("secret store", 0) == 0
                                 ? "damaged"
                                 : "taken";
                    },
                    nullptr, "damaged"});
    list.push_back({"guest cache",
                    [this](const std::string& text) {
                      secrets.seed(GuestAccessCache::kKey, text);
                      GuestAccessCache cache(&secrets, &guestVerifier);
                      if (runTask(cache.load(guestIdentity))) return std::string("taken");
                      // A refusal must also remove the stored record: "dropped" means the key is
                      // gone after the load, while "kept" would mean a record that cannot be read
                      // stayed behind.
                      return std::string(secrets.peek(GuestAccessCache::kKey) ? "kept" : "dropped");
                    },
                    [this](const std::string& n) {
                      // Works on a copy, so the fixture's shared grant stays as it was for the
                      // other readers.
                      test::GuestGrantFixture changed = grant;
                      changed.answer["manifest"]["x"] = Json::parse(n);
                      // The manifest has just changed, so its digest has to be computed again
                      // before signing. Otherwise even the shallow record would carry a digest
                      // that does not match its manifest.
                      changed.rehashManifest();
                      return changed.signedAnswer().dump();
                    },
                    // The fixture digests and dumps the record it signs: kept shallow here.
                    "dropped", "", false});
    list.push_back(
        {"guest capability claims",
         [this](const std::string& text) {
           // The claims segment carries the text as it stands, signed.
           Json answer = grant.signedAnswer();
           // The signature covers the header segment, a dot and the claims segment. Signing
           // exactly this string with the grant's own key lets the capability pass its signature
           // check, so the claims text itself is judged.
           const std::string input =
               test::GuestGrantFixture::segment(grant.header) + "." + base64UrlEncode(text);
           answer["capability"] =
               input + "." +
               base64UrlEncode(crypto::ed25519Sign(grant.capabilityKey.privateSeed, input));
           const std::string outcome =
               caught([&] { GuestAuthorization::fromJson(answer, guestIdentity, guestVerifier); });
           // Only the start of the message is matched. Other outcomes are returned unchanged, so a
           // refusal for another reason, such as a signature, fails the comparison and shows its
           // own message.
           return outcome.rfind("Invalid JSON data", 0) == 0 ? "invalid JSON" : outcome;
         },
         [this](const std::string& n) { return withMember(grant.claims.dump(), n); },
         "invalid JSON"});
    return list;
  }

  // Gives back the verifier's own message, which is how the two endpoint entries tell a bad
  // document, a bad payload and a wrong size apart. Other exception types are not caught and fail
  // the test.
  std::string endpointVerdict(const std::string& text) const {
    try {
      endpointVerifier.verify(text, kNowMs);
      return "taken";
    } catch (const EndpointListException& e) {
      return e.message();
    }
  }

  // A signed endpoint list whose payload carries `nested` as one more member.
  std::string endpointDocument(const std::string& nested) const {
    const std::string payload =
        test::EndpointListSigner::payload(7, kNowMs, {"api.one.test"}).dump();
    // "{}" stands for no extra member and leaves the payload as built. Otherwise the member is
    // added before signing, so the signature matches the changed payload.
    return signer.sign(nested == "{}" ? payload : withMember(payload, nested)).dump();
  }

  // Saves a manifest through the store and returns the raw text it wrote, so the test holds no
  // copy of the entry's format. This leaves that entry under the "u-1" key; the verdict then seeds
  // its own text over it, which works because the record is built before the verdict runs.
  std::string storedManifestEntry() {
    ClientManifest manifest;
    manifest.nodes.push_back(
        ManifestNode{.id = "a", .name = "A", .server = "a.example.net", .port = 443});
    runTask(manifestCache.saveManifest("u-1", manifest));
    return *secrets.peek(SecureClientManifestCacheStore::_key("u-1"));
  }

  // One fixed time for the clock, the signed endpoint lists and the time-dependent parsers, so
  // results do not depend on the day the test runs.
  static constexpr std::int64_t kNowMs = 1'767'225'600'000;
  test::VirtualClock clock{kNowMs};
  test::MemorySecretStore secrets;
  test::MemoryPreferencesStore prefs;
  // Members are initialised in the order they are declared, so this must stay below the secrets
  // and the clock it points to. The same holds for the verifier after the signer, and for the
  // identity, the grant and the guest verifier in turn.
  SecureClientManifestCacheStore manifestCache{&secrets, &clock};
  test::EndpointListSigner signer;
  EndpointListVerifier endpointVerifier{signer.keyTable()};
  test::TempDir dir;
  std::unique_ptr<FileSystem> files = createNativeFileSystem();
  GuestAccessIdentity guestIdentity = test::makeTestIdentity();
  test::GuestGrantFixture grant{guestIdentity.publicKey(), clock.nowMs()};
  GuestCapabilityVerifier guestVerifier{&clock, grant.verificationKey()};

  // Opens the preferences before a reader seeds or loads them.
  void SetUp() override { runTask(prefs.open()); }
};

// Each reader is asked twice. The record with a harmless 0 must be taken first, which proves that
// the record and its extra member are acceptable, so the refusal that follows can be put down to
// the nesting.
TEST_F(DeepJsonTest, RecordsNestedPastTheLimitAreRefusedWithTheReadersOwnVerdict) {
  for (const Reader& reader : readers()) {
    if (!reader.recordWith) continue;
    EXPECT_EQ(reader.verdict(reader.recordWith("0")), "taken") << reader.name;
    // The arrays alone are one level past the limit, so the result does not hang on how many
    // levels the surrounding record adds.
    EXPECT_EQ(reader.verdict(reader.recordWith(nestedArrays(kJsonNestingLimit + 1))),
              reader.refusal)
        << reader.name;
  }
}

// The huge text is tried first as the whole input and then, where possible, inside a record the
// reader would otherwise take.
TEST_F(DeepJsonTest, HundredThousandLevelsAreRefusedWithoutACrash) {
  const std::string arrays = nestedArrays(kHugeDepth);
  for (const Reader& reader : readers()) {
    // An empty hugeRefusal means the reader answers the huge text just as it answers a record
    // slightly past the limit.
    const std::string expected = reader.hugeRefusal.empty() ? reader.refusal : reader.hugeRefusal;
    EXPECT_EQ(reader.verdict(arrays), expected) << reader.name;
    // Readers with a separate hugeRefusal are left out because their size check would answer in
    // place of the expected refusal. The other two conditions leave out the secret store, which
    // has no record builder, and the guest cache, whose fixture must stay shallow.
    if (reader.recordWith && reader.hugeRecord && reader.hugeRefusal.empty()) {
      EXPECT_EQ(reader.verdict(reader.recordWith(arrays)), reader.refusal) << reader.name;
    }
  }
}

}  // namespace
}  // namespace halvyn
