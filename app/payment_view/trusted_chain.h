#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

namespace halvyn {

// Whether `chain` (leaf first, as the server sent it) leads to one of `roots` and its leaf is a
// server certificate for `host` (a name or an IP address), checked with OpenSSL against those
// roots only. An empty root list trusts nothing.
bool chainLeadsToRoots(const QList<QSslCertificate>& chain, const QList<QSslCertificate>& roots,
                       const QString& host);

}  // namespace halvyn
