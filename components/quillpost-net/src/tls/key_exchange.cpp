#include "quillpost_net/tls/key_exchange.hpp"

#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quillpost_net::tls {

std::optional<std::string> usable_key_exchange_groups(std::span<const std::string_view> wanted) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
  if (!ctx) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string usable;
  for (std::string_view group : wanted) {
    const std::string name(group);
    // A name with the list's separator would be taken as several.
    if (name.empty() || name.find(':') != std::string::npos) continue;
    if (SSL_CTX_set1_groups_list(ctx.get(), name.c_str()) != 1) {
      ERR_clear_error();
      continue;
    }
    if (!usable.empty()) usable += ':';
    usable += name;
  }
  if (usable.empty()) return std::nullopt;
  return usable;
}

const std::optional<std::string>& standard_key_exchange_groups() {
  static constexpr std::string_view kGroups[] = {"X25519MLKEM768", "X25519", "P-256", "P-384"};
  static const std::optional<std::string> groups = usable_key_exchange_groups(kGroups);
  return groups;
}

}  // namespace quillpost_net::tls
