#pragma once
// bridge.json, through which the stdio bridge finds the running server, and the server's identity proof,
// which keeps a process that took the port over from receiving an agent's token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_agents::transport {

inline constexpr std::string_view kDiscoveryFileName = "bridge.json";

struct Discovery {
  std::uint8_t version = 1;
  std::uint16_t port = 0;
  std::string server_key;
};

/// Writes {"version":1,"port":...,"server_key":"..."} into bridge.json of the agent directory by an atomic
/// replace (a private temporary file renamed over it). Errors: a text.
std::expected<void, std::string> write_discovery_file(const std::filesystem::path& directory,
                                                      const Discovery& discovery);

/// Reads a discovery file: an absolute path to a private regular file of at most 4,096 bytes holding exactly
/// the three members, version 1, a port other than 0 and a 64-character hexadecimal key. Errors: "Agent
/// discovery path must be absolute", "Invalid agent discovery file", "Agent discovery file is not private",
/// "Unsupported agent discovery file", or the system's text.
std::expected<Discovery, std::string> read_discovery_file(const std::filesystem::path& path);

/// SHA-256 over a fixed 32-byte tag, the key text and the challenge text, in lowercase hexadecimal.
std::string server_proof(std::string_view server_key, std::string_view challenge);

}  // namespace quillpost_agents::transport
