#include "support/service_fixture.h"

#include <filesystem>
#include <sstream>

#include "core_command.h"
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
  return waitUntil([&] { return call("GET", "/configs").status == 200; });
}

nlohmann::json ServiceFixture::coreRecord(const std::string& workDirectory) const {
  std::string folder = workDirectory.empty() ? _state : workDirectory;
  std::string text = readText(folder + "/fake-core-record.json");
  if (text.empty()) return nullptr;
  nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_object()) return record;
  // The requests, one a line beside the record; a line still being written is left out.
  record["requests"] = nlohmann::json::array();
  std::istringstream lines(readText(folder + "/fake-core-record.json.requests"));
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_discarded()) record["requests"].push_back(std::move(request));
  }
  return record;
}

}  // namespace halvyn::service::test
