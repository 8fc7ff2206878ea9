#pragma once

#include <cstdint>
#include <string>

namespace halvyn {

// The answer of the release check.
struct ReleaseUpdateInfo {
  bool hasUpdate = false;
  std::string latestVersion;  // such as 1.6.59
  std::int64_t latestBuild = 0;
  std::string downloadUrl;
  std::string sha256;         // the installer's digest; may be empty
  std::int64_t fileSize = 0;  // bytes; 0 when not sent
  std::string releaseNotes;
  std::string updateLevel = "none";  // "none", "required" or "recommended"

  bool isRequired() const;
  // Whether the release names the installer's SHA-256 (64 hexadecimal digits). A release without
  // one is kept so that it can be shown, but its installer is never run.
  bool hasInstallerDigest() const;
  bool isRecommended() const;
  // "1.6.59+2026112001", the form of the client's own identity.
  std::string identity() const;

  bool operator==(const ReleaseUpdateInfo&) const = default;
};

}  // namespace halvyn
