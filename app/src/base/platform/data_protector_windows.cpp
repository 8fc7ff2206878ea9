/*
 * Seals and opens data with the Windows data protection API, which holds the keys for the user, so
 * the factory ignores its file system and key path. Each call lends the input string to the system
 * and copies the buffer it gets back into a string before freeing it.
 */
#include "base/platform/data_protector.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
// clang-format on

namespace halvyn {

namespace {

class DpapiProtector final : public DataProtector {
 public:
  std::string protect(const std::string& plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{0, nullptr};
    // The flag makes the call fail where it would otherwise show a prompt.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      throw ProtectionError("data protection failed: error " + std::to_string(GetLastError()));
    }
    std::string sealed(reinterpret_cast<char*>(out.pbData), out.cbData);
    // The system allocated this buffer, and LocalFree is the matching release.
    LocalFree(out.pbData);
    return sealed;
  }

  std::string unprotect(const std::string& sealed) override {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      throw ProtectionError("protected data cannot be opened: error " +
                            std::to_string(GetLastError()));
    }
    std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    // Wipes the plaintext before the memory returns to the heap; unlike a plain memset, this call
    // is not optimised away.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return plain;
  }
};

}  // namespace

std::unique_ptr<DataProtector> createUserDataProtector(FileSystem*, std::string) {
  return std::make_unique<DpapiProtector>();
}

}  // namespace halvyn
