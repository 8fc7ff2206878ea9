#pragma once

// An IcmpSystem whose raw sockets are refused (an ordinary, not elevated process) and whose
// routes, echo answers and TCP connect answers the test sets per target.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "icmp_system.h"

namespace halvyn::service::test {

class FakeIcmpSystem : public IcmpSystem {
 public:
  struct Echo {
    bool replied = true;
    std::string error;
    std::uint32_t status = 0;
    std::uint32_t roundTripMs = 5;
    std::optional<Ipv4Bytes> replier;  // the target when not set
    bool opened = true;                // false: the echo handle could not be had
    bool refused = false;              // with `opened` false: ICMP is not permitted at all
  };
  // A TCP connect standing in for the echo: accepted after `roundTripMs`, or `error`.
  struct Connect {
    bool accepted = true;
    std::string error;
    std::uint32_t roundTripMs = 3;
  };
  struct ConnectCall {
    std::optional<std::string> interfaceName;  // none: not bound to an interface
    Ipv4Bytes target;
    std::uint16_t port;
  };

  std::intptr_t openRawSocket(const DirectInterface&, std::string& error) override {
    error = "listen ip4:icmp: socket: Operation not permitted";
    return -1;
  }

  std::optional<int> bestInterface(const Ipv4Bytes& target) override {
    std::lock_guard lock(_mutex);
    ++routeQueries;
    auto sequence = _routes.find(target);
    if (sequence == _routes.end() || sequence->second.empty()) return std::nullopt;
    // Each query takes the next answer; the last one repeats.
    std::optional<int> answer = sequence->second.front();
    if (sequence->second.size() > 1) sequence->second.erase(sequence->second.begin());
    return answer;
  }

  SystemEchoResult sendEcho(const Ipv4Bytes& source, const Ipv4Bytes& target,
                            std::string_view payload, std::uint32_t timeoutMs) override {
    std::lock_guard lock(_mutex);
    ++echoes;
    lastTimeoutMs = timeoutMs;
    lastPayload = std::string(payload);
    lastSource = source;
    auto found = _echoes.find(target);
    Echo echo = found == _echoes.end() ? Echo{false, "request timed out"} : found->second;
    SystemEchoResult result;
    result.opened = echo.opened;
    result.refused = echo.refused;
    result.replied = echo.replied;
    result.error = echo.error;
    if (echo.replied) {
      result.reply =
          makeEchoReplyRecord(echo.replier.value_or(target), echo.status, echo.roundTripMs);
    }
    return result;
  }

  bool isLocalTarget(const Ipv4Bytes& target) override {
    std::lock_guard lock(_mutex);
    return localTargets.count(target) > 0;
  }

  SystemEchoResult connectEcho(const DirectInterface* iface, const Ipv4Bytes& target,
                               std::uint16_t port, std::uint32_t timeoutMs) override {
    std::lock_guard lock(_mutex);
    lastTimeoutMs = timeoutMs;
    connects.push_back(
        {iface ? std::optional<std::string>(iface->name) : std::nullopt, target, port});
    SystemEchoResult result;
    result.replied = connectAnswer.accepted;
    result.error = connectAnswer.error;
    if (connectAnswer.accepted)
      result.reply = makeEchoReplyRecord(target, 0, connectAnswer.roundTripMs);
    return result;
  }

  void setRoutes(const Ipv4Bytes& target, std::vector<std::optional<int>> answers) {
    std::lock_guard lock(_mutex);
    _routes[target] = std::move(answers);
  }
  void setEcho(const Ipv4Bytes& target, Echo echo) {
    std::lock_guard lock(_mutex);
    _echoes[target] = std::move(echo);
  }

  std::atomic<int> echoes{0};
  std::atomic<int> routeQueries{0};
  std::atomic<std::uint32_t> lastTimeoutMs{0};
  std::string lastPayload;
  Ipv4Bytes lastSource{};
  std::set<Ipv4Bytes> localTargets;
  Connect connectAnswer;
  std::vector<ConnectCall> connects;

 private:
  std::mutex _mutex;
  std::map<Ipv4Bytes, std::vector<std::optional<int>>> _routes;
  std::map<Ipv4Bytes, Echo> _echoes;
};

}  // namespace halvyn::service::test
