#pragma once

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <functional>
#include <string_view>
#include <vector>

namespace halvyn {

// Where an address leads. Everything but `global` stays on this machine or its own networks.
enum class AddressScope {
  global,
  loopback,        // 127.0.0.0/8, ::1
  linkLocal,       // 169.254.0.0/16, fe80::/10
  privateNetwork,  // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared), fc00::/7, fec0::/10
  unspecified,     // 0.0.0.0/8, :: (a connection to it reaches this machine)
  special,         // multicast, broadcast and the reserved 240.0.0.0/4
};

std::string_view nameOf(AddressScope scope);

// The scope of an address; an IPv4 address mapped into IPv6 (::ffff:a.b.c.d) counts as the IPv4
// address. An address that is not IPv4 or IPv6 counts as special.
AddressScope addressScope(const QHostAddress& address);

// The rule for following a redirect, given the addresses of the hop that answered and of the
// next hop: an answer that came from outside (any address of its host global, or none known)
// may not send the client into this machine or its networks (any address of the next host not
// global). A hop inside may lead anywhere, so a subscription the user gave with a local address
// keeps working.
bool redirectReachesInside(const std::vector<QHostAddress>& from,
                           const std::vector<QHostAddress>& to);

// The addresses of a host name; an IP literal is itself. Empty when the name does not resolve.
using HostResolver = std::function<QCoro::Task<std::vector<QHostAddress>>(QString host)>;

// The system's resolver (QHostInfo).
HostResolver systemHostResolver();

// A redirect check for HttpRequest::beforeRedirect that resolves both hops with `resolve` and
// throws HttpError("Redirect into the local network refused") where redirectReachesInside holds.
std::function<QCoro::Task<void>(QUrl from, QUrl to)> localNetworkRedirectGuard(
    HostResolver resolve);

}  // namespace halvyn
