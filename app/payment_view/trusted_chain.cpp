/*
 * Verifies a server's certificate chain with OpenSSL against a store filled from the given roots
 * alone. The certificates are converted from Qt to OpenSSL form through DER, then the purpose and
 * the host are set on the context before the one verification call. Any failure on the way, even
 * one root that cannot be decoded, gives false.
 */
#include "trusted_chain.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <memory>

namespace halvyn {
namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr fromDer(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  // `d2i_X509` moves the pointer it is given, hence the separate `bytes`; it returns null for
  // unreadable data.
  return X509Ptr(d2i_X509(nullptr, &bytes, der.size()));
}

}  // namespace

bool chainLeadsToRoots(const QList<QSslCertificate>& chain, const QList<QSslCertificate>& roots,
                       const QString& host) {
  if (chain.isEmpty() || roots.isEmpty() || host.isEmpty()) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                          &X509_STORE_CTX_free);
  if (!store || !untrusted || !context) return false;
  for (const QSslCertificate& root : roots) {
    X509Ptr certificate = fromDer(root);
    // The store takes its own reference, so `certificate` may free its one at the end of each
    // round.
    if (!certificate || X509_STORE_add_cert(store.get(), certificate.get()) != 1) return false;
  }
  X509Ptr leaf = fromDer(chain.first());
  if (!leaf) return false;
  for (qsizetype i = 1; i < chain.size(); ++i) {
    X509Ptr certificate = fromDer(chain[i]);
    // Ownership is released only after a successful push, so a failed one still frees the
    // certificate.
    if (!certificate || sk_X509_push(untrusted.get(), certificate.get()) == 0) return false;
    certificate.release();  // the stack owns it now
  }
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return false;
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  const QByteArray name = host.toUtf8();
  const bool hostSet =
      QHostAddress(host).isNull()
          ? X509_VERIFY_PARAM_set1_host(parameters, name.constData(), name.size()) == 1
          : X509_VERIFY_PARAM_set1_ip_asc(parameters, name.constData()) == 1;
  return hostSet && X509_verify_cert(context.get()) == 1;
}

}  // namespace halvyn
