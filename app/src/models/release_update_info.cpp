#include "models/release_update_info.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

bool ReleaseUpdateInfo::isRequired() const {
  return hasUpdate && fields::lowerCased(trimText(updateLevel)) == "required";
}

bool ReleaseUpdateInfo::isRecommended() const { return hasUpdate && !isRequired(); }

std::string ReleaseUpdateInfo::identity() const {
  return latestVersion + "+" + std::to_string(latestBuild);
}

}  // namespace halvyn
