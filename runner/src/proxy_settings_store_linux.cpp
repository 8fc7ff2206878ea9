// The Linux stand-in of the registry's Internet Settings and the runner's snapshot key: one file
// per value, replaced atomically.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "proxy_settings_store.h"

namespace halvyn::runner {

namespace {

const char* const kInternetSettingsKey = "Internet Settings";
const char* const kSnapshotKey = "SystemProxy";

enum class ValueRead { Ok, Failed, TooLarge, Malformed };

std::string join(const std::string& left, const std::string& right) {
  if (!left.empty() && left.back() == '/') return left + right;
  return left + "/" + right;
}

// Stops soon after `limit` is passed and still returns true; the caller detects the excess by the
// size of `out`, which can exceed the limit by up to one buffer.
bool readAll(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
  std::uint8_t buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buffer, buffer + n);
    if (out.size() > limit) return true;
  }
}

// A write may take only part of the bytes, so it continues from `done`. A result of zero counts as
// failure, which keeps the loop from spinning.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// `value` is changed only when the result is Ok. A file of 04 00 00 00 01 00 00 00 reads as type 4
// with the four data bytes 01 00 00 00.
ValueRead readValue(const std::string& path, ProxyValue& value) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or folder means an absent value, not an error.
    if (errno == ENOENT || errno == ENOTDIR) {
      value = ProxyValue::absent();
      return ValueRead::Ok;
    }
    return ValueRead::Failed;
  }
  std::vector<std::uint8_t> content;
  bool read = readAll(fd, content, 4 + kProxyValueMaxBytes);
  ::close(fd);
  if (!read) return ValueRead::Failed;
  if (content.size() > 4 + kProxyValueMaxBytes) return ValueRead::TooLarge;
  if (content.size() < 4) return ValueRead::Malformed;
  value.present = true;
  value.valueType = std::uint32_t{content[0]} | std::uint32_t{content[1]} << 8 |
                    std::uint32_t{content[2]} << 16 | std::uint32_t{content[3]} << 24;
  value.bytes.assign(content.begin() + 4, content.end());
  return ValueRead::Ok;
}

// Creates the key's folder and its missing parents, each new one owner-only.
bool makeKey(const std::string& root, const std::string& key) {
  const std::string dir = join(root, key);
  // For "/a/b/K" this makes "/a", "/a/b" and "/a/b/K" in turn. Searching from pos + 1 skips the
  // leading slash, so mkdir is not called with an empty path.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    std::size_t next = dir.find('/', pos + 1);
    const std::string partial = dir.substr(0, next);
    pos = next;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// A rename is recorded in the folder, so the folder must be synced for the new entry to survive a
// power loss.
bool syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool writeValue(const std::string& root, const std::string& key, const std::string& name,
                const ProxyValue& value, bool flush) {
  if (!makeKey(root, key)) return false;
  const std::string dir = join(root, key);
  const std::string path = join(dir, name);
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep concurrent writers, in this process or another, on
  // separate names. The file sits beside its target because rename works only within one file
  // system.
  const std::string temporary =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<std::uint8_t> content;
  for (int shift = 0; shift < 32; shift += 8) {
    content.push_back(static_cast<std::uint8_t>(value.valueType >> shift));
  }
  content.insert(content.end(), value.bytes.begin(), value.bytes.end());
  // Synced before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  // close comes first in the expression so that it runs even when the write has failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // A failure here comes after the rename: the caller gets false although the new value is already
  // in place.
  return !flush || syncFolder(dir);
}

bool deleteValue(const std::string& root, const std::string& key, const std::string& name) {
  if (::unlink(join(join(root, key), name).c_str()) == 0) return true;
  // A value that is already missing counts as deleted.
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

FileProxySettingsStore::FileProxySettingsStore(std::string root) : _root(std::move(root)) {}

bool FileProxySettingsStore::readCurrent(ProxySettings& current) {
  const std::string key = join(_root, kInternetSettingsKey);
  // Filled aside, so that `current` keeps its old content when the second read fails.
  ProxySettings read;
  if (readValue(join(key, "ProxyEnable"), read.proxyEnable) != ValueRead::Ok) return false;
  if (readValue(join(key, "ProxyServer"), read.proxyServer) != ValueRead::Ok) return false;
  current = std::move(read);
  return true;
}

bool FileProxySettingsStore::writeCurrent(const ProxySettings& settings) {
  // The order matters: ProxySnapshot::matchesCurrent accepts a new "ProxyServer" beside an old
  // "ProxyEnable", not the reverse. A failed first step therefore also stops the second.
  for (const auto& [name, value] :
       {std::pair{"ProxyServer", &settings.proxyServer}, {"ProxyEnable", &settings.proxyEnable}}) {
    bool ok = value->present ? writeValue(_root, kInternetSettingsKey, name, *value, false)
                             : deleteValue(_root, kInternetSettingsKey, name);
    if (!ok) return false;
  }
  return true;
}

ProxySettingsStore::SnapshotLoad FileProxySettingsStore::loadSnapshot(
    std::optional<ProxySnapshot>& snapshot) {
  ProxyValue value;
  switch (readValue(join(join(_root, kSnapshotKey), "Snapshot"), value)) {
    case ValueRead::Ok:
      break;
    case ValueRead::Failed:
      return SnapshotLoad::Failed;
    case ValueRead::TooLarge:
    case ValueRead::Malformed:
      return SnapshotLoad::Unreadable;
  }
  // No stored snapshot is a successful load with an empty result, which apply and restore tell
  // apart from a failed read.
  if (!value.present) {
    snapshot.reset();
    return SnapshotLoad::Loaded;
  }
  if (value.valueType != kRegBinary) return SnapshotLoad::Unreadable;
  std::optional<ProxySnapshot> parsed = parseProxySnapshot(value.bytes);
  if (!parsed) return SnapshotLoad::Unreadable;
  snapshot = std::move(parsed);
  return SnapshotLoad::Loaded;
}

bool FileProxySettingsStore::saveSnapshot(const ProxySnapshot& snapshot) {
  std::optional<std::vector<std::uint8_t>> blob = serializeProxySnapshot(snapshot);
  if (!blob) return false;
  // Flushed, unlike the two proxy values: the journal has to be on disk before the change it
  // describes begins.
  return writeValue(_root, kSnapshotKey, "Snapshot", ProxyValue{true, kRegBinary, std::move(*blob)},
                    true);
}

bool FileProxySettingsStore::deleteSnapshot() {
  return deleteValue(_root, kSnapshotKey, "Snapshot");
}

// Nothing on Linux listens for the stand-in's changes.
bool FileProxySettingsStore::notifySettingsChanged() { return true; }

std::string defaultProxySettingsRoot() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, since it would make the location depend on the working
  // directory. With HOME unset as well, the result is "/.config/HALVYN".
  if (config != nullptr && config[0] == '/') return join(config, "HALVYN");
  const char* home = std::getenv("HOME");
  return join(join(home != nullptr ? home : "", ".config"), "HALVYN");
}

std::unique_ptr<ProxySettingsStore> newSystemProxySettingsStore() {
  return std::make_unique<FileProxySettingsStore>(defaultProxySettingsRoot());
}

}  // namespace halvyn::runner
