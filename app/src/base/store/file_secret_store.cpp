#include "base/store/file_secret_store.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/codec/utf8.h"
#include "common/json_parse.h"

namespace halvyn {

namespace {
// The whole object sealed at once.
constexpr char kMagic[] = "HVSECRET1\n";
constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
// The object's text in pieces sealed one by one, each a 4-byte length (big-endian) and what the
// protector made of its number (8 bytes), a last-piece flag (1 byte) and up to kPieceBytes of the
// text. The number and the flag are sealed with the text, so pieces cannot be reordered or cut
// off unnoticed.
constexpr std::string_view kPiecesMagic = "HVSECRET2\n";
constexpr std::size_t kPieceBytes = 1 << 20;
constexpr std::size_t kPieceHeaderBytes = 9;
}  // namespace

FileSecretStore::FileSecretStore(FileSystem* files, DataProtector* protector, std::string path,
                                 BackgroundWriter* writer,
                                 std::optional<DamagedFileRecovery> recovery, Layout layout)
    : _files(files),
      _protector(protector),
      _path(std::move(path)),
      _writer(writer),
      _layout(layout),
      _recovery(std::move(recovery)) {}

namespace {

[[noreturn]] void throwDamaged(const std::string& path, const std::string& detail = {}) {
  throw StoreCorruptError("secret store file is damaged: " + path +
                          (detail.empty() ? std::string() : " (" + detail + ")"));
}

}  // namespace

void FileSecretStore::damaged(const std::string& detail) const { throwDamaged(_path, detail); }

namespace {

std::uint64_t readBigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

void appendBigEndian(std::string& out, std::uint64_t value, int size) {
  for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

// The text of a file sealed in pieces (from `at`, past the magic).
std::string openPieces(DataProtector* protector, const std::string& bytes, std::size_t at,
                       const std::string& path) {
  std::string plain;
  for (std::uint64_t number = 0;; ++number) {
    if (bytes.size() - at < 4) throwDamaged(path, "a piece is cut off");
    const std::uint64_t size = readBigEndian(std::string_view(bytes).substr(at, 4));
    at += 4;
    if (bytes.size() - at < size) throwDamaged(path, "a piece is cut off");
    std::string piece;
    try {
      piece = protector->unprotect(bytes.substr(at, size));
    } catch (const ProtectionError& e) {
      throwDamaged(path, e.what());
    }
    at += size;
    if (piece.size() < kPieceHeaderBytes ||
        readBigEndian(std::string_view(piece).substr(0, 8)) != number) {
      throwDamaged(path, "a piece is out of place");
    }
    plain.append(piece, kPieceHeaderBytes);
    if (piece[8] == 1) {
      if (at != bytes.size()) throwDamaged(path, "bytes follow the last piece");
      return plain;
    }
  }
}

// Seals text handed to it in pieces of kPieceBytes and hands them on as they fill.
class PieceSealer {
 public:
  PieceSealer(DataProtector* protector, const FileSystem::ByteSink& sink)
      : _protector(protector), _sink(sink) {}

  void add(std::string_view text) {
    while (!text.empty()) {
      if (_piece.empty()) startPiece();
      const std::size_t room = kPieceBytes - (_piece.size() - kPieceHeaderBytes);
      const std::size_t taken = std::min(room, text.size());
      _piece.append(text.substr(0, taken));
      text.remove_prefix(taken);
      if (_piece.size() - kPieceHeaderBytes == kPieceBytes) seal(false);
    }
  }
  void finish() {
    if (_piece.empty()) startPiece();
    seal(true);
  }

 private:
  void startPiece() {
    _piece.reserve(kPieceHeaderBytes + kPieceBytes);
    appendBigEndian(_piece, _number, 8);
    _piece += '\0';
  }
  void seal(bool last) {
    _piece[8] = last ? 1 : 0;
    const std::string sealed = _protector->protect(_piece);
    std::string size;
    appendBigEndian(size, sealed.size(), 4);
    _sink(size);
    _sink(sealed);
    _piece.clear();
    ++_number;
  }

  DataProtector* _protector;
  const FileSystem::ByteSink& _sink;
  std::string _piece;
  std::uint64_t _number = 0;
};

// `text` as a JSON string, quotes included, the way the JSON library writes it.
void addJsonString(PieceSealer& out, std::string_view text) {
  out.add("\"");
  std::size_t plainFrom = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.add(text.substr(plainFrom, i - plainFrom));
    plainFrom = i + 1;
    switch (c) {
      case '"':
        out.add("\\\"");
        break;
      case '\\':
        out.add("\\\\");
        break;
      case '\b':
        out.add("\\b");
        break;
      case '\f':
        out.add("\\f");
        break;
      case '\n':
        out.add("\\n");
        break;
      case '\r':
        out.add("\\r");
        break;
      case '\t':
        out.add("\\t");
        break;
      default: {
        char escaped[7];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out.add(escaped);
      }
    }
  }
  out.add(text.substr(plainFrom));
  out.add("\"");
}

}  // namespace

std::map<std::string, std::string> FileSecretStore::readEntries(FileSystem* files,
                                                                DataProtector* protector,
                                                                const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = files->readFile(path);
  } catch (const FileError& e) {
    throw StoreError(std::string("secret store cannot be read: ") + e.what());
  }
  std::map<std::string, std::string> entries;
  if (!bytes) return entries;
  std::string plain;
  if (bytes->compare(0, kPiecesMagic.size(), kPiecesMagic) == 0) {
    plain = openPieces(protector, *bytes, kPiecesMagic.size(), path);
  } else {
    if (bytes->compare(0, kMagicSize, kMagic) != 0) throwDamaged(path);
    try {
      plain = protector->unprotect(bytes->substr(kMagicSize));
    } catch (const ProtectionError& e) {
      throwDamaged(path, e.what());
    }
  }
  bytes.reset();
  auto json = parseJson<nlohmann::json>(plain);
  plain = std::string();
  if (!json || !json->is_object()) throwDamaged(path);
  for (auto it = json->begin(); it != json->end(); ++it) {
    if (!it.value().is_string()) throwDamaged(path);
    // Moved, not copied: a large value is held once.
    entries[it.key()] = std::move(it.value().get_ref<std::string&>());
  }
  return entries;
}

