/*
 * Interprets the release check's answer: how urgent the update is, whether its digest is well
 * formed, and which version and build it names.
 */
#include "models/release_update_info.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

bool ReleaseUpdateInfo::isRequired() const {
  return hasUpdate && fields::lowerCased(trimText(updateLevel)) == "required";
}

bool ReleaseUpdateInfo::hasInstallerDigest() const {
  const std::string digest = trimText(sha256);
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// An update that is not required counts whatever updateLevel holds, so an unknown level or "none"
// reads as recommended too.
bool ReleaseUpdateInfo::isRecommended() const { return hasUpdate && !isRequired(); }

std::string ReleaseUpdateInfo::identity() const {
  return latestVersion + "+" + std::to_string(latestBuild);
}

}  // namespace halvyn
