#pragma once

#include <QImage>
#include <QObject>
#include <QUrl>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "components/texts/test_ad_rules.h"
#include "services/http/http_types.h"

namespace halvyn {

struct TestAdServices {
  TimerService* timers = nullptr;
  // Sends one request (the loads, the events and the images).
  std::function<QCoro::Task<HttpResponse>(HttpRequest)> send;
  // Opens an address in the default browser; a throw (no browser could be started) goes to
  // `openFailed`, which the app shows as a toast.
  std::function<void(QUrl)> openUrl;
  std::function<void(std::exception_ptr)> openFailed;
  // The origins whose banner the user closed; shared by every banner of the process.
  std::shared_ptr<std::set<std::string>> dismissedOrigins;
  std::function<void(std::vector<std::int64_t>&)> shuffle;  // none: a random shuffle
};

// The promotion banner's loads, rotation, windows and reports, apart from its drawing. The
// banner is active only while shown, the app is in front and its origin was not dismissed; only
// then does it load, rotate and report.
class TestAdState final : public QObject {
  Q_OBJECT

 public:
  static constexpr Millis kRefreshInterval{60'000};
  static constexpr Millis kLoadLimit{6'000};
  static constexpr Millis kEventLimit{4'000};
  static constexpr Millis kImageLimit{10'000};
  // Images are bounded in bytes and in pixels before they are decoded.
  static constexpr std::int64_t kMaxImageBytes = 2 * 1024 * 1024;
  static constexpr int kMaxImageSide = 4096;

  TestAdState(TestAdServices services, std::string baseUrl, std::string platform,
              QObject* parent = nullptr);
  ~TestAdState() override;

  // The inputs of the activity; each call evaluates it again.
  void setResumed(bool resumed);
  void setAnimationsEnabled(bool enabled);
  void setBaseUrl(std::string baseUrl);

  bool active() const { return _active; }
  const std::vector<TestAdItem>& items() const { return _items; }
  const std::vector<std::int64_t>& displayOrder() const { return _displayOrder; }
  std::optional<std::int64_t> currentId() const { return _currentId; }
  const TestAdItem* current() const;
  const TestAdRotation& rotation() const { return _rotation; }
  std::int64_t slideSerial() const { return _slideSerial; }
  std::int64_t switcherKey() const { return _switcherKey; }
  bool transitioning() const { return _transitioning; }
  std::optional<Millis> slideRemaining() const { return _slideRemaining; }
  // The transition time of the current effect.
  Millis transitionTime() const;
  // Whether the banner shows anything.
  bool visible() const { return _active && current(); }

  // The image of an address once loaded; none while loading or when it failed.
  const QImage* image(const QUrl& url) const;
  bool imageFailed(const QUrl& url) const;

  // The drawing side reports a drawn frame (impressions wait for it) and the end of a slide's
  // animation.
  void frameDrawn();
  void transitionFinished(std::int64_t serial);
  void open();
  void dismiss();

  TaskTracker tasks() const { return _tasks; }

  void _syncActivity(bool forceLoad = false);
  void _load();
  void _replaceAds(std::vector<TestAdItem> items, TestAdRotation rotation);
  void _advance();

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<void> _loadOnce(std::int64_t generation);
  QCoro::Task<void> _loadImage(QUrl url);
  void _event(std::int64_t id, const char* type);
  std::vector<TestAdItem> _activeNow() const;
  void _beginTransition(bool animate);
  void _armRotation(bool restart);
  void _pauseRotation();
  void _armExpiry();
  void _queueImpression();
  void _startRefresh();
  void _reset();
  void _shuffle(std::vector<std::int64_t>& ids);
  std::string _origin() const { return testAdOrigin(_baseUrl); }

  TestAdServices _services;
  std::string _baseUrl;
  std::string _platform;
  TaskTracker _tasks;
  std::mt19937 _random{std::random_device{}()};

  std::vector<TestAdItem> _items;
  std::vector<std::int64_t> _displayOrder;
  std::optional<std::int64_t> _currentId;
  TestAdRotation _rotation;
  bool _active = false;
  bool _resumed = true;
  bool _animationsEnabled = true;
  std::int64_t _loadGeneration = 0;
  std::int64_t _slideSerial = 0;
  std::int64_t _impressedSerial = -1;
  std::int64_t _switcherKey = 0;
  bool _transitioning = false;
  std::unique_ptr<Timer> _refreshTimer;
  std::unique_ptr<Timer> _slideTimer;
  std::optional<std::int64_t> _slideDeadline;
  std::optional<Millis> _slideRemaining;
  std::unique_ptr<Timer> _expiryTimer;
  std::optional<std::int64_t> _pendingImpression;  // the serial waiting for a drawn frame

  std::map<QUrl, QImage> _images;
  std::set<QUrl> _failedImages;
  std::set<QUrl> _loadingImages;
};

// The dismissed origins of this process.
std::shared_ptr<std::set<std::string>> processDismissedTestAdOrigins();

}  // namespace halvyn
