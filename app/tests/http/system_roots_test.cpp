#include "services/http/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>

#include "services/http/tls_trust.h"

namespace halvyn {
namespace {

std::string hashedName(const QSslCertificate& certificate, int index) {
  const QByteArray der = certificate.toDer();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  X509* parsed = d2i_X509(nullptr, &bytes, der.size());
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(parsed), index);
  X509_free(parsed);
  return name;
}

void writeInto(const QTemporaryDir& folder, const std::string& name, const QByteArray& pem) {
  QFile file(folder.filePath(QString::fromStdString(name)));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(pem);
}

// A self-signed certificate with the same subject as `root` but a key of its own.
QByteArray impostorOf(const QSslCertificate& root) {
  const QByteArray der = root.toDer();
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  X509* original = d2i_X509(nullptr, &bytes, der.size());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* impostor = X509_new();
  X509_set_version(impostor, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(impostor), 7);
  X509_set_subject_name(impostor, X509_get_subject_name(original));
  X509_set_issuer_name(impostor, X509_get_subject_name(original));
  X509_gmtime_adj(X509_getm_notBefore(impostor), 0);
  X509_gmtime_adj(X509_getm_notAfter(impostor), 3600);
  X509_set_pubkey(impostor, key);
  X509_sign(impostor, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, impostor);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  QByteArray pem(data, static_cast<qsizetype>(size));
  BIO_free(out);
  X509_free(impostor);
  EVP_PKEY_free(key);
  X509_free(original);
  return pem;
}

TEST(SystemRoots, FindsEachRootByItsSubjectInHashedFolders) {
  const QList<QSslCertificate> roots = halvynBuiltInRootCertificates();
  ASSERT_EQ(roots.size(), 2);
  QTemporaryDir first;
  QTemporaryDir second;
  QTemporaryDir empty;
  ASSERT_TRUE(first.isValid() && second.isValid() && empty.isValid());
  const std::vector<std::string> both{first.path().toStdString(), second.path().toStdString()};

  // Nothing there, or only one of the two: not trusted.
  EXPECT_FALSE(rootsFoundInHashedFolders({empty.path().toStdString()}, roots));
  EXPECT_FALSE(rootsFoundInHashedFolders({"/no/such/folder"}, roots));
  writeInto(first, hashedName(roots[0], 0), roots[0].toPem());
  EXPECT_TRUE(rootsFoundInHashedFolders(both, {roots[0]}));
  EXPECT_FALSE(rootsFoundInHashedFolders(both, roots));

  // The other root in a later folder counts.
  writeInto(second, hashedName(roots[1], 0), roots[1].toPem());
  EXPECT_TRUE(rootsFoundInHashedFolders(both, roots));

  // A certificate that only shares the subject does not count. The lookup stops at the first
  // folder with that subject, as a handshake's does, so the real one must be beside it: under the
  // next number of the same hash.
  writeInto(first, hashedName(roots[1], 0), impostorOf(roots[1]));
  EXPECT_FALSE(rootsFoundInHashedFolders(both, roots));
  writeInto(first, hashedName(roots[1], 1), roots[1].toPem());
  EXPECT_TRUE(rootsFoundInHashedFolders(both, roots));
}

}  // namespace
}  // namespace halvyn
