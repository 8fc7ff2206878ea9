// The forward table from the IP helper: every IPv4 and IPv6 row, each with its interface row
// read afresh, and the IPv4 interface metric for the IPv4 default routes.

// The IP helper's second-generation tables need the Vista API level or later.
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif

// Order matters: the socket headers before windows.h, the IP helper after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "routes_table.h"

namespace halvyn::runner {

namespace {

// Lenient: an unpaired surrogate becomes U+FFFD, a failed conversion the empty text.
std::string wideToUtf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string utf8(std::size_t(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr) != size) {
    return {};
  }
  utf8.resize(std::size_t(size - 1));
  return utf8;
}

std::optional<std::uint32_t> ipv4InterfaceMetric(const NET_LUID& luid) {
  MIB_IPINTERFACE_ROW entry;
  InitializeIpInterfaceEntry(&entry);
  entry.Family = AF_INET;
  entry.InterfaceLuid = luid;
  if (GetIpInterfaceEntry(&entry) != NO_ERROR) return std::nullopt;
  return std::uint32_t(entry.Metric);
}

std::optional<std::string> prefixOf(const IP_ADDRESS_PREFIX& destination) {
  const SOCKADDR_INET& address = destination.Prefix;
  if (address.si_family == AF_INET) {
    return formatRoutePrefix(4, reinterpret_cast<const std::uint8_t*>(&address.Ipv4.sin_addr),
                             destination.PrefixLength);
  }
  if (address.si_family == AF_INET6) {
    return formatRoutePrefix(6, reinterpret_cast<const std::uint8_t*>(&address.Ipv6.sin6_addr),
                             destination.PrefixLength);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> formatRoutePrefix(int family, const std::uint8_t* address,
                                             std::uint8_t length) {
  if (family != 4 && family != 6) return std::nullopt;
  wchar_t text[65] = {};
  if (!InetNtopW(family == 4 ? AF_INET : AF_INET6, const_cast<std::uint8_t*>(address), text, 65)) {
    return std::nullopt;
  }
  return wideToUtf8(text) + "/" + std::to_string(unsigned(length));
}

RouteTableRead readRouteTable() {
  RouteTableRead read;
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  const DWORD status = GetIpForwardTable2(AF_UNSPEC, &table);
  if (status != NO_ERROR) {
    read.status = status;
    return read;
  }
  read.rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& route = table->Table[i];
    RouteTableRow row;
    MIB_IF_ROW2 interfaceRow = {};
    interfaceRow.InterfaceLuid = route.InterfaceLuid;
    if (GetIfEntry2(&interfaceRow) == NO_ERROR) {
      row.interfaceUp = interfaceRow.OperStatus == IfOperStatusUp;
      row.alias = wideToUtf8(interfaceRow.Alias);
      row.description = wideToUtf8(interfaceRow.Description);
      row.hardware = interfaceRow.InterfaceAndOperStatusFlags.HardwareInterface != 0;
    }
    if (row.interfaceUp) {
      row.prefix = prefixOf(route.DestinationPrefix);
      row.routeMetric = std::uint32_t(route.Metric);
      // Only an IPv4 default route can be the outbound choice; only it needs the metric.
      if (row.prefix && *row.prefix == "0.0.0.0/0") {
        row.interfaceMetric = ipv4InterfaceMetric(route.InterfaceLuid);
      }
    }
    read.rows.push_back(std::move(row));
  }
  FreeMibTable(table);
  return read;
}

}  // namespace halvyn::runner
