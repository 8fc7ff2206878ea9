/*
 * Loads promotions for one base address, keeps one as the shown slide, and rotates, expires and
 * reports it without drawing. The setters feed _syncActivity, which starts or stops the work; a
 * usable load, an expiry and a rotation step all pass through _replaceAds, which picks the slide
 * and arms the timers. The drawing side listens to changed() and answers with frameDrawn and
 * transitionFinished. _loadGeneration voids late answers, and _slideSerial ties reports and
 * animations to one showing of a slide.
 */
#include "components/test_ad_state.h"

#include <QBuffer>
#include <QImageReader>
#include <QPointer>
#include <algorithm>

#include "base/async/with_timeout.h"

namespace halvyn {

std::shared_ptr<std::set<std::string>> processDismissedTestAdOrigins() {
  static const auto origins = std::make_shared<std::set<std::string>>();
  return origins;
}

namespace {

// The callable and the request are taken by value, because they must live in the coroutine frame
// while it waits.
QCoro::Task<HttpResponse> bounded(std::function<QCoro::Task<HttpResponse>(HttpRequest)> send,
                                  HttpRequest request, Millis limit, TimerService* timers) {
  auto sending = send(std::move(request));
  auto limited = withTimeout(std::move(sending), limit, timers);
  co_return co_await std::move(limited);
}

QCoro::Task<void> postEvent(std::function<QCoro::Task<HttpResponse>(HttpRequest)> send,
                            HttpRequest request, TimerService* timers) {
  try {
    auto posting = bounded(std::move(send), std::move(request), TestAdState::kEventLimit, timers);
    co_await std::move(posting);
  } catch (...) {
    // Reports are best effort.
  }
}

// Decodes an image only after its header shows a bounded size.
QImage decodeBounded(const std::string& bytes) {
  QByteArray data = QByteArray::fromStdString(bytes);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // size() asks for the dimensions before the pixels are decoded, so a small file that declares a
  // huge picture is refused early. 4096 by 4096 passes, 4097 by 10 does not. The null image
  // returned counts as a failure in _loadImage.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > TestAdState::kMaxImageSide ||
      size.height() > TestAdState::kMaxImageSide) {
    return {};
  }
  return reader.read();
}

}  // namespace

TestAdState::TestAdState(TestAdServices services, std::string baseUrl, std::string platform,
                         QObject* parent)
    : QObject(parent),
      _services(std::move(services)),
      _baseUrl(std::move(baseUrl)),
      _platform(std::move(platform)) {
  if (!_services.dismissedOrigins) _services.dismissedOrigins = processDismissedTestAdOrigins();
}

TestAdState::~TestAdState() {
  // The timer callbacks capture this, so they are dropped before the members they use.
  _refreshTimer.reset();
  _expiryTimer.reset();
  _slideTimer.reset();
}

const TestAdItem* TestAdState::current() const {
  if (!_currentId) return nullptr;
  for (const auto& item : _items) {
    if (item.id == *_currentId) return &item;
  }
  return nullptr;
}

Millis TestAdState::transitionTime() const {
  return _rotation.effect == TestAdEffect::none ? Millis(0) : _rotation.transition;
}

const QImage* TestAdState::image(const QUrl& url) const {
  const auto found = _images.find(url);
  return found == _images.end() ? nullptr : &found->second;
}

bool TestAdState::imageFailed(const QUrl& url) const { return _failedImages.count(url) > 0; }

void TestAdState::setResumed(bool resumed) {
  _resumed = resumed;
  _syncActivity();
}

void TestAdState::setAnimationsEnabled(bool enabled) {
  _animationsEnabled = enabled;
  _syncActivity();
}

void TestAdState::setBaseUrl(std::string baseUrl) {
  if (baseUrl == _baseUrl) {
    _syncActivity();
    return;
  }
  _baseUrl = std::move(baseUrl);
  // Slides of the old address go at once and its running load is voided. The forced load serves a
  // banner that stays active, where no activation would start one.
  _reset();
  _syncActivity(true);
}

void TestAdState::_syncActivity(bool forceLoad) {
  const bool shouldBeActive =
      _animationsEnabled && _resumed && _services.dismissedOrigins->count(_origin()) == 0;
  if (shouldBeActive && !_active) {
    _active = true;
    Q_EMIT changed();
    // Slides kept from the last active time may have run out meanwhile, so they are filtered
    // before the new load answers.
    _replaceAds(_activeNow(), _rotation);
    _startRefresh();
    _queueImpression();
    _load();
  } else if (!shouldBeActive && _active) {
    _active = false;
    // A load still under way now has an old number and is dropped. The slides stay in _items, so
    // the banner can show them again on return.
    ++_loadGeneration;
    _refreshTimer.reset();
    _expiryTimer.reset();
    _transitioning = false;
    _pauseRotation();
    Q_EMIT changed();
  } else if (shouldBeActive && forceLoad) {
    _startRefresh();
    _load();
  }
}

