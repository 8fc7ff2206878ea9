#pragma once

#include <cstdint>

namespace halvyn {

// A counter that asynchronous work samples before its first wait and re-checks after each one;
// when the number changed, the work gives up silently.
class Generation {
 public:
  using Ticket = std::uint64_t;

  Ticket current() const { return _value; }
  Ticket advance() { return ++_value; }
  bool isCurrent(Ticket ticket) const { return ticket == _value; }

 private:
  Ticket _value = 0;
};

}  // namespace halvyn
