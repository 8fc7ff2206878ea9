/*
 * Keeps unsent usage bytes as batches in one JSON file per scope until they are delivered. Each
 * store operation runs on one queue as a load followed, where something changed, by a save, so two
 * operations cannot overwrite each other's work. A batch takes bytes while unsealed, is frozen by
 * seal and stays on disk until acknowledge names its nonce. The file store underneath deals in
 * text alone and replaces a file by renaming a finished one over it.
 */
#include "services/usage/usage_outbox.h"

#include <QLoggingCategory>
#include <functional>

#include "base/crypto/crypto.h"
#include "common/json_parse.h"
#include "models/json_readers.h"
#include "services/runtime/runtime_paths.h"

namespace halvyn {

Q_LOGGING_CATEGORY(lcUsage, "halvyn.usage")

namespace {

constexpr const char* kNoDirectory = "Windows application data directory is unavailable";
constexpr const char* kInvalidOutbox = "Invalid stored usage outbox";
constexpr const char* kInvalidBatch = "Invalid stored usage batch";
constexpr const char* kInvalidTimestamp = "Invalid stored usage timestamp";

// Runs a synchronous step as a task, so that the store's queue can order it with the others.
template <typename T>
QCoro::Task<T> asTask(std::function<T()> step) {
  if constexpr (std::is_void_v<T>) {
    step();
    co_return;
  } else {
    co_return step();
  }
}

bool isNonNegativeInteger(const Json& value) {
  // The parser stores a non-negative literal as unsigned, and the second test also admits signed
  // values set by code. A fraction such as 5.0 is a float and is refused.
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::int64_t pendingBytes(const std::vector<UsageOutboxBatch>& batches) {
  std::int64_t total = 0;
  for (const auto& batch : batches) total += batch.totalBytes();
  return total;
}

}  // namespace

std::string newUsageNonce() { return crypto::toHex(crypto::secureRandomBytes(16)); }

std::string UsageReportScope::key() const {
  // The parts go into a JSON array rather than one joined string, so ("a", "bc") and ("ab", "c")
  // give different keys. The key leads to the stored file: another order or trimming would no
  // longer find existing outboxes.
  const Json parts = Json::array({trimText(apiScope), trimText(userId), trimText(deviceId)});
  return crypto::sha256Hex(parts.dump(-1, ' ', false, Json::error_handler_t::replace));
}

UsageOutboxBatch UsageOutboxBatch::fromJson(const Json& value) {
  if (!value.is_object()) throw UsageOutboxFormatError(kInvalidBatch);
  // A missing member reads as null and so fails the type checks below like one of the wrong type.
  // The null is static because a reference to it is returned.
  const auto member = [&](const char* key) -> const Json& {
    static const Json kNull;
    const auto found = value.find(key);
    return found == value.end() ? kNull : *found;
  };
  const Json& nonce = member("nonce");
  const Json& nodeName = member("nodeName");
  const Json& upload = member("uploadBytes");
  const Json& download = member("downloadBytes");
  const Json& sealed = member("sealed");
  // An empty node name is accepted, an empty nonce is not, since acknowledge finds a batch by its
  // nonce.
  if (!nonce.is_string() || nonce.get_ref<const std::string&>().empty() || !nodeName.is_string() ||
      !isNonNegativeInteger(upload) || !isNonNegativeInteger(download) || !sealed.is_boolean()) {
    throw UsageOutboxFormatError(kInvalidBatch);
  }
  UsageOutboxBatch batch;
  batch.nonce = nonce.get<std::string>();
  batch.nodeName = nodeName.get<std::string>();
  batch.uploadBytes = _toInt(upload);
  batch.downloadBytes = _toInt(download);
  batch.sealed = sealed.get<bool>();
  const auto recorded = parseRoutingTime(jsonTextForm(member("recordedAt")));
  if (!recorded) throw UsageOutboxFormatError(kInvalidTimestamp);
  batch.recordedAt = *recorded;
  return batch;
}

Json UsageOutboxBatch::toJson() const {
  Json out = Json::object();
  out["nonce"] = nonce;
  out["nodeName"] = nodeName;
  out["uploadBytes"] = uploadBytes;
  out["downloadBytes"] = downloadBytes;
  out["recordedAt"] = formatRoutingTime(recordedAt);
  out["sealed"] = sealed;
  return out;
}

std::string UsageOutboxFileStore::directoryFrom(const EnvironmentLookup& environment) {
  std::string appData = trimText(environment("APPDATA").value_or(""));
  if (appData.empty()) appData = userDataFallback(environment);
  return appData.empty() ? std::string() : appData + "/HALVYN/UsageOutbox";
}

void UsageOutboxFileStore::checkDirectory() const {
  if (_directory.empty()) throw FileError(kNoDirectory);
}

std::string UsageOutboxFileStore::fileFor(const std::string& outboxKey) const {
  return _directory + "/" + crypto::sha256Hex(outboxKey) + ".json";
}

std::optional<std::string> UsageOutboxFileStore::read(const std::string& outboxKey) {
  checkDirectory();
  return _files->readFile(fileFor(outboxKey));
}

void UsageOutboxFileStore::write(const std::string& outboxKey, const std::string& text) {
  checkDirectory();
  _files->createDirectories(_directory);
  const std::string path = fileFor(outboxKey);
  // The temporary file lies beside its target, so the rename stays within one folder. The random
  // part keeps a leftover from an interrupted write from blocking this one.
  const std::string temp = path + "." + newUsageNonce() + ".tmp";
  if (!_files->createFileExclusive(temp, text, /*ownerOnly=*/true)) {
    throw FileError("cannot create " + temp + ": it exists");
  }
  try {
    _files->renameFile(temp, path);
  } catch (...) {
    try {
      _files->removeFile(temp);
    } catch (const FileError&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

std::string UsageOutboxFileStore::setAside(const std::string& outboxKey) {
  checkDirectory();
  const std::string path = fileFor(outboxKey);
  // Cuts the five characters of ".json" that fileFor appends, so "ab.json" becomes "ab.damaged-",
  // 16 hex digits and ".json". The random digits keep several damaged files of one scope apart.
  const std::string aside =
      path.substr(0, path.size() - 5) + ".damaged-" + newUsageNonce().substr(0, 16) + ".json";
  _files->renameFile(path, aside);
  return aside;
}

std::string UsageOutboxStore::keyFor(const UsageReportScope& scope) {
  return kKeyPrefix + scope.key();
}

std::vector<UsageOutboxBatch> UsageOutboxStore::_load(const UsageReportScope& scope) {
  const std::string key = keyFor(scope);
  const std::optional<std::string> text = _files.read(key);
  // An empty file counts as an empty outbox, not as damage.
  if (!text || text->empty()) return {};
  std::vector<UsageOutboxBatch> batches;
  std::string damage;
  try {
    const Json decoded = parseJsonOrThrow(*text);
    if (!decoded.is_array()) throw UsageOutboxFormatError(kInvalidOutbox);
    for (const auto& element : decoded) {
      // Elements are read one by one: if the second of three is malformed, the first and third are
      // kept and its error becomes the logged reason. Text that is not a JSON array ends in the
      // outer catch, which keeps nothing.
      try {
        batches.push_back(UsageOutboxBatch::fromJson(element));
      } catch (const UsageOutboxFormatError& e) {
        if (damage.empty()) damage = e.what();
      }
    }
  } catch (const std::exception& e) {
    batches.clear();
    damage = e.what();
  }
  if (damage.empty()) return batches;
  // Keep the damaged file for a look later and go on with what still reads: the next report of
  // the scope must not fail for ever, and no readable batch is dropped.
  const std::string aside = _files.setAside(key);
  qCWarning(lcUsage) << "usage outbox" << key.c_str() << "does not read (" << damage.c_str()
                     << "); moved to" << aside.c_str() << "keeping" << batches.size()
                     << "readable batches";
  if (!batches.empty()) _save(scope, batches);
  return batches;
}

void UsageOutboxStore::_save(const UsageReportScope& scope,
                             const std::vector<UsageOutboxBatch>& batches) {
  Json list = Json::array();
  // The list replaces the whole file, so callers must pass each batch that is to survive, not just
  // the changed ones.
  for (const auto& batch : batches) list.push_back(batch.toJson());
  _files.write(keyFor(scope), list.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QCoro::Task<std::int64_t> UsageOutboxStore::accumulate(UsageDelta delta, std::string nodeName,
                                                       RoutingTime sampleTime,
                                                       UsageReportScope scope) {
  return _queue.run([this, delta, nodeName, sampleTime, scope] {
    return asTask<std::int64_t>([this, delta, nodeName, sampleTime, scope] {
      // Loaded even for a delta of zero, because the result is the total of the scope's batches,
      // sealed ones included.
      std::vector<UsageOutboxBatch> batches = _load(scope);
      // Each direction is clamped on its own: an upload of -5 with a download of 20 adds just the
      // 20.
      const std::int64_t upload = std::max<std::int64_t>(0, delta.uploadBytes);
      const std::int64_t download = std::max<std::int64_t>(0, delta.downloadBytes);
      if (upload > 0 || download > 0) {
        // Sealed batches are passed over because they may already have been sent under their
        // nonce, and bytes added later would go uncounted. A batch of 100 up and 50 down that
        // takes a delta of 20 and 5 becomes 120 and 55, with the time of the newer sample.
        auto open = std::find_if(batches.rbegin(), batches.rend(), [&](const auto& batch) {
          return !batch.sealed && batch.nodeName == nodeName;
        });
        if (open == batches.rend()) {
          batches.push_back({newUsageNonce(), nodeName, upload, download, sampleTime, false});
        } else {
          open->uploadBytes += upload;
          open->downloadBytes += download;
          open->recordedAt = sampleTime;
        }
        _save(scope, batches);
      }
      return pendingBytes(batches);
    });
  });
}

QCoro::Task<std::vector<UsageOutboxBatch>> UsageOutboxStore::seal(UsageReportScope scope) {
  return _queue.run([this, scope] {
    return asTask<std::vector<UsageOutboxBatch>>([this, scope] {
      // With batch A sealed and B open, this returns A and leaves B open for more bytes. Once A is
      // acknowledged, the next call seals and returns B.
      std::vector<UsageOutboxBatch> batches = _load(scope);
      std::vector<UsageOutboxBatch> sealed;
      for (const auto& batch : batches) {
        if (batch.sealed) sealed.push_back(batch);
      }
      // Batches handed out earlier and never acknowledged go out again, alone and first.
      if (!sealed.empty() || batches.empty()) return sealed;
      for (auto& batch : batches) batch.sealed = true;
      // Saved before the batches are handed out, so after a crash they are found sealed and go out
      // again with the same nonces and the same bytes.
      _save(scope, batches);
      return batches;
    });
  });
}

QCoro::Task<void> UsageOutboxStore::acknowledge(UsageReportScope scope, std::string nonce) {
  return _queue.run([this, scope, nonce] {
    return asTask<void>([this, scope, nonce] {
      std::vector<UsageOutboxBatch> batches = _load(scope);
      // An unknown nonce removes nothing, so a repeated acknowledgement does no harm. After the
      // last batch the file stays, holding an empty array.
      std::erase_if(batches, [&](const auto& batch) { return batch.nonce == nonce; });
      _save(scope, batches);
    });
  });
}

}  // namespace halvyn
