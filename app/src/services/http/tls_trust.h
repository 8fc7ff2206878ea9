#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace halvyn {

// The two public roots the backend's certificates chain to (ISRG Root X1 and X2), so that the
// app connects on machines whose own trust store lacks them.
QList<QSslCertificate> halvynBuiltInRootCertificates();

// Adds the built-in roots to the process-wide default TLS configuration (once) and returns that
// configuration; every client of the process that uses the default trust shares them. Host names
// are verified as usual; nothing is pinned.
QSslConfiguration createHALVYNSecurityContext();

// The app's trust plus `extraRoots` (a test CA), without changing the default. Where Qt loads
// the system roots on demand, the result trusts the listed roots only, which suits loopback tests.
QSslConfiguration securityContextWithRoots(const QList<QSslCertificate>& extraRoots);

}  // namespace halvyn
