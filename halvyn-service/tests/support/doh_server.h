#pragma once

// A JSON DNS-over-HTTPS server on 127.0.0.1 for the direct latency tests: TLS with a certificate
// for "dns.test" made at start, one scripted reply per path, and a record of the requests.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvyn::service::test {

class DohServer {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back until the client has closed the connection that asked for this other path, so
    // that the client surely took that answer first.
    std::string after;
  };

  DohServer();
  ~DohServer();
  DohServer(const DohServer&) = delete;
  DohServer& operator=(const DohServer&) = delete;

  std::uint16_t port() const { return _port; }
  // The server's self-signed certificate, to be trusted by the client under test.
  const std::string& certificatePem() const { return _certificatePem; }

  void setReply(const std::string& path, Reply reply);
  // Forgets which paths' connections have closed, so that a reply held back `after` one waits for
  // that path's next connection (a second round of queries to the same server).
  void forgetClosedConnections();
  // "<target> host=<Host> accept=<Accept>" per request, in arrival order.
  std::vector<std::string> requests();

  struct State;

 private:
  std::unique_ptr<State> _state;
  std::thread _thread;
  std::uint16_t _port = 0;
  std::string _certificatePem;
};

}  // namespace halvyn::service::test
