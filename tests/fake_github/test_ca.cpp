/*
 * Builds a self-signed authority and a server certificate signed with its key, and returns both
 * with the server's key as PEM text. The helpers fill a certificate in a fixed order: subject,
 * dates and public key first, then issuer and extensions, and the signature last, because it
 * covers all the rest. Failures checked by require() become exceptions.
 */
#include "tests/fake_github/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "desktop/testing/test_certificate_signing.h"

namespace velmora::testing {
namespace {

// The free function is part of the type, so the deleter holds no state and the smart pointers need
// not be given one.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is worked out from the subject's public key and "keyid" from the issuer's key
  // identifier, so both certificates must have those parts before this is called.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  // Adds a copy at the end of the list, so the original is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting a day back lets a client whose clock runs a little behind accept it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), key);
  // Points into the certificate, which keeps ownership.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO and has no terminator, so it is copied by length before the BIO is
  // freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names) {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Velmora test CA", 1);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Needed before the server certificate is built: its authority key identifier is copied from
  // this one.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  require(sign_test_certificate(ca.get(), ca_key.get()), "CA signature");

  Key key = new_key();
  Cert cert = new_cert(key.get(), dns_names.empty() ? "localhost" : dns_names.front().c_str(), 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string names;
  for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  names += names.empty() ? "IP:127.0.0.1" : ",IP:127.0.0.1";
  add_extension(cert.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
  require(sign_test_certificate(cert.get(), ca_key.get()), "server signature");
  // The authority's private key is not returned, so it is gone once this function ends.
  return {pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace velmora::testing