std::map<std::string, std::string> FileSecretStore::readFileEntries() const {
  return readEntries(_files, _protector, _path);
}

QCoro::Task<std::map<std::string, std::string>> FileSecretStore::readFileEntriesOffThread() {
  if (!_writer) co_return readFileEntries();
  // Queued behind the writes already asked for, so it reads what they wrote.
  auto entries = std::make_shared<std::map<std::string, std::string>>();
  auto reading = _writer->run([files = _files, protector = _protector, path = _path, entries] {
    *entries = readEntries(files, protector, path);
  });
  co_await std::move(reading);
  co_return std::move(*entries);
}

// Only a file that was read and found damaged is set aside; one that could not be read at all
// (no access, a disk error) may be whole and stays where it is.
std::map<std::string, std::string> FileSecretStore::readEntriesOrSetAside(
    FileSystem* files, DataProtector* protector, const std::string& path, std::int64_t nowMs,
    std::optional<DamagedFileReport>& report) {
  try {
    return readEntries(files, protector, path);
  } catch (const StoreCorruptError& damaged) {
    report = DamagedFileReport{path, setDamagedFileAside(files, path, nowMs).value_or(""),
                               damaged.what()};
  }
  return {};
}

QCoro::Task<std::map<std::string, std::string>> FileSecretStore::readFirstEntries(
    std::shared_ptr<std::optional<DamagedFileReport>> report) {
  if (!_recovery) {
    auto reading = readFileEntriesOffThread();
    co_return co_await std::move(reading);
  }
  const std::int64_t nowMs = recoveryTimeMs(*_recovery);
  if (!_writer) co_return readEntriesOrSetAside(_files, _protector, _path, nowMs, *report);
  auto entries = std::make_shared<std::map<std::string, std::string>>();
  auto reading =
      _writer->run([files = _files, protector = _protector, path = _path, nowMs, entries, report] {
        *entries = readEntriesOrSetAside(files, protector, path, nowMs, *report);
      });
  co_await std::move(reading);
  co_return std::move(*entries);
}

QCoro::Task<void> FileSecretStore::ensureLoaded(const std::string* wanted,
                                                std::optional<std::optional<std::string>>* found) {
  if (_loaded) co_return;
  auto report = std::make_shared<std::optional<DamagedFileReport>>();
  // The value asked for is taken from the first read itself: a large one is not read again.
  const auto take = [&](std::map<std::string, std::string>& entries) {
    if (!wanted || !found) return;
    auto entry = entries.find(*wanted);
    found->emplace(entry == entries.end() ? std::nullopt
                                          : std::optional<std::string>(std::move(entry->second)));
  };
  if (!_writer) {
    auto reading = readFirstEntries(report);
    std::map<std::string, std::string> entries = co_await std::move(reading);
    keep(entries);
    take(entries);
    _loaded = true;
    if (*report) reportDamagedFile(*_recovery, **report);
    co_return;
  }
  // Every call that comes while the file is being read waits for the same read, and they go on
  // in the order they came, each with its outcome.
  if (_loading) {
    Shared<void> joined = *_loading;
    co_await joined;
    co_return;
  }
  Shared<void> loading;
  _loading = loading;
  try {
    auto reading = readFirstEntries(report);
    std::map<std::string, std::string> entries = co_await std::move(reading);
    if (!_loaded) {
      keep(entries);
      take(entries);
      _loaded = true;
    }
    if (*report) reportDamagedFile(*_recovery, **report);
    loading.setValue();
  } catch (...) {
    loading.setError(std::current_exception());
  }
  _loading.reset();
  co_await loading;
}

void FileSecretStore::keep(const std::map<std::string, std::string>& entries) {
  // Only the small values are copied: a large one is held by the write under way or the file.
  _fileOnly.clear();
  _entries.clear();
  for (const auto& [key, value] : entries) {
    if (value.size() > kKeptValueBytes) {
      _fileOnly.insert(key);
    } else {
      _entries.emplace(key, value);
    }
  }
}

