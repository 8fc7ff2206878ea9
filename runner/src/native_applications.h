#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "channel_value.h"

class QWidget;

namespace halvyn::runner {

// The installed and running applications, their icons and the executable picker, as the
// applications channel serves them.
class NativeApplications {
 public:
  // The list of application entry maps, or the run's error text.
  using ListDone = std::function<void(std::optional<ChannelList> entries, std::string error)>;

  virtual ~NativeApplications() = default;

  // Starts a discovery, or uses a recent result unless `refresh` is set. `done` runs once, later,
  // on the UI thread; never within this call, and never after cancel.
  virtual void list(bool refresh, ListDone done) = 0;
  // Stops a running discovery; its `done` will not run.
  virtual void cancel() = 0;
  // The executable's icon as 32 x 32 pixels of 4 bytes, or empty when it has none.
  virtual ChannelBytes icon(const QString& executablePath) = 0;
  // Lets the user choose an executable; the entry map of the choice, or none.
  virtual std::optional<ChannelMap> pickExecutable(QWidget* owner) = 0;
};

// Until application discovery is built here: no applications, no icons, no choice.
class NoNativeApplications : public NativeApplications {
 public:
  NoNativeApplications();
  ~NoNativeApplications() override;
  void list(bool refresh, ListDone done) override;
  void cancel() override;
  ChannelBytes icon(const QString&) override { return {}; }
  std::optional<ChannelMap> pickExecutable(QWidget*) override { return std::nullopt; }

 private:
  struct State;
  std::shared_ptr<State> _state;
};

}  // namespace halvyn::runner
