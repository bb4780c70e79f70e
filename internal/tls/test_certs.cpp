#include "internal/tls/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace vx::tls::testing {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Pkey newKey() {
  Pkey k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EC key");
  return k;
}

template <class Writer>
std::string pem(Writer write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert makeCert(const CertSpec& want, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), want.notBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), want.notAfterDays * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(want.commonName.c_str()), -1,
                             -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string san;
    for (const auto& d : want.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : want.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) addExt(cert.get(), iss, NID_subject_alt_name, san);
    addExt(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
  }
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

KeyedCert keyed(X509* cert, EVP_PKEY* key) {
  return KeyedCert{pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); }),
                   pem([&](BIO* b) {
                     return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr,
                                                     nullptr);
                   })};
}

template <class T, class Read>
T fromPem(const std::string& text, Read read) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                BIO_free);
  T v(read(bio.get()));
  check(v != nullptr, "read PEM");
  return v;
}

}  // namespace

TestCa::TestCa(const std::string& name) {
  Pkey key = newKey();
  CertSpec want;
  want.commonName = name;
  want.notAfterDays = 365;
  Cert cert = makeCert(want, key.get(), nullptr, nullptr, true);
  ca_ = keyed(cert.get(), key.get());
}

KeyedCert TestCa::issue(const CertSpec& want) const {
  Cert caCert = fromPem<Cert>(ca_.certPem, [](BIO* b) {
    return PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  });
  Pkey caKey = fromPem<Pkey>(ca_.keyPem, [](BIO* b) {
    return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  });
  Pkey key = newKey();
  Cert cert = makeCert(want, key.get(), caCert.get(), caKey.get(), false);
  return keyed(cert.get(), key.get());
}

KeyedCert selfSigned(const CertSpec& want) {
  Pkey key = newKey();
  Cert cert = makeCert(want, key.get(), nullptr, nullptr, false);
  return keyed(cert.get(), key.get());
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  check(bool(f), "write file");
  return path;
}

}  // namespace vx::tls::testing
