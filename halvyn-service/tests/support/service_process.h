#pragma once

// HALVYNService (from the test-bin folder, beside the fake core) as a child process of a test,
// with its own environment, its standard error collected.

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvyn::service::test {

class ServiceProcess {
 public:
  // Starts `program` (the service in test-bin by default) with the arguments; `environment` is
  // added to this process's own.
  explicit ServiceProcess(std::vector<std::string> args,
                          std::map<std::string, std::string> environment = {},
                          std::string program = HALVYN_SERVICE_IN_TEST_BIN);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  long pid() const { return _pid; }
  // Waits for the exit and returns the exit code (-1 for a signal).
  int wait();
  bool running();
  void kill();
  std::string standardError();
  std::string standardOutput();

 private:
  long _pid = -1;
  int _status = -1;
  bool _reaped = false;
  std::mutex _mutex;
  std::string _stdout;
  std::string _stderr;
  std::thread _outReader;
  std::thread _errReader;
};

}  // namespace halvyn::service::test
