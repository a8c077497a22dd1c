#pragma once
// The root certificate authorities that every TLS connection of the program trusts unless its caller names
// others: the TLS server-authentication roots of the Mozilla root program, compiled into the program when
// it is built. The operating system's certificate store is never read, and a release build has no setting
// that adds, removes or pins roots. Test builds take the certificates of the file SSL_CERT_FILE names
// instead, when it is set, so that the programs under test trust the test servers' own authority.

#include <cstdint>
#include <span>
#include <string_view>

struct ssl_ctx_st;
struct x509_st;
struct x509_store_st;

namespace quillpost_net::tls {

/// The compiled-in list, one PEM certificate each (generated from the build machine's copy of the list).
std::span<const std::string_view> built_in_root_certificates();

/// A root store of the default roots, made once a process (in test builds again when SSL_CERT_FILE's roots
/// changed). A new reference the caller frees or hands to a context; null when it cannot be made.
x509_store_st* default_root_store();

/// A root store of exactly the certificates of `pem` (one or more PEM "CERTIFICATE" blocks); null when it
/// holds none or a block cannot be read. A new reference.
x509_store_st* root_store_of(std::string_view pem);

/// The name constraints the root program imposes on `root` beyond what its certificate says, as the DER
/// of a NameConstraints value; empty for a root without any.
std::span<const std::uint8_t> imposed_name_constraints(x509_st* root);

/// X509_V_OK when `cert`, below `root` in a chain, keeps the root's imposed name constraints (`leaf`: its
/// subject common name counts as a host name too); else the verification error.
int check_imposed_constraints(x509_st* root, x509_st* cert, bool leaf);

/// Makes `ctx` verify peers (keeping its verification mode) and refuse a chain whose root carries imposed
/// name constraints that a certificate below it breaks.
void enforce_imposed_name_constraints(ssl_ctx_st* ctx);

}  // namespace quillpost_net::tls
