// The network log: the core's connection events, gathered while connected and recorded in
// batches, without the client's own connections to its backend and its nodes.
#include <QDateTime>

#include "shell/connection_log_rules.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr std::size_t kNetworkLogLimit = 500;
constexpr std::size_t kRecordedKeyLimit = 1000;
// Trimming goes well below the limit, so it is not repeated for each new key: at 1001 keys the
// oldest 401 go and 600 stay.
constexpr std::size_t kRecordedKeysKept = 600;

// Text of nothing but whitespace counts as no value.
std::optional<std::string> nonEmptyTrimmed(const std::string& text) {
  std::string trimmed = QString::fromStdString(text).trimmed().toStdString();
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The presence of the field decides; its value is not looked at.
bool carriesRuntimeLog(const RuntimeConnectionInfo& event) {
  return event.metadata.is_object() && event.metadata.contains("runtimeLog");
}

}  // namespace

// A second call while subscribed does nothing, so events are not delivered twice. The callback
// holds a guarded pointer, and an event that arrives after the shell is gone is ignored.
void DesktopShell::_startConnectionEventCapture() {
  if (_state._connectionEventSubscription || !_config.runtimeController) return;
  _state._connectionEventSubscription = _config.runtimeController->watchConnectionEvents(
      [self = QPointer<DesktopShell>(this)](RuntimeConnectionInfo event) {
        if (self) self->_onConnectionEvent(std::move(event));
      });
}

void DesktopShell::_onConnectionEvent(RuntimeConnectionInfo event) {
  if (!mounted() || !_state._connected) return;
  _state._pendingConnectionEvents.push_back(std::move(event));
  // The first event of a batch arms the timer and later ones join it without moving the deadline,
  // so a steady stream cannot put off the flush.
  if (!_state._connectionEventFlushTimer) _armConnectionEventFlush();
}

void DesktopShell::_armConnectionEventFlush() {
  const Millis delay =
      _state._windowVisible ? kConnectionEventFlushVisible : kConnectionEventFlushHidden;
  _state._connectionEventFlushTimer =
      _config.timers->start(delay, [self = QPointer<DesktopShell>(this)] {
        if (self) self->_flushConnectionEvents();
      });
}

// Events still waiting are dropped, not recorded. The subscription is moved out before it is
// cancelled, so the member is already empty should the cancel call lead back here.
void DesktopShell::_stopConnectionEventCapture() {
  auto subscription = std::move(_state._connectionEventSubscription);
  _state._connectionEventSubscription.reset();
  _state._connectionEventFlushTimer.reset();
  _state._pendingConnectionEvents.clear();
  if (subscription) subscription->cancel();
}

void DesktopShell::_flushConnectionEvents() {
  // Cleared first, because a new event arms a timer only when none is held.
  _state._connectionEventFlushTimer.reset();
  if (_state._pendingConnectionEvents.empty()) return;
  auto events = std::move(_state._pendingConnectionEvents);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  _state._pendingConnectionEvents.clear();
  if (mounted() && _state._connected) _recordConnections(events);
}

// Starts a full new delay chosen by the current window visibility and keeps the waiting events.
// Without a timer no flush is due, so there is nothing to move.
void DesktopShell::_rescheduleConnectionEventFlush() {
  if (!_state._connectionEventFlushTimer) return;
  _state._connectionEventFlushTimer.reset();
  _armConnectionEventFlush();
}

std::string DesktopShell::_connectionLogApiBase() const {
  return _config.api ? _config.api->baseUrl() : std::string();
}

void DesktopShell::_recordConnections(const std::vector<RuntimeConnectionInfo>& events) {
  if (events.empty()) return;
  // The log and its keys change in place (nothing reads them until the update below): a batch
  // of a few connections does not copy the hundreds of rows kept.
  auto& keys = _state._recordedConnectionKeys;
  auto& order = _state._recordedConnectionKeyOrder;
  auto& rows = _state._networkLogs;
  const std::string apiBase = _connectionLogApiBase();
  // The node list goes apart: it is read again only when it changed.
  _connectionLogEndpoints.updateFrom(_state._nodes, [&](const EndpointVisitor& visit) {
    forEachConnectionLogServerEndpoint(apiBase, {}, _state._manifest.get(), visit);
    if (_config.candidateApiHosts) {
      for (const auto& host : _config.candidateApiHosts()) visit(host);
    }
  });
  bool changed = false;
  for (const auto& event : events) {
    // Tested before the key is stored, so the client's own connections leave neither a row nor a
    // key.
    if (_connectionLogEndpoints.isServerTarget(event)) continue;
    const std::string key = connectionEventKey(event);
    // An event with a blank key cannot be recognised again, so it skips the duplicate check. Other
    // keys enter the set and the order list together, which keeps the two in step.
    if (!QString::fromStdString(key).trimmed().isEmpty()) {
      if (!keys.insert(key).second) continue;
      order.push_back(key);
    }
    NetworkLogEntry row = _networkLogFromConnection(event);
    if (carriesRuntimeLog(event)) {
      // Runtime log rows go to the front as they are, while the others pass through the merge.
      rows.insert(rows.begin(), std::move(row));
    } else {
      rows = mergeNetworkLog(std::move(rows), std::move(row), kNetworkLogLimit);
    }
    changed = true;
  }
  if (!changed) return;
  if (order.size() > kRecordedKeyLimit) {
    // The order list runs from oldest to newest, so the front is cut and the set rebuilt from the
    // rest. A connection whose key was cut is recorded anew if it is reported again.
    order.erase(order.begin(), order.end() - kRecordedKeysKept);
    keys = std::set<std::string>(order.begin(), order.end());
  }
  // Rows inserted directly bypass the limit given to the merge, so the log is cut once more after
  // the batch.
  if (rows.size() > kNetworkLogLimit) rows.resize(kNetworkLogLimit);
  // The rows have already changed in place, so the mutation is empty; the call is still needed
  // because that change was made outside _update.
  _update([](DesktopShellState&) {});
}

NetworkLogEntry DesktopShell::_networkLogFromConnection(const RuntimeConnectionInfo& event) {
  NetworkLogEntry row;
  row.id = "net-" + std::to_string(_state._networkLogSequence++);
  // This is the time of recording, which can trail the event by the flush delay.
  row.timestamp = _config.timers->nowMs();
  const auto host = nonEmptyTrimmed(event.host);
  const auto ip = nonEmptyTrimmed(event.ip);
  // A blank host falls back to the address, then to a fixed word. The destination address is
  // filled only when it stands in for the host.
  row.host = host ? *host : ip ? *ip : "Unknown";
  if (!host && ip) row.destinationAddress = *ip;
  if (event.port >= 1) row.port = static_cast<int>(event.port);
  row.mode = _state._mode == ProxyMode::tunnel ? "tun" : std::string(nameOf(_state._mode));
  row.outbound = connectionOutbound(event);
  if (row.outbound == "proxy")
    row.node = routingManifestNodeName(event.chains, _state._manifest.get());
  row.rule = nonEmptyTrimmed(event.rule);
  row.rulePayload = nonEmptyTrimmed(event.rulePayload);
  // An error outranks the outbound: a blocked connection that also carries an error is shown as
  // failed.
  if (!event.error.empty()) {
    row.status = "failed";
  } else if (row.outbound == "block") {
    row.status = "blocked";
  } else {
    row.status = carriesRuntimeLog(event) ? "recorded" : "success";
  }
  row.uploadBytes = event.upload;
  row.downloadBytes = event.download;
  row.repeatCount = 1;
  row.source = "user";
  return row;
}

}  // namespace halvyn
