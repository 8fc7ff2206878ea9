/*
 * Reads a routing revision answer, checking for an object first so that the field lookups run only
 * on one.
 */
#include "models/account_records.h"

#include "models/json_readers.h"
#include "models/record_fields.h"

namespace halvyn {

RoutingRevisionInfo RoutingRevisionInfo::fromJson(const Json& value) {
  if (!value.is_object()) return {};
  return RoutingRevisionInfo{.revision = _toInt(fields::member(value, "revision")),
                             .changed = _toBool(fields::member(value, "changed"))};
}

}  // namespace halvyn
