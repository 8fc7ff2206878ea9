#pragma once

// A state folder with a configuration for HALVYNService on a free loopback port, and the fake
// core's record of what it received.

#include <nlohmann/json.hpp>
#include <string>

#include "support/http_client.h"
#include "support/service_test_support.h"

namespace halvyn::service::test {

class ServiceFixture {
 public:
  explicit ServiceFixture(const std::string& extraConfig = {});

  const std::string& stateDirectory() const { return _state; }
  const std::string& configPath() const { return _config; }
  std::uint16_t port() const { return _port; }
  const std::string& secret() const { return _secret; }
  std::string bearer() const { return "Bearer " + _secret; }
  std::string file(const std::string& name) const { return _dir.file(name); }

  // Waits until the front answers and the core behind it does too.
  bool waitUntilReady();
  // The fake core's record (written into its home folder, the work folder).
  nlohmann::json coreRecord(const std::string& workDirectory = {}) const;
  std::string startupLog() const { return readText(_state + "/startup.log"); }

  HttpAnswer call(const std::string& method, const std::string& target,
                  const std::string& body = {}) const {
    return httpCall(_port, method, target, bearer(), body);
  }

 private:
  TempDirectory _dir;
  std::string _state;
  std::string _config;
  std::uint16_t _port = 0;
  std::string _secret;
};

}  // namespace halvyn::service::test
