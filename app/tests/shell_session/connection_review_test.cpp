// The review after a connection ended: when the prompt's rule asks for it, who is asked, and the
// answer's road to the backend.
#include "services/local_stores/connection_review_prompt.h"
#include "session_fixture.h"

namespace halvyn::test {
namespace {

// Eleven and nine minutes lie on either side of the length from which a session counts towards the
// prompt, so these tests pin that limit only to within two minutes.
constexpr Millis kLong{11 * 60'000};
constexpr Millis kShort{9 * 60'000};
constexpr std::int64_t kThirtyDays = 30LL * 24 * 3'600'000;

// The submit test reads these values back from the request body, where 11 minutes become 660
// seconds and the global mode becomes "global"; changing them here breaks it.
ConnectionReviewSession longSession() {
  return {"Tokyo", kLong, ProxyMode::global, ProtocolScene::automatic};
}

class ConnectionReviewTest : public SessionTest {
 protected:
  void SetUp() override {
    storeSession(session("a1", "r1"));
    validTokens = {"a1"};
    startSession();
    settleAll();
    ASSERT_EQ(accessToken(), "a1");
    // Accepts feedback by default; a test that needs a refusal registers its own answer for the
    // same route afterwards.
    backend.on("POST", "*", "/api/v1/client/feedback", FakeResponse::envelope(nullptr));
    // Drops the requests made by the start-up, so that later checks see only what a finished
    // session causes.
    backend.clearLog();
  }

  // One finished session handed to the shell, run to its end.
  void finish(ConnectionReviewSession ended) {
    // The review runs as one of the shell's own tasks, and settling lets it finish before the
    // caller checks prompts, counters or requests.
    shell->tasks().start(shell->_maybeShowConnectionReview(std::move(ended)), "review");
    settleAll();
  }

  std::vector<std::string> toastMessages() const {
    std::vector<std::string> messages;
    for (const auto& toast : ui.toasts) messages.push_back(toast.message);
    return messages;
  }
};

TEST_F(ConnectionReviewTest, AsksOnTheThirdLongSessionThenNotForThirtyDaysAfterADismissal) {
  // Short sessions never count; the first two long ones count without asking.
  finish({"Tokyo", kShort, ProxyMode::rule, ProtocolScene::automatic});
  finish(longSession());
  finish(longSession());
  EXPECT_TRUE(ui.reviews.empty());
  // Three sessions have ended by now, but the nine-minute one left the counter alone.
  EXPECT_EQ(prefs->getInt(ConnectionReviewPromptController::kSessionCountKey), 2);

  finish(longSession());
  ASSERT_EQ(ui.reviews.size(), 1u);
  EXPECT_EQ(ui.reviews[0], longSession());
  // Left with "Not now": nothing is sent, and the time of the question is kept.
  EXPECT_TRUE(requestsTo("/client/feedback").empty());
  EXPECT_TRUE(prefs->getString(ConnectionReviewPromptController::kLastPromptKey).has_value());

  finish(longSession());
  // Lands one minute short of thirty days after the question, so the session that follows must
  // still stay silent.
  clock.setNowMs(clock.nowMs() + kThirtyDays - 60'000);
  finish(longSession());
  EXPECT_EQ(ui.reviews.size(), 1u);

  // Two more minutes turn thirty days minus one minute into thirty days plus one minute, just past
  // the pause.
  clock.setNowMs(clock.nowMs() + 120'000);
  finish(longSession());
  EXPECT_EQ(ui.reviews.size(), 2u);
}

TEST_F(ConnectionReviewTest, TheSubmitReachesTheFeedbackOperationOnceAndThanks) {
  // With two long sessions already counted, the single one below is the third and brings up the
  // prompt.
  prefs->seed(ConnectionReviewPromptController::kSessionCountKey, 2);
  ClientFeedbackSubmission answer;
  answer.rating = 4;
  answer.reasons = {"stability", "connection_speed"};
  answer.comment = "fast";
  ui.reviewAnswer = answer;

  finish(longSession());

  // One empty entry means that the dialog submitted once and got no error back.
  ASSERT_EQ(ui.reviewSubmitErrors, std::vector<std::string>{""});
  const auto sent = requestsTo("/client/feedback");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer a1");
  const Json body = sent[0].json();
  EXPECT_EQ(body["rating"], 4);
  EXPECT_EQ(body["reasons"], Json::array({"stability", "connection_speed"}));
  EXPECT_EQ(body["comment"], "fast");
  EXPECT_EQ(body["node_name"], "Tokyo");
  EXPECT_EQ(body["session_duration_seconds"], 660);
  EXPECT_EQ(body["proxy_mode"], "global");
  EXPECT_EQ(toastMessages(),
            std::vector<std::string>{"Feedback sent. Thank you for helping us improve."});
}

TEST_F(ConnectionReviewTest, ARefusedSubmitReachesTheDialogWithoutAThanks) {
  prefs->seed(ConnectionReviewPromptController::kSessionCountKey, 2);
  backend.on("POST", "*", "/api/v1/client/feedback",
             FakeResponse::apiError(500, "FEEDBACK_DOWN", "Feedback is closed"));
  ui.reviewAnswer = ClientFeedbackSubmission{5, {}, "", {}};

  finish(longSession());

  ASSERT_EQ(ui.reviewSubmitErrors.size(), 1u);
  EXPECT_NE(ui.reviewSubmitErrors[0], "");
  // A refusal with status 500 is not sent again on its own.
  EXPECT_EQ(requestsTo("/client/feedback").size(), 1u);
  EXPECT_TRUE(toastMessages().empty());
}

TEST_F(ConnectionReviewTest, GuestsAndSignedOutUsersAreNeverAskedNorCounted) {
  prefs->seed(ConnectionReviewPromptController::kSessionCountKey, 2);
  runTask(shell->_logout(false));
  settleAll();
  // The seeded count would make this session the third, so only the missing sign-in can keep the
  // prompt away.
  finish(longSession());
  EXPECT_TRUE(ui.reviews.empty());
  EXPECT_EQ(prefs->getInt(ConnectionReviewPromptController::kSessionCountKey), 2);
}

}  // namespace
}  // namespace halvyn::test
