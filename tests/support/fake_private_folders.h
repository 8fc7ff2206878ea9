#pragma once

#include <QDir>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "services/platform/private_folder.h"

namespace halvyn::test {

// Private folders without access checks: folders are made as they are asked for, each request is
// recorded, and `refusal` makes every request fail as the platform does for a link or a folder
// owned by someone else.
class FakePrivateFolders final : public PrivateFolders {
 public:
  explicit FakePrivateFolders(std::string temporary = QDir::tempPath().toStdString())
      : temporary(std::move(temporary)) {}

  std::string userCacheFolder() override { return temporary; }

  void ensurePrivateFolder(const std::string& path) override {
    requested.push_back(path);
    if (refusal) throw PrivateFolderError(*refusal);
    if (!QDir().mkpath(QString::fromStdString(path))) throw FileError("cannot create " + path);
  }

  std::string temporary;
  std::optional<std::string> refusal;
  std::vector<std::string> requested;
};

}  // namespace halvyn::test
