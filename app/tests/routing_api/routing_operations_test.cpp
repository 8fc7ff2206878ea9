/*
 * Runs the routing calls of the API client against a fake backend and checks both directions: the
 * method, path, body and token that were sent, and the record read from the answer. A test first
 * registers an answer for a route, then runs the call to its end and inspects the logged request.
 * The log must be cleared between calls in one test, because the request helper expects exactly
 * one entry.
 */
#include "services/api/routing_operations.h"

#include <functional>

#include "api_test_fixture.h"

namespace halvyn {
namespace {

using test::FakeResponse;
using test::runTask;

// The two revisions differ on purpose of telling them apart: 8 at the top level must win over 3 in
// the preferences. In "rules" the outermost braces form the array and the next pair its single
// object.
const Json kSnapshotAnswer = {{"preferences", {{"defaultAction", "DIRECT"}, {"revision", 3}}},
                              {"revision", 8},
                              {"rules",
                               {{{"id", 42},
                                 {"domain", " Example.COM "},
                                 {"action", "direct"},
                                 {"createdAt", "2026-01-01T00:00:00.123456Z"}}}}};

class RoutingOperationsTest : public test::ApiRoadFixture {
 protected:
  RoutingOperationsTest() { makeApi(); }

  // The one request the backend saw.
  test::RecordedRequest onlyRequest() {
    EXPECT_EQ(backend.requests().size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty log must be handled here; calling back() on it
    // would be undefined.
    return backend.requests().empty() ? test::RecordedRequest{} : backend.requests().back();
  }
};

TEST_F(RoutingOperationsTest, ChangesCarryTheExpectedRevision) {
  struct Case {
    const char* what;
    // A std::function lets each row make a different call with its own arguments while the checks
    // below stay shared.
    std::function<QCoro::Task<AccountRoutingSnapshot>(HALVYNApi&)> run;
    const char* method;
    const char* path;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"fetch", [](HALVYNApi& api) { return api.fetchRoutingRules("token-1"); }, "GET",
       "/api/v1/me/routing-rules", ""},
      {"upsert",
       [](HALVYNApi& api) {
         // The domain is sent with its spaces, as the expected body shows; the client does not
         // tidy it.
         return api.upsertRoutingRule("token-1", " Video.Example.com ", RoutingAction::proxy, 7);
       },
       "POST", "/api/v1/me/routing-rules/rules",
       R"({"domain":" Video.Example.com ","action":"PROXY","expectedRevision":7})"},
      {"move",
       [](HALVYNApi& api) { return api.moveRoutingRule("token-1", 42, RoutingAction::direct, 7); },
       "PATCH", "/api/v1/me/routing-rules/rules/42", R"({"action":"DIRECT","expectedRevision":7})"},
      {"delete", [](HALVYNApi& api) { return api.deleteRoutingRule("token-1", 42, 7); }, "DELETE",
       "/api/v1/me/routing-rules/rules/42", R"({"expectedRevision":7})"},
      {"default action",
       [](HALVYNApi& api) {
         // Revision 0 must appear in the body as a real value, not be left out as if it were
         // unset.
         return api.setRoutingDefaultAction("token-1", RoutingAction::direct, 0);
       },
       "PUT", "/api/v1/me/routing-rules/preferences",
       R"({"action":"DIRECT","expectedRevision":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend.clearLog();
    backend.on(c.method, "*", c.path, FakeResponse::envelope(kSnapshotAnswer));
    const AccountRoutingSnapshot snapshot = runTask(c.run(*api));
    // Both sides go through the same reader, so this alone would not notice a mistake made there.
    // The next two checks compare with literal values.
    EXPECT_EQ(snapshot, AccountRoutingSnapshot::fromJson(kSnapshotAnswer));
    EXPECT_EQ(snapshot.revision, 8);
    EXPECT_EQ(snapshot.defaultAction, RoutingAction::direct);

    const auto request = onlyRequest();
    EXPECT_EQ(request.method, c.method);
    // The rule id 42 travels in the path for a move or delete, while the expected revision goes in
    // the body.
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("authorization"), "Bearer token-1");
  }
}

TEST_F(RoutingOperationsTest, RevisionProbeAndPreview) {
  backend.on("GET", "*", "/api/v1/me/routing-rules/revision",
             FakeResponse::envelope({{"revision", "9"}, {"changed", true}}));
  EXPECT_EQ(runTask(api->fetchRoutingRulesRevision("token-1", 0)), (RoutingRevisionInfo{9, true}));
  // The answer was registered without the query, but the logged target includes it. A known
  // revision of 0 is still sent.
  EXPECT_EQ(onlyRequest().target, "/api/v1/me/routing-rules/revision?knownRevision=0");

  backend.clearLog();
  backend.on("POST", "*", "/api/v1/me/routing-rules/normalize",
             FakeResponse::envelope({{"registrableDomain", " example.com "},
                                     {"displayDomain", "Example.com"},
                                     {"exactDomain", "www.example.com"}}));
  // The address goes out untouched, spaces and path included. Only the answer is trimmed, from "
  // example.com " to "example.com".
  EXPECT_EQ(runTask(api->previewRoutingDomain("token-1", "  https://WWW.Example.com/a ")),
            (RoutingDomainPreview{"example.com", "Example.com"}));
  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, R"({"input":"  https://WWW.Example.com/a "})");
}

TEST_F(RoutingOperationsTest, StaleRevisionIsAConflict) {
  // The second code differs in case and has a trailing space, and must be recognised all the same.
  for (const std::string code : {"ROUTING_REVISION_CONFLICT", "routing_revision_conflict "}) {
    backend.on("PUT", "*", "/api/v1/me/routing-rules/preferences",
               FakeResponse::apiError(409, code, "Routing rules changed"));
    try {
      runTask(api->setRoutingDefaultAction("token-1", RoutingAction::proxy, 2));
      // Records the failure without leaving the test, so the remaining code is still tried.
      ADD_FAILURE() << "no failure for " << code;
    } catch (const HALVYNApiError& error) {
      EXPECT_EQ(error.statusCode(), 409);
      EXPECT_EQ(error.message(), "Routing rules changed");
      EXPECT_TRUE(isRoutingRevisionConflict(error)) << code;
    }
  }
  // Status 409 is not enough by itself: a conflict is recognised by its code, so another 409 error
  // must not be taken for a stale revision.
  EXPECT_FALSE(isRoutingRevisionConflict(HALVYNApiError("ROUTING_RULE_LIMIT", "", "", 409)));
  EXPECT_FALSE(isRoutingRevisionConflict(HALVYNApiError("409", "", "", 409)));
}

TEST_F(RoutingOperationsTest, AnswersAreReadByTheRecordReaders) {
  backend.on("GET", "*", "/api/v1/me/routing-rules", FakeResponse::envelope("not an object"));
  // The envelope is valid but its content is not an object, which reads as an empty snapshot and
  // not as an error.
  EXPECT_EQ(runTask(api->fetchRoutingRules("token-1")), AccountRoutingSnapshot::empty());

  // Registering the same route again replaces the earlier answer, so the next fetch sees a rule
  // with a blank domain and fails.
  backend.on("GET", "*", "/api/v1/me/routing-rules",
             FakeResponse::envelope({{"rules", {{{"id", 1}, {"domain", "  "}}}}}));
  EXPECT_EQ(test::taskError(api->fetchRoutingRules("token-1")), "invalid routing rule");

  backend.on("GET", "*", "/api/v1/me/routing-rules/revision", FakeResponse::envelope(nullptr));
  // A null answer gives the default record; the known revision 5 passed by the caller is not
  // carried over into it.
  EXPECT_EQ(runTask(api->fetchRoutingRulesRevision("token-1", 5)), RoutingRevisionInfo{});

  backend.on("POST", "*", "/api/v1/me/routing-rules/normalize", FakeResponse::envelope("x"));
  EXPECT_EQ(test::taskError(api->previewRoutingDomain("token-1", "x")), "invalid routing preview");
}

}  // namespace
}  // namespace halvyn
