#pragma once

// What the web-engine tests of this process share: starting the engine here, and a page's
// answer to a script and a mouse click on one of its elements.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pages/package/payment_web_view.h"
#include "support/test_support.h"

namespace halvyn::test {

// Real page loads; generous, since the first one starts the engine under the sanitizers.
inline constexpr std::chrono::seconds kPageTime{120};

// Before the engine first starts in this process.
inline void prepareWebEngine() {
  // The engine's sandbox refuses to start as root; only these tests turn it off, and only then.
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  // A stand-in camera and microphone, so that asking for them reaches the permission request
  // (without devices the page hears "not found" before anything is asked).
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
}

// Why the engine cannot start here, or nothing when it can.
inline std::optional<std::string> webEngineMissing() {
  const QString helper =
      QDir(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath)).filePath("QtWebEngineProcess");
  if (QFileInfo(helper).isExecutable()) return std::nullopt;
  return "the web engine cannot start here: " + helper.toStdString() + " is missing";
}

// The page's answer to a script (its last value), for what the view's interface does not show.
inline QVariant pageScript(PaymentWebView& view, const QString& source) {
  auto* engineView = qobject_cast<QWebEngineView*>(view.widget());
  if (!engineView) return QVariant();
  auto result = std::make_shared<std::optional<QVariant>>();
  engineView->page()->runJavaScript(source, [result](const QVariant& v) { *result = v; });
  spinUntil([&] { return result->has_value(); }, kPageTime);
  return result->value_or(QVariant());
}

// Clicks the middle of the page's element with `id` with the mouse, as a user does (a scripted
// click would leave the page out of the way back). First waits until the page is laid out at the
// view's size: a view shown only once its page loaded (as the payment dialog shows it) gets its
// size in the page a moment later, and a click before that may miss.
inline void clickPageElement(PaymentWebView& view, const QString& id) {
  QWidget* widget = view.widget();
  ASSERT_NE(widget, nullptr);
  const QString size = QString("%1x%2").arg(widget->width()).arg(widget->height());
  ASSERT_TRUE(spinUntil(
      [&] {
        return pageScript(view, "window.innerWidth + 'x' + window.innerHeight").toString() == size;
      },
      kPageTime))
      << "the page never took the view's size " << size.toStdString();
  const QVariantList middle =
      pageScript(view, "(() => { const r = document.getElementById('" + id +
                           "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + "
                           "r.height / 2]; })()")
          .toList();
  ASSERT_EQ(middle.size(), 2);
  QWidget* surface = widget->focusProxy();
  ASSERT_NE(surface, nullptr);
  QTest::mouseClick(surface, Qt::LeftButton, {},
                    QPoint(qRound(middle[0].toDouble()), qRound(middle[1].toDouble())));
}

}  // namespace halvyn::test