void TestAdState::_startRefresh() {
  if (_refreshTimer) return;
  _refreshTimer = _services.timers->start(
      kRefreshInterval, [this] { _load(); }, true);
}

void TestAdState::_load() {
  if (!_active) return;
  // The raised number makes this the newest load. With loads 4 and 5 under way, only 5 may replace
  // the slides, even if 4 answers last.
  _tasks.start(_loadOnce(++_loadGeneration), "promotion load");
}

QCoro::Task<void> TestAdState::_loadOnce(std::int64_t generation) {
  // The object can be destroyed while the coroutine waits; self is null then and must be tested
  // before a member is read.
  QPointer<TestAdState> self(this);
  HttpRequest request;
  request.url = testAdRequestUrl(_baseUrl, "/test-ads/active");
  request.maxBodyBytes = 1024 * 1024;
  const std::string baseUrl = _baseUrl;
  std::optional<TestAdAnswer> answer;
  bool empty = false;
  try {
    auto loading = bounded(_services.send, std::move(request), kLoadLimit, _services.timers);
    HttpResponse response = co_await std::move(loading);
    if (!self || !_active || generation != _loadGeneration) co_return;
    if (response.statusCode != 200) {
      empty = true;
    } else {
      answer = parseTestAdAnswer(response.text(), baseUrl, _services.timers->nowMs());
    }
  } catch (...) {
    empty = true;
  }
  if (!self || !_active || generation != _loadGeneration) co_return;
  // Three outcomes: a parsed answer replaces the list, an exception or a status other than 200
  // empties it, and a 200 that parses to nothing leaves the slides as they are.
  if (answer) {
    _replaceAds(std::move(answer->items), answer->rotation);
  } else if (empty) {
    _replaceAds({}, _rotation);
  }
}

std::vector<TestAdItem> TestAdState::_activeNow() const {
  std::vector<TestAdItem> kept;
  const std::int64_t now = _services.timers->nowMs();
  for (const auto& item : _items) {
    if (item.activeAt(now)) kept.push_back(item);
  }
  return kept;
}

void TestAdState::_shuffle(std::vector<std::int64_t>& ids) {
  if (_services.shuffle) {
    _services.shuffle(ids);
  } else {
    std::shuffle(ids.begin(), ids.end(), _random);
  }
}

// Takes over a list with little disturbance: the current slide stays if rotation is on and its id
// is still listed, otherwise the first in order is shown. An empty list leaves no current slide.
void TestAdState::_replaceAds(std::vector<TestAdItem> items, TestAdRotation rotation) {
  // A copy, since the pointer from current() goes bad once _items is replaced below.
  const std::optional<TestAdItem> previous =
      current() ? std::optional<TestAdItem>(*current()) : std::nullopt;
  const bool timingChanged =
      rotation.interval != _rotation.interval || rotation.enabled != _rotation.enabled;
  std::set<std::int64_t> newIds;
  for (const auto& item : items) newIds.insert(item.id);
  bool vanished = false;
  for (const auto& item : _items) vanished = vanished || newIds.count(item.id) == 0;

  std::vector<std::int64_t> order;
  // A random order in use is kept for the ids that remain, and only new ones are shuffled in
  // behind them. Order 3, 1, 2 with the new ids 1, 2, 4 becomes 1, 2, 4.
  if (rotation.enabled && rotation.random && _rotation.enabled && _rotation.random &&
      !_displayOrder.empty()) {
    std::set<std::int64_t> kept;
    for (std::int64_t id : _displayOrder) {
      if (newIds.count(id)) {
        order.push_back(id);
        kept.insert(id);
      }
    }
    std::vector<std::int64_t> added;
    for (const auto& item : items) {
      if (!kept.count(item.id)) added.push_back(item.id);
    }
    _shuffle(added);
    order.insert(order.end(), added.begin(), added.end());
  } else {
    for (const auto& item : items) order.push_back(item.id);
    if (rotation.enabled && rotation.random) _shuffle(order);
  }

  _items = std::move(items);
  _rotation = rotation;
  _displayOrder = std::move(order);
  if (vanished) ++_switcherKey;
  std::optional<std::int64_t> next;
  if (rotation.enabled && _currentId &&
      std::find(_displayOrder.begin(), _displayOrder.end(), *_currentId) != _displayOrder.end()) {
    next = _currentId;
  } else if (!_displayOrder.empty()) {
    next = _displayOrder.front();
  }
  if (next != _currentId) {
    _currentId = next;
    ++_switcherKey;
  }
  const TestAdItem* now = current();
  // Compares only id, image and text: a changed end time alone gives no new serial, so no second
  // impression and no restarted rotation.
  const bool contentChanged = (previous.has_value() != (now != nullptr)) ||
                              (previous && now &&
                               (previous->id != now->id || previous->mediaUrl != now->mediaUrl ||
                                previous->altText != now->altText));
  if (vanished) _transitioning = false;
  if (contentChanged) {
    ++_slideSerial;
    // Only a new image or text under the same id is animated here; rotation steps get their
    // animation in _advance.
    _beginTransition(!vanished && previous && now && previous->id == now->id);
  }
  // Every slide's image is fetched ahead, so that the next slide is ready when its turn comes;
  // the banner takes room only once the current one can be drawn.
  for (const TestAdItem& item : _items) {
    if (!_images.count(item.mediaUrl) && !_failedImages.count(item.mediaUrl)) {
      _tasks.start(_loadImage(item.mediaUrl), "promotion image");
    }
  }
  Q_EMIT changed();
  _armExpiry();
  _armRotation(timingChanged || contentChanged);
  if (contentChanged) _queueImpression();
}

