/*
 * Builds the argument list from argv, passing each entry through isStrictUtf8 before it is copied
 * into a string.
 */
#include "runner_arguments.h"

namespace halvyn::runner {

std::vector<std::string> runnerArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument(argv[i]);
    arguments.emplace_back(isStrictUtf8(argument) ? argument : std::string_view{});
  }
  return arguments;
}

}  // namespace halvyn::runner
