#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/serial_queue.h"
#include "base/platform/file_system.h"
#include "models/json.h"
#include "models/routing_rules.h"
#include "services/platform/system_paths.h"

namespace halvyn {

// A stored outbox that does not read: "Invalid stored usage outbox", "Invalid stored usage
// batch", "Invalid stored usage timestamp".
class UsageOutboxFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whose outbox a batch belongs to: the backend, the signed-in user and this computer.
struct UsageReportScope {
  std::string apiScope;
  std::string userId;
  std::string deviceId;

  // SHA-256 (lower-case hex) of the compact JSON array of the three fields, each trimmed.
  std::string key() const;

  bool operator==(const UsageReportScope&) const = default;
};

// Bytes that go to the backend as one report. The nonce identifies the batch to the backend, so
// a batch that is sent again after a crash is not counted twice.
struct UsageOutboxBatch {
  std::string nonce;  // 32 lower-case hex digits
  std::string nodeName;
  std::int64_t uploadBytes = 0;
  std::int64_t downloadBytes = 0;
  RoutingTime recordedAt{};
  bool sealed = false;  // handed out for delivery; takes no more bytes

  std::int64_t totalBytes() const { return uploadBytes + downloadBytes; }

  // Throws UsageOutboxFormatError unless every member has its stored type.
  static UsageOutboxBatch fromJson(const Json& value);
  Json toJson() const;

  bool operator==(const UsageOutboxBatch&) const = default;
};

// Bytes moved by the running proxy, as the outbox adds them up.
struct UsageDelta {
  std::int64_t uploadBytes = 0;
  std::int64_t downloadBytes = 0;
};

// The outbox files: one JSON file per scope under "<APPDATA>/HALVYN/UsageOutbox" (Linux: the XDG
// data folder in place of APPDATA), replaced as a
// whole through a temporary file, so a reader finds the previous text or the new one.
class UsageOutboxFileStore {
 public:
  // `directory` empty: every read and write fails (no application data folder is known).
  UsageOutboxFileStore(FileSystem* files, std::string directory)
      : _files(files), _directory(std::move(directory)) {}

  // "<APPDATA trimmed>/HALVYN/UsageOutbox"; without APPDATA the system's per-user data folder
  // stands in (Linux: the XDG data folder); empty when there is none.
  static std::string directoryFrom(const EnvironmentLookup& environment = processEnvironment);

  const std::string& directory() const { return _directory; }
  std::string fileFor(const std::string& outboxKey) const;

  // The file's text, or nothing when there is none.
  std::optional<std::string> read(const std::string& outboxKey);
  void write(const std::string& outboxKey, const std::string& text);
  // Moves a file that does not read out of the way, under a name that says so; gives the new
  // path.
  std::string setAside(const std::string& outboxKey);

 private:
  void checkDirectory() const;

  FileSystem* _files;
  std::string _directory;
};

// The outbox operations, one at a time for all scopes: add measured bytes, seal batches for
// delivery and drop the ones the backend took.
class UsageOutboxStore {
 public:
  static constexpr const char* kKeyPrefix = "halvyn.usage-outbox.v1.";

  explicit UsageOutboxStore(UsageOutboxFileStore files) : _files(std::move(files)) {}

  static std::string keyFor(const UsageReportScope& scope);

  // Adds the delta to the node's unsealed batch (a new one when there is none); a delta of
  // nothing writes nothing. Gives the bytes pending in the scope's outbox.
  QCoro::Task<std::int64_t> accumulate(UsageDelta delta, std::string nodeName,
                                       RoutingTime sampleTime, UsageReportScope scope);
  // The batches to deliver: those sealed earlier (alone, when there are any), else all of them,
  // sealed now.
  QCoro::Task<std::vector<UsageOutboxBatch>> seal(UsageReportScope scope);
  // Drops the batch the backend took.
  QCoro::Task<void> acknowledge(UsageReportScope scope, std::string nonce);

  // Inside a queued operation only. A file that does not read is set aside (and logged) and its
  // readable batches are kept, so one damaged file neither blocks the scope nor vanishes.
  std::vector<UsageOutboxBatch> _load(const UsageReportScope& scope);
  void _save(const UsageReportScope& scope, const std::vector<UsageOutboxBatch>& batches);

 private:
  UsageOutboxFileStore _files;
  SerialQueue _queue;
};

// 32 lower-case hex digits from 16 secure random bytes.
std::string newUsageNonce();

}  // namespace halvyn
