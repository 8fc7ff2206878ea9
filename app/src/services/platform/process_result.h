#pragma once

// What a finished child left, shared by the process runners and the platform's child starts.
// Standard library only: the Windows sources include it.

#include <stdexcept>
#include <string>

namespace halvyn {

class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProcessResult {
  int exitCode = 0;
  bool crashed = false;
  std::string standardOutput;
  std::string standardError;
};

}  // namespace halvyn
