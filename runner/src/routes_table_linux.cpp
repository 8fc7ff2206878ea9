// The forward table from the kernel over rtnetlink: a link dump (RTM_GETLINK) gives each
// interface's name, alias, state and kind, a route dump (RTM_GETROUTE) for both families gives
// the routes in the kernel's order.

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "routes_table.h"

namespace halvyn::runner {

namespace {

struct Link {
  std::string name;
  std::string description;
  bool up = false;
  bool hardware = false;
};

class NetlinkSocket {
 public:
  NetlinkSocket() : _fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (_fd >= 0) ::close(_fd);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

// Sends one dump request and hands every answer message to `each` until the dump ends.
// Answers 0, or the error number of the failed exchange.
template <typename Header>
int dump(int fd, std::uint16_t type, const Header& header, std::uint32_t sequence,
         const std::function<void(const nlmsghdr*)>& each) {
  struct {
    nlmsghdr message;
    Header body;
  } request{};
  request.message.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
  request.message.nlmsg_type = type;
  request.message.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.message.nlmsg_seq = sequence;
  request.body = header;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.message.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  // On the heap for the one dump: as a thread_local it was 64 KiB in every thread of the runner.
  constexpr std::size_t kBufferSize = 64 * 1024;
  const auto storage = std::make_unique_for_overwrite<char[]>(kBufferSize);
  char* const buffer = storage.get();
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        ::recvfrom(fd, buffer, kBufferSize, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Only the kernel answers dumps; anything else on the socket is not ours to read.
    if (from.nl_pid != 0) continue;
    int length = int(received);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_seq != sequence) continue;
      if (message->nlmsg_type == NLMSG_DONE) return 0;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        return error->error == 0 ? 0 : -error->error;
      }
      each(message);
    }
  }
}

std::string attributeText(const rtattr* attribute) {
  const auto* data = static_cast<const char*>(RTA_DATA(attribute));
  const std::size_t size = RTA_PAYLOAD(attribute);
  return std::string(data, strnlen(data, size));
}

Link readLink(const nlmsghdr* message, int* index) {
  Link link;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
  *index = info->ifi_index;
  int length = int(IFLA_PAYLOAD(message));
  std::optional<std::uint8_t> operState;
  std::string alias;
  std::string kind;
  for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    switch (attribute->rta_type) {
      case IFLA_IFNAME:
        link.name = attributeText(attribute);
        break;
      case IFLA_IFALIAS:
        alias = attributeText(attribute);
        break;
      case IFLA_OPERSTATE:
        if (RTA_PAYLOAD(attribute) >= 1)
          operState = *static_cast<const std::uint8_t*>(RTA_DATA(attribute));
        break;
      case IFLA_LINKINFO: {
        int nestedLength = int(RTA_PAYLOAD(attribute));
        for (const auto* nested = static_cast<const rtattr*>(RTA_DATA(attribute));
             RTA_OK(nested, nestedLength); nested = RTA_NEXT(nested, nestedLength)) {
          if (nested->rta_type == IFLA_INFO_KIND) kind = attributeText(nested);
        }
        break;
      }
      default:
        break;
    }
  }
  // Tunnels, loopback and most virtual links report "unknown" while they carry traffic.
  const unsigned flags = info->ifi_flags;
  link.up = operState == IF_OPER_UP || (operState.value_or(IF_OPER_UNKNOWN) == IF_OPER_UNKNOWN &&
                                        (flags & IFF_UP) && (flags & IFF_LOWER_UP));
  // A link with a driver kind (tun, veth, bridge...) is software; so is loopback.
  link.hardware = kind.empty() && info->ifi_type != ARPHRD_LOOPBACK &&
                  info->ifi_type != ARPHRD_NONE && info->ifi_type != ARPHRD_VOID;
  link.description = alias.empty() ? link.name : alias;
  return link;
}

