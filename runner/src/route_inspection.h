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

// Until the route table is read natively here, every inspection fails with the "not supported"
// status, and the app falls back to its own query.
class UnsupportedRouteInspector : public RouteInspector {
 public:
  static constexpr std::uint32_t kNotSupported = 50;
  RouteInspection inspect() override { return {kNotSupported, {}}; }
};

}  // namespace halvyn::runner
