#include "quillpost_net/tls/root_authorities.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace quillpost_net::tls {

namespace {

// The constraints the Mozilla root program imposes on roots whose certificates do not carry them (the
// program's own list, applied by its TLS library by subject): a root held by a national authority may
// vouch only for names under that nation's domain.
struct ImposedConstraint {
  std::array<std::uint8_t, 32> sha256;  // of the root certificate
  std::span<const std::uint8_t> name_constraints_der;
};

// NameConstraints ::= SEQUENCE { permittedSubtrees [0] { GeneralSubtree { base dNSName ".tr" } } }
constexpr std::uint8_t kTurkeyOnly[] = {0x30, 0x09, 0xa0, 0x07, 0x30, 0x05, 0x82, 0x03, '.', 't', 'r'};

// TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1
constexpr ImposedConstraint kImposed[] = {
    {{0x46, 0xed, 0xc3, 0x68, 0x90, 0x46, 0xd5, 0x3a, 0x45, 0x3f, 0xb3, 0x10, 0x4a, 0xb8, 0x0d, 0xca,
      0xec, 0x65, 0x8b, 0x26, 0x60, 0xea, 0x16, 0x29, 0xdd, 0x7e, 0x86, 0x79, 0x90, 0x64, 0x87, 0x16},
     kTurkeyOnly},
};

std::string compiled_pem() {
  std::string pem;
  for (std::string_view block : built_in_root_certificates()) pem.append(block);
  return pem;
}

#ifdef QP_TEST_ROOTS
// Test builds: the roots of the file SSL_CERT_FILE names, when it is set, in place of the compiled list.
std::optional<std::string> test_roots() {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file == nullptr || file[0] == '\0') return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The store of the test roots last read, made again when the file's text changed.
struct StoreCache {
  std::mutex mutex;
  std::string pem;
  X509_STORE* store = nullptr;
};
#endif

}  // namespace

x509_store_st* root_store_of(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  bool broken = store == nullptr;
  while (!broken) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    broken = X509_STORE_add_cert(store, cert) != 1;
    X509_free(cert);
    ++added;
  }
  // The end of the text leaves a "no start line" error behind; anything else is a broken block.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) broken = true;
  ERR_clear_error();
  BIO_free(bio);
  if (broken || added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

x509_store_st* default_root_store() {
  // Reading a hundred and more roots costs tens of milliseconds; each connection would pay it again.
  // Never freed: contexts made from them may outlive the static objects at exit.
#ifdef QP_TEST_ROOTS
  if (auto pem = test_roots()) {
    static auto* cache = new StoreCache;
    std::lock_guard lock(cache->mutex);
    if (cache->store == nullptr || cache->pem != *pem) {
      X509_STORE* made = root_store_of(*pem);
      // A file that is missing or holds no certificate trusts nothing, as OpenSSL's own reading of it did.
      if (made == nullptr) made = X509_STORE_new();
      if (made == nullptr) return nullptr;
      X509_STORE_free(cache->store);
      cache->store = made;
      cache->pem = std::move(*pem);
    }
    X509_STORE_up_ref(cache->store);
    return cache->store;
  }
#endif
  static X509_STORE* const compiled = root_store_of(compiled_pem());
  if (compiled == nullptr) return nullptr;
  X509_STORE_up_ref(compiled);
  return compiled;
}

std::span<const std::uint8_t> imposed_name_constraints(x509_st* root) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (root == nullptr || X509_digest(root, EVP_sha256(), digest.data(), &length) != 1 || length != 32)
    return {};
  for (const ImposedConstraint& imposed : kImposed) {
    if (imposed.sha256 == digest) return imposed.name_constraints_der;
  }
  return {};
}

int check_imposed_constraints(x509_st* root, x509_st* cert, bool leaf) {
  const std::span<const std::uint8_t> der = imposed_name_constraints(root);
  if (der.empty()) return X509_V_OK;
  const unsigned char* p = der.data();
  auto* nc = reinterpret_cast<NAME_CONSTRAINTS*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(NAME_CONSTRAINTS)));
  if (nc == nullptr) return X509_V_ERR_UNSPECIFIED;
  int result = NAME_CONSTRAINTS_check(cert, nc);
  // A leaf's subject common name counts as a host name where it carries no DNS names.
  if (result == X509_V_OK && leaf) result = NAME_CONSTRAINTS_check_CN(cert, nc);
  NAME_CONSTRAINTS_free(nc);
  return result;
}

namespace {

int verify_with_imposed_constraints(int ok, X509_STORE_CTX* store_ctx) {
  if (ok != 1 || X509_STORE_CTX_get_error_depth(store_ctx) != 0) return ok;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store_ctx);
  const int count = chain != nullptr ? sk_X509_num(chain) : 0;
  X509* root = count > 0 ? sk_X509_value(chain, count - 1) : nullptr;
  int result = X509_V_OK;
  for (int i = 0; i < count - 1 && result == X509_V_OK; ++i) {
    result = check_imposed_constraints(root, sk_X509_value(chain, i), i == 0);
  }
  if (result == X509_V_OK) return ok;
  X509_STORE_CTX_set_error(store_ctx, result);
  return 0;
}

}  // namespace

void enforce_imposed_name_constraints(ssl_ctx_st* ctx) {
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx) | SSL_VERIFY_PEER, verify_with_imposed_constraints);
}

}  // namespace quillpost_net::tls
