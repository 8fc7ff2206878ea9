#pragma once

#include <QObject>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "app_discovery.h"
#include "app_icons.h"
#include "base/async/clock.h"
#include "executable_picker.h"
#include "native_applications.h"

namespace halvyn::runner {

// The entry map the app reads for one application.
ChannelMap applicationEntryToValue(const ApplicationEntry &entry);

// The application list, built on a worker thread so that the UI thread never
// waits for it. One run at a time; a list younger than 5 s answers at once; a
// run without an outcome after 30 s fails and its late outcome is dropped.
// Icons are read on the calling thread; the picker is the open-file dialog.
class SystemApplications : public NativeApplications {
 public:
  using Enumerate = std::function<std::vector<ApplicationEntry>(const std::atomic<bool> &)>;
  using IconSource = std::function<std::vector<std::uint8_t>(const std::u16string &)>;

  static constexpr std::int64_t kCacheMs = 5000;
  static constexpr std::int64_t kTimeoutMs = 30000;
  static constexpr Millis kPollInterval{250};

  explicit SystemApplications(std::shared_ptr<TimerService> timers,
                              Enumerate enumerate = enumerateApplications,
                              IconSource icons = extractApplicationIcon,
                              PickerRules picker = platformPickerRules());
  ~SystemApplications() override;

  void list(bool refresh, ListDone done) override;
  void cancel() override;
  ChannelBytes icon(const QString &executablePath) override;
  void pickExecutable(QWidget *owner, PickDone done) override;

  ExecutablePicker &picker() { return _picker; }

  bool isRunning() const { return _run != nullptr; }

 private:
  struct Run;
  void finish();
  void answer(std::vector<ListDone> waiting, const std::optional<ChannelList> &entries,
              const std::string &error);

  std::shared_ptr<TimerService> _timers;
  Enumerate _enumerate;
  IconSource _icons;
  ExecutablePicker _picker;
  std::unique_ptr<QObject> _receiver;  // where workers post their outcome
  std::shared_ptr<Run> _run;
  std::int64_t _startMs = 0;
  std::unique_ptr<Timer> _poll;
  std::vector<ListDone> _waiting;
  std::optional<ChannelList> _cached;
  std::int64_t _cachedAtMs = 0;
  std::shared_ptr<int> _generation = std::make_shared<int>(0);
};

}  // namespace halvyn::runner
