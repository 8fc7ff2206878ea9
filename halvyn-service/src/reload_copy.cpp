/*
 * Reads a named configuration file and writes the copy a reload will use, reporting failures as an
 * HTTP status and message instead of throwing. Trouble with reading gives 400 and trouble with
 * writing gives 500, so the caller checks the status before using the path in `temporary`.
 * removeQuietly can delete such a copy afterwards.
 */
#include "reload_copy.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "controller_front.h"
#include "core_command.h"

namespace halvyn::service {

ReloadCopy prepareReloadCopy(const std::string& file,
                             const std::shared_ptr<StateDirectory>& reloadDirectory,
                             const std::string& internalAddress, const std::string& secret,
                             const std::string& workDirectory) {
  ReloadCopy prepared;
  std::string content;
  try {
    if (reloadDirectory) {
      // Checked to lie directly in the folder: only its name is looked up, in the held folder.
      std::string name = pathToUtf8(pathFromUtf8(file).filename());
      content = reloadDirectory->readFile(name, kReloadFileLimit);
    } else {
      content = readRegularFile(file, kReloadFileLimit, true);
    }
  } catch (const LinkedPathError&) {
    // A refused link gets its own message, so its handler stands before the general one.
    prepared.status = 400;
    prepared.message = "config reload file is outside the runtime state directory";
    return prepared;
  } catch (const std::exception&) {
    prepared.status = 400;
    prepared.message = "config reload file is unavailable";
    return prepared;
  }
  try {
    prepared.temporary = writeCoreConfig(content, internalAddress, secret, workDirectory);
  } catch (const std::exception&) {
    prepared.status = 500;
    prepared.message = "failed to prepare config reload";
  }
  return prepared;
}

void removeQuietly(const std::string& path) {
  // Passing an error code selects the overload that reports file system errors there instead of
  // throwing.
  std::error_code ignored;
  std::filesystem::remove(pathFromUtf8(path), ignored);
}

}  // namespace halvyn::service
