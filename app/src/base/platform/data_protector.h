#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/platform/file_system.h"

namespace halvyn {

class ProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Encrypts data for the current user. Windows uses the data protection API; Linux uses
// AES-256-GCM with a per-user key file of mode 0600 that is made on first use.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual std::string protect(const std::string& plain) = 0;
  // Throws ProtectionError when the data was changed, is not ours, or the key is gone.
  virtual std::string unprotect(const std::string& sealed) = 0;
};

// `keyPath` is where the Linux key file lives; Windows does not use it.
std::unique_ptr<DataProtector> createUserDataProtector(FileSystem* files, std::string keyPath);

}  // namespace halvyn