void TestAdState::_beginTransition(bool animate) {
  _transitioning = animate && transitionTime() >= Millis(1);
}

void TestAdState::_armRotation(bool restart) {
  if (restart) {
    _slideTimer.reset();
    _slideDeadline.reset();
    _slideRemaining.reset();
  }
  // A running timer is left alone unless a restart is asked for. After a pause the rest is used:
  // an interval of 8000 ms paused after 3000 goes on for 5000.
  if (_rotation.enabled && _items.size() >= 2 && _active) {
    if (_slideTimer) return;
    const Millis slide = _slideRemaining.value_or(_rotation.interval);
    _slideRemaining.reset();
    _slideDeadline = _services.timers->nowMs() + slide.count();
    _slideTimer = _services.timers->start(slide, [this] { _advance(); });
    return;
  }
  _pauseRotation();
  if (_items.size() < 2 || !_rotation.enabled) _slideRemaining.reset();
}

void TestAdState::_pauseRotation() {
  // Without a deadline no slide is being timed, so a second pause keeps the rest saved by the
  // first. A deadline already passed gives 0.
  if (_slideDeadline) {
    _slideRemaining =
        Millis(std::max<std::int64_t>(0, *_slideDeadline - _services.timers->nowMs()));
  }
  _slideTimer.reset();
  _slideDeadline.reset();
}

void TestAdState::_advance() {
  _slideTimer.reset();
  _slideDeadline.reset();
  if (!_active) return;
  const std::optional<std::int64_t> before = _currentId;
  // Drops slides that have run out before stepping. If that changed the current one, _replaceAds
  // has already armed its timer, and another step would skip it.
  _replaceAds(_activeNow(), _rotation);
  if (_currentId != before || _items.size() < 2 || !_rotation.enabled) return;
  auto position = std::find(_displayOrder.begin(), _displayOrder.end(), *_currentId);
  std::size_t next = static_cast<std::size_t>(position - _displayOrder.begin()) + 1;
  if (next >= _displayOrder.size()) {
    next = 0;
    // A full round gets a new order. If the slide just shown comes first again, it moves to the
    // end: after 7, a shuffle to 7, 2, 5 becomes 2, 5, 7.
    if (_rotation.random) {
      _shuffle(_displayOrder);
      if (_displayOrder.front() == *_currentId) {
        std::rotate(_displayOrder.begin(), _displayOrder.begin() + 1, _displayOrder.end());
      }
    }
  }
  _currentId = _displayOrder[next];
  ++_slideSerial;
  _beginTransition(true);
  if (const TestAdItem* now = current();
      now && !_images.count(now->mediaUrl) && !_failedImages.count(now->mediaUrl)) {
    _tasks.start(_loadImage(now->mediaUrl), "promotion image");
  }
  Q_EMIT changed();
  _armRotation(true);
  _queueImpression();
}

