// ICMP on Linux: raw sockets (root or CAP_NET_RAW) bound with SO_BINDTODEVICE, the route to a
// target asked from the kernel over rtnetlink, and ICMP datagram sockets as the system echo
// function for processes without raw sockets (allowed by net.ipv4.ping_group_range).
//
// Many machines allow neither to an ordinary user (Debian's default ping_group_range is empty);
// there, and for targets on this machine itself (a local demo's nodes on the loopback), the time
// of a TCP connect to the node's port stands in for the echo.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "icmp_system.h"

namespace halvyn::service {

namespace {

// The port stays zero, which lets the kernel pick one in a bind; connectEcho fills in the remote
// port itself. The bytes are copied as they stand because an Ipv4Bytes holds them in network
// order.
sockaddr_in socketAddress(const Ipv4Bytes& ip) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr, ip.data(), 4);
  return address;
}

// Holds no state and shares no descriptor between calls. Only the one returned by a successful
// openRawSocket outlives its call, and it belongs to the caller from then on.
class LinuxIcmpSystem final : public IcmpSystem {
 public:
  std::intptr_t openRawSocket(const DirectInterface& iface, std::string& error) override {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (fd < 0) {
      error = std::string("listen ip4:icmp: socket: ") + std::strerror(errno);
      return -1;
    }
    std::string bindError = bindSocketToInterface(fd, iface);
    if (!bindError.empty()) {
      ::close(fd);
      error = "listen ip4:icmp: " + bindError;
      return -1;
    }
    sockaddr_in local = socketAddress(iface.ip);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // The text is built before the close, which may overwrite errno.
      error = std::string("listen ip4:icmp: bind: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::optional<int> bestInterface(const Ipv4Bytes& target) override {
    return routeTo(target).interfaceIndex;
  }

  bool isLocalTarget(const Ipv4Bytes& target) override {
    return target[0] == 127 || routeTo(target).type == RTN_LOCAL;
  }

  // Starts a non-blocking connect, waits for it with poll until the deadline and writes the
  // elapsed time as a reply record. `opened` goes false only when the socket or its binding fails;
  // a refused or timed-out connect leaves it true, with `replied` false and the error text set.
  SystemEchoResult connectEcho(const DirectInterface* iface, const Ipv4Bytes& target,
                               std::uint16_t port, std::uint32_t timeoutMs) override {
    SystemEchoResult result;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      result.opened = false;
      result.error = std::string("socket: ") + std::strerror(errno);
      return result;
    }
    if (iface != nullptr) {
      std::string bindError = bindSocketToInterface(fd, *iface);
      sockaddr_in local = socketAddress(iface->ip);
      if (bindError.empty() && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        bindError = std::string("bind: ") + std::strerror(errno);
      }
      if (!bindError.empty()) {
        ::close(fd);
        result.opened = false;
        result.error = bindError;
        return result;
      }
    }
    sockaddr_in remote = socketAddress(target);
    remote.sin_port = htons(port);
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::milliseconds(timeoutMs);
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect and becomes 0, meaning still
      // pending, which enters the loop. Another error skips the loop, as does a connect that
      // succeeds at once.
      error = errno == EINPROGRESS ? 0 : errno;
      while (error == 0) {
        // Worked out again on each pass, so an interrupted poll does not lengthen the total wait.
        // The cast drops fractions: 0.7 ms left counts as 0 and ends in ETIMEDOUT.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          error = ETIMEDOUT;
          break;
        }
        pollfd waiting{fd, POLLOUT, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          error = errno;
          break;
        }
        if (ready == 0) continue;
        // A socket turns writable when the connect fails as well as when it succeeds, so SO_ERROR
        // must tell which: 0 for accepted, ECONNREFUSED for a closed port.
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        break;
      }
    }
    auto roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ::close(fd);
    if (error != 0) {
      result.error = std::strerror(error);
      return result;
    }
    result.replied = true;
    // Whole milliseconds with the fraction dropped, so a loopback connect of 0.4 ms is recorded as
    // 0.
    result.reply = makeEchoReplyRecord(target, 0, static_cast<std::uint32_t>(roundTrip.count()));
    return result;
  }

  SystemEchoResult sendEcho(const Ipv4Bytes& source, const Ipv4Bytes& target,
                            std::string_view payload, std::uint32_t timeoutMs) override {
    SystemEchoResult result;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      result.opened = false;
      result.refused = errno == EACCES || errno == EPERM;
      result.error = std::strerror(errno);
      return result;
    }
    sockaddr_in local = socketAddress(source);
    sockaddr_in remote = socketAddress(target);
    // The kernel fills in the identifier of a datagram echo socket; the sequence and data tell
    // our reply apart.
    std::vector<std::uint8_t> data(payload.begin(), payload.end());
    std::vector<std::uint8_t> request = buildEchoRequest(0, 1, data);
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::milliseconds(timeoutMs);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                 sizeof remote) < 0) {
      result.error = std::strerror(errno);
      ::close(fd);
      return result;
    }
    std::uint8_t buffer[1500];
    while (true) {
      // Measured against one fixed deadline, so stray datagrams and interrupted polls use up the
      // same time budget.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.error = "request timed out";
        break;
      }
      pollfd waiting{fd, POLLIN, 0};
      int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        result.error = ready == 0 ? "request timed out" : std::strerror(errno);
        break;
      }
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      ssize_t size =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (size < 8) continue;
      // Such a socket delivers the ICMP message without its IPv4 header, so type and code are
      // bytes 0 and 1, and the sequence, 1 in network order, is bytes 6 and 7. With the 19-byte
      // kSystemEchoPayload a match is 27 bytes long. The identifier is not compared, because the
      // kernel chose it.
      bool echoReply = buffer[0] == 0 && buffer[1] == 0 && buffer[6] == 0 && buffer[7] == 1 &&
                       static_cast<std::size_t>(size) - 8 == data.size() &&
                       std::memcmp(buffer + 8, data.data(), data.size()) == 0;
      if (!echoReply) continue;
      auto roundTrip = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      // The record names the address that answered, which need not be the target.
      Ipv4Bytes replier{};
      std::memcpy(replier.data(), &from.sin_addr, 4);
      result.replied = true;
      result.reply = makeEchoReplyRecord(replier, 0, static_cast<std::uint32_t>(roundTrip.count()));
      break;
    }
    ::close(fd);
    return result;
  }

 private:
  struct Route {
    std::optional<int> interfaceIndex;
    int type = RTN_UNSPEC;
  };

  // The kernel's route to `target` (RTM_GETROUTE): the interface it leaves through and its type.
  static Route routeTo(const Ipv4Bytes& target) {
    Route found;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return found;
    struct {
      nlmsghdr header;
      rtmsg route;
      char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    // The attribute starts at the aligned end of the netlink header and the rtmsg, 16 + 12 = 28
    // bytes in.
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(attribute), target.data(), 4);
    // The kernel reads only nlmsg_len bytes, so the length must grow to cover the attribute: 28 +
    // 8 = 36. This has to follow the placing of the attribute, which is worked out from the old
    // length.
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(4);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) >= 0) {
      // Aligned because the bytes are read in place through nlmsghdr pointers.
      alignas(nlmsghdr) char answer[8192];
      ssize_t size = ::recv(fd, answer, sizeof answer, 0);
      for (auto* message = reinterpret_cast<nlmsghdr*>(answer);
           size > 0 && NLMSG_OK(message, static_cast<unsigned>(size));
           message = NLMSG_NEXT(message, size)) {
        // The kernel answers an unroutable target with an error message instead, which is passed
        // over, so the defaults of Route stand.
        if (message->nlmsg_type != RTM_NEWROUTE) continue;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
        found.type = route->rtm_type;
        int length = static_cast<int>(RTM_PAYLOAD(message));
        // RTA_NEXT lowers `length` as it steps, just as NLMSG_NEXT lowers `size`; that is what
        // ends the two loops.
        for (auto* item = RTM_RTA(route); RTA_OK(item, length); item = RTA_NEXT(item, length)) {
          if (item->rta_type == RTA_OIF) found.interfaceIndex = *static_cast<int*>(RTA_DATA(item));
        }
      }
    }
    ::close(fd);
    return found;
  }
};

}  // namespace

std::unique_ptr<IcmpSystem> makeSystemIcmp() { return std::make_unique<LinuxIcmpSystem>(); }

}  // namespace halvyn::service
