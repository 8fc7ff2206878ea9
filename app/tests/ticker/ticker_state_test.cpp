// The ticker's flows against a loopback backend over the app's real HTTP client, on the virtual
// clock, with the dismissals in an in-memory preferences store.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QEnterEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "components/hover_tip.h"
#include "components/overlay_host.h"
#include "components/ticker_bar.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "services/http/http_client.h"
#include "support/fake_stores.h"
#include "support/markup_checks.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace halvyn {
namespace {

using test::FakeBackend;
using test::FakeResponse;
using test::MemoryPreferencesStore;
using test::RecordedRequest;
using Json = nlohmann::ordered_json;

constexpr const char* kPath = "/api/v1/ticker-messages/active";

Json item(int id, const std::string& text, int revision = 1, const std::string& category = "info") {
  return {{"id", id}, {"revision", revision}, {"category", category}, {"text", text}};
}

class TickerStateTest : public ::testing::Test {
 protected:
  // Runs before a test builds its first bar, because a new bar starts its request and reads its
  // dismissal record straight away.
  TickerStateTest() {
    backend.addHost("api.a.test");
    test::runTask(prefs->open());
  }

  // Replaces the answer for later requests; a bar that has already loaded does not see it until it
  // reloads. With the default interval, advancing the clock by 5 seconds moves the rotation by one
  // item.
  void serve(Json items, int interval = 5) {
    backend.on("GET", "api.a.test", kPath,
               FakeResponse::json({{"data",
                                    {{"settings", {{"interval_seconds", interval}}},
                                     {"items", std::move(items)}}}}));
  }

  // The send function holds its own shared pointer to the client, but the clock is passed as a
  // plain pointer, so the fixture has to outlive every bar built from these services.
  TickerServices services() {
    auto http = client;
    return {[http](HttpRequest request) { return http->send(std::move(request)); }, store, &clock};
  }

  // Returns a bar whose first load and record read have finished, so a test can look at its state
  // at once.
  std::unique_ptr<TickerBarState> bar(std::string scope = "guest", std::string lang = "en") {
    auto state = std::make_unique<TickerBarState>(
        services(), TickerBarProps{"https://api.a.test/api/v1/", lang, scope}, true,
        [this] { ++changes; });
    settle(*state);
    return state;
  }

  // The backend answers over a real loopback connection, so finishing a request takes event
  // processing, not virtual time. Being an assertion inside a helper, a failure here leaves the
  // helper but does not end the calling test.
  void settle(TickerBarState& state) {
    ASSERT_TRUE(test::spinUntil([&] { return state.tasks().running() == 0; }));
  }

  std::vector<RecordedRequest> loads() const { return backend.requestsTo("api.a.test", kPath); }

  static std::string shown(const TickerBarState& state) {
    const auto item = state.current();
    return item ? item->text : "<none>";
  }

  // Reads the raw preference instead of asking the store, so a test sees what was really written.
  std::string record() const {
    return prefs->getString(TickerStore::kPreferenceKey).value_or("<none>");
  }

