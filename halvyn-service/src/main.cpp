// HALVYNService: the runtime service's entry point.

#include <string>
#include <vector>

#include "parent_monitor.h"
#include "service_run.h"

int main(int argc, char** argv) {
  using namespace halvyn::service;
  prepareProcessSignals();
  return run(std::vector<std::string>(argv + 1, argv + argc), systemServiceEnvironment());
}
