// Interface binding on Linux: SO_BINDTODEVICE by the interface's name.

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "direct_interfaces.h"

namespace halvyn::service {

std::string bindSocketToInterface(std::intptr_t socket, const DirectInterface& iface) {
  // IFNAMSIZ counts the terminating null: at 16, the longest accepted name has 15 characters. An
  // empty name is refused because the kernel takes it as a request to remove the binding, which
  // would succeed without choosing an interface.
  if (iface.name.empty() || iface.name.size() >= IFNAMSIZ) {
    return "setsockopt: invalid interface name";
  }
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTODEVICE, iface.name.c_str(),
                   static_cast<socklen_t>(iface.name.size() + 1)) != 0) {
    return std::string("setsockopt: ") + std::strerror(errno);
  }
  return {};
}

std::vector<std::string> systemRootCertificates() {
  return {};  // OpenSSL finds the system's trusted roots by itself here
}

bool listenerShouldReuseAddress() { return true; }

std::intptr_t openPrivateTcpSocket() {
  // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
  // could inherit the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  return fd;
}

}  // namespace halvyn::service
