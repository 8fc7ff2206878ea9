/*
 * Changes the system proxy values in a way that can be undone after an interruption. apply and
 * restore compare the current values with the stored snapshot, save a journal of the coming write,
 * write the values, notify, and then commit: apply saves a snapshot without a journal, restore
 * deletes it. A failure after the journal is stored goes to rollback, which journals its own write
 * as well. The byte form of the snapshot is written by the put functions and read back by
 * BlobReader.
 */
#include "proxy_settings.h"

#include <utility>

namespace halvyn::runner {

namespace {

constexpr std::uint32_t kBlobVersion = 2;

// Lowest byte first, whatever the host's own order: 0x0102 becomes 02 01 00 00.
void putWord(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void putRecord(std::vector<std::uint8_t>& out, const ProxyValue& value) {
  putWord(out, value.present ? 1 : 0);
  putWord(out, value.valueType);
  putWord(out, static_cast<std::uint32_t>(value.bytes.size()));
  out.insert(out.end(), value.bytes.begin(), value.bytes.end());
}

void putSettings(std::vector<std::uint8_t>& out, const ProxySettings& settings) {
  putRecord(out, settings.proxyEnable);
  putRecord(out, settings.proxyServer);
}

// Reads from a blob without ever passing its end.
class BlobReader {
 public:
  explicit BlobReader(const std::vector<std::uint8_t>& blob) : _blob(blob) {}

  bool word(std::uint32_t& value) {
    // _pos never passes the size, so this subtraction cannot wrap.
    if (_blob.size() - _pos < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{_blob[_pos + i]} << (8 * i);
    _pos += 4;
    return true;
  }

  bool flag(bool& value) {
    std::uint32_t word = 0;
    if (!this->word(word) || word > 1) return false;
    value = word == 1;
    return true;
  }

  bool record(ProxyValue& value) {
    std::uint32_t length = 0;
    if (!flag(value.present) || !word(value.valueType) || !word(length)) return false;
    // Compared with the bytes left instead of adding to _pos, so that a huge length cannot wrap
    // the sum where size_t has 32 bits.
    if (length > _blob.size() - _pos) return false;
    // An absent value has just one form, so a parsed one compares equal to ProxyValue::absent().
    if (!value.present && (value.valueType != 0 || length != 0)) return false;
    value.bytes.assign(_blob.begin() + static_cast<std::ptrdiff_t>(_pos),
                       _blob.begin() + static_cast<std::ptrdiff_t>(_pos + length));
    _pos += length;
    return true;
  }

  bool settings(ProxySettings& settings) {
    return record(settings.proxyEnable) && record(settings.proxyServer);
  }

  bool atEnd() const { return _pos == _blob.size(); }

 private:
  // Held by reference: the blob must outlive the reader.
  const std::vector<std::uint8_t>& _blob;
  std::size_t _pos = 0;
};

}  // namespace

ProxyValue ProxyValue::dword(std::uint32_t value) {
  ProxyValue result{true, kRegDword, {}};
  putWord(result.bytes, value);
  return result;
}

// Each character becomes its byte and a zero byte, so "1" gives 31 00 00 00 with the terminator.
ProxyValue ProxyValue::asciiString(const std::string& text) {
  ProxyValue result{true, kRegSz, {}};
  result.bytes.reserve(2 * (text.size() + 1));
  for (char c : text) {
    result.bytes.push_back(static_cast<std::uint8_t>(c));
    result.bytes.push_back(0);
  }
  result.bytes.push_back(0);
  result.bytes.push_back(0);
  return result;
}

bool ProxySnapshot::matchesCurrent(const ProxySettings& current) const {
  if (!pending) return current == applied;
  if (current == pending->before || current == pending->target) return true;
  // The state left when a write stops between the two values. With off/"a" before and on/"b" as
  // the target, off/"b" is accepted, while on/"a" counts as someone else's change.
  return current.proxyEnable == pending->before.proxyEnable &&
         current.proxyServer == pending->target.proxyServer;
}

std::optional<std::vector<std::uint8_t>> serializeProxySnapshot(const ProxySnapshot& snapshot) {
  std::vector<std::uint8_t> blob;
  putWord(blob, kBlobVersion);
  putSettings(blob, snapshot.userSettings);
  putSettings(blob, snapshot.applied);
  putWord(blob, snapshot.pending ? 1 : 0);
  if (snapshot.pending) {
    putSettings(blob, snapshot.pending->before);
    putSettings(blob, snapshot.pending->target);
  }
  // The parser refuses anything larger, so such a blob could be stored but never used again.
  if (blob.size() > kProxyValueMaxBytes) return std::nullopt;
  return blob;
}

std::optional<ProxySnapshot> parseProxySnapshot(const std::vector<std::uint8_t>& blob) {
  if (blob.size() < 4 || blob.size() > kProxyValueMaxBytes) return std::nullopt;
  BlobReader reader(blob);
  std::uint32_t version = 0;
  if (!reader.word(version) || (version != 1 && version != 2)) return std::nullopt;
  ProxySnapshot snapshot;
  if (!reader.settings(snapshot.userSettings) || !reader.settings(snapshot.applied)) {
    return std::nullopt;
  }
  // Version 1 ends after the four records: it has no flag to read and loads without a journal.
  if (version == 2) {
    bool hasPending = false;
    if (!reader.flag(hasPending)) return std::nullopt;
    if (hasPending) {
      ProxySnapshot::Pending pending;
      if (!reader.settings(pending.before) || !reader.settings(pending.target)) {
        return std::nullopt;
      }
      snapshot.pending = std::move(pending);
    }
  }
  if (!reader.atEnd()) return std::nullopt;
  return snapshot;
}

ProxySettings localProxySettings(std::uint16_t port) {
  return {ProxyValue::dword(1), ProxyValue::asciiString("127.0.0.1:" + std::to_string(port))};
}

bool looksLikeLocalProxy(const ProxySettings& current) {
  if (current.proxyEnable != ProxyValue::dword(1)) return false;
  const ProxyValue& server = current.proxyServer;
  if (!server.present || server.valueType != kRegSz || server.bytes.size() % 2 != 0) return false;
  std::string text;
  for (std::size_t i = 0; i + 1 < server.bytes.size(); i += 2) {
    if (server.bytes[i + 1] != 0 || server.bytes[i] > 0x7F) return false;
    text.push_back(static_cast<char>(server.bytes[i]));
  }
  const std::string prefix = "127.0.0.1:";
  // At least one digit and the NUL must follow the prefix.
  if (text.size() < prefix.size() + 2 || text.compare(0, prefix.size(), prefix) != 0 ||
      text.back() != '\0') {
    return false;
  }
  std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  // std::to_string writes no leading zero, and five digits keep the number below within 99999, so
  // it cannot overflow.
  if (digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

bool ProxySettingsStore::apply(const ProxySettings& target) {
  ProxySettings current;
  if (!readCurrent(current)) return false;
  std::optional<ProxySnapshot> previous;
  switch (loadSnapshot(previous)) {
    case SnapshotLoad::Loaded:
      break;
    case SnapshotLoad::Failed:
      return false;
    case SnapshotLoad::Unreadable:
      // Read again, because the recovery may just have turned the proxy off.
      if (!recoverUnreadableSnapshot() || !readCurrent(current)) return false;
      previous.reset();
      break;
  }
  // A registry state the snapshot does not account for was made by someone else: those values
  // are the user's own now.
  if (previous && !previous->matchesCurrent(current)) previous.reset();
  // A second change keeps the first base: if the user had no proxy and port 1000 is applied,
  // moving to port 2000 still records "no proxy" as the user's settings.
  const ProxySettings base = previous ? previous->userSettings : current;

  const ProxySnapshot journal{base, target, ProxySnapshot::Pending{current, target}};
  if (!saveSnapshot(journal)) {
    // A save that reports failure may already have replaced the stored snapshot, so the earlier
    // state is put back. The proxy values themselves are still untouched.
    if (previous) {
      saveSnapshot(*previous);
    } else {
      deleteSnapshot();
    }
    return false;
  }
  if (!writeCurrent(target) || !notifySettingsChanged() ||
      !saveSnapshot(ProxySnapshot{base, target, std::nullopt})) {
    rollback(journal, current, previous);
    return false;
  }
  return true;
}

bool ProxySettingsStore::restore() {
  std::optional<ProxySnapshot> previous;
  switch (loadSnapshot(previous)) {
    case SnapshotLoad::Loaded:
      break;
    case SnapshotLoad::Failed:
      return false;
    case SnapshotLoad::Unreadable:
      return recoverUnreadableSnapshot();
  }
  if (!previous) return true;
  ProxySettings current;
  if (!readCurrent(current)) return false;
  // Someone else changed the values since: theirs stay.
  if (!previous->matchesCurrent(current)) return deleteSnapshot();

  const ProxySnapshot journal{previous->userSettings, previous->applied,
                              ProxySnapshot::Pending{current, previous->userSettings}};
  // Nothing has been written yet, and both the old snapshot and this journal account for the
  // current values, so a later call can start over.
  if (!saveSnapshot(journal)) return false;
  if (!writeCurrent(previous->userSettings) || !notifySettingsChanged()) {
    rollback(journal, current, previous);
    return false;
  }
  // If the delete fails, the journal remains with the user's values as its target; the next
  // restore recognises them and tries again.
  return deleteSnapshot();
}

void ProxySettingsStore::rollback(const ProxySnapshot& journal, const ProxySettings& before,
                                  const std::optional<ProxySnapshot>& previous) {
  ProxySettings current;
  if (!readCurrent(current)) return;
  // The values match no step of the failed change, so they are left alone and the snapshot is
  // dropped.
  if (!journal.matchesCurrent(current)) {
    deleteSnapshot();
    return;
  }
  ProxySnapshot recovery = previous ? *previous : journal;
  // Undoing is a write too, so it gets its own journal, from the state found now back to `before`.
  // The user's settings in the snapshot stay as they were.
  recovery.pending = ProxySnapshot::Pending{current, before};
  // On a failed write or notification the recovery journal stays stored, so that a later restore
  // can still recognise the values.
  if (!saveSnapshot(recovery) || !writeCurrent(before) || !notifySettingsChanged()) return;
  // The values are `before` again, which the previous snapshot accounts for; without one, no
  // change is left to remember.
  if (previous) {
    saveSnapshot(*previous);
  } else {
    deleteSnapshot();
  }
}

bool ProxySettingsStore::recoverUnreadableSnapshot() {
  ProxySettings current;
  if (!readCurrent(current)) return false;
  if (looksLikeLocalProxy(current)) {
    // Turn the proxy off and leave the server text: the user's values cannot be known any more,
    // and a proxy left on the local port would cut the machine off once the runner is gone.
    if (!writeCurrent(ProxySettings{ProxyValue::dword(0), current.proxyServer}) ||
        !notifySettingsChanged()) {
      return false;
    }
  }
  // Deleted last: after a failed write the unreadable snapshot is still there, and the next call
  // repeats the recovery.
  return deleteSnapshot();
}

}  // namespace halvyn::runner