  // The order of these members matters: the client is built from the backend and the clock, and
  // the store from the preferences. Destruction runs the other way, so the client and store
  // members go before what they were built from.
  test::VirtualClock clock;
  FakeBackend backend;
  std::shared_ptr<MemoryPreferencesStore> prefs = std::make_shared<MemoryPreferencesStore>();
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(backend.clientOptions(&clock));
  std::shared_ptr<TickerStore> store = std::make_shared<TickerStore>(prefs);
  int changes = 0;
};

TEST_F(TickerStateTest, LoadsThePublicListAndRotatesThroughIt) {
  serve({item(1, "First"), item(2, "Second"), item(3, "Third")});
  auto state = bar("guest", "zh-CN");

  const auto sent = loads();
  ASSERT_EQ(sent.size(), 1u);
  const RecordedRequest& request = sent[0];
  EXPECT_EQ(request.method, "GET");
  // The regional form "zh-CN" is reduced to "zh" before it is sent.
  EXPECT_EQ(request.target, std::string(kPath) + "?lang=zh");
  EXPECT_EQ(request.header("accept"), "application/json");
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  EXPECT_TRUE(request.body.empty());

  EXPECT_TRUE(state->ready());
  EXPECT_EQ(shown(*state), "First");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(shown(*state), "Second");
  // Ten seconds are two turns at 5 seconds each: Second to Third, then round to First.
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(shown(*state), "First");
  // Reading the scope wrote its (empty) record at once.
  EXPECT_EQ(record(), R"({"scope":"guest","keys":[]})");
}

TEST_F(TickerStateTest, DismissalsHideOneRevisionAndStopTheRotationAtOne) {
  serve({item(1, "First"), item(2, "Second")});
  auto state = bar();
  ASSERT_TRUE(state->rotating());

  // The item's key is its id and revision, here "1:1". With one of two items gone nothing is left
  // to rotate to, so the 30 seconds below, worth six turns, change nothing.
  state->dismiss(*state->current());
  settle(*state);
  EXPECT_EQ(shown(*state), "Second");
  EXPECT_FALSE(state->rotating());
  EXPECT_EQ(record(), R"({"scope":"guest","keys":["1:1"]})");
  clock.advance(std::chrono::seconds(30));
  EXPECT_EQ(shown(*state), "Second");

  state->dismiss(*state->current());
  settle(*state);
  EXPECT_FALSE(state->current());

  // The next visit starts a new bar; a new revision of a dismissed message shows again.
  state.reset();
  // Revision 2 gives the key "1:2", which the stored record does not hold, while "2:1" is still in
  // it. One item is therefore visible.
  serve({item(1, "First again", 2), item(2, "Second")});
  auto next = bar();
  EXPECT_EQ(shown(*next), "First again");
  EXPECT_EQ(next->visible().size(), 1u);
}

TEST_F(TickerStateTest, AReloadKeepsTheItemOnScreenWherePossible) {
  serve({item(1, "A"), item(2, "B")});
  auto state = bar();
  // Puts B on screen at the second place. In the next list D has that place and B the third, so
  // seeing B again shows that the item is followed and not its position.
  clock.advance(std::chrono::seconds(5));
  ASSERT_EQ(shown(*state), "B");

  // A new language reloads; B moved to the last of three places.
  serve({item(3, "C"), item(4, "D"), item(2, "B")});
  state->setFields({"https://api.a.test/api/v1/", "es", "guest"});
  settle(*state);
  EXPECT_EQ(loads().size(), 2u);
  EXPECT_EQ(shown(*state), "B");

  // A new base URL reloads too; without B the first item shows.
  serve({item(3, "C"), item(4, "D")});
  // Just the trailing slash differs from the previous fields, and that is enough to count as a new
  // base URL.
  state->setFields({"https://api.a.test/api/v1", "es", "guest"});
  settle(*state);
  EXPECT_EQ(shown(*state), "C");

  // The same language under another spelling is no change.
  state->setFields({"https://api.a.test/api/v1", "es-ES", "guest"});
  settle(*state);
  EXPECT_EQ(loads().size(), 3u);
}

TEST_F(TickerStateTest, FailedLateAndMalformedAnswersChangeNothing) {
  // Seven seconds differs from both the default of 6 and the 5 used elsewhere, so an answer that
  // wrongly reset the settings would show up in the interval check below.
  serve({item(1, "Kept")}, 7);
  auto state = bar();
  ASSERT_EQ(shown(*state), "Kept");

  // In turn: a well-formed body with an error status, an id given as text, a byte that is not
  // valid UTF-8, and items placed outside "data". A refused answer must leave both the items and
  // the interval as they were.
  const FakeResponse bad[] = {
      FakeResponse::json({{"data", {{"items", {item(2, "New")}}}}}, 500),
      FakeResponse::json({{"data", {{"items", {{{"id", "2"}, {"text", "New"}}}}}}}),
      FakeResponse::text(200, "{\"data\": {\"items\": [{\"id\": 2, \"text\": \"\xff\"}]}}",
                         "application/json"),
      FakeResponse::json({{"items", {item(2, "New")}}}),
  };
  for (const auto& response : bad) {
    backend.on("GET", "api.a.test", kPath, response);
    state->setResumed(false);
    state->setResumed(true);  // back in the foreground: loads
    settle(*state);
    EXPECT_EQ(shown(*state), "Kept");
    EXPECT_EQ(state->interval(), std::chrono::seconds(7));
  }

  // An answer later than 8 s counts as failed, even when it arrives afterwards.
  FakeResponse held = FakeResponse::json({{"data", {{"items", {item(2, "Late")}}}}});
  held.hold = true;
  backend.on("GET", "api.a.test", kPath, held);
  const auto before = loads().size();
  state->setFields({"https://api.a.test/api/v1/", "pt", "guest"});
  // The clock may move only once the backend is holding the request; otherwise the timeout might
  // pass before there is a request for it to end.
  ASSERT_TRUE(test::spinUntil([&] { return backend.heldCount() == 1; }));
  clock.advance(TickerBarState::kRequestTimeout);
  settle(*state);
  // The task has already ended by timeout here. Letting the answer go and draining events gives it
  // the chance to arrive late, and the count below shows that the timeout caused no second
  // request.
  backend.releaseHeld();
  test::drainEvents();
  EXPECT_EQ(loads().size(), before + 1);
  EXPECT_EQ(shown(*state), "Kept");
}

TEST_F(TickerStateTest, AnotherAccountHidesTheBarUntilItsRecordIsRead) {
  // The seeded record belongs to the first account and hides item 1, so "Other" is the first
  // message shown.
  prefs->seed(TickerStore::kPreferenceKey, R"({"scope":"user:sub:a","keys":["1:1"]})");
  serve({item(1, "Seen by a"), item(2, "Other")});
  auto state = bar("user:sub:a");
  EXPECT_EQ(shown(*state), "Other");

  // Switching scope writes a fresh record. Holding that write keeps the switch from completing, so
  // the state in between, with the bar not ready, can be observed.
  prefs->holdWrites();
  state->setFields({"https://api.a.test/api/v1/", "en", "user:sub:b"});
  EXPECT_FALSE(state->ready());
  prefs->releaseWrites();
  settle(*state);
  EXPECT_TRUE(state->ready());
  EXPECT_EQ(shown(*state), "Seen by a");
  // The new scope's record has replaced the old one; the first account's dismissals are no longer
  // stored.
  EXPECT_EQ(record(), R"({"scope":"user:sub:b","keys":[]})");
}

TEST_F(TickerStateTest, AnUnwritableStoreKeepsDismissalsForTheRun) {
  // With writes failing the bar still becomes ready, and the dismissal takes effect from memory.
  // The preference is never created, so the record stays absent.
  prefs->failWrites("disk full");
  serve({item(1, "One"), item(2, "Two")});
  auto state = bar();
  ASSERT_TRUE(state->ready());
  state->dismiss(*state->current());
  settle(*state);
  EXPECT_EQ(shown(*state), "Two");
  EXPECT_EQ(record(), "<none>");
}

TEST_F(TickerStateTest, ReloadsEveryTenMinutesOnlyInTheForeground) {
  serve({item(1, "One"), item(2, "Two")});
  auto state = bar();
  ASSERT_EQ(loads().size(), 1u);
  clock.advance(TickerBarState::kReloadInterval);
  settle(*state);
  EXPECT_EQ(loads().size(), 2u);

  // In the background both the rotation and the periodic reload stop, so a whole interval passes
  // without a request. Coming back loads at once and does not wait for the next interval.
  state->setResumed(false);
  EXPECT_FALSE(state->rotating());
  clock.advance(TickerBarState::kReloadInterval);
  settle(*state);
  EXPECT_EQ(loads().size(), 2u);

  state->setResumed(true);
  settle(*state);
  EXPECT_EQ(loads().size(), 3u);
  EXPECT_TRUE(state->rotating());
}

TEST_F(TickerStateTest, TheBarShowsChipTextAndDismissesFromItsButton) {
  serve({item(8, "Maintenance tonight from 02:00", 1, "maintenance"), item(9, "Second")});
  // The ticker belongs to this widget and is deleted with it. The overlay is declared later, so it
  // is destroyed before the widget it was given.
  QWidget root;
  root.resize(900, 300);
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  OverlayHost overlay(&root, &clock, theme);
  auto* ticker =
      new TickerBar(services(), {"https://api.a.test/api/v1/", "zh", "guest"}, theme, &root);
  ticker->setGeometry(0, 0, 680, 40);
  root.show();
  // Showing the window does not complete the load, so the bar still has nothing to display and
  // asks for no room.
  EXPECT_EQ(ticker->sizeHint(), QSize(0, 0));
  settle(ticker->state());

  auto* strip = root.findChild<QWidget*>("ticker-bar");
  ASSERT_TRUE(strip);
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(strip->height(), 34);
  EXPECT_EQ(root.findChild<QWidget*>("ticker-chip")->accessibleName(), "维护");
  EXPECT_EQ(ticker->shownText(), "Maintenance tonight from 02:00");
  auto* text = root.findChild<QWidget*>("ticker-item-8:1");
  ASSERT_TRUE(text);

  // A click on the text opens it whole, selectable, with the close label.
  QTest::mouseClick(text, Qt::LeftButton);
  auto* body = root.findChild<QLabel*>("ticker-full-text-body");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->text(), "Maintenance tonight from 02:00");
  EXPECT_TRUE(body->textInteractionFlags() & Qt::TextSelectableByMouse);
  auto* close = root.findChild<QPushButton*>("ticker-full-text-close");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->text(), "关闭");
  // Closing may delete the view or just hide it. The guarded pointer turns null on deletion, so
  // the check below accepts both without touching a dead widget.
  QPointer<QLabel> opened(body);
  close->click();
  test::drainEvents();
  EXPECT_TRUE(!opened || !opened->isVisible());

  auto* dismiss = root.findChild<QAbstractButton*>("ticker-dismiss");
  ASSERT_TRUE(dismiss);
  EXPECT_EQ(dismiss->toolTip(), "关闭");
  dismiss->click();
  settle(ticker->state());
  EXPECT_EQ(ticker->shownText(), "Second");
  EXPECT_TRUE(root.findChild<QWidget*>("ticker-item-9:1"));
  // The same button now acts on the second message. Once none is left the strip hides and the bar
  // gives its room back.
  dismiss->click();
  settle(ticker->state());
  EXPECT_FALSE(strip->isVisible());
  EXPECT_EQ(ticker->sizeHint(), QSize(0, 0));
}

