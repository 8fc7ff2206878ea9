#pragma once

#include <cstdint>
#include <memory>

#include "channel_value.h"

namespace halvyn::runner {

// The route table as "inspectNetworkRoutes" answers it: status 0 with the route map
// ("outboundInterfaceName", "routes"), or the status of the failed table read.
struct RouteInspection {
  std::uint32_t status = 0;
  ChannelMap routes;
};

class RouteInspector {
 public:
  virtual ~RouteInspector() = default;
  virtual RouteInspection inspect() = 0;
};

}  // namespace halvyn::runner
