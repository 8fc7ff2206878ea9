// HALVYNService: the runtime service's entry point.

#include <iostream>
#include <string>
#include <vector>

#include "latency_binding.h"

int main(int argc, char** argv) {
  using namespace halvyn::service;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--icmp-latency") {
    return runLatencyCLI(args, systemDirectLatencyEnvironment(), std::cout);
  }
  std::cerr << "HALVYNService requires -f <config> when running as controller wrapper\n";
  return 1;
}
