#include <chrono>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/platform/data_protector.h"
#include "base/store/damaged_file.h"

namespace halvyn {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr char kAad[] = "halvyn.user-data.v1";

class KeyFileProtector final : public DataProtector {
 public:
  KeyFileProtector(FileSystem* files, std::string keyPath)
      : _files(files), _keyPath(std::move(keyPath)) {}

  std::string protect(const std::string& plain) override {
    return crypto::aesGcmSeal(key(true), plain, kAad);
  }

  std::string unprotect(const std::string& sealed) override {
    try {
      return crypto::aesGcmOpen(key(false), sealed, kAad);
    } catch (const crypto::CryptoError& e) {
      throw ProtectionError(std::string("protected data cannot be opened: ") + e.what());
    }
  }

 private:
  // The stores seal and open on their worker thread as well as on the event loop's.
  std::string key(bool createWhenMissing) {
    const std::lock_guard<std::mutex> lock(_keyMutex);
    if (!_key.empty()) return _key;
    auto stored = _files->readFile(_keyPath);
    if (stored && stored->size() != kKeySize && createWhenMissing) {
      // A key of the wrong length opens nothing: set aside for a look, it gives way to a new
      // one, so that what is sealed from now on can be opened again.
      const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
      if (setDamagedFileAside(_files, _keyPath, nowMs)) stored.reset();
    }
    if (!stored) {
      if (!createWhenMissing) throw ProtectionError("the user key is missing");
      const std::string fresh = crypto::secureRandomBytes(kKeySize);
      // Two processes may race to make the key; the one that loses reads the winner's.
      if (!_files->createFileExclusive(_keyPath, fresh, /*ownerOnly=*/true)) {
        stored = _files->readFile(_keyPath);
      } else {
        stored = fresh;
      }
    }
    if (!stored || stored->size() != kKeySize) throw ProtectionError("the user key is damaged");
    _key = *stored;
    return _key;
  }

  FileSystem* _files;
  std::string _keyPath;
  std::mutex _keyMutex;
  std::string _key;
};

}  // namespace

std::unique_ptr<DataProtector> createUserDataProtector(FileSystem* files, std::string keyPath) {
  return std::make_unique<KeyFileProtector>(files, std::move(keyPath));
}

}  // namespace halvyn
