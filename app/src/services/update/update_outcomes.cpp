/*
 * Collects the details of failed update jobs that the user has not yet been told about. A first
 * pass over the updates folder picks the jobs by their marker files and status, and passes over a
 * job whose status cannot be read or parsed. The second pass, in sorted order, marks each job and
 * only then adds its detail to the result, so a text is returned only if its marker was written.
 */
#include "services/update/update_outcomes.h"

#include <algorithm>
#include <filesystem>

#include "common/json_parse.h"
#include "services/update/update_handoff_files.h"

namespace halvyn {

namespace {

namespace fs = std::filesystem;

// A status is a line of our own script; anything larger is not one.
constexpr std::uintmax_t kStatusLimit = 64 * 1024;

// u8string() gives UTF-8 whatever the platform's path encoding; its char8_t units are copied one
// by one because std::string does not take them directly.
std::string utf8Of(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::vector<std::string> takeUnshownUpdateFailures(const std::string& updatesFolder) {
  std::vector<std::pair<std::string, std::string>> found;  // job folder, detail
  std::error_code error;
  fs::directory_iterator entries(
      fs::path(std::u8string(updatesFolder.begin(), updatesFolder.end())), error);
  // An updates folder that does not exist ends here too, with nothing to show.
  if (error) return {};
  for (const fs::directory_entry& entry : entries) {
    const std::string name = utf8Of(entry.path().filename());
    if (name.rfind("handoff-", 0) != 0) continue;
    std::error_code kind;
    // is_directory() follows links, so a link to a folder needs its own test to be left out.
    if (!entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    const std::string job = utf8Of(entry.path());
    const std::string status = handoff_files::inFolder(job, handoff_files::kStatus);
    if (handoff_files::fileExists(handoff_files::inFolder(job, handoff_files::kCancel)) ||
        handoff_files::fileExists(handoff_files::inFolder(job, kUpdateOutcomeShownMarker))) {
      continue;
    }
    std::error_code sized;
    const auto size = fs::file_size(fs::path(std::u8string(status.begin(), status.end())), sized);
    // Tested before reading, so an oversized file is not loaded into memory. A job without a
    // status file also stops here, since file_size() reports an error for it.
    if (sized || size > kStatusLimit) continue;
    std::optional<std::string> text;
    try {
      text = handoff_files::readWhole(status);
    } catch (const std::exception&) {
      continue;
    }
    if (!text) continue;
    const auto json = parseJson(*text);
    if (!json || !json->is_object()) continue;
    const auto state = json->find("state");
    // A state that is not a string compares unequal and is passed over like any other value.
    if (state == json->end() || *state != "failed") continue;
    const auto detail = json->find("detail");
    found.emplace_back(job, detail != json->end() && detail->is_string()
                                ? detail->get<std::string>()
                                : std::string("the update helper failed"));
  }
  // Directory order is unspecified; sorting by job folder makes it repeatable. The order is that
  // of text, so "handoff-10" comes before "handoff-9".
  std::sort(found.begin(), found.end());
  std::vector<std::string> details;
  for (const auto& [job, detail] : found) {
    try {
      handoff_files::writeFlushed(handoff_files::inFolder(job, kUpdateOutcomeShownMarker), "shown");
    } catch (const std::exception&) {
      continue;  // not marked: given again at the next start rather than shown now and again then
    }
    details.push_back(detail);
  }
  return details;
}

}  // namespace halvyn
