#include "quillpost_test_support/fake_model_hub.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <random>

namespace quillpost_test_support {

namespace {

using fake_https::Request;
using fake_https::Response;

/// The first byte of "bytes=N-" (the only form the downloads send), or none.
std::optional<std::uint64_t> range_start(const Request& request) {
  const auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
  const std::string_view digits(range->data() + 6, range->size() - 7);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

FakeModelHub::FakeModelHub()
    : server_(fake_https::FakeHttpsServer::Options{
          .hosts = {kMainDomain, kContentHost, kUntrustedHost, "localhost", "127.0.0.1"}}) {
  server_.otherwise([this](const Request& request) { return answer(request); });
}

FakeModelHub::~FakeModelHub() { server_.stop(); }

void FakeModelHub::add_file(const std::string& path, std::string bytes, Faults faults) {
  std::lock_guard lock(mutex_);
  files_[path] = File{std::move(bytes), std::move(faults)};
}

void FakeModelHub::set_faults(const std::string& path, Faults faults) {
  std::lock_guard lock(mutex_);
  files_[path].faults = std::move(faults);
}

std::vector<fake_https::Request> FakeModelHub::requests() const { return server_.requests(); }
std::uint16_t FakeModelHub::port() const { return server_.port(); }
std::string FakeModelHub::url(const std::string& path) const {
  return std::string("https://") + kMainDomain + path;
}

std::vector<HubConnectOverride> FakeModelHub::connect_overrides() const {
  return {{kMainDomain, port()}, {kContentHost, port()}, {kUntrustedHost, port()}};
}

const std::string& FakeModelHub::ca_file() const { return fake_https::TestCa::shared().ca_file(); }

Response FakeModelHub::answer(const Request& request) {
  std::string path = request.path;
  int hops = 0;
  while (path.ends_with("/again")) {
    path.resize(path.size() - 6);
    ++hops;
  }
  std::string host = request.header("Host").value_or("");
  if (const auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  File file;
  {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    if (it == files_.end() || request.method != "GET") return Response::text(404, "not found");
    file = it->second;
  }
  const Faults& faults = file.faults;
  if (faults.redirect_host && host != *faults.redirect_host) {
    return Response::redirect(302, "https://" + *faults.redirect_host + request.path);
  }
  if (hops < faults.redirect_chain) return Response::redirect(302, request.path + "/again");
  if (faults.status) return Response::text(*faults.status, "");

  const std::string bytes = faults.served_bytes.value_or(file.bytes);
  const auto start = faults.ignore_range ? std::nullopt : range_start(request);
  Response response;
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  std::string body;
  if (start) {
    if (*start >= bytes.size() && !bytes.empty()) {
      Response refused = Response::text(416, "");
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
      return refused;
    }
    response.status = 206;
    body = bytes.substr(static_cast<std::size_t>(*start));
    const std::string last = std::to_string(bytes.empty() ? 0 : bytes.size() - 1);
    response.headers.emplace_back(
        "Content-Range", faults.content_range.value_or("bytes " + std::to_string(*start) + "-" + last + "/" +
                                                       std::to_string(bytes.size())));
  } else {
    response.status = 200;
    body = bytes;
  }
  if (faults.stall_after && *faults.stall_after < body.size()) {
    // The first piece, then a pause far longer than any test waits: the client must give up or be
    // stopped. The server's stop cuts the pause short.
    response.chunks = {body.substr(0, *faults.stall_after), body.substr(*faults.stall_after)};
    response.chunk_delay = std::chrono::hours(1);
    return response;
  }
  response.body = std::move(body);
  return response;
}

std::string FakeModelHub::random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string FakeModelHub::sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace quillpost_test_support
