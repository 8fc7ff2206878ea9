// The payment view as the app gets it: the web engine plug-in loaded through the factory, showing
// the demo provider's page over loopback HTTPS with the test CA trusted for these views only.

#include <gtest/gtest.h>

#include <QDir>
#include <QPointer>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/demo_backend/demo_payment_page.h"
#include "fixtures/fake_backend/fake_backend.h"
#include "pages/package/payment_web_view_loader.h"
#include "support/test_support.h"
#include "web_engine_support.h"

namespace halvyn {
namespace {

using namespace std::chrono_literals;
using demo::DemoPaymentPage;
using test::FakeBackend;
using test::kPageTime;
using test::spinUntil;

struct Outcome {
  bool finished = false;
  std::string error;
};

QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<Outcome> outcome) {
  try {
    co_await task;
  } catch (const std::exception& e) {
    outcome->error = e.what();
  }
  outcome->finished = true;
}

// A view with every event written down as text: "url <address>", "loading 1", "failed", "back 1".
struct RecordedView {
  std::unique_ptr<PaymentWebView> view;
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();

  bool saw(const std::string& event) const {
    for (const auto& e : *events) {
      if (e == event) return true;
    }
    return false;
  }
  std::string described() const {
    std::string text = "events:";
    for (const auto& e : *events) text += "\n  " + e;
    return text;
  }
  std::shared_ptr<Outcome> start(QCoro::Task<void> task) {
    auto outcome = std::make_shared<Outcome>();
    runningTasks.push_back(track(std::move(task), outcome));
    return outcome;
  }
  QVariant script(const QString& source) { return test::pageScript(*view, source); }
  void click(const QString& id) { test::clickPageElement(*view, id); }
  std::vector<QCoro::Task<void>> runningTasks;
};

class PaymentWebViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::prepareWebEngine(); }

  void SetUp() override {
    if (const auto missing = test::webEngineMissing()) GTEST_SKIP() << *missing;
    backend = std::make_unique<FakeBackend>();
    payments = std::make_unique<DemoPaymentPage>(*backend);
  }

  void TearDown() override {
    for (auto& recorded : views) {
      if (recorded.view) recorded.view->dispose();
    }
    test::drainEvents();
  }

  PaymentWebViewFactory factory(QList<QSslCertificate> roots) {
    return pluginPaymentWebViewFactory({std::move(roots), HALVYN_PAYMENT_VIEW_PLUGIN});
  }

  // A started view that trusts `roots` besides the system's, listening as the dialog does.
  RecordedView& newView(QList<QSslCertificate> roots) {
    RecordedView& recorded = views.emplace_back();
    recorded.view = factory(std::move(roots))();
    test::runTask(recorded.view->initialize());
    recorded.view->clearCookies();
    recorded.view->clearCache();
    recorded.view->openPopupsInSameView();
    auto events = recorded.events;
    recorded.view->setListeners({
        .historyChanged =
            [events](bool back) { events->push_back("back " + std::to_string(back)); },
        .loadingChanged =
            [events](bool loading) { events->push_back("loading " + std::to_string(loading)); },
        .loadFailed = [events] { events->push_back("failed"); },
        .urlChanged =
            [events](const QString& url) { events->push_back("url " + url.toStdString()); },
    });
    recorded.view->widget()->resize(760, 600);
    recorded.view->widget()->show();
    return recorded;
  }
  RecordedView& trustingView() {
    return newView({test::TestCertificateAuthority::shared().caCertificate()});
  }

  // Loads `url` to its end; the empty text when it loaded, else the failure.
  std::string load(RecordedView& recorded, const std::string& url) {
    auto outcome = recorded.start(recorded.view->load(QString::fromStdString(url)));
    if (!spinUntil([&] { return outcome->finished; }, kPageTime)) {
      return "<load did not end>; " + recorded.described();
    }
    return outcome->error;
  }

  std::string localUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(backend->port(DemoPaymentPage::kHost)) + path;
  }

  std::unique_ptr<FakeBackend> backend;
  std::unique_ptr<DemoPaymentPage> payments;
  std::deque<RecordedView> views;
};

TEST_F(PaymentWebViewTest, AMissingPlugInIsAClearError) {
  const auto factory = pluginPaymentWebViewFactory({{}, QDir::temp().filePath("no_such_view")});
  try {
    factory();
    FAIL() << "a view was made";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("The payment view could not be loaded: "))
        << e.what();
  }
}

TEST_F(PaymentWebViewTest, PayingOnTheProvidersPageMarksTheOrderPaidAndReportsTheWay) {
  RecordedView& pay = trustingView();
  const std::string pageUrl = payments->pageUrl("A1001");
  ASSERT_EQ(load(pay, pageUrl), "");
  EXPECT_TRUE(pay.saw("loading 1"));
  EXPECT_TRUE(pay.saw("loading 0"));
  EXPECT_TRUE(pay.saw("url " + pageUrl));
  EXPECT_EQ(pay.script("document.getElementById('order').textContent").toString(), "Order A1001");
  EXPECT_FALSE(payments->paid("A1001"));

  // A click as a user makes it (a scripted one would leave the order's page out of the way back).
  pay.click("pay");
  const std::string doneUrl = localUrl("/pay/done?orderNo=A1001");
  ASSERT_TRUE(spinUntil([&] { return pay.saw("url " + doneUrl) && pay.saw("back 1"); }, kPageTime))
      << pay.described();
  EXPECT_TRUE(payments->paid("A1001"));
  const auto posts = backend->requestsTo(DemoPaymentPage::kHost, "/pay/confirm");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].body, "orderNo=A1001");
  ASSERT_TRUE(spinUntil(
      [&] { return pay.script("document.getElementById('paid') !== null").toBool(); }, kPageTime));

  // Back in the history: the order's page again, and no way further back.
  pay.events->clear();
  test::runTask(pay.view->goBack());
  ASSERT_TRUE(spinUntil([&] { return pay.saw("url " + pageUrl) && pay.saw("back 0"); }, kPageTime))
      << pay.described();
}