void TestAdState::_armExpiry() {
  _expiryTimer.reset();
  if (!_active || _items.empty()) return;
  // One timer serves the whole list: it waits for the earliest end, and the _replaceAds it calls
  // arms the next.
  std::int64_t earliest = _items.front().endsAtMs;
  for (const auto& item : _items) earliest = std::min(earliest, item.endsAtMs);
  const Millis delay(std::max<std::int64_t>(0, earliest - _services.timers->nowMs()));
  _expiryTimer = _services.timers->start(delay, [this] {
    _expiryTimer.reset();
    _replaceAds(_activeNow(), _rotation);
    _load();
  });
}

void TestAdState::_queueImpression() {
  if (!_active || !current() || _slideSerial == _impressedSerial) return;
  _pendingImpression = _slideSerial;
}

void TestAdState::frameDrawn() {
  if (!_pendingImpression) return;
  const std::int64_t serial = *_pendingImpression;
  _pendingImpression.reset();
  const TestAdItem* slide = current();
  // Between queuing and drawing, the slide can change or run out, so everything is tested again;
  // the mark is used up either way.
  if (!_active || _slideSerial != serial || _impressedSerial == serial || !slide ||
      !slide->activeAt(_services.timers->nowMs())) {
    return;
  }
  _impressedSerial = serial;
  _event(slide->id, "impression");
}

void TestAdState::transitionFinished(std::int64_t serial) {
  // An animation end reported for an earlier slide carries an older serial and must not end the
  // present one.
  if (!_transitioning || serial != _slideSerial) return;
  _transitioning = false;
  Q_EMIT changed();
}

void TestAdState::open() {
  const TestAdItem* slide = current();
  if (!_active || _transitioning || !slide) return;
  if (slide->activeAt(_services.timers->nowMs())) {
    try {
      if (_services.openUrl) _services.openUrl(testAdClickUrl(_baseUrl, slide->id, _platform));
    } catch (...) {
      // The banner stays as it is; the click is reported as failed instead of doing nothing.
      if (_services.openFailed) _services.openFailed(std::current_exception());
    }
    return;
  }
  _replaceAds(_activeNow(), _rotation);
}

void TestAdState::dismiss() {
  const TestAdItem* slide = current();
  if (!slide) return;
  // Saved first, because _reset clears the list that slide points into. The origin is inserted
  // before _syncActivity so that it finds the dismissal and stops the banner.
  const std::int64_t id = slide->id;
  _services.dismissedOrigins->insert(_origin());
  _reset();
  _syncActivity();
  _event(id, "dismiss");
}

void TestAdState::_reset() {
  ++_loadGeneration;
  _refreshTimer.reset();
  _expiryTimer.reset();
  _slideTimer.reset();
  _slideDeadline.reset();
  _slideRemaining.reset();
  _transitioning = false;
  _items.clear();
  _displayOrder.clear();
  _currentId.reset();
  _rotation = TestAdRotation();
  ++_switcherKey;
  Q_EMIT changed();
}

void TestAdState::_event(std::int64_t id, const char* type) {
  if (!_services.send) return;
  HttpRequest request;
  request.method = "POST";
  request.url = testAdRequestUrl(_baseUrl, "/test-ads/event");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = testAdEventBody(id, type, _platform);
  _tasks.start(postEvent(_services.send, std::move(request), _services.timers), "promotion event");
}

QCoro::Task<void> TestAdState::_loadImage(QUrl url) {
  // One request per address at a time, since slides may share an image and _replaceAds can run
  // again before it arrives.
  if (!_services.send || _loadingImages.count(url)) co_return;
  _loadingImages.insert(url);
  QPointer<TestAdState> self(this);
  HttpRequest request;
  request.url = url;
  request.maxBodyBytes = kMaxImageBytes;
  // Never away from https, whatever the image host answers.
  request.beforeRedirect = [](QUrl, QUrl to) -> QCoro::Task<void> {
    if (to.scheme() != QLatin1String("https")) throw std::runtime_error("insecure redirect");
    co_return;
  };
  QImage decoded;
  try {
    auto loading = bounded(_services.send, std::move(request), kImageLimit, _services.timers);
    HttpResponse response = co_await std::move(loading);
    if (response.statusCode == 200) decoded = decodeBounded(response.body);
  } catch (...) {
  }
  if (!self) co_return;
  _loadingImages.erase(url);
  // A refused redirect, another status and an unreadable picture all arrive here as a null image.
  // The failed address is remembered, and callers skip it from then on.
  if (decoded.isNull()) {
    _failedImages.insert(url);
  } else {
    _images[url] = std::move(decoded);
  }
  Q_EMIT changed();
}

}  // namespace halvyn
