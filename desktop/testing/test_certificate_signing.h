// Signs a test certificate with a P-256 key in a form every client of the
// tests verifies. About one ECDSA signature in 128 has an r or s shorter than
// 32 bytes; such a signature is valid, but wine's certificate chain check
// refuses it as badly signed ("CertGetCertificateChain error mask:
// 0x00000008"), so under wine a test would fail now and then for no fault of
// the code. There the certificate is signed again (each signature is drawn
// afresh) until both halves take their full length.
#pragma once

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace velmora::testing {

inline bool ecdsa_halves_full_length(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (!signature) return false;
  const unsigned char* der = signature->data;
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, signature->length);
  if (!parsed) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parsed, &r, &s);
  const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(parsed);
  return full;
}

// X509_sign with SHA-256; false when signing fails.
inline bool sign_test_certificate(X509* cert, EVP_PKEY* signer) {
  bool signed_ok = X509_sign(cert, signer, EVP_sha256()) > 0;
#ifdef _WIN32
  for (int again = 0; signed_ok && again < 64 && !ecdsa_halves_full_length(cert); ++again) {
    signed_ok = X509_sign(cert, signer, EVP_sha256()) > 0;
  }
#endif
  return signed_ok;
}

}  // namespace velmora::testing
