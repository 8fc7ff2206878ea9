// HALVYNService: the runtime service's entry point.

#include <string>
#include <vector>

#include "parent_monitor.h"
#include "process_manager.h"
#include "service_run.h"

// Sets the process-wide signal handling before run starts, then returns run's result as the exit
// code.
int main(int argc, char** argv) {
  using namespace halvyn::service;
  prepareProcessSignals();
  return run(commandLineArguments(argc, argv), systemServiceEnvironment());
}