// The ticker's text comes from the backend: drawn as written in the strip, its tooltip and the
// whole-text view, never as markup.
TEST_F(TickerStateTest, TheTextIsDrawnAsWritten) {
  serve({item(8, test::markupText("ticker"))});
  QWidget root;
  root.resize(900, 300);
  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  OverlayHost overlay(&root, &clock, theme);
  auto* ticker =
      new TickerBar(services(), {"https://api.a.test/api/v1/", "en", "guest"}, theme, &root);
  ticker->setGeometry(0, 0, 680, 40);
  root.show();
  settle(ticker->state());
  auto* text = root.findChild<QWidget*>("ticker-item-8:1");
  ASSERT_TRUE(text);
  // With automatic detection Qt treats text that looks like markup as rich text. The tooltip
  // therefore has to be prepared so that what is drawn equals the original message.
  EXPECT_EQ(test::drawnText(text->toolTip(), Qt::AutoText).toStdString(),
            test::markupText("ticker"));
  QTest::mouseClick(text, Qt::LeftButton);
  ASSERT_TRUE(root.findChild<QLabel*>("ticker-full-text-body"));
  test::expectDrawnAsWritten(&root, {"ticker"});
}

// The bar in a window: a new message takes the old one's place at once where the system asks for
// fewer animations (else it comes in over 380 ms); the strip is one container named in the UI
// language; the whole text comes as a tooltip after 400 ms of the pointer on it.
class TickerBarWindowTest : public TickerStateTest {
 protected:
  // Can be called repeatedly in one test: the old overlay goes first, then assigning the new root
  // deletes the old one together with its ticker. The returned pointer belongs to the root and is
  // valid until the next call.
  TickerBar* place(std::string language, bool reduceMotion) {
    overlay.reset();
    root = std::make_unique<QWidget>();
    root->resize(900, 300);
    overlay = std::make_unique<OverlayHost>(root.get(), &clock, theme);
    TickerServices withMotion = services();
    withMotion.reduceMotion = [reduceMotion] { return reduceMotion; };
    auto* ticker = new TickerBar(withMotion, {"https://api.a.test/api/v1/", language, "guest"},
                                 theme, root.get());
    ticker->setGeometry(0, 0, 680, 40);
    root->show();
    settle(ticker->state());
    return ticker;
  }
  // The overlay is released before the root it was built on. This runs before the base fixture's
  // members are destroyed, so the clock and backend still exist while the widgets go away.
  ~TickerBarWindowTest() override {
    overlay.reset();
    root.reset();
  }