std::map<std::string, std::string> FileSecretStore::allEntries() const {
  if (_unwritten) return *_unwritten;
  if (_fileOnly.empty()) return _entries;
  std::map<std::string, std::string> all = readFileEntries();
  // A file that lost what was written to it is as untrustworthy as a damaged one.
  for (const std::string& key : _fileOnly) {
    if (!all.count(key)) damaged("an entry is missing");
  }
  for (const auto& [key, value] : _entries) all[key] = value;
  return all;
}

std::optional<std::string> FileSecretStore::discardDamaged(std::int64_t nowMs) {
  std::optional<std::string> keptAs = setDamagedFileAside(_files, _path, nowMs);
  _entries.clear();
  _fileOnly.clear();
  _loaded = true;
  return keptAs;
}

void FileSecretStore::writeFile(FileSystem* files, DataProtector* protector,
                                const std::string& path,
                                const std::map<std::string, std::string>& entries, Layout layout) {
  try {
    if (layout == Layout::pieces) {
      // Written as it is sealed: no second copy of a large value is made.
      for (const auto& [key, value] : entries) {
        if (!isStrictUtf8(key) || !isStrictUtf8(value)) {
          throw std::runtime_error("a value is not UTF-8");
        }
      }
      files->replaceFileInPieces(path, true, [&](const FileSystem::ByteSink& sink) {
        sink(std::string_view(kPiecesMagic));
        PieceSealer sealer(protector, sink);
        sealer.add("{");
        bool first = true;
        for (const auto& [key, value] : entries) {
          if (!first) sealer.add(",");
          first = false;
          addJsonString(sealer, key);
          sealer.add(":");
          addJsonString(sealer, value);
        }
        sealer.add("}");
        sealer.finish();
      });
      return;
    }
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, value] : entries) json[key] = value;
    const std::string sealed = protector->protect(json.dump());
    files->replaceFile(path, std::string(kMagic) + sealed, /*ownerOnly=*/true);
  } catch (const std::exception& e) {
    throw StoreError(std::string("secret store cannot be written: ") + e.what());
  }
}

// Keeps `entries` as the store's content and writes them. Without a writer a failed write leaves
// the store as it was; with one the content is taken at once (later calls build on it) and the
// write's failure reaches this call's caller.
QCoro::Task<void> FileSecretStore::save(std::map<std::string, std::string> entries) {
  if (!_writer) {
    writeFile(_files, _protector, _path, entries, _layout);
    keep(entries);
    co_return;
  }
  // The key is read here, on the event loop's thread, so the worker only ever uses it.
  if (_writesInFlight == 0) (void)_protector->protect(std::string());
  auto snapshot = std::make_shared<const std::map<std::string, std::string>>(std::move(entries));
  _unwritten = snapshot;
  ++_writesInFlight;
  keep(*snapshot);
  std::exception_ptr failure;
  try {
    auto writing = _writer->run([files = _files, protector = _protector, path = _path, snapshot,
                                 layout = _layout]() mutable {
      writeFile(files, protector, path, *snapshot, layout);
      snapshot.reset();
    });
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (--_writesInFlight == 0) _unwritten.reset();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<std::optional<std::string>> FileSecretStore::read(std::string key) {
  std::optional<std::optional<std::string>> firstRead;
  co_await ensureLoaded(&key, &firstRead);
  if (firstRead) co_return std::move(*firstRead);
  std::optional<std::string> value;
  if (_fileOnly.count(key) && _unwritten) {
    auto found = _unwritten->find(key);
    if (found == _unwritten->end()) damaged("an entry is missing");
    value = found->second;
  } else if (_fileOnly.count(key)) {
    auto reading = readFileEntriesOffThread();
    auto entries = co_await std::move(reading);
    auto found = entries.find(key);
    if (found == entries.end()) damaged("an entry is missing");
    value = std::move(found->second);
  } else if (auto found = _entries.find(key); found != _entries.end()) {
    // Copy: QCoro's co_return moves from any lvalue it is given.
    value = found->second;
  }
  co_return value;
}

QCoro::Task<void> FileSecretStore::write(std::string key, std::string value) {
  co_await ensureLoaded();
  // A value that replaces the only large one (a cache of one entry) needs no read of the file.
  const bool onlyThisLarge = _fileOnly.empty() || (_fileOnly.size() == 1 && _fileOnly.count(key));
  // Otherwise the large values are read back in the call, so that the write is asked for at once
  // (the app's end waits only for writes asked for).
  auto next = !_unwritten && onlyThisLarge ? _entries : allEntries();
  next[key] = std::move(value);
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

QCoro::Task<void> FileSecretStore::remove(std::string key) {
  co_await ensureLoaded();
  if (!_entries.count(key) && !_fileOnly.count(key)) co_return;
  auto next = allEntries();
  next.erase(key);
  auto saving = save(std::move(next));
  co_await std::move(saving);
}

}  // namespace halvyn
