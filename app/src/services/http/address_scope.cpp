/*
 * Classifies IP addresses by where they lead and uses that to stop redirects from the outside into
 * the local network. The guard resolves the host that answered and, if at least one of its
 * addresses is global or none is known, resolves the next host too. redirectReachesInside then
 * decides from both lists, and a refusal is thrown as an HttpError.
 */
#include "services/http/address_scope.h"

#include <QHostInfo>
#include <algorithm>
#include <cstdint>

#include "base/async/shared.h"
#include "services/http/http_errors.h"

namespace halvyn {
namespace {

AddressScope ipv4Scope(std::uint32_t a) {
  const auto in = [a](std::uint32_t network, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == network;
  };
  if (in(0x00000000, 8)) return AddressScope::unspecified;
  if (in(0x7F000000, 8)) return AddressScope::loopback;
  if (in(0xA9FE0000, 16)) return AddressScope::linkLocal;
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10)) {
    return AddressScope::privateNetwork;
  }
  if (in(0xE0000000, 4) || in(0xF0000000, 4)) return AddressScope::special;
  return AddressScope::global;
}

AddressScope ipv6Scope(const Q_IPV6ADDR& b) {
  bool zeroTen = true;
  for (int i = 0; i < 10; ++i) zeroTen = zeroTen && b[i] == 0;
  if (zeroTen && b[10] == 0xFF && b[11] == 0xFF) {
    return ipv4Scope(std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 |
                     std::uint32_t(b[14]) << 8 | b[15]);
  }
  bool zeroFifteen = zeroTen && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zeroFifteen && b[15] == 1) return AddressScope::loopback;
  if (zeroFifteen && b[15] == 0) return AddressScope::unspecified;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match here and fec0 to
  // feff match the next test.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressScope::linkLocal;
  if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)) {
    return AddressScope::privateNetwork;
  }
  if (b[0] == 0xFF) return AddressScope::special;
  return AddressScope::global;
}

bool isInside(const QHostAddress& address) { return addressScope(address) != AddressScope::global; }

QCoro::Task<std::vector<QHostAddress>> lookUp(QString host) {
  Shared<std::vector<QHostAddress>> result;
  // The handler holds a copy of result that shares its state, so setting the value there ends the
  // wait below. A failed lookup gives an empty list.
  QHostInfo::lookupHost(host, [result](const QHostInfo& info) mutable {
    const auto found = info.addresses();
    result.setValue(std::vector<QHostAddress>(found.begin(), found.end()));
  });
  co_return co_await result;
}

QCoro::Task<std::vector<QHostAddress>> addressesOf(HostResolver resolve, QUrl url) {
  const QString host = url.host();
  if (QHostAddress literal; literal.setAddress(host)) co_return std::vector{literal};
  auto resolving = resolve(host);
  co_return co_await resolving;
}

QCoro::Task<void> checkRedirect(HostResolver resolve, QUrl from, QUrl to) {
  auto fromLookup = addressesOf(resolve, from);
  const std::vector<QHostAddress> fromAddresses = co_await fromLookup;
  // An answer from inside may lead anywhere: the next host need not be looked up.
  if (!fromAddresses.empty() && std::none_of(fromAddresses.begin(), fromAddresses.end(),
                                             [](const auto& a) { return !isInside(a); })) {
    co_return;
  }
  auto toLookup = addressesOf(resolve, to);
  const std::vector<QHostAddress> toAddresses = co_await toLookup;
  if (redirectReachesInside(fromAddresses, toAddresses)) {
    throw HttpError("Redirect into the local network refused");
  }
}

}  // namespace

std::string_view nameOf(AddressScope scope) {
  switch (scope) {
    case AddressScope::global:
      return "global";
    case AddressScope::loopback:
      return "loopback";
    case AddressScope::linkLocal:
      return "link-local";
    case AddressScope::privateNetwork:
      return "private";
    case AddressScope::unspecified:
      return "unspecified";
    case AddressScope::special:
      return "special";
  }
  // Reached only for a value outside the enumerators.
  return "special";
}

AddressScope addressScope(const QHostAddress& address) {
  switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
      return ipv4Scope(address.toIPv4Address());
    case QAbstractSocket::IPv6Protocol:
      return ipv6Scope(address.toIPv6Address());
    default:
      return AddressScope::special;
  }
}

bool redirectReachesInside(const std::vector<QHostAddress>& from,
                           const std::vector<QHostAddress>& to) {
  const bool fromOutside = from.empty() || std::any_of(from.begin(), from.end(),
                                                       [](const auto& a) { return !isInside(a); });
  return fromOutside && std::any_of(to.begin(), to.end(), isInside);
}

HostResolver systemHostResolver() {
  return [](QString host) { return lookUp(std::move(host)); };
}

std::function<QCoro::Task<void>(QUrl, QUrl)> localNetworkRedirectGuard(HostResolver resolve) {
  return [resolve = std::move(resolve)](QUrl from, QUrl to) {
    return checkRedirect(resolve, std::move(from), std::move(to));
  };
}

}  // namespace halvyn
