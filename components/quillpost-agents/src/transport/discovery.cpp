/*
 * Publishes and reads the small private JSON record through which a bridge finds the running
 * server: a version, a port and the server key. The writer fills a temporary file in the target
 * directory and renames it into place; the reader accepts a record after checking the file's type,
 * size and mode and then the type and range of its values. The key afterwards feeds a digest over
 * a challenge, which shows that the server on that port holds the same key.
 */
#include "quillpost_agents/transport/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../strict_json.hpp"
#include "quillpost_agents/tokens.hpp"

namespace quillpost_agents::transport {

namespace {

// Exactly 32 bytes; both the server and the bridge use it.
constexpr std::string_view kProofTag = "quillpost-agent-identity-proof-1";
static_assert(kProofTag.size() == 32);

std::string system_text() { return std::strerror(errno); }

}  // namespace

std::expected<void, std::string> write_discovery_file(const std::filesystem::path& directory,
                                                      const Discovery& discovery) {
  if (directory.empty()) return std::unexpected("Missing agent directory");
  auto suffix = random_hex_token();
  if (!suffix) return std::unexpected("Agent entropy unavailable");
  const std::filesystem::path temporary = directory / (".bridge-" + suffix->substr(0, 16) + ".tmp");
  // O_EXCL turns an existing name into an error instead of reusing its file, and mode 0600 keeps
  // the key from other users from the moment the file exists.
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(system_text());
  std::string text = "{\"version\":" + std::to_string(discovery.version) +
                     ",\"port\":" + std::to_string(discovery.port) + ",\"server_key\":";
  detail::append_json_string(text, discovery.server_key);
  text += "}";
  int changed = 0;
  // The umask may have cleared bits of the mode given to open; this sets exactly 0600.
  do {
    changed = ::fchmod(fd, 0600);
  } while (changed != 0 && errno == EINTR);
  bool ok = changed == 0;
  // The name must still be the file just made, not a link put in its place.
  struct stat made {};
  if (ok && (::lstat(temporary.c_str(), &made) != 0 || !S_ISREG(made.st_mode))) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected("Agent file must not be a link");
  }
  ok = ok && ::chmod(temporary.c_str(), 0600) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Taken before close and unlink, which may overwrite errno.
  std::string failure = ok ? std::string() : system_text();
  ::close(fd);
  // The rename replaces an earlier record in one step, so a reader opens either the old text or
  // the complete new one. That needs both names on one file system, hence the temporary file in
  // the same directory.
  if (ok && ::rename(temporary.c_str(), (directory / kDiscoveryFileName).c_str()) != 0) {
    ok = false;
    failure = system_text();
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure);
  }
  return {};
}

std::expected<Discovery, std::string> read_discovery_file(const std::filesystem::path& path) {
  const std::string text_path = path.string();
  if (text_path.empty() || text_path.front() != '/')
    return std::unexpected("Agent discovery path must be absolute");
  struct stat info {};
  if (::lstat(text_path.c_str(), &info) != 0) return std::unexpected(system_text());
  if (!S_ISREG(info.st_mode) || info.st_size > 4096) return std::unexpected("Invalid agent discovery file");
  // A single group or other bit refuses the file: 0600 & 0077 is 0, but 0640 & 0077 is 0040.
  if ((info.st_mode & 0077) != 0) return std::unexpected("Agent discovery file is not private");
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = detail::parse_strict_json(buffer.str());
  if (!parsed || parsed->size() != 3 || !(parsed->is_object() || parsed->is_array()))
    return std::unexpected("Invalid agent discovery file");
  // The record as an object, or as the array of its three values in member order.
  const nlohmann::json value =
      parsed->is_object()
          ? std::move(*parsed)
          : nlohmann::json{{"version", (*parsed)[0]}, {"port", (*parsed)[1]}, {"server_key", (*parsed)[2]}};
  const auto version = value.find("version");
  const auto port = value.find("port");
  const auto key = value.find("server_key");
  // Ranges are checked at 64 bits, before the casts below: a port of 65537 would otherwise become
  // 1. Negative numbers and fractions already fail the unsigned test.
  if (version == value.end() || port == value.end() || key == value.end() || !version->is_number_unsigned() ||
      !port->is_number_unsigned() || !key->is_string() || version->get<std::uint64_t>() > 255 ||
      port->get<std::uint64_t>() > 65535) {
    return std::unexpected("Invalid agent discovery file");
  }
  Discovery out{static_cast<std::uint8_t>(version->get<std::uint64_t>()),
                static_cast<std::uint16_t>(port->get<std::uint64_t>()), key->get<std::string>()};
  if (out.version != 1 || out.port == 0 || !has_token_form(out.server_key)) {
    return std::unexpected("Unsupported agent discovery file");
  }
  return out;
}

// The parts are joined without separators, so both sides must hash tag, key and challenge in this
// order.
std::string server_proof(std::string_view server_key, std::string_view challenge) {
  std::string input(kProofTag);
  input.append(server_key);
  input.append(challenge);
  return sha256_hex(input);
}

}  // namespace quillpost_agents::transport
