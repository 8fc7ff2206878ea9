/*
 * Reads the route table through a replaceable reader, lets selectRoutes choose from the rows and
 * packs the choice into the map sent as the answer. A failed read skips the choice and passes on
 * its status.
 */
#include "routes_inspector.h"

namespace halvyn::runner {

ChannelMap routeAnswer(const RouteChoice& choice) {
  ChannelList routes;
  routes.reserve(choice.routes.size());
  for (const ReportedRoute& route : choice.routes) {
    routes.push_back(ChannelMap{{"InterfaceAlias", route.alias},
                                {"InterfaceDescription", route.description},
                                {"DestinationPrefix", route.prefix},
                                {"HardwareInterface", route.hardware}});
  }
  return {{"outboundInterfaceName", choice.outboundInterfaceName}, {"routes", std::move(routes)}};
}

SystemRouteInspector::SystemRouteInspector(Reader reader) : _reader(std::move(reader)) {}

RouteInspection SystemRouteInspector::inspect() {
  const RouteTableRead read = _reader();
  // A nonzero status goes out with an empty map, without even the "routes" key.
  if (read.status != 0) return {read.status, {}};
  return {0, routeAnswer(selectRoutes(read.rows))};
}

}  // namespace halvyn::runner
