/*
 * Checks whether given root certificates are in the system's trust store, comparing whole
 * certificates and not just names. On Unix systems other than Darwin, OpenSSL looks up each root
 * by subject in hashed folders; elsewhere Qt's list of system roots is searched. One missing root
 * makes the result false, and so does a failure to set up OpenSSL or parse a root, so false can
 * also mean that the check was not possible.
 */
#include "services/http/system_roots.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <QSslConfiguration>
#include <cstdlib>
#include <memory>

namespace halvyn {

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
// The lookup returns a stack whose certificates carry their own references, so both the elements
// and the stack are released.
struct CertificatesFree {
  void operator()(STACK_OF(X509) * certificates) const {
    sk_X509_pop_free(certificates, X509_free);
  }
};

std::unique_ptr<X509, CertificateFree> parsedCertificate(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  // d2i_X509 advances the pointer it is given, hence the separate variable. It returns null for
  // data it cannot parse, which the caller tests.
  return std::unique_ptr<X509, CertificateFree>(d2i_X509(nullptr, &bytes, der.size()));
}

}  // namespace

bool rootsFoundInHashedFolders(const std::vector<std::string>& folders,
                               const QList<QSslCertificate>& roots) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return false;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
  if (lookup == nullptr) return false;
  for (const std::string& folder : folders) {
    // This registers the folder without reading it; files are opened when a subject is looked up.
    // The lookup belongs to the store and is not freed separately.
    X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM);
  }
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), nullptr, nullptr) != 1) {
    return false;
  }
  for (const QSslCertificate& root : roots) {
    const auto wanted = parsedCertificate(root);
    if (!wanted) return false;
    // Every certificate of that subject: a folder can hold several under one hash.
    const std::unique_ptr<STACK_OF(X509), CertificatesFree> found(
        X509_STORE_CTX_get1_certs(context.get(), X509_get_subject_name(wanted.get())));
    // A shared subject is not enough, since different certificates can carry the same name. If
    // nothing was found, the loop is skipped and the root counts as missing.
    bool trusted = false;
    for (int i = 0; found && i < sk_X509_num(found.get()); ++i) {
      if (X509_cmp(sk_X509_value(found.get(), i), wanted.get()) == 0) trusted = true;
    }
    if (!trusted) return false;
  }
  return true;
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
namespace {

// The folders Qt's TLS backend gives OpenSSL for loading roots on demand, with OpenSSL's own
// default and the folder its environment variable names.
std::vector<std::string> hashedRootFolders() {
  std::vector<std::string> folders;
  // The variable may name several folders joined by the platform's list separator; OpenSSL splits
  // them when the entry is added.
  if (const char* fromEnvironment = std::getenv(X509_get_default_cert_dir_env())) {
    folders.emplace_back(fromEnvironment);
  }
  folders.emplace_back(X509_get_default_cert_dir());
  for (const char* folder : {"/etc/ssl/certs/", "/usr/lib/ssl/certs/", "/usr/share/ssl/",
                             "/usr/local/ssl/", "/var/ssl/certs/", "/usr/local/ssl/certs/",
                             "/etc/openssl/certs/", "/opt/openssl/certs/", "/etc/ssl/"}) {
    folders.emplace_back(folder);
  }
  return folders;
}

}  // namespace
#endif

bool systemTrustsRoots(const QList<QSslCertificate>& roots) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
  return rootsFoundInHashedFolders(hashedRootFolders(), roots);
#else
  const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
  for (const QSslCertificate& root : roots) {
    if (!system.contains(root)) return false;
  }
  return true;
#endif
}

}  // namespace halvyn
