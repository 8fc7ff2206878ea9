#include <cstdlib>

#include "common/user_folders.h"
#include "services/platform/private_folder.h"

namespace halvyn {

namespace {

class LinuxPrivateFolders final : public PrivateFolders {
 public:
  // The user's own cache folder: a shared folder such as /tmp lets another user take a name
  // first.
  std::string userCacheFolder() override {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string folder;
    if (cache != nullptr && cache[0] == '/') {
      folder = cache;
    } else {
      const std::string home = userHomeFolder();
      folder = (home == "/" ? std::string() : home) + "/.cache";
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }

  void ensurePrivateFolder(const std::string& path) override {
    const OwnerOnlyFolderResult made = makeOwnerOnlyFolder(path);
    if (made) return;
    if (made.notPrivate)
      throw PrivateFolderError("update folder is not a private folder: " + made.failure);
    throw FileError(made.failure);
  }
};

}  // namespace

std::unique_ptr<PrivateFolders> createNativePrivateFolders() {
  return std::make_unique<LinuxPrivateFolders>();
}

}  // namespace halvyn
