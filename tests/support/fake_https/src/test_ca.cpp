#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_test_support::fake_https {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey new_key() {
  Pkey k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name, long not_before_s, long not_after_s) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  check(X509_set_version(c.get(), 2) == 1, "version");
  unsigned char serial_bytes[16];
  check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "serial");
  serial_bytes[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get())) != nullptr, "serial");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), not_after_s);
  X509_NAME* name = X509_get_subject_name(c.get());
  check(
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
      "subject");
  check(X509_set_pubkey(c.get(), key) == 1, "public key");
  return c;
}

std::string pem_of(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  check(b && PEM_write_bio_X509(b.get(), c) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  check(b && PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool is_ip(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

constexpr long kDay = 24 * 3600;

std::string g_ca_file_to_remove;

}  // namespace

struct TestCa::Impl {
  Pkey key;
  Cert cert;
};

TestCa::~TestCa() = default;

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), "Quillpost Test CA", -kDay, 30 * kDay);
  X509_set_issuer_name(impl_->cert.get(), X509_get_subject_name(impl_->cert.get()));
  add_ext(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "sign CA");
  ca_pem_ = pem_of(impl_->cert.get());

  char path[] = "/tmp/quillpost-test-ca-XXXXXX.pem";
  int fd = mkstemps(path, 4);
  check(fd >= 0, "temporary file");
  ::close(fd);
  ca_file_ = path;
  std::ofstream(ca_file_, std::ios::binary | std::ios::trunc) << ca_pem_;
  g_ca_file_to_remove = ca_file_;
  std::atexit([] { std::remove(g_ca_file_to_remove.c_str()); });
}

TestCa& TestCa::shared() {
  static TestCa ca;
  return ca;
}

void TestCa::export_to_environment() const { ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1); }

TestCa::Issued TestCa::issue(const std::vector<std::string>& hosts, CertKind kind) const {
  Pkey key = new_key();
  const bool expired = kind == CertKind::Expired;
  Cert c = new_cert(key.get(), hosts.empty() ? "localhost" : hosts.front(), expired ? -2 * kDay : -3600,
                    expired ? -kDay : 7 * kDay);
  X509_set_issuer_name(c.get(), X509_get_subject_name(impl_->cert.get()));
  std::string san;
  const std::vector<std::string> wrong{"wrong-host.invalid"};
  for (const auto& h : kind == CertKind::WrongHost ? wrong : hosts) {
    if (!san.empty()) san += ",";
    san += (is_ip(h) ? "IP:" : "DNS:") + h;
  }
  add_ext(c.get(), impl_->cert.get(), NID_basic_constraints, "CA:FALSE");
  add_ext(c.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(c.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(c.get(), impl_->cert.get(), NID_subject_alt_name, san);
  add_ext(c.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c.get(), impl_->key.get(), EVP_sha256()) > 0, "sign certificate");
  return Issued{pem_of(c.get()), pem_of(key.get())};
}

}  // namespace quillpost_test_support::fake_https
