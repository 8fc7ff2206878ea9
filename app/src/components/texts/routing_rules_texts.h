#pragma once

#include <QCoro/QCoroTask>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/shared.h"
#include "services/system/windows_application_service.h"

namespace halvyn {

// The status line of the website rules: the text key for the shell's routing status.
std::string routingStatusKey(std::string_view status);

// Whether the two lists of a routing view stand side by side at this width (else stacked).
inline bool routingColumnsSideBySide(int availableWidth) { return availableWidth >= 720; }

// The picker's list for a search text: everything for a blank one, else the applications whose
// display name, process name or executable path contains it (letter case ignored), in order.
std::vector<WindowsApplicationInfo> filterApplications(
    const std::vector<WindowsApplicationInfo>& applications, std::string_view search);

// The picker's list after an executable was chosen: it first, then every other application.
std::vector<WindowsApplicationInfo> applicationsWithPicked(
    const std::vector<WindowsApplicationInfo>& applications, const WindowsApplicationInfo& picked);

// The key of a program in the application icon cache: its normalised path in lower case.
std::string applicationIconCacheKey(std::string_view executablePath);

// The application icons of the whole app: one load per program, shared by every view that
// shows it. Holds at most 256 entries; a new key drops the oldest one inserted (reading does not
// refresh an entry). A result stays cached, also none or a failure.
class ApplicationIconCache {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  // The PNG bytes of a program's icon, or none.
  using Icon = std::optional<std::string>;
  using Loader = std::function<QCoro::Task<Icon>(std::string executablePath)>;

  explicit ApplicationIconCache(Loader loader) : _loader(std::move(loader)) {}

  Shared<Icon> icon(const std::string& executablePath);
  bool contains(const std::string& executablePath) const;
  std::size_t size() const { return _entries.size(); }

 private:
  Loader _loader;
  std::map<std::string, Shared<Icon>> _entries;
  std::list<std::string> _order;  // oldest first
};

}  // namespace halvyn