RouteTableRow rowFor(const std::map<int, Link>& links, int interfaceIndex) {
  RouteTableRow row;
  const auto found = links.find(interfaceIndex);
  if (found == links.end()) return row;
  row.interfaceUp = found->second.up;
  row.alias = found->second.name;
  row.description = found->second.description;
  row.hardware = found->second.hardware;
  // Linux links carry no metric of their own: the route's priority decides alone.
  row.interfaceMetric = 0;
  return row;
}

void readRoute(const nlmsghdr* message, const std::map<int, Link>& links,
               std::vector<RouteTableRow>& rows) {
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  if (route->rtm_flags & RTM_F_CLONED) return;  // cached entries, not table rows
  int length = int(RTM_PAYLOAD(message));
  std::uint8_t destination[16] = {};
  std::uint32_t metric = 0;
  std::vector<int> interfaces;
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const std::size_t size = RTA_PAYLOAD(attribute);
    switch (attribute->rta_type) {
      case RTA_DST:
        std::memcpy(destination, RTA_DATA(attribute), std::min(size, sizeof destination));
        break;
      case RTA_PRIORITY:
        if (size >= 4) std::memcpy(&metric, RTA_DATA(attribute), 4);
        break;
      case RTA_OIF:
        if (size >= 4) {
          std::int32_t index = 0;
          std::memcpy(&index, RTA_DATA(attribute), 4);
          interfaces.push_back(index);
        }
        break;
      case RTA_MULTIPATH: {
        // One row per next hop, as the system lists a route over several interfaces.
        int remaining = int(size);
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
        while (remaining >= int(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
               hop->rtnh_len <= remaining) {
          interfaces.push_back(hop->rtnh_ifindex);
          remaining -= RTNH_ALIGN(hop->rtnh_len);
          hop = RTNH_NEXT(hop);
        }
        break;
      }
      default:
        break;
    }
  }
  const int family = route->rtm_family == AF_INET ? 4 : route->rtm_family == AF_INET6 ? 6 : 0;
  const std::optional<std::string> prefix =
      formatRoutePrefix(family, destination, route->rtm_dst_len);
  // A route without an outgoing interface (unreachable, blackhole) has no interface row to read.
  if (interfaces.empty()) interfaces.push_back(0);
  for (int index : interfaces) {
    RouteTableRow row = rowFor(links, index);
    row.prefix = prefix;
    row.routeMetric = metric;
    rows.push_back(std::move(row));
  }
}

}  // namespace

std::optional<std::string> formatRoutePrefix(int family, const std::uint8_t* address,
                                             std::uint8_t length) {
  if (family != 4 && family != 6) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family == 4 ? AF_INET : AF_INET6, address, text, sizeof text)) {
    return std::nullopt;
  }
  return std::string(text) + "/" + std::to_string(unsigned(length));
}

RouteTableRead readRouteTable() {
  RouteTableRead read;
  NetlinkSocket socket;
  if (socket.fd() < 0) {
    read.status = std::uint32_t(errno);
    return read;
  }
  std::map<int, Link> links;
  ifinfomsg linkRequest{};
  linkRequest.ifi_family = AF_UNSPEC;
  int status = dump(socket.fd(), RTM_GETLINK, linkRequest, 1, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
      return;
    }
    int index = 0;
    Link link = readLink(message, &index);
    links[index] = std::move(link);
  });
  if (status != 0) {
    read.status = std::uint32_t(status);
    return read;
  }
  std::vector<RouteTableRow> rows;
  rtmsg routeRequest{};
  routeRequest.rtm_family = AF_UNSPEC;
  status = dump(socket.fd(), RTM_GETROUTE, routeRequest, 2, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
      return;
    }
    readRoute(message, links, rows);
  });
  if (status != 0) {
    read.status = std::uint32_t(status);
    return read;
  }
  read.rows = std::move(rows);
  return read;
}

}  // namespace halvyn::runner
