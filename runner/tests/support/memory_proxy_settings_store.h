#pragma once

// An in-memory system proxy store with fault injection. Every change the store makes is one
// step: saving the snapshot, writing "ProxyServer", writing "ProxyEnable", the change
// notification and deleting the snapshot. A fault makes chosen steps fail, or (a crash) one step
// and every step after it, as if the process had died there.

#include <optional>
#include <string>
#include <vector>

#include "proxy_settings.h"

namespace halvyn::runner::test {

class MemoryProxySettingsStore final : public ProxySettingsStore {
 public:
  ProxySettings current;
  // The stored "Snapshot" value as it lies in the registry, so tests can store any blob.
  ProxyValue snapshotValue;
  bool failReadCurrent = false;
  bool failLoadSnapshot = false;
  // Steps taken so far, and the names of those that succeeded ("saveSnapshot", "ProxyServer",
  // "ProxyEnable", "notify", "deleteSnapshot").
  int steps = 0;
  std::vector<std::string> log;

  // Steps are counted from 0 from the call on.
  void failAt(int step) { _failSteps.push_back(steps + step); }
  void crashAt(int step) { _crashStep = steps + step; }
  void clearFaults() {
    _failSteps.clear();
    _crashStep.reset();
  }

  std::optional<ProxySnapshot> snapshot() const {
    if (!snapshotValue.present) return std::nullopt;
    return parseProxySnapshot(snapshotValue.bytes);
  }

  bool readCurrent(ProxySettings& out) override {
    if (failReadCurrent || crashed()) return false;
    out = current;
    return true;
  }

  bool writeCurrent(const ProxySettings& settings) override {
    if (!step("ProxyServer")) return false;
    current.proxyServer = settings.proxyServer;
    if (!step("ProxyEnable")) return false;
    current.proxyEnable = settings.proxyEnable;
    return true;
  }

  SnapshotLoad loadSnapshot(std::optional<ProxySnapshot>& out) override {
    if (failLoadSnapshot || crashed()) return SnapshotLoad::Failed;
    if (!snapshotValue.present) {
      out.reset();
      return SnapshotLoad::Loaded;
    }
    if (snapshotValue.valueType != kRegBinary) return SnapshotLoad::Unreadable;
    std::optional<ProxySnapshot> parsed = parseProxySnapshot(snapshotValue.bytes);
    if (!parsed) return SnapshotLoad::Unreadable;
    out = std::move(parsed);
    return SnapshotLoad::Loaded;
  }

  bool saveSnapshot(const ProxySnapshot& value) override {
    std::optional<std::vector<std::uint8_t>> blob = serializeProxySnapshot(value);
    if (!blob || !step("saveSnapshot")) return false;
    snapshotValue = ProxyValue{true, kRegBinary, std::move(*blob)};
    return true;
  }

  bool deleteSnapshot() override {
    if (!step("deleteSnapshot")) return false;
    snapshotValue = ProxyValue::absent();
    return true;
  }

  bool notifySettingsChanged() override { return step("notify"); }

 private:
  bool crashed() const { return _crashStep && steps > *_crashStep; }

  bool step(const char* name) {
    int index = steps++;
    if (_crashStep && index >= *_crashStep) return false;
    for (int fail : _failSteps) {
      if (fail == index) return false;
    }
    log.push_back(name);
    return true;
  }

  std::vector<int> _failSteps;
  std::optional<int> _crashStep;
};

}  // namespace halvyn::runner::test
