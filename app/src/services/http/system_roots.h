#pragma once

#include <QList>
#include <QSslCertificate>
#include <string>
#include <vector>

namespace halvyn {

// Whether the system's trust store already holds every one of `roots`. Where TLS finds system roots
// on demand in hashed certificate folders (Linux and other Unix systems), each root is looked up
// there by its subject, as a handshake would, instead of reading every root the system has (which
// took a large part of the start-up and left its garbage on the heap); elsewhere the system's list
// is read.
bool systemTrustsRoots(const QList<QSslCertificate>& roots);

// The lookup itself, in the given folders of certificates named by subject hash ("<hash>.<n>").
bool rootsFoundInHashedFolders(const std::vector<std::string>& folders,
                               const QList<QSslCertificate>& roots);

}  // namespace halvyn
