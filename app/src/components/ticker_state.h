#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task_tracker.h"
#include "components/ticker_props.h"
#include "components/ticker_rules.h"
#include "services/http/http_types.h"

namespace halvyn {

class PreferencesStore;

// The ticker's dismissals of one account (scope), shared by every ticker bar of the process and
// kept in the preferences as one record; the record holds one scope at a time.
class TickerStore : public std::enable_shared_from_this<TickerStore> {
 public:
  static constexpr const char* kPreferenceKey = "vaq.ticker.dismissed.v1";

  // Without preferences the dismissals live in memory only.
  explicit TickerStore(std::shared_ptr<PreferencesStore> preferences)
      : _preferences(std::move(preferences)) {}

  // Loads the dismissals of `scope` unless they are the ones held, and writes the record back
  // at once (a new scope replaces the stored record). Throws when the record cannot be written.
  QCoro::Task<void> ensureScope(std::string scope);
  // After a failed load: `scope` counts as loaded with the dismissals held so far.
  void takeScope(std::string scope);
  // Adds `key` and writes the record; a failed write is ignored.
  QCoro::Task<void> dismiss(std::string key);

  bool loaded() const { return _loaded; }
  const std::string& scope() const { return _scope; }
  const std::vector<std::string>& dismissed() const { return _dismissed; }
  bool isDismissed(const std::string& key) const;

 private:
  void _add(const std::string& key);
  static QCoro::Task<void> _write(std::shared_ptr<TickerStore> self);

  std::shared_ptr<PreferencesStore> _preferences;
  std::vector<std::string> _dismissed;  // in insertion order
  std::string _scope;
  bool _loaded = false;
};

// What a ticker bar reaches outside itself.
struct TickerServices {
  // Plain HTTP without the API client's headers (the app's HTTP client in production).
  std::function<QCoro::Task<HttpResponse>(HttpRequest)> fetch;
  std::shared_ptr<TickerStore> store;
  TimerService* timers = nullptr;
  // Where the bar's loads and writes run, so that an exit can wait for them to end.
  TaskTracker tasks;
  // Whether the system asks for fewer animations: a new message then takes the old one's place
  // at once. None: animations play.
  std::function<bool()> reduceMotion;
};

// The ticker's own flows: loading the active messages, rotating through the visible ones,
// dismissing, reloading every 600 s in the foreground and on a change of base URL, language or
// scope. `onChanged` runs after every change of what the bar shows.
class TickerBarState final : public QObject {
 public:
  static constexpr Millis kReloadInterval{600'000};
  static constexpr Millis kRequestTimeout{8'000};

  TickerBarState(TickerServices services, TickerBarProps fields, bool resumed,
                 std::function<void()> onChanged);
  ~TickerBarState() override;

  // New fields from the shell: a new scope hides the bar until its dismissals are read; a new
  // base URL or language reloads.
  void setFields(TickerBarProps fields);
  // The app entered (true) or left (false) the foreground.
  void setResumed(bool resumed);
  // Hides `item` (the one shown when the bar was drawn) until its next revision.
  void dismiss(const TickerItem& item);

  bool ready() const { return _ready; }
  std::vector<TickerItem> visible() const;
  std::optional<TickerItem> current() const;
  TickerEffect effect() const { return _effect; }
  Millis interval() const { return _interval; }
  int requestCount() const { return _requestCounter; }
  bool rotating() const { return static_cast<bool>(_rotationTimer); }
  const TickerBarProps& fields() const { return _fields; }
  TaskTracker& tasks() { return _services.tasks; }

 private:
  QCoro::Task<void> _prepare();
  QCoro::Task<void> _load();
  void _startLoad();
  void _armRotation();
  void _rotate();
  void _changed();

  TickerServices _services;
  TickerBarProps _fields;
  std::function<void()> _onChanged;
  std::vector<TickerItem> _items;
  Millis _interval{6000};
  TickerEffect _effect = TickerEffect::fade;
  std::size_t _index = 0;
  int _requestCounter = 0;
  bool _resumed = true;
  bool _ready = false;
  std::unique_ptr<Timer> _rotationTimer;
  std::unique_ptr<Timer> _reloadTimer;
};

}  // namespace halvyn
