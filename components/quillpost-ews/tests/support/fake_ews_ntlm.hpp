#pragma once
// NTLMv2 for the fake Exchange server (MS-NLMP): the three messages of the handshake (negotiate, the
// server's challenge, authenticate), the hashes they need, and the server's check of an authenticate
// message against a password. The client's side is here to test that check; the program's transport
// leaves NTLM to libcurl.
//
//   auto challenge = ntlm::challenge_message(...);                  // "NTLM <base64>" in the 401
//   auto answer = ntlm::parse_authenticate(decoded_type3);          // the client's answer
//   bool signed_in = answer && ntlm::verify_ntlmv2(*answer, server_challenge, password);
//
// All byte strings are raw bytes in std::string. Text arguments are UTF-8 and travel as UTF-16LE.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillpost_test_support::ntlm {

// MD4 (RFC 1320), needed for the NT hash; OpenSSL 3 keeps it out of its default provider.
std::array<std::uint8_t, 16> md4(std::string_view bytes);
// HMAC-MD5 (RFC 2104). None when the crypto library refuses MD5 (a FIPS-only configuration).
std::optional<std::array<std::uint8_t, 16>> hmac_md5(std::string_view key, std::string_view data);
// The same, as a byte string.
std::optional<std::string> mac(std::string_view key, std::string_view data);

// UTF-8 to UTF-16LE; a byte that is not valid UTF-8 becomes U+FFFD.
std::string utf16le(std::string_view utf8);
// UTF-16LE to UTF-8; an odd trailing byte or an unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16le(std::string_view bytes);

// NTOWFv2: HMAC-MD5 keyed with MD4(UTF-16LE(password)) over UTF-16LE(upper-case(user) + domain). The
// user name is upper-cased in ASCII only. None when HMAC-MD5 is not available.
std::optional<std::string> ntowfv2(std::string_view password, std::string_view user, std::string_view domain);

struct UserName {
  std::string user;
  std::string domain;  // empty for a plain name or a sign-in address (user@domain)
};
// "DOMAIN\user" splits at the first backslash; anything else is the user name as it stands.
UserName split_user_name(std::string_view name);

// Negotiate flags used by this program.
inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kNegotiate56 = 0x80000000;

// The NEGOTIATE_MESSAGE (type 1), without domain or workstation.
std::string negotiate_message();

// What the server's CHALLENGE_MESSAGE (type 2) carries.
struct Challenge {
  std::uint32_t flags = 0;
  std::string server_challenge;  // 8 bytes
  std::string target_info;       // AV pairs, as sent (ending with MsvAvEOL)
};
// None when the message is not a well-formed type 2 message (signature, type, fields inside the
// message).
std::optional<Challenge> parse_challenge(std::string_view message);

// The AV pair MsvAvTimestamp of a target info block, when present.
std::optional<std::uint64_t> target_timestamp(std::string_view target_info);

struct Ntlmv2Response {
  std::string nt_response;       // NTProofStr followed by the client blob
  std::string lm_response;       // LMv2: HMAC followed by the client challenge
  std::string session_base_key;  // 16 bytes
};
// NTLMv2 responses to `server_challenge` with the key from ntowfv2, the client's 8-byte challenge, the
// time (FILETIME: 100 ns since 1601) and the server's target info. None when HMAC-MD5 is not available.
std::optional<Ntlmv2Response> ntlmv2_response(std::string_view response_key,
                                              std::string_view server_challenge,
                                              std::string_view client_challenge, std::uint64_t time,
                                              std::string_view target_info);

// The AUTHENTICATE_MESSAGE (type 3) answering `challenge`. The time is the server's MsvAvTimestamp when
// the challenge carries one (the LM response is then 24 zero bytes), else `time`. None when HMAC-MD5 is
// not available.
std::optional<std::string> authenticate_message(const Challenge& challenge, const UserName& name,
                                                std::string_view password, std::string_view client_challenge,
                                                std::uint64_t time);

// The server side, for tests: AV pairs of a target info block, the CHALLENGE_MESSAGE carrying one, and
// the fields of an AUTHENTICATE_MESSAGE.
inline constexpr std::uint16_t kAvEol = 0;
inline constexpr std::uint16_t kAvNbComputerName = 1;
inline constexpr std::uint16_t kAvNbDomainName = 2;
inline constexpr std::uint16_t kAvTimestamp = 7;
std::string av_pair(std::uint16_t id, std::string_view value);
std::string av_timestamp(std::uint64_t filetime);
std::string challenge_message(const Challenge& challenge, std::string_view target_name);

struct Authenticate {
  std::uint32_t flags = 0;
  std::string lm_response;
  std::string nt_response;
  std::string domain;  // UTF-8
  std::string user;    // UTF-8
  std::string workstation;
};
std::optional<Authenticate> parse_authenticate(std::string_view message);

// Whether `message` proves knowledge of `password` for its own user and domain, answering
// `server_challenge` with an NTLMv2 response.
bool verify_ntlmv2(const Authenticate& message, std::string_view server_challenge, std::string_view password);

// Eight random bytes from the system's generator; none when it fails.
std::optional<std::string> random_client_challenge();
// The current time as a FILETIME.
std::uint64_t filetime_now();

}  // namespace quillpost_test_support::ntlm
