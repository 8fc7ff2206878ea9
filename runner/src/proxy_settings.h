#pragma once

// The user's system proxy settings and the journaled snapshot that lets any later party (this
// runner, the recovery child, the next start) put them back after a change, even one cut short.
//
// Two per-user values are managed: "ProxyEnable" and "ProxyServer" of the Internet Settings key.
// The snapshot is one binary value ("Snapshot") of the runner's own key. Before every change the
// store records what it is about to do (a journal), then writes the two values, then records the
// committed result.
//
// This header uses the standard library only: the Windows sources include it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvyn::runner {

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

// Largest value the stores read or write, and the largest snapshot blob.
inline constexpr std::size_t kProxyValueMaxBytes = 65536;

// One registry value as found or to be written. An absent value has type 0 and no bytes.
struct ProxyValue {
  bool present = false;
  std::uint32_t valueType = kRegNone;
  std::vector<std::uint8_t> bytes;

  static ProxyValue absent() { return {}; }
  static ProxyValue dword(std::uint32_t value);
  // A REG_SZ value holding `text` as UTF-16LE with its terminating NUL (ASCII text only).
  static ProxyValue asciiString(const std::string& text);

  bool operator==(const ProxyValue&) const = default;
};

struct ProxySettings {
  ProxyValue proxyEnable;
  ProxyValue proxyServer;

  bool operator==(const ProxySettings&) const = default;
};

struct ProxySnapshot {
  struct Pending {
    ProxySettings before;  // the values found just before the write
    ProxySettings target;  // the values being written
    bool operator==(const Pending&) const = default;
  };

  ProxySettings userSettings;  // the user's own settings, from before the first change
  ProxySettings applied;       // what was last written and committed
  std::optional<Pending> pending;

  // Whether `current` is a state this snapshot accounts for: without a journal, the committed
  // values; with one, the values before the write, the half-written state ("ProxyServer" is
  // written before "ProxyEnable") or the target.
  bool matchesCurrent(const ProxySettings& current) const;

  bool operator==(const ProxySnapshot&) const = default;
};

// The snapshot blob: version 2 when written (1 or 2 read), four records, a pending flag and, with
// a journal, four more records. Each record is present, type and length (u32 little-endian) and
// the data. std::nullopt when the result would exceed kProxyValueMaxBytes.
std::optional<std::vector<std::uint8_t>> serializeProxySnapshot(const ProxySnapshot& snapshot);
// std::nullopt for any blob that is not exactly one well-formed snapshot.
std::optional<ProxySnapshot> parseProxySnapshot(const std::vector<std::uint8_t>& blob);

// The settings that point the system proxy at the local mixed port: "ProxyEnable" REG_DWORD 1 and
// "ProxyServer" REG_SZ "127.0.0.1:<port>".
ProxySettings localProxySettings(std::uint16_t port);
// Whether `current` is exactly what localProxySettings writes for some port 1 to 65535.
bool looksLikeLocalProxy(const ProxySettings& current);

// The storage of the two values and the snapshot, and the transactions over it. The transactions
// use nothing but the six storage operations, so they run against any implementation of them.
// Every operation reports success as a bool and nothing else.
class ProxySettingsStore {
 public:
  enum class SnapshotLoad {
    Loaded,      // the out snapshot holds the stored one, or is empty when there is none
    Failed,      // the storage could not be read; nothing is known
    Unreadable,  // a snapshot is stored but cannot be used: wrong type, too large or malformed
  };

  virtual ~ProxySettingsStore() = default;
  virtual bool readCurrent(ProxySettings& current) = 0;
  // Writes or deletes the two values, "ProxyServer" first; deleting a missing value succeeds.
  virtual bool writeCurrent(const ProxySettings& settings) = 0;
  // On Failed and Unreadable the out snapshot is left as it was.
  virtual SnapshotLoad loadSnapshot(std::optional<ProxySnapshot>& snapshot) = 0;
  virtual bool saveSnapshot(const ProxySnapshot& snapshot) = 0;
  // A missing snapshot counts as deleted.
  virtual bool deleteSnapshot() = 0;
  // Tells the system's network stack that the settings changed.
  virtual bool notifySettingsChanged() = 0;

  // Journaled change to `target`; the user's values from before the first change are kept.
  bool apply(const ProxySettings& target);
  // Journaled return to the user's values, then the snapshot is deleted. Without a snapshot
  // there is nothing to do.
  bool restore();

 private:
  void rollback(const ProxySnapshot& journal, const ProxySettings& before,
                const std::optional<ProxySnapshot>& previous);
  // A stored snapshot that cannot be read would block every later change. The user's values
  // are lost with it; what is left to do is never to leave the proxy on the local port.
  bool recoverUnreadableSnapshot();
};

}  // namespace halvyn::runner
