// Changes of the website routing rules against the fake backend (an account's) and on the device
// (a guest's), one after another; and the device's per-application rules.
#include "models/runtime_errors.h"
#include "steps_fixture.h"

namespace halvyn::test {
namespace {

// The common prefix of the routing requests; changes() cuts it off again, so expected texts begin
// with what follows it.
constexpr const char* kRules = "/api/v1/me/routing-rules";

// Fields other than these three keep their defaults, so two snapshots built from the same
// arguments compare equal.
AccountRoutingSnapshot snapshotAt(std::int64_t revision, std::vector<AccountDomainRule> rules = {},
                                  RoutingAction defaultAction = RoutingAction::proxy) {
  AccountRoutingSnapshot snapshot;
  snapshot.revision = revision;
  snapshot.defaultAction = defaultAction;
  snapshot.rules = std::move(rules);
  return snapshot;
}

// The display text equals the domain, which suits plain ASCII names.
AccountDomainRule domainRule(std::int64_t id, std::string domain, RoutingAction action) {
  AccountDomainRule rule;
  rule.id = id;
  rule.domain = domain;
  rule.displayDomain = domain;
  rule.action = action;
  return rule;
}

// Covers two roads of a change. An account's change is a request that carries the known revision,
// and the answer becomes the new rules; a guest's change is made on the device and kept in the
// preferences. Tasks go into the fixture's pending list and finish() drives them, so a test can
// have several under way at once.
class RoutingRulesTest : public StepsTest {
 protected:
  // A signed-in account whose rules are in force at `revision`.
  void signedInAt(std::int64_t revision, std::vector<AccountDomainRule> rules = {}) {
    startQuiet();
    signIn();
    auto& s = edit();
    // The shown, the backend's and the applied rules start out equal, so a later difference
    // between them comes from the change under test.
    s._routingSnapshot = s._serverRoutingSnapshot = s._appliedRoutingSnapshot =
        snapshotAt(revision, std::move(rules));
    // Changes to an account's rules need this status; with "stale-cache" they are refused.
    s._routingSyncStatus = "synced";
  }
  // Connected in rule mode with the account's rules at `revision` from the backend.
  void connectedAt(std::int64_t revision, std::vector<AccountDomainRule> rules = {}) {
    // Comes before connecting, because the connection gets its rules from these answers.
    serve(snapshotAt(revision, std::move(rules)));
    startQuiet();
    signIn();
    connect();
    ASSERT_EQ(state()._routingSyncStatus, "synced");
  }
  void serve(const AccountRoutingSnapshot& snapshot) {
    backend.on("GET", "*", kRules, FakeResponse::envelope(snapshot.toJson()));
    // Matches the revision of the full list and reports no change, so the two answers agree with
    // each other.
    backend.on("GET", "*", std::string(kRules) + "/revision",
               FakeResponse::envelope({{"revision", snapshot.revision}, {"changed", false}}));
  }
  void run(QCoro::Task<void> task) {
    pending.push_back(std::move(task));
    finish();
  }
  // The change requests sent (not the reads), as "METHOD path body".
  std::vector<std::string> changes() const {
    std::vector<std::string> sent;
    for (const auto& request : backend.requests()) {
      // Reads are left out by method, so a POST to /normalize still counts although it changes
      // nothing.
      if (request.method == "GET" || !request.path.starts_with(kRules)) continue;
      sent.push_back(request.method + " " + request.path.substr(std::string(kRules).size()) + " " +
                     request.body);
    }
    return sent;
  }
  // A guest holding a grant, with the local rules loaded.
  void guest() {
    startQuiet();
    auto& s = edit();
    // The order matters: the manifest is edited first, then its hash is renewed, and the signed
    // answer is taken last, so that hash and signature fit the edited content.
    grant.answer["manifest"]["subscription"] = activeSubscription();
    grant.rehashManifest();
    const auto identity = runTask(GuestAccessIdentity::load(&machine, &secrets));
    s._guestAuthorization = GuestAuthorization::fromJson(grant.signedAnswer(), identity, verifier);
    // Takes the nodes from the grant, as there is no account sign-in here to supply them.
    s._nodes = s._guestAuthorization->nodes();
    s._selectedNodeId = "jp-1";
    // The guest's local rules as a first grant loads them: none yet.
    s._routingSyncStatus = "local";
  }
  Json storedGuestRules() const {
    const auto stored = prefs->get(GuestRoutingRulesStore::kKey);
    // Gives a null Json when nothing is stored or the value is not text.
    if (!stored || !stored->is_string()) return Json();
    // The preference holds the rules as JSON text inside a string, hence the second parse.
    return Json::parse(stored->get<std::string>());
  }
};

TEST_F(RoutingRulesTest, EachAccountChangeCarriesTheKnownRevisionAndTakesTheAnswer) {
  // The rule is PROXY, so moving it has to ask for DIRECT.
  const auto rule = domainRule(3, "example.com", RoutingAction::proxy);
  struct Case {
    std::string name;
    std::function<QCoro::Task<void>(DesktopShell&)> change;
    std::string method;
    std::string path;
    Json body;
  } cases[] = {
      {"upsert",
       [](DesktopShell& s) {
         return s._upsertRoutingRule("news.example.org", RoutingAction::direct);
       },
       "POST",
       "/rules",
       {{"domain", "news.example.org"}, {"action", "DIRECT"}, {"expectedRevision", 7}}},
      {"move",
       [rule](DesktopShell& s) { return s._moveRoutingRule(rule); },
       "PATCH",
       "/rules/3",
       {{"action", "DIRECT"}, {"expectedRevision", 7}}},
      {"delete",
       [rule](DesktopShell& s) { return s._deleteRoutingRule(rule); },
       "DELETE",
       "/rules/3",
       {{"expectedRevision", 7}}},
      {"default",
       [](DesktopShell& s) { return s._setRoutingDefault(RoutingAction::direct); },
       "PUT",
       "/preferences",
       {{"action", "DIRECT"}, {"expectedRevision", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer holds a rule that no case asked for. The state can equal it only if the shell
    // takes the backend's answer whole instead of editing its own list.
    const auto answer = snapshotAt(8, {domainRule(4, "answer.example", RoutingAction::direct)});
    backend.on(c.method, "*", kRules + c.path, FakeResponse::envelope(answer.toJson()));
    signedInAt(7, {rule});
    // Drops the requests of the sign-in, so what is recorded belongs to the change alone.
    backend.clearLog();
    run(c.change(*shell));
    // Bodies are compared as text, so an extra field or another field order fails too.
    EXPECT_EQ(changes(), std::vector<std::string>{c.method + " " + c.path + " " + c.body.dump()});
    EXPECT_EQ(state()._routingSnapshot, answer);
    EXPECT_EQ(state()._serverRoutingSnapshot, answer);
    EXPECT_EQ(state()._routingSyncStatus, "synced");
    // Cached for the account.
    EXPECT_EQ(runTask(RoutingRulesCache(prefs.get()).load("ada@example.com")), answer);
    // The next round signs in again at revision 7; without a fresh shell it would go on from
    // revision 8.
    TearDown();
  }
}

TEST_F(RoutingRulesTest, QuickChangesRunInTurnEachWithTheRevisionBefore) {
  signedInAt(7, {domainRule(1, "a.example", RoutingAction::proxy),
                 domainRule(2, "b.example", RoutingAction::proxy)});
  backend.on("DELETE", "*", std::string(kRules) + "/rules/1",
             FakeResponse::envelope(
                 snapshotAt(8, {domainRule(2, "b.example", RoutingAction::proxy)}).toJson()));
  // Revision 9 comes without rules, so the final state shows that the second answer was taken
  // after the first.
  backend.on("DELETE", "*", std::string(kRules) + "/rules/2",
             FakeResponse::envelope(snapshotAt(9).toJson()));
  // Both tasks exist before finish() runs them. Were the second sent without waiting, it would
  // carry revision 7; in turn it carries the 8 from the first answer.
  pending.push_back(shell->_deleteRoutingRule(domainRule(1, "a.example", RoutingAction::proxy)));
  pending.push_back(shell->_deleteRoutingRule(domainRule(2, "b.example", RoutingAction::proxy)));
  finish();
  EXPECT_EQ(changes(), (std::vector<std::string>{R"(DELETE /rules/1 {"expectedRevision":7})",
                                                 R"(DELETE /rules/2 {"expectedRevision":8})"}));
  EXPECT_EQ(state()._routingSnapshot, snapshotAt(9));
}

TEST_F(RoutingRulesTest, AConflictRefreshesAndRetriesOnce) {
  const std::string path = std::string(kRules) + "/rules";
  const auto conflict = FakeResponse::apiError(409, "ROUTING_REVISION_CONFLICT", "stale revision");
  // Holds a rule unknown to the shell, which shows whether the refresh was taken over.
  const auto fresh = snapshotAt(12, {domainRule(5, "other.example", RoutingAction::direct)});
  const auto answer = snapshotAt(13);

  // The retry carries the refreshed revision.
  signedInAt(7);
  serve(fresh);
  // The first POST meets the conflict and the second succeeds. The revisions run 7, refused,
  // refreshed to 12, sent again with 12, answered with 13.
  backend.onSequence("POST", "*", path, {conflict, FakeResponse::envelope(answer.toJson())});
  backend.clearLog();
  run(shell->_upsertRoutingRule("x.example", RoutingAction::proxy));
  EXPECT_EQ(changes(),
            (std::vector<std::string>{
                R"(POST /rules {"domain":"x.example","action":"PROXY","expectedRevision":7})",
                R"(POST /rules {"domain":"x.example","action":"PROXY","expectedRevision":12})"}));
  EXPECT_EQ(state()._routingSnapshot, answer);
  TearDown();

  // A second conflict is logged and not retried; the refreshed rules stay in force.
  signedInAt(7);
  // Replaces the sequence, so the retry meets a conflict as well; the list at revision 12 is still
  // served.
  backend.on("POST", "*", path, conflict);
  backend.clearLog();
  run(shell->_upsertRoutingRule("x.example", RoutingAction::proxy));
  // One first try and one retry; a third request would mean that the shell keeps repeating.
  EXPECT_EQ(changes().size(), 2u);
  EXPECT_EQ(state()._routingSnapshot, fresh);
  EXPECT_EQ(state()._routingSyncStatus, "synced");
  EXPECT_TRUE(hasLog("Error Routing rule add failed: stale revision"));
  TearDown();

  // A refresh that fails is logged, and so is the change.
  signedInAt(7);
  backend.on("PUT", "*", std::string(kRules) + "/preferences", conflict);
  // Without the refreshed revision a retry could only repeat the stale 7, so the change request is
  // sent once.
  backend.on("GET", "*", kRules, FakeResponse::apiError(503, "UNAVAILABLE", "down"));
  backend.clearLog();
  run(shell->_setRoutingDefault(RoutingAction::direct));
  EXPECT_EQ(changes().size(), 1u);
  EXPECT_EQ(state()._routingSnapshot, snapshotAt(7));
  // The rules of revision 7 stay in use, but the status no longer claims that they match the
  // backend.
  EXPECT_EQ(state()._routingSyncStatus, "offline-cache");
  EXPECT_TRUE(hasLog("Warning Routing rules conflict refresh failed: down"));
  EXPECT_TRUE(hasLog("Error Routing rule update failed: stale revision"));
}

TEST_F(RoutingRulesTest, AFailedChangeLeavesTheRulesWithItsText) {
  // Direct here, so the move in this test goes the opposite way from the one above.
  const auto rule = domainRule(3, "example.com", RoutingAction::direct);
  struct Case {
    std::function<QCoro::Task<void>(DesktopShell&)> change;
    std::string method;
    std::string path;
    std::string log;
  } cases[] = {
      {[](DesktopShell& s) { return s._upsertRoutingRule("bad..example", RoutingAction::proxy); },
       "POST", "/rules", "Error Routing rule add failed: invalid domain"},
      {[rule](DesktopShell& s) { return s._moveRoutingRule(rule); }, "PATCH", "/rules/3",
       "Error Routing rule update failed: invalid domain"},
      {[rule](DesktopShell& s) { return s._deleteRoutingRule(rule); }, "DELETE", "/rules/3",
       "Error Routing rule delete failed: invalid domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    signedInAt(7, {rule});
    backend.on(c.method, "*", kRules + c.path,
               FakeResponse::apiError(400, "ROUTING_DOMAIN_INVALID", "invalid domain"));
    run(c.change(*shell));
    // Nothing is changed ahead of the answer: rules and revision are the ones from before the
    // request.
    EXPECT_EQ(state()._routingSnapshot, snapshotAt(7, {rule}));
    EXPECT_EQ(state()._routingSyncStatus, "synced");
    // Prints the whole log on failure, since a missing line alone would not show what was logged
    // instead.
    EXPECT_TRUE(hasLog(c.log)) << ::testing::PrintToString(logLines());
    // A move asks for the other action: direct becomes proxy.
    if (c.method == "PATCH") {
      EXPECT_EQ(backend.requests().back().json()["action"], "PROXY");
    }
    TearDown();
  }
}

TEST_F(RoutingRulesTest, ChangesAreRefusedUnlessTheRulesAreSyncedAndDroppedAfterSignOut) {
  // Cached rules are not edited.
  signedInAt(7);
  edit()._routingSyncStatus = "stale-cache";
  run(shell->_setRoutingDefault(RoutingAction::direct));
  // The refusal comes before any request, so the backend hears nothing of it.
  EXPECT_TRUE(changes().empty());
  TearDown();

  // A change queued behind one in flight does nothing once the user signed out.
  signedInAt(7);
  FakeResponse held = FakeResponse::envelope(snapshotAt(8).toJson());
  // Keeps the first change waiting for its answer, which leaves the second one in the queue.
  held.hold = true;
  backend.on("PUT", "*", std::string(kRules) + "/preferences", held);
  pending.push_back(shell->_setRoutingDefault(RoutingAction::direct));
  pending.push_back(shell->_deleteRoutingRule(domainRule(1, "a.example", RoutingAction::proxy)));
  // The first request must have arrived before the sign-out below; otherwise that change could be
  // dropped too and the count of one would not hold.
  ASSERT_TRUE(spinUntil([&] { return backend.heldCount() == 1; }));
  auto& s = edit();
  // Imitates a sign-out by hand: the session is emptied and both generations move on, which marks
  // the work begun before as outdated.
  s._authState = AuthState();
  ++s._authGeneration;
  ++s._routingGeneration;
  backend.releaseHeld();
  finish();
  EXPECT_EQ(changes().size(), 1u);
  // The held answer with revision 8 arrives after the sign-out and is not taken over either.
  EXPECT_EQ(state()._routingSnapshot, snapshotAt(7));
}

TEST_F(RoutingRulesTest, AddingAWebsitePreviewsConfirmsAndAdds) {
  signedInAt(7);
  // The preview turns the typed address into the domain that the confirmation then shows.
  backend.on("POST", "*", std::string(kRules) + "/normalize",
             FakeResponse::envelope({{"domain", "example.com"}, {"displayDomain", "example.com"}}));
  backend.on("POST", "*", std::string(kRules) + "/rules",
             FakeResponse::envelope(
                 snapshotAt(8, {domainRule(1, "example.com", RoutingAction::direct)}).toJson()));
  // The spaces are deliberate: the typed text goes to the preview unchanged, while the confirmed
  // text is trimmed before it is added.
  ui.domainAnswers = {std::string(" https://Example.com/a ")};
  ui.confirmAnswers = {std::string(" example.com ")};
  run(shell->_addRoutingRule(CallerContext(shell.get()), RoutingAction::direct));
  // The first question carries the action, the second the domain from the preview and not the
  // typed address.
  EXPECT_EQ(ui.asked, (std::vector<std::string>{"DIRECT", "confirm example.com"}));
  EXPECT_EQ(changes(),
            (std::vector<std::string>{
                R"(POST /normalize {"input":" https://Example.com/a "})",
                R"(POST /rules {"domain":"example.com","action":"DIRECT","expectedRevision":7})"}));
  EXPECT_EQ(state()._routingSnapshot.revision, 8);

  // An emptied confirmation, a cancelled question and a blank one add nothing.
  backend.clearLog();
  ui.asked.clear();
  // Three rounds: a domain whose confirmation is then left blank, a cancelled question, and blank
  // text. The last two end before the preview, so a single /normalize request remains.
  ui.domainAnswers = {std::string("example.net"), std::nullopt, std::string("   ")};
  ui.confirmAnswers = {std::string("  ")};
  for (int i = 0; i < 3; ++i) {
    run(shell->_addRoutingRule(CallerContext(shell.get()), RoutingAction::proxy));
  }
  EXPECT_EQ(changes(), std::vector<std::string>{R"(POST /normalize {"input":"example.net"})"});
  // Giving up is not a refusal, so no reason is shown.
  EXPECT_TRUE(ui.domainRefusals.empty());
}

// The backend's refusal of the typed text keeps the dialog open with the reason under the text;
// a failure of the backend itself says the domain could not be checked. Both are logged, and the
// text the user then corrects goes on to be added.
TEST_F(RoutingRulesTest, ARefusedOrUncheckedWebsiteKeepsTheDialogForTheCorrectedText) {
  signedInAt(7);
  FakeResponse preview =
      FakeResponse::envelope({{"domain", "example.org"}, {"displayDomain", "example.org"}});
  // A handler is needed because the answer depends on the typed text, while method and path stay
  // the same.
  backend.onHandler(
      "POST", "*", std::string(kRules) + "/normalize",
      [preview](const RecordedRequest& request, std::shared_ptr<FakeExchange> out) {
        const std::string input = request.json()["input"];
        if (input == "localhost") {
          // The 400 with this code blames the text, so the user sees the fixed hint and the
          // backend's own words go to the log.
          out->respond(FakeResponse::apiError(400, "ROUTING_DOMAIN_INVALID", "not a domain"));
        } else if (input == "busy.example") {
          // The 503 says nothing about the text, so the message carries the backend's reason
          // instead of calling the domain invalid.
          out->respond(FakeResponse::apiError(503, "UNAVAILABLE", "down"));
        } else {
          out->respond(preview);
        }
      });
  backend.on("POST", "*", std::string(kRules) + "/rules",
             FakeResponse::envelope(
                 snapshotAt(8, {domainRule(1, "example.org", RoutingAction::proxy)}).toJson()));
  // Used up in order: the first two are refused and the third passes the preview.
  ui.domainAnswers = {std::string("localhost"), std::string("busy.example"),
                      std::string("example.org")};
  ui.confirmAnswers = {std::string("example.org")};
  run(shell->_addRoutingRule(CallerContext(shell.get()), RoutingAction::proxy));
  EXPECT_EQ(ui.domainRefusals,
            (std::vector<std::string>{"This is not a valid domain. Enter one like example.com",
                                      "The domain could not be checked: down"}));
  EXPECT_TRUE(hasLog("Error Routing rule add failed: not a domain"));
  EXPECT_TRUE(hasLog("Error Routing rule add failed: down"));
  // "PROXY" appears once although three texts were typed, since the same dialog stays open for the
  // corrections.
  EXPECT_EQ(ui.asked, (std::vector<std::string>{"PROXY", "confirm example.org"}));
  EXPECT_EQ(changes().back(),
            R"(POST /rules {"domain":"example.org","action":"PROXY","expectedRevision":7})");
  EXPECT_EQ(state()._routingSnapshot.revision, 8);

  // The text still refused when the user gives up adds nothing.
  backend.clearLog();
  // With a single answer in the list there is no corrected text, which stands for the user closing
  // the dialog.
  ui.domainAnswers = {std::string("localhost")};
  run(shell->_addRoutingRule(CallerContext(shell.get()), RoutingAction::proxy));
  EXPECT_EQ(changes(), std::vector<std::string>{R"(POST /normalize {"input":"localhost"})"});
  // The last question is still the one for the domain, so no confirmation followed the refusal.
  EXPECT_EQ(ui.asked.back(), "PROXY");
}

// A guest's text is checked on the device: each website that is not a public domain keeps the
// dialog open with the reason, in the confirmation too, and the corrected one is added.
TEST_F(RoutingRulesTest, AGuestsRefusedWebsiteKeepsTheDialogForTheCorrectedText) {
  guest();
  // Plain text with spaces, a single label and an IP address are refused in turn; the address of a
  // page is accepted by its host, in lower case.
  ui.domainAnswers = {std::string("not a domain"), std::string("localhost"), std::string("1.2.3.4"),
                      std::string(" https://Shop.Example.org/cart ")};
  // The first confirmation is refused as well, which makes four refusals with the three above.
  ui.confirmAnswers = {std::string("bad..example"), std::string("shop.example.org ")};
  run(shell->_addRoutingRule(CallerContext(shell.get()), RoutingAction::direct));
  EXPECT_EQ(ui.domainRefusals,
            std::vector<std::string>(4, "This is not a valid domain. Enter one like example.com"));
  // The confirmation is listed once, although its text was corrected once.
  EXPECT_EQ(ui.asked, (std::vector<std::string>{"DIRECT", "confirm shop.example.org"}));
  ASSERT_EQ(state()._routingSnapshot.rules.size(), 1u);
  EXPECT_EQ(state()._routingSnapshot.rules[0].domain, "shop.example.org");
  EXPECT_EQ(state()._routingSnapshot.rules[0].action, RoutingAction::direct);
  EXPECT_EQ(storedGuestRules()["rules"].size(), 1u);
  const auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Error Routing rule add failed: invalid routing domain"),
            4);
}

TEST_F(RoutingRulesTest, AChangeWhileConnectedReachesTheRunningProxy) {
  connectedAt(7);
  const auto answer = snapshotAt(8, {domainRule(1, "example.com", RoutingAction::direct)});
  backend.on("POST", "*", std::string(kRules) + "/rules", FakeResponse::envelope(answer.toJson()));
  run(shell->_upsertRoutingRule("example.com", RoutingAction::direct));
  ASSERT_EQ(runtime->reloads.size(), 1u);
  // The running proxy gets the rules from the backend's answer, not the ones the caller passed in.
  EXPECT_EQ(runtime->reloads[0].routingSnapshot.rules, answer.rules);

  // A reload the core refuses keeps the old rules, with the backend holding the new ones.
  runtime->failures["reload"] = "reload refused";
  backend.on("PUT", "*", std::string(kRules) + "/preferences",
             FakeResponse::envelope(snapshotAt(9, answer.rules, RoutingAction::direct).toJson()));
  run(shell->_setRoutingDefault(RoutingAction::direct));
  // The shown rules stay at revision 8, the ones the proxy really runs with, while the backend's
  // copy moves on to 9. The status records that the two differ.
  EXPECT_EQ(state()._routingSnapshot, answer);
  EXPECT_EQ(state()._serverRoutingSnapshot.revision, 9);
  EXPECT_EQ(state()._routingSyncStatus, "saved-local-apply-failed");
}

TEST_F(RoutingRulesTest, AGuestsRulesChangeOnTheDevice) {
  guest();
  // The device does the trimming and lower-casing itself, as no backend preview takes part.
  run(shell->_upsertRoutingRule(" News.Example.org ", RoutingAction::direct));
  run(shell->_upsertRoutingRule("shop.example", RoutingAction::proxy));
  const auto& rules = state()._routingSnapshot.rules;
  ASSERT_EQ(rules.size(), 2u);
  // Ids are given out on the device, starting from 1 in the order of adding.
  EXPECT_EQ(rules[0].id, 1);
  EXPECT_EQ(rules[0].domain, "news.example.org");
  EXPECT_EQ(rules[1].id, 2);
  EXPECT_EQ(state()._routingSnapshot.revision, 2);
  EXPECT_EQ(state()._routingSyncStatus, "local");
  EXPECT_EQ(storedGuestRules()["revision"], 2);

  // The rule was direct, so the move turns it to proxy.
  run(shell->_moveRoutingRule(rules[0]));
  EXPECT_EQ(state()._routingSnapshot.rules[0].action, RoutingAction::proxy);
  run(shell->_deleteRoutingRule(state()._routingSnapshot.rules[1]));
  run(shell->_setRoutingDefault(RoutingAction::direct));
  EXPECT_EQ(state()._routingSnapshot.rules.size(), 1u);
  EXPECT_EQ(state()._routingSnapshot.defaultAction, RoutingAction::direct);
  // One step for each successful change: two additions, a move, a deletion and the new default
  // make 5.
  EXPECT_EQ(state()._routingSnapshot.revision, 5);
  EXPECT_EQ(storedGuestRules()["revision"], 5);
  EXPECT_TRUE(backend.requests().empty() || changes().empty());

  // An invalid domain fails the caller's future and stores nothing.
  EXPECT_EQ(taskError(shell->_upsertRoutingRule("localhost", RoutingAction::proxy)),
            "invalid routing domain");
  settleAll();
  EXPECT_EQ(state()._routingSnapshot.revision, 5);
  EXPECT_TRUE(runtime->reloads.empty());  // not connected: nothing applied
}

TEST_F(RoutingRulesTest, AGuestChangeWhileConnectedIsAppliedAndRestoredWhenRefused) {
  guest();
  // Without a running connection a guest's change causes no reload, as the test before shows.
  connect();
  run(shell->_upsertRoutingRule("example.com", RoutingAction::direct));
  ASSERT_EQ(runtime->reloads.size(), 1u);
  EXPECT_EQ(runtime->reloads[0].routingSnapshot.rules.at(0).domain, "example.com");

  // The refused reload has to undo the change in the state and in the store alike; both are back
  // at the one rule that the proxy runs with.
  runtime->failures["reload"] = "reload refused";
  run(shell->_upsertRoutingRule("second.example", RoutingAction::proxy));
  EXPECT_EQ(state()._routingSnapshot.rules.size(), 1u);
  EXPECT_EQ(state()._routingSyncStatus, "local");
  EXPECT_EQ(storedGuestRules()["rules"].size(), 1u);
  EXPECT_TRUE(hasLog("Error Guest routing rule apply failed: reload refused"));

  // In global mode a change is stored and shown, not applied.
  runtime->failures.clear();
  // Set directly in the state, so the connection keeps running and no mode switch causes a reload
  // of its own.
  edit()._mode = ProxyMode::global;
  run(shell->_upsertRoutingRule("third.example", RoutingAction::proxy));
  EXPECT_EQ(state()._routingSnapshot.rules.size(), 2u);
  // The two are the first change and the refused one, which counts as an attempt; the change in
  // global mode adds none.
  EXPECT_EQ(runtime->reloads.size(), 2u);
}

// Uses one name as display name and as process name, with a path made from it.
ApplicationRoutingRule appRule(std::string name, RoutingAction action) {
  return ApplicationRoutingRule::fromApplicationFields(name, "/usr/bin/" + name, name, action);
}

// The pick carries its own action beside the application, as the dialog returns both.
PickedApplication picked(std::string name, RoutingAction action) {
  return PickedApplication{action, name, "/usr/bin/" + name, name};
}

TEST_F(RoutingRulesTest, ApplicationRulesAreKeptOnTheDeviceAndReplaceByProcess) {
  startQuiet();
  // The last entry is a cancelled choice, which leaves the list as it is.
  ui.pickedApplications = {picked("zed", RoutingAction::proxy),
                           picked("ZED", RoutingAction::direct),
                           picked("alpha", RoutingAction::direct), std::nullopt};
  for (int i = 0; i < 4; ++i) {
    // Proxy is passed in all four rounds, yet alpha is saved as direct: the action of the pick
    // decides.
    run(shell->_addApplicationRoutingRule(CallerContext(shell.get()), RoutingAction::proxy));
  }
  // The second pick replaced the first (same process, other case); sorted by display name.
  EXPECT_EQ(state()._applicationRoutingRules,
            (std::vector<ApplicationRoutingRule>{
                appRule("alpha", RoutingAction::direct),
                ApplicationRoutingRule{"ZED", "/usr/bin/ZED", "ZED", RoutingAction::direct}}));
  // Read back through a new store object, so the comparison is with what was saved and not with a
  // copy in memory.
  EXPECT_EQ(runTask(PreferencesApplicationRoutingRuleStore(*prefs).load()),
            state()._applicationRoutingRules);
  EXPECT_EQ(ui.toasts.back(),
            (ShownToast{"Application rule saved", "Application rule saved", "success"}));
  EXPECT_TRUE(hasLog("Info Application routing rules updated"));

  run(shell->_moveApplicationRoutingRule(state()._applicationRoutingRules[0]));
  EXPECT_EQ(state()._applicationRoutingRules[0].action, RoutingAction::proxy);
  run(shell->_deleteApplicationRoutingRule(state()._applicationRoutingRules[1]));
  EXPECT_EQ(state()._applicationRoutingRules, std::vector{appRule("alpha", RoutingAction::proxy)});
  EXPECT_FALSE(state()._applicationRoutingBusy);
  EXPECT_TRUE(runtime->reloads.empty());  // not connected

  // A change while one is being saved is dropped.
  prefs->holdWrites();
  pending.push_back(shell->_deleteApplicationRoutingRule(state()._applicationRoutingRules[0]));
  // Holds as soon as the call returns, before any event is processed, so a change made right after
  // it already finds the shell busy.
  ASSERT_TRUE(state()._applicationRoutingBusy);
  // Finishes although writes are still held, because a dropped change waits for nothing.
  runTask(shell->_moveApplicationRoutingRule(state()._applicationRoutingRules[0]));
  prefs->releaseWrites();
  finish();
  // The deletion is completed once its write is let through; the dropped move has brought nothing
  // back.
  EXPECT_TRUE(state()._applicationRoutingRules.empty());
}

TEST_F(RoutingRulesTest, ApplicationRulesReachTheRunningProxyInEveryModeAndRollBack) {
  serve(snapshotAt(3));
  startQuiet();
  // Website rules are not applied in global mode, but application rules are, so this mode is the
  // telling one.
  signIn(ProxyMode::global);
  connect();
  run(shell->_replaceApplicationRoutingRules({appRule("firefox", RoutingAction::direct)}));
  ASSERT_EQ(runtime->reloads.size(), 1u);
  // The application rules travel inside the routing snapshot given to the reload.
  EXPECT_EQ(runtime->reloads[0].routingSnapshot.applicationRules,
            std::vector{appRule("firefox", RoutingAction::direct)});

  // A refused reload undoes the change.
  runtime->failures["reload"] = "reload refused";
  run(shell->_replaceApplicationRoutingRules({appRule("steam", RoutingAction::proxy)}));
  EXPECT_EQ(state()._applicationRoutingRules,
            std::vector{appRule("firefox", RoutingAction::direct)});
  // The store is rolled back too; otherwise the refused rule would come back with the next load.
  EXPECT_EQ(runTask(PreferencesApplicationRoutingRuleStore(*prefs).load()),
            state()._applicationRoutingRules);
  EXPECT_TRUE(hasLog("Error Application routing update failed: reload refused"));
  EXPECT_EQ(ui.toasts.back().message, "Application rule update failed");
  // A refused reload leaves the old configuration running, so the connection stays.
  EXPECT_TRUE(state()._connected);

  // A runtime the reload left stopped is handled like on every other road: proxy off,
  // disconnected, and the change undone.
  runtime->failures.clear();
  // The type of this exception, not its text, tells the shell that the runtime has stopped, in
  // contrast to the plain refusal above.
  runtime->reloadFailure =
      std::make_exception_ptr(RoutingRuntimeUnhealthyException("runtime was stopped"));
  // Forgets the call that turned the proxy on while connecting, so the list below holds just the
  // switching off.
  systemSettings->proxyCalls.clear();
  run(shell->_replaceApplicationRoutingRules({appRule("steam", RoutingAction::proxy)}));
  EXPECT_FALSE(state()._connected);
  EXPECT_EQ(systemSettings->proxyCalls,
            (std::vector<std::pair<bool, int>>{{false, ClientSettings::kDefaultMixedPort}}));
  EXPECT_TRUE(hasLog("Error Routing runtime stopped: runtime was stopped"));
  EXPECT_EQ(state()._applicationRoutingRules,
            std::vector{appRule("firefox", RoutingAction::direct)});
  EXPECT_FALSE(state()._applicationRoutingBusy);

  // A store that refuses the write: nothing changes but the message.
  prefs->failWrites("disk full");
  // An empty list would delete the remaining rule. The save and the rollback's own save both fail,
  // which gives two log lines, and the list in memory keeps its one rule.
  run(shell->_replaceApplicationRoutingRules({}));
  EXPECT_TRUE(
      hasLog("Error Application routing update failed: application routing preference write was "
             "rejected"));
  EXPECT_TRUE(
      hasLog("Error Application routing rollback save failed: "
             "application routing preference write was rejected"));
  EXPECT_EQ(state()._applicationRoutingRules.size(), 1u);
}

}  // namespace
}  // namespace halvyn::test
