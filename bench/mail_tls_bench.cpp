// The TLS client configuration a mail connection starts from, with the built-in roots: the mail
// transport's (a new context per connection on the root store made once a process) against OpenSSL's own
// way of making one per connection (a new context reading the system's default roots), in the same run.
// Each connection to a mail server (IMAP, its IDLE and body connections, SMTP, POP3) starts from it.
//
//   build/bench/bench/mail_tls_bench
//
// Run without SSL_CERT_FILE: a benchmark build takes its roots from the file it names.

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include "quillpost_connection/transport.hpp"

namespace {

namespace conn = quillpost_connection;

void BM_MailTlsConfigBuiltInRoots(benchmark::State& state) {
  for (auto _ : state) {
    auto config = conn::mail_tls_config(conn::TrustAnchors::built_in());
    if (!config) state.SkipWithError("no configuration");
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_MailTlsConfigBuiltInRoots)->Unit(benchmark::kMicrosecond);

// The peer: a context per connection with OpenSSL's default roots.
void BM_OpenSslContextSystemRoots(benchmark::State& state) {
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) state.SkipWithError("no context");
    benchmark::DoNotOptimize(ctx);
    SSL_CTX_free(ctx);
  }
}
BENCHMARK(BM_OpenSslContextSystemRoots)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
