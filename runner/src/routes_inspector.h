#pragma once

#include <functional>
#include <memory>

#include "route_inspection.h"
#include "routes_table.h"

namespace halvyn::runner {

// The route map ("outboundInterfaceName", "routes") that the app reads.
ChannelMap routeAnswer(const RouteChoice& choice);

// Reads the table on every call and keeps nothing between calls.
class SystemRouteInspector : public RouteInspector {
 public:
  using Reader = std::function<RouteTableRead()>;
  explicit SystemRouteInspector(Reader reader = readRouteTable);
  RouteInspection inspect() override;

 private:
  Reader _reader;
};

}  // namespace halvyn::runner
