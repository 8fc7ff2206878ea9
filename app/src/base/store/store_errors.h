#pragma once

#include <stdexcept>
#include <string>

namespace halvyn {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store's file exists but is not a whole, valid store. Its contents are never used.
class StoreCorruptError : public StoreError {
 public:
  using StoreError::StoreError;
};

}  // namespace halvyn
