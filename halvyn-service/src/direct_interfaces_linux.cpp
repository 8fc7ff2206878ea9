// Interface listing on Linux: getifaddrs gives the names, flags, hardware addresses (AF_PACKET)
// and IP addresses; the index and MTU come from the name.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "direct_interfaces.h"

namespace halvyn::service {

namespace {

// The ioctl needs a socket descriptor, so a datagram socket is opened just for the query. Any
// failure gives 0 rather than an exception, so the interface stays listed.
int interfaceMtu(const char* name) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq request{};
  // The request starts zeroed and the last byte is never written, so even a cut name ends with a
  // null.
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  int mtu = ::ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

class LinuxInterfaceSource final : public InterfaceSource {
 public:
  std::vector<SystemInterface> list() override {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
      throw std::runtime_error(std::string("route ip+net: getifaddrs: ") + std::strerror(errno));
    }
    std::vector<SystemInterface> out;
    // getifaddrs reports an interface once per address, so entries are merged by name; index and
    // MTU are looked up only on first sight. The returned reference is good only until the next
    // push_back, hence it is fetched anew for each entry.
    auto entryFor = [&](const char* name) -> SystemInterface& {
      for (SystemInterface& item : out) {
        if (item.name == name) return item;
      }
      SystemInterface item;
      item.name = name;
      // Gives 0 when the name no longer exists, which sorts that interface first.
      item.index = static_cast<int>(::if_nametoindex(name));
      item.mtu = interfaceMtu(name);
      out.push_back(std::move(item));
      return out.back();
    };
    for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr) continue;
      SystemInterface& item = entryFor(it->ifa_name);
      item.up = (it->ifa_flags & IFF_UP) != 0;
      item.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      // An entry may carry no address; its interface is already recorded with its flags by now.
      if (it->ifa_addr == nullptr) continue;
      switch (it->ifa_addr->sa_family) {
        case AF_PACKET: {
          auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
          // A link without a hardware address has length 0, which leaves the vector empty and
          // makes isDirectInterface reject the interface.
          item.hardwareAddress.assign(link->sll_addr, link->sll_addr + link->sll_halen);
          break;
        }
        case AF_INET: {
          auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
          // The address lies in memory in network order, so the first byte copied is the first
          // number of the dotted form.
          auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
          item.addresses.emplace_back(bytes, bytes + 4);
          break;
        }
        case AF_INET6: {
          auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
          auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
          item.addresses.emplace_back(bytes, bytes + 16);
          break;
        }
        default:
          break;
      }
    }
    ::freeifaddrs(head);
    // Sorting by index moves whole interfaces; the addresses inside each keep the order in which
    // getifaddrs gave them.
    std::stable_sort(
        out.begin(), out.end(),
        [](const SystemInterface& a, const SystemInterface& b) { return a.index < b.index; });
    return out;
  }
};

}  // namespace

std::unique_ptr<InterfaceSource> makeSystemInterfaceSource() {
  return std::make_unique<LinuxInterfaceSource>();
}

}  // namespace halvyn::service
