#pragma once

#include <stdexcept>
#include <string>

namespace halvyn {

// A failed own-node import. The message is a sentence the user sees as it stands (and a
// translation key).
class OwnNodeImportException : public std::runtime_error {
 public:
  explicit OwnNodeImportException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// The import was cancelled or superseded by a newer one; callers stay silent on it.
class OwnNodeImportCancelledException : public OwnNodeImportException {
 public:
  OwnNodeImportCancelledException() : OwnNodeImportException("Import cancelled") {}
};

}  // namespace halvyn
