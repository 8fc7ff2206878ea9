/*
 * Turns the runner's answers about programs into checked WindowsApplicationInfo values. A channel
 * value passes through fromMethodChannelValue, which normalises the path, fills in missing names
 * and throws on an unusable entry. A listing drops such entries and hands the rest to
 * mergeWindowsApplications, while a picked program lets the error out. The ASCII lower-case
 * process name serves as identity in merging and sorting. Icons bypass all this and go to the
 * caller as plain bytes.
 */
#include "services/system/windows_application_service.h"

#include <algorithm>
#include <map>

#include "models/application_routing_rule.h"
#include "models/json_readers.h"

namespace halvyn {

namespace {

// Changes only A to Z, so the bytes of UTF-8 sequences stay intact and the result does not depend
// on the locale.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The text of the first of two keys present (a non-text value in its text form).
std::string member(const ChannelMap& map, std::string_view key, std::string_view altKey) {
  const ChannelValue* value = map.find(key);
  // The second spelling is tried only when the first key is absent; a first key holding null gives
  // empty text.
  if (!value) value = map.find(altKey);
  if (!value || value->isNull()) return {};
  if (auto text = value->toString()) return *text;
  if (auto number = value->toInteger()) return std::to_string(*number);
  if (auto flag = value->toBool()) return *flag ? "true" : "false";
  return {};
}

std::string identity(const WindowsApplicationInfo& app) {
  return lowerAscii(trimText(app.processName));
}

}  // namespace

WindowsApplicationInfo WindowsApplicationInfo::fromMethodChannelValue(const ChannelValue& value,
                                                                      ExecutableNaming naming) {
  const ChannelMap* map = value.map();
  if (!map) throw WindowsApplicationFormatError();
  WindowsApplicationInfo app;
  app.executablePath =
      normalizeApplicationPath(member(*map, "executablePath", "executable_path"), naming);
  app.processName = trimText(member(*map, "processName", "process_name"));
  // Needs the normalised path from above, so the path has to be read first.
  if (app.processName.empty()) app.processName = processNameFromPath(app.executablePath, naming);
  if (app.executablePath.empty() || !isValidProcessName(app.processName, naming)) {
    throw WindowsApplicationFormatError();
  }
  app.displayName = trimText(member(*map, "displayName", "display_name"));
  if (app.displayName.empty()) app.displayName = applicationNameFromProcessName(app.processName);
  const ChannelValue* running = map->find("running");
  // A missing value, or one that toBool cannot read, compares unequal to true and counts as not
  // running.
  app.running = running && running->toBool() == true;
  return app;
}

std::vector<WindowsApplicationInfo> mergeWindowsApplications(
    const std::vector<WindowsApplicationInfo>& entries) {
  std::vector<WindowsApplicationInfo> merged;
  // Maps an identity to its index in merged. Indexes stay valid while the vector grows, and the
  // sort comes only after the last lookup.
  std::map<std::string, std::size_t> byKey;
  for (const auto& entry : entries) {
    const auto key = identity(entry);
    auto found = byKey.find(key);
    if (found == byKey.end()) {
      byKey.emplace(key, merged.size());
      merged.push_back(entry);
    } else if (entry.running && !merged[found->second].running) {
      merged[found->second] = entry;
    }
  }
  std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    if (a.running != b.running) return a.running;
    const auto nameA = lowerAscii(a.displayName), nameB = lowerAscii(b.displayName);
    if (nameA != nameB) return nameA < nameB;
    // Identities are unique after merging, so this last comparison settles every tie and the
    // unstable std::sort still gives one fixed order.
    return identity(a) < identity(b);
  });
  return merged;
}

QCoro::Task<std::vector<WindowsApplicationInfo>>
NativeWindowsApplicationService::listApplications() {
  const ChannelValue reply = co_await _channel.call("listApplications");
  std::vector<WindowsApplicationInfo> entries;
  if (const ChannelList* list = reply.list()) {
    for (const auto& element : *list) {
      try {
        entries.push_back(WindowsApplicationInfo::fromMethodChannelValue(element, _naming));
      } catch (const WindowsApplicationFormatError&) {
      }
    }
  }
  co_return mergeWindowsApplications(entries);
}

QCoro::Task<std::optional<WindowsApplicationInfo>>
NativeWindowsApplicationService::pickExecutable() {
  const ChannelValue reply = co_await _channel.call("pickExecutable");
  if (reply.isNull()) co_return std::nullopt;
  co_return WindowsApplicationInfo::fromMethodChannelValue(reply, _naming);
}

QCoro::Task<std::optional<std::vector<std::uint8_t>>>
NativeWindowsApplicationService::applicationIcon(std::string executablePath) {
  ChannelValue reply;
  // Only these two channel errors mean "no icon"; other exceptions reach the caller.
  try {
    reply = co_await _channel.call("getApplicationIcon", ChannelValue(std::move(executablePath)));
  } catch (const ChannelError&) {
    co_return std::nullopt;
  } catch (const ChannelNotImplemented&) {
    co_return std::nullopt;
  }
  if (!reply.isBytes()) co_return std::nullopt;
  std::vector<std::uint8_t> pixels = reply.asBytes();
  co_return pixels;
}

}  // namespace halvyn
