#pragma once

// The user's own folders (Linux). The runner's instance folder and the app's updates folder are
// made and checked by the one rule here.
//
// Standard library only.

#include <string>

namespace halvyn {

struct OwnerOnlyFolderResult {
  // Empty when the folder is ready; otherwise why it is not.
  std::string failure;
  // The failure is the folder's own: a link, a file or another user's folder in its place, or a
  // folder whose access could not be narrowed. Nothing may be put into it.
  bool notPrivate = false;

  explicit operator bool() const { return failure.empty(); }
};

// Creates the missing folders of `path` (mode 0700) and makes sure that the last one is a real
// folder of the effective user's that no one else may enter: opened without following a link,
// checked and narrowed to 0700 through that same handle when it was wider.
OwnerOnlyFolderResult makeOwnerOnlyFolder(const std::string& path);

// The user's home: "HOME" when absolute, else the user database's entry; empty when neither.
std::string userHomeFolder();

}  // namespace halvyn
