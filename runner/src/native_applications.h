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
  // The entry map of the chosen executable, or none.
  using PickDone = std::function<void(std::optional<ChannelMap> entry)>;

  virtual ~NativeApplications() = default;

  // Starts a discovery, or uses a recent result unless `refresh` is set. `done` runs once, later,
  // on the UI thread; never within this call, and never after cancel.
  virtual void list(bool refresh, ListDone done) = 0;
  // Stops a running discovery; its `done` will not run. Closes an open picker, whose callers
  // get none.
  virtual void cancel() = 0;
  // The executable's icon as 32 x 32 pixels of 4 bytes, or empty when it has none.
  virtual ChannelBytes icon(const QString& executablePath) = 0;
  // Lets the user choose an executable in a dialog over `owner`; `done` runs once, from the event
  // loop, when the dialog closes.
  virtual void pickExecutable(QWidget* owner, PickDone done) = 0;
};

}  // namespace halvyn::runner