  const HalvynTheme theme = buildHalvynTheme(Brightness::light, kDefaultAccent);
  std::unique_ptr<QWidget> root;
  std::unique_ptr<OverlayHost> overlay;
};

TEST_F(TickerBarWindowTest, ReducedMotionSwitchesAtOnce) {
  serve({item(1, "First"), item(2, "Second")});
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduced" : "animated");
    place("en", reduce);
    // One interval brings in the second message. The first picture is taken as the switch begins
    // and the other 380 ms later, too soon for another rotation, so a difference between them
    // comes from the animation.
    clock.advance(std::chrono::seconds(5));
    auto* text = root->findChild<QWidget*>("ticker-item-2:1");
    ASSERT_TRUE(text);
    const QImage switching = text->grab().toImage();
    clock.advance(Millis(380));
    // With reduced motion the two pictures must be equal; with animation they must differ.
    EXPECT_EQ(text->grab().toImage() == switching, reduce);
  }
}

TEST_F(TickerBarWindowTest, TheStripIsOneNamedContainerAndItsTextsTipWaits400ms) {
  serve({item(1, "Maintenance tonight from 02:00")});
  for (const auto& [language, name] :
       {std::pair{"en", "Service messages"}, std::pair{"zh", "服务消息"}}) {
    SCOPED_TRACE(language);
    place(language, false);
    QAccessibleInterface* heard =
        QAccessible::queryAccessibleInterface(root->findChild<QWidget*>("ticker-bar"));
    EXPECT_EQ(heard->role(), QAccessible::Grouping);
    EXPECT_EQ(heard->text(QAccessible::Name), QString::fromUtf8(name));

    auto* text = root->findChild<QWidget*>("ticker-item-1:1");
    ASSERT_TRUE(text);
    // The enter event is sent by hand, so the test does not depend on where the real pointer is.
    // The delay runs on the virtual clock: nothing at 399 ms, the tip at 400 ms.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(text, &enter);
    clock.advance(Millis(399));
    EXPECT_FALSE(shownHoverTip(text));
    clock.advance(Millis(1));
    ASSERT_TRUE(shownHoverTip(text));
    EXPECT_EQ(shownHoverTip(text)->text(), "Maintenance tonight from 02:00");
  }
}

}  // namespace
}  // namespace halvyn
