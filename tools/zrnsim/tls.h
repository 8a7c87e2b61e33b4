// The simulator's TLS identity: a certificate and key from PEM files, or a
// fresh self-signed certificate for 127.0.0.1 made at start.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace zrnsim {

struct TlsIdentity {
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<X509, CertFree> cert;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::string certificatePem;  // what a client adds to its trust store
};

// False with `error` set when a file cannot be read or holds no PEM item.
bool loadIdentity(const std::string& certFile, const std::string& keyFile, TlsIdentity* out,
                  std::string* error);

// An EC P-256 key and a certificate for CN=127.0.0.1 (subject alternative
// names IP 127.0.0.1 and DNS localhost), valid from an hour ago for two days.
bool selfSignedIdentity(TlsIdentity* out, std::string* error);

}  // namespace zrnsim
