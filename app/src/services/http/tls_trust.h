#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace halvyn {

// The two public roots the backend's certificates chain to (ISRG Root X1 and X2), so that the
// app connects on machines whose own trust store lacks them.
QList<QSslCertificate> halvynBuiltInRootCertificates();

// A new TLS configuration: the process's default trust (the system's roots) with the built-in
// roots added. The process-wide default is left as it is. Host names are verified as usual;
// nothing is pinned.
QSslConfiguration createHALVYNSecurityContext();

// The app's trust plus `extraRoots` (a test CA), without changing the default. Where Qt loads
// the system roots on demand, the result trusts the listed roots only, which suits loopback tests.
QSslConfiguration securityContextWithRoots(const QList<QSslCertificate>& extraRoots);

}  // namespace halvyn