TEST_F(PaymentWebViewTest, APagesNewWindowLoadsInTheSameView) {
  RecordedView& pay = trustingView();
  ASSERT_EQ(load(pay, payments->pageUrl("A1002")), "");
  pay.script("window.open('/pay/done?orderNo=A1002', '_blank')");
  ASSERT_TRUE(
      spinUntil([&] { return pay.saw("url " + localUrl("/pay/done?orderNo=A1002")); }, kPageTime));
  EXPECT_EQ(backend->requestsTo(DemoPaymentPage::kHost, "/pay/done").size(), 1u);
}

TEST_F(PaymentWebViewTest, EveryPermissionRequestOfThePageIsDenied) {
  RecordedView& pay = trustingView();
  ASSERT_EQ(load(pay, payments->pageUrl("A1003")), "");
  pay.script(
      "window.asked = {};"
      "navigator.geolocation.getCurrentPosition(() => asked.location = 'granted',"
      "  e => asked.location = 'error ' + e.code);"
      "Notification.requestPermission().then(p => asked.notifications = p);"
      "navigator.mediaDevices.getUserMedia({audio: true, video: true})"
      "  .then(() => asked.camera = 'granted', e => asked.camera = e.name);"
      "navigator.clipboard.readText().then(() => asked.clipboard = 'granted',"
      "  e => asked.clipboard = e.name);");
  QVariantMap asked;
  ASSERT_TRUE(spinUntil(
      [&] {
        asked = pay.script("window.asked").toMap();
        return asked.size() == 4;
      },
      kPageTime))
      << QStringList(asked.keys()).join(",").toStdString();
  EXPECT_EQ(asked["location"].toString().toStdString(), "error 1");  // PERMISSION_DENIED
  EXPECT_EQ(asked["notifications"].toString().toStdString(), "denied");
  EXPECT_EQ(asked["camera"].toString().toStdString(), "NotAllowedError");
  EXPECT_EQ(asked["clipboard"].toString().toStdString(), "NotAllowedError");
}

// A page whose certificate the view may not trust, or that cannot be reached, fails the load and
// is reported as a load error.
TEST_F(PaymentWebViewTest, APageThatCannotBeTrustedOrReachedFailsTheLoad) {
  test::TestCertificateAuthority otherCa("Another Root");
  FakeBackend other(otherCa);
  other.addHost("localhost");
  other.on("GET", "*", "/pay", test::FakeResponse::html(200, "<p>elsewhere</p>"));
  FakeBackend refusing;
  refusing.addHost("localhost", test::FakeHostBehaviour::refuse);
  const auto& ca = test::TestCertificateAuthority::shared();

  struct Case {
    const char* name;
    QList<QSslCertificate> roots;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"demo root not trusted", {}, payments->pageUrl("A1004")},
      {"leaf of another root",
       {ca.caCertificate()},
       "https://localhost:" + std::to_string(other.port("localhost")) + "/pay"},
      {"leaf not for the address",
       {ca.caCertificate()},
       "https://127.0.0.1:" + std::to_string(backend->port(DemoPaymentPage::kHost)) +
           "/pay?orderNo=A1004"},
      {"nothing listening",
       {ca.caCertificate()},
       "https://localhost:" + std::to_string(refusing.port("localhost")) + "/pay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedView& view = newView(c.roots);
    EXPECT_NE(load(view, c.url), "");
    EXPECT_TRUE(view.saw("failed"));
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(backend->requestsTo(DemoPaymentPage::kHost, "/pay").empty());
}

TEST_F(PaymentWebViewTest, DisposingEndsThePendingLoadAndEveryListener) {
  backend->on("GET", DemoPaymentPage::kHost, "/slow", [] {
    auto answer = test::FakeResponse::html(200, "<p>late</p>");
    answer.hold = true;
    return answer;
  }());
  RecordedView& pay = trustingView();
  auto outcome = pay.start(pay.view->load(QString::fromStdString(localUrl("/slow"))));
  ASSERT_TRUE(spinUntil([&] { return backend->heldCount() == 1; }, kPageTime));
  QPointer<QWidget> widget = pay.view->widget();

  pay.view->dispose();
  const size_t seen = pay.events->size();
  ASSERT_TRUE(spinUntil([&] { return outcome->finished; }));
  EXPECT_EQ(outcome->error, "The payment view was closed");
  backend->releaseHeld();
  ASSERT_TRUE(spinUntil([&] { return widget.isNull(); }));
  test::drainEvents();
  EXPECT_EQ(pay.events->size(), seen);
  EXPECT_EQ(pay.view->widget(), nullptr);
}

TEST_F(PaymentWebViewTest, ANewViewStartsWithoutTheCookiesOfAnEarlierOne) {
  RecordedView& first = trustingView();
  ASSERT_EQ(load(first, payments->pageUrl("A1005")), "");
  first.script("document.cookie = 'session=kept; max-age=3600'");
  ASSERT_EQ(first.script("document.cookie").toString(), "session=kept");
  first.view->dispose();

  RecordedView& second = trustingView();
  ASSERT_EQ(load(second, payments->pageUrl("A1005")), "");
  EXPECT_EQ(second.script("document.cookie").toString(), "");
}

}  // namespace
}  // namespace halvyn
