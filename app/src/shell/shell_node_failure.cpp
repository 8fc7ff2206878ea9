// A node that fails the check before connecting: what the check leaves on the node list and in
// the latency cache, and the nodes the proxy core cannot run at all.
#include <QString>

#include "l10n/runtime_error_text.h"
#include "shell/desktop_shell.h"

namespace halvyn {

namespace {

constexpr const char* kNodeFailedText = "Node failed, unable to connect";

// The latency record of a connection check: failed without a latency, or the measured one.
NodeLatencyTestResult connectionCheckRecord(const NodeInfo& node,
                                            std::optional<std::int64_t> latencyMs,
                                            std::int64_t nowMs) {
  NodeLatencyTestResult record;
  record.nodeId = node.id;
  record.nodeName = node.name;
  record.status = latencyMs ? NodeLatencyTestStatus::success : NodeLatencyTestStatus::failed;
  record.latencyMs = latencyMs;
  record.errorMessage = latencyMs ? "" : kNodeFailedText;
  record.testedAt = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC);
  record.label = "connection-" + std::to_string(nowMs * 1000);
  if (const auto endpoint = DesktopShell::_endpointFromNode(node)) {
    record.server = endpoint->host;
    record.port = endpoint->port;
  } else {
    record.server = node.server;
    record.port = node.port;
  }
  return record;
}

}  // namespace

bool DesktopShell::_manifestNodeHasRequiredRuntimeFields(const ManifestNode& node) {
  // A VLESS or VMess node cannot run without its UUID.
  const QString type = QString::fromStdString(node.type).trimmed().toLower();
  if (type == QLatin1String("vless") || type == QLatin1String("vmess")) {
    return !QString::fromStdString(node.uuid).trimmed().isEmpty();
  }
  return true;
}

void DesktopShell::_markNodeFailed(const NodeInfo& node) {
  _queueNodeLatencyCacheWrite(connectionCheckRecord(node, std::nullopt, _config.timers->nowMs()));
  if (!mounted()) return;
  _update([&node](DesktopShellState& s) {
    for (auto& listed : s._nodes.edit()) {
      if (listed.id == node.id) listed.latencyMs = -1;
    }
  });
}

void DesktopShell::_markNodeLatencySuccess(const NodeInfo& node, std::int64_t latencyMs) {
  _queueNodeLatencyCacheWrite(connectionCheckRecord(node, latencyMs, _config.timers->nowMs()));
  if (!mounted()) return;
  _update([&node, latencyMs](DesktopShellState& s) {
    for (auto& listed : s._nodes.edit()) {
      if (listed.id == node.id) listed.latencyMs = latencyMs;
    }
  });
}

QCoro::Task<NodeInfo> DesktopShell::_checkNodeBeforeConnection(NodeInfo node,
                                                               SharedClientManifest manifest) {
  QPointer<DesktopShell> self(this);
  std::optional<NodeInfo> checked;
  std::exception_ptr failure;
  try {
    auto validating = _validateNodeBeforeConnection(node, std::move(manifest));
    checked = co_await std::move(validating);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A superseded check says nothing about the node; a failed one marks it.
    if (self && formatRuntimeError(failure) == kNodeFailedText) _markNodeFailed(node);
    std::rethrow_exception(failure);
  }
  // Only a node whose last test had failed is measured again; a fresh figure replaces the mark.
  if (self && node.available && node.latencyMs == -1 && checked->latencyMs > 0) {
    _markNodeLatencySuccess(node, checked->latencyMs);
  }
  co_return *checked;
}

}  // namespace halvyn
