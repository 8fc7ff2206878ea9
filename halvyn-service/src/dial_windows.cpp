// Interface binding on Windows: IP_UNICAST_IF with the interface index in network byte order.

// winsock2.h must come before the other network headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <wincrypt.h>
// clang-format on

#include <stdexcept>
#include <string>
#include <vector>

#include "direct_interfaces.h"
#include "runtime_state.h"

namespace halvyn::service {

std::string bindSocketToInterface(std::intptr_t socket, const DirectInterface& iface) {
  // Option 31 at level IPPROTO_IP; the value is the index with its bytes in network order.
  constexpr int kUnicastInterface = 31;
  DWORD index = htonl(static_cast<DWORD>(iface.index));
  if (setsockopt(static_cast<SOCKET>(socket), IPPROTO_IP, kUnicastInterface,
                 reinterpret_cast<const char*>(&index), sizeof index) == SOCKET_ERROR) {
    return "setsockopt: " + windowsErrorText(static_cast<unsigned long>(WSAGetLastError()));
  }
  return {};
}

std::vector<std::string> systemRootCertificates() {
  // OpenSSL does not read the Windows certificate store; hand it the trusted roots ourselves.
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return out;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

bool listenerShouldReuseAddress() { return false; }

std::intptr_t openPrivateTcpSocket() {
  SOCKET socket =
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | 0x80);
  // 0x80: WSA_FLAG_NO_HANDLE_INHERIT, which older mingw headers lack.
  if (socket == INVALID_SOCKET) {
    throw std::runtime_error("socket: " +
                             windowsErrorText(static_cast<unsigned long>(WSAGetLastError())));
  }
  return static_cast<std::intptr_t>(socket);
}

}  // namespace halvyn::service
