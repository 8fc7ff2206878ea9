/*
 * Keeps the dismissed messages of one scope and drives a bar that loads, filters and rotates
 * messages. Control runs from _prepare, which reads the scope's dismissals, to _load, which
 * fetches the messages, and then to _armRotation. The bar's index counts within visible(), the
 * loaded items minus the store's dismissals, not within _items. Coroutines can outlive the bar, so
 * _prepare and _load check a QPointer after each suspension before touching members.
 */
#include "components/ticker_state.h"

#include <QPointer>
#include <QStringDecoder>
#include <algorithm>

#include "base/async/with_timeout.h"
#include "base/store/preferences_store.h"
#include "l10n/translations.h"
#include "services/http/abort_trigger.h"

namespace halvyn {

namespace {

bool validUtf8(const std::string& bytes) {
  // Stateless makes a sequence cut off at the end of the body count as an error instead of being
  // held for a next call. The decoder works lazily, so the conversion to QString must happen
  // before hasError() is asked.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  (void)QString(decoder(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size()))));
  return !decoder.hasError();
}

}  // namespace

// ---- dismissal store ----

bool TickerStore::isDismissed(const std::string& key) const {
  return std::find(_dismissed.begin(), _dismissed.end(), key) != _dismissed.end();
}

void TickerStore::_add(const std::string& key) {
  if (!isDismissed(key)) _dismissed.push_back(key);
}

QCoro::Task<void> TickerStore::ensureScope(std::string scope) {
  if (_loaded && _scope == scope) co_return;
  std::vector<std::string> keys;
  if (_preferences) {
    if (const auto record = _preferences->getString(kPreferenceKey)) {
      keys = decodeTickerDismissals(*record, scope).value_or(std::vector<std::string>{});
    }
  }
  // The state is set before the write is awaited, so if the write throws, the keys just read are
  // still held and takeScope keeps them.
  _dismissed = std::move(keys);
  _scope = std::move(scope);
  _loaded = true;
  co_await _write(shared_from_this());
}

void TickerStore::takeScope(std::string scope) {
  _scope = std::move(scope);
  _loaded = true;
}

QCoro::Task<void> TickerStore::dismiss(std::string key) {
  _add(key);
  try {
    co_await _write(shared_from_this());
  } catch (...) {
    // The dismissal still holds in memory for the rest of the run.
  }
}

// Taking a shared_ptr keeps the store alive while the write is suspended, so a store must always
// be owned by one. The record is encoded before the suspension and holds the dismissals of that
// moment.
QCoro::Task<void> TickerStore::_write(std::shared_ptr<TickerStore> self) {
  if (!self->_preferences) co_return;
  auto write = self->_preferences->set(kPreferenceKey,
                                       encodeTickerDismissals(self->_scope, self->_dismissed));
  co_await write;
}

// ---- bar state ----

TickerBarState::TickerBarState(TickerServices services, TickerBarProps fields, bool resumed,
                               std::function<void()> onChanged)
    : _services(std::move(services)),
      _fields(std::move(fields)),
      _onChanged(std::move(onChanged)),
      _resumed(resumed) {
  // QCoro tasks run at once up to their first suspension, so onChanged may be called before the
  // constructor returns.
  _services.tasks.start(_prepare(), "ticker scope");
}

TickerBarState::~TickerBarState() {
  _rotationTimer.reset();
  _reloadTimer.reset();
}

void TickerBarState::_changed() {
  if (_onChanged) _onChanged();
}

std::vector<TickerItem> TickerBarState::visible() const {
  std::vector<TickerItem> result;
  for (const auto& item : _items) {
    if (!_services.store || !_services.store->isDismissed(item.dismissKey())) {
      result.push_back(item);
    }
  }
  return result;
}

std::optional<TickerItem> TickerBarState::current() const {
  const auto items = visible();
  if (items.empty()) return std::nullopt;
  // The store is shared, so another bar's dismissal can shrink the list without moving _index:
  // index 2 with two items left gives item 0.
  return items[_index % items.size()];
}

void TickerBarState::setFields(TickerBarProps fields) {
  const bool scopeChanged = fields.scope != _fields.scope;
  const bool reload =
      fields.baseUrl != _fields.baseUrl ||
      normalizeAppLanguage(fields.languageCode) != normalizeAppLanguage(_fields.languageCode);
  _fields = std::move(fields);
  if (scopeChanged) {
    _ready = false;
    _changed();
    // No separate reload is needed, since _prepare ends in a load that reads the new fields.
    _services.tasks.start(_prepare(), "ticker scope");
  } else if (reload && _ready) {
    _startLoad();
  }
}

void TickerBarState::setResumed(bool resumed) {
  if (resumed == _resumed) return;
  _resumed = resumed;
  if (resumed) {
    if (_ready) _startLoad();
  } else {
    _rotationTimer.reset();
  }
}

QCoro::Task<void> TickerBarState::_prepare() {
  QPointer<TickerBarState> self(this);
  const std::string scope = _fields.scope;
  const auto store = _services.store;
  try {
    auto ensure = store->ensureScope(scope);
    co_await ensure;
  } catch (...) {
    store->takeScope(scope);
  }
  if (!self || _fields.scope != scope) co_return;  // a later preparation takes over
  _ready = true;
  // Created once and kept across scope changes.
  if (!_reloadTimer) {
    _reloadTimer = _services.timers->start(
        kReloadInterval,
        [this] {
          if (_resumed) _startLoad();
        },
        true);
  }
  _changed();
  _startLoad();
}

void TickerBarState::_startLoad() { _services.tasks.start(_load(), "ticker load"); }

QCoro::Task<void> TickerBarState::_load() {
  QPointer<TickerBarState> self(this);
  const int number = ++_requestCounter;
  HttpRequest request;
  request.method = "GET";
  request.url = tickerActiveUrl(_fields.baseUrl, _fields.languageCode);
  request.headers = {{"Accept", "application/json"}};
  request.abort = std::make_shared<AbortTrigger>();
  const auto abort = request.abort;
  std::optional<HttpResponse> response;
  try {
    auto exchange =
        withTimeout(_services.fetch(std::move(request)), kRequestTimeout, _services.timers);
    response = co_await exchange;
  } catch (...) {
    abort->fire();  // a failed or late answer changes nothing
  }
  // A newer load raises the counter, so an older answer arriving late is dropped. The messages
  // shown stay as they are.
  if (!self || _requestCounter != number || !response) co_return;
  if (response->statusCode != 200 || !validUtf8(response->body)) co_return;
  const auto answer = parseTickerAnswer(response->body);
  if (!answer) co_return;

  // Taken before _items is replaced, so the message on screen keeps its place; if it is gone, the
  // index stays 0.
  const auto shown = current();
  _items = answer->items;
  _interval = std::chrono::duration_cast<Millis>(answer->interval);
  _effect = answer->effect;
  _index = 0;
  if (shown) {
    const auto items = visible();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].dismissKey() == shown->dismissKey()) _index = i;
    }
  }
  _armRotation();
  _changed();
}

void TickerBarState::_armRotation() {
  _rotationTimer.reset();
  if (!_resumed || visible().size() < 2) return;
  _rotationTimer = _services.timers->start(
      _interval, [this] { _rotate(); }, true);
}

void TickerBarState::_rotate() {
  const std::size_t count = visible().size();
  if (count > 1) {
    _index = (_index + 1) % count;
    _changed();
  } else {
    _armRotation();
  }
}

void TickerBarState::dismiss(const TickerItem& item) {
  const std::string key = item.dismissKey();
  if (_services.store) {
    _services.tasks.start(_services.store->dismiss(key), "ticker dismissal");
  }
  // The store has already added the key here, so the count excludes it. Dismissing index 2 of
  // three gives 2 % 2 = 0; dismissing index 1 leaves 1, the following message.
  const std::size_t count = visible().size();
  _index = count > 0 ? _index % count : 0;
  _armRotation();
  _changed();
}

}  // namespace halvyn
