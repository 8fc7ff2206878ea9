/*
 * Prepares a state folder and its configuration, and keeps the port and secret written there so
 * that call() can reach a service started from it and present the matching token.
 */
#include "support/service_fixture.h"

#include <filesystem>

#include "core_command.h"
#include "fake_core_record.h"
#include "runtime_state.h"

namespace halvyn::service::test {

ServiceFixture::ServiceFixture(const std::string& extraConfig) {
  _state = _dir.file("state");
  std::filesystem::create_directories(_state);
  _config = _state + "/halvynservice.yaml";
  std::string address = reserveLoopbackAddress();
  _port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  _secret = randomHexName(32);
  writeText(_config, "mixed-port: 20260\nexternal-controller: " + address + "\nsecret: " + _secret +
                         "\n" + extraConfig);
}

bool ServiceFixture::waitUntilReady() {
  // A refused connection gives status 0, so it only leads to another try.
  return waitUntil([&] { return call("GET", "/configs").status == 200; });
}

nlohmann::json ServiceFixture::coreRecord(const std::string& workDirectory) const {
  std::string folder = workDirectory.empty() ? _state : workDirectory;
  return fakecore::readRunRecord<nlohmann::json>(folder + "/fake-core-record.json");
}

}  // namespace halvyn::service::test
