#pragma once

#include <stdexcept>

namespace halvyn {

// Start on boot cannot be set up for a reason the user can act on; the message is English and
// also the text's translation key.
class StartOnBootError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace halvyn
