/*
 * Fills a TlsIdentity with a certificate, its private key and the certificate's PEM text, either
 * from two PEM files or by building a self-signed certificate in memory. Both ways end by encoding
 * the finished certificate through one helper. On failure they return false with a message, and
 * the output may already be partly filled.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

namespace zrnsim {
namespace {

std::string opensslError() {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue is empty.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

bool loadIdentity(const std::string& certFile, const std::string& keyFile, TlsIdentity* out,
                  std::string* error) {
  std::FILE* f = std::fopen(certFile.c_str(), "r");
  if (!f) {
    *error = "cannot read " + certFile;
    return false;
  }
  out->cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  f = std::fopen(keyFile.c_str(), "r");
  if (!f) {
    *error = "cannot read " + keyFile;
    return false;
  }
  out->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!out->cert || !out->key) {
    *error = "no PEM certificate or key: " + opensslError();
    return false;
  }
  out->certificatePem = pemOf(out->cert.get());
  return true;
}

bool selfSignedIdentity(TlsIdentity* out, std::string* error) {
  out->key.reset(EVP_EC_gen("P-256"));
  out->cert.reset(X509_new());
  if (!out->key || !out->cert) {
    *error = opensslError();
    return false;
  }
  X509* c = out->cert.get();
  // Versions count from zero: 2 means X.509 v3, which the extensions below need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), static_cast<long>(std::time(nullptr)));
  // Starting an hour back tolerates a client clock that runs slow. Both offsets count from now, so
  // the whole span is 49 hours.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_set_pubkey(c, out->key.get());
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zrnsim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, as it signs itself.
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) {
      *error = opensslError();
      return false;
    }
    X509_add_ext(c, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field and extension, so signing must come after the last change.
  if (X509_sign(c, out->key.get(), EVP_sha256()) == 0) {
    *error = opensslError();
    return false;
  }
  out->certificatePem = pemOf(c);
  return true;
}

}  // namespace zrnsim
