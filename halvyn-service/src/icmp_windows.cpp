// ICMP on Windows: raw sockets (elevated processes only) bound with IP_UNICAST_IF, the best
// interface from the IP Helper, and the ICMP echo functions for processes without raw sockets.
// The IP Helper procedures are looked up by name from the system folder's iphlpapi.dll at their
// first use (not every tool chain declares IcmpSendEcho2Ex).

// winsock2.h must come before the other network headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <string>

#include "icmp_system.h"
#include "runtime_state.h"

namespace halvyn::service {

namespace {

using IcmpCreateFileFn = HANDLE(WINAPI*)();
using IcmpCloseHandleFn = BOOL(WINAPI*)(HANDLE);
using IcmpSendEcho2ExFn = DWORD(WINAPI*)(HANDLE icmp, HANDLE event, PVOID apcRoutine,
                                         PVOID apcContext, IPAddr source, IPAddr destination,
                                         LPVOID requestData, WORD requestSize, PVOID requestOptions,
                                         LPVOID replyBuffer, DWORD replySize, DWORD timeout);
using GetBestInterfaceExFn = DWORD(WINAPI*)(sockaddr*, PDWORD);

// A null member means that the library or that procedure was not found; callers check before the
// call.
struct IpHelper {
  IcmpCreateFileFn createFile = nullptr;
  IcmpCloseHandleFn closeHandle = nullptr;
  IcmpSendEcho2ExFn sendEcho2Ex = nullptr;
  GetBestInterfaceExFn bestInterfaceEx = nullptr;
};

// The lookup runs once, on the first call, and C++ makes other threads wait while a static local
// is being initialised. A failed lookup is kept for the life of the process too. The library is
// never freed, since the pointers lead into it.
const IpHelper& ipHelper() {
  static const IpHelper helper = [] {
    IpHelper found;
    HMODULE module = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return found;
    found.createFile = reinterpret_cast<IcmpCreateFileFn>(GetProcAddress(module, "IcmpCreateFile"));
    found.closeHandle =
        reinterpret_cast<IcmpCloseHandleFn>(GetProcAddress(module, "IcmpCloseHandle"));
    found.sendEcho2Ex =
        reinterpret_cast<IcmpSendEcho2ExFn>(GetProcAddress(module, "IcmpSendEcho2Ex"));
    found.bestInterfaceEx =
        reinterpret_cast<GetBestInterfaceExFn>(GetProcAddress(module, "GetBestInterfaceEx"));
    return found;
  }();
  return helper;
}

IPAddr asIpAddr(const Ipv4Bytes& ip) {
  IPAddr address = 0;
  std::memcpy(&address, ip.data(), 4);  // network order, as the API wants it
  return address;
}

// The code is passed in, read by the caller before closesocket or another call can replace it.
std::string socketErrorText(const char* operation, int code) {
  return std::string("listen ip4:icmp: ") + operation + ": " + windowsErrorText(code);
}

class WindowsIcmpSystem final : public IcmpSystem {
 public:
  // On success the caller owns the socket; each failure after its creation closes it and returns
  // -1.
  std::intptr_t openRawSocket(const DirectInterface& iface, std::string& error) override {
    // Overlapped, so that the asynchronous socket layer can take it over.
    SOCKET socket = WSASocketW(AF_INET, SOCK_RAW, IPPROTO_ICMP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET) {
      error = socketErrorText("socket", WSAGetLastError());
      return -1;
    }
    std::string bindError = bindSocketToInterface(static_cast<std::intptr_t>(socket), iface);
    if (!bindError.empty()) {
      closesocket(socket);
      error = "listen ip4:icmp: " + bindError;
      return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    std::memcpy(&local.sin_addr, iface.ip.data(), 4);
    if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
      error = socketErrorText("bind", WSAGetLastError());
      closesocket(socket);
      return -1;
    }
    return static_cast<std::intptr_t>(socket);
  }

  // Gives no value both when the procedure is missing and when the system reports an error, such
  // as no route to the target.
  std::optional<int> bestInterface(const Ipv4Bytes& target) override {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    std::memcpy(&destination.sin_addr, target.data(), 4);
    DWORD index = 0;
    const IpHelper& helper = ipHelper();
    if (helper.bestInterfaceEx == nullptr ||
        helper.bestInterfaceEx(reinterpret_cast<sockaddr*>(&destination), &index) != NO_ERROR) {
      return std::nullopt;
    }
    return static_cast<int>(index);
  }

  // Opens an echo handle for this one call and closes it at the end. With no event and no APC
  // routine passed, the send blocks until a reply or the timeout.
  SystemEchoResult sendEcho(const Ipv4Bytes& source, const Ipv4Bytes& target,
                            std::string_view payload, std::uint32_t timeoutMs) override {
    SystemEchoResult result;
    const IpHelper& helper = ipHelper();
    // All three are checked before a handle is opened, so one that was opened can also be closed.
    if (helper.createFile == nullptr || helper.closeHandle == nullptr ||
        helper.sendEcho2Ex == nullptr) {
      result.opened = false;
      result.error = "ICMP echo functions are unavailable";
      return result;
    }
    HANDLE icmp = helper.createFile();
    if (icmp == INVALID_HANDLE_VALUE) {
      result.opened = false;
      result.error = windowsErrorText(GetLastError());
      return result;
    }
    std::vector<std::uint8_t> reply(kSystemEchoReplySize, 0);
    // The API takes a non-const pointer while the view's bytes are read-only, so it gets a copy.
    std::string data(payload);
    DWORD replies =
        helper.sendEcho2Ex(icmp, nullptr, nullptr, nullptr, asIpAddr(source), asIpAddr(target),
                           data.data(), static_cast<WORD>(data.size()), nullptr, reply.data(),
                           static_cast<DWORD>(reply.size()), timeoutMs);
    // A nonzero count says only that a record was written. Its status may still report a failure
    // such as an unreachable host, so `replied` alone does not mean success. GetLastError is read
    // before closeHandle, which could replace the code.
    if (replies == 0) {
      result.error = windowsErrorText(GetLastError());
    } else {
      result.replied = true;
      result.reply = std::move(reply);
    }
    helper.closeHandle(icmp);
    return result;
  }
};

}  // namespace

std::unique_ptr<IcmpSystem> makeSystemIcmp() { return std::make_unique<WindowsIcmpSystem>(); }

}  // namespace halvyn::service
