/*
 * Writes and parses the three NTLM handshake messages as raw little-endian byte strings and
 * computes the NTLMv2 hashes that tie them together. The client path runs negotiate_message,
 * parse_challenge, then authenticate_message, which calls ntowfv2 for the key and ntlmv2_response
 * for the proof. The server path runs challenge_message, parse_authenticate, then verify_ntlmv2,
 * which derives the same key and repeats the same HMAC. No state is kept between calls, so the
 * caller holds on to the server challenge between steps. Writers and parsers use literal byte
 * offsets, so a layout change has to be made on both sides.
 */
#include "fake_ews_ntlm.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "quillpost_platform/unicode.hpp"

namespace quillpost_test_support::ntlm {

namespace {

// The explicit length keeps the NUL that is the eighth byte of the signature; built from the
// literal alone, the view would stop after seven bytes and the fixed offsets behind it would
// shift.
constexpr std::string_view kSignature{"NTLMSSP\0", 8};
// Offered in negotiate_message and used as a mask in authenticate_message, so a bit added here
// reaches the answer only when the challenge sets it too.
constexpr std::uint32_t kOurFlags = kNegotiateUnicode | kRequestTarget | kNegotiateNtlm |
                                    kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity | kNegotiate128 |
                                    kNegotiate56;

// The shift must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the MD4
// table stays within 3 to 19.
std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Callers must have checked that both bytes exist. The casts to unsigned char stop a byte such as
// 0x80 from being sign-extended over the other half.
std::uint16_t read16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t read32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(read16(b, at)) | (static_cast<std::uint32_t>(read16(b, at + 2)) << 16);
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string as_bytes(const std::array<std::uint8_t, 16>& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// A length/offset field of a message: the bytes it points at, or none when they lie outside it.
std::optional<std::string_view> field(std::string_view message, std::size_t at) {
  // The descriptor takes 8 bytes: a 16-bit length, a second 16-bit size that is skipped here, and
  // a 32-bit offset counted from the start of the message.
  if (at + 8 > message.size()) return std::nullopt;
  const std::size_t length = read16(message, at);
  const std::size_t offset = read32(message, at + 4);
  // An empty field is accepted whatever its offset says, because no byte is read through it.
  if (length == 0) return std::string_view{};
  // The offset is tested first so that the subtraction cannot wrap; comparing the length with what
  // is left also avoids an overflowing sum.
  if (offset > message.size() || length > message.size() - offset) return std::nullopt;
  return message.substr(offset, length);
}

void append_utf16(std::string& out, char32_t cp) {
  // Code points above the 16-bit range become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
  // which gives 0xD83D and 0xDE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    put16(out, static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
    put16(out, static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
  } else {
    put16(out, static_cast<std::uint16_t>(cp));
  }
}

}  // namespace

std::optional<std::string> mac(std::string_view key, std::string_view data) {
  auto digest = hmac_md5(key, data);
  if (!digest) return std::nullopt;
  return as_bytes(*digest);
}

std::array<std::uint8_t, 16> md4(std::string_view bytes) {
  std::uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::string padded(bytes);
  // Padding fills up to 8 bytes short of a block, where the length in bits goes. A 56-byte input
  // grows to 57, then 120, then 128 bytes, so it takes two blocks.
  padded.push_back(static_cast<char>(0x80));
  while (padded.size() % 64 != 56) padded.push_back('\0');
  put64(padded, static_cast<std::uint64_t>(bytes.size()) * 8);

  // Which message word each step of the second and third rounds reads; the first round reads them
  // in order.
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = read32(padded, block + static_cast<std::size_t>(i) * 4);
    std::uint32_t v[4] = {state[0], state[1], state[2], state[3]};
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 16; ++i) {
        // Steps update a, d, c, b in turn, each from the three others in order.
        const int t = (4 - i % 4) % 4;
        // The three others follow t cyclically. Step 0 updates v[0] from v[1], v[2], v[3]; step 1
        // updates v[3] from v[0], v[1], v[2].
        const std::uint32_t b = v[(t + 1) % 4];
        const std::uint32_t c = v[(t + 2) % 4];
        const std::uint32_t d = v[(t + 3) % 4];
        std::uint32_t f = 0;
        int k = i;
        std::uint32_t add = 0;
        if (round == 0) {
          f = (b & c) | (~b & d);
        } else if (round == 1) {
          f = (b & c) | (b & d) | (c & d);
          k = kOrder2[i];
          add = 0x5a827999u;
        } else {
          f = b ^ c ^ d;
          k = kOrder3[i];
          add = 0x6ed9eba1u;
        }
        v[t] = rotl(v[t] + f + x[k] + add, kShift[round][i % 4]);
      }
    }
    // Adding the block's result to the state it started from chains the blocks; the unsigned sums
    // wrap modulo 2^32, as MD4 requires.
    for (int i = 0; i < 4; ++i) state[i] += v[i];
  }
  std::array<std::uint8_t, 16> digest{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j)
      digest[static_cast<std::size_t>(i * 4 + j)] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  }
  return digest;
}

std::optional<std::array<std::uint8_t, 16>> hmac_md5(std::string_view key, std::string_view data) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  // The digest is written straight into the array, which fits because MD5 yields 16 bytes. A null
  // result or another length is reported as none.
  if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t length = quillpost_platform::unicode::utf8_sequence_length(utf8, i);
    auto decoded =
        length == 0 ? std::nullopt : quillpost_platform::unicode::decode_utf8(utf8.substr(i, length));
    // A sequence that does not decode to exactly one code point costs one byte and one U+FFFD, so
    // the loop still advances and decoding resumes at the next byte.
    if (!decoded || decoded->size() != 1) {
      append_utf16(out, 0xfffd);
      ++i;
      continue;
    }
    append_utf16(out, (*decoded)[0]);
    i += length;
  }
  return out;
}

std::string utf8_from_utf16le(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    char32_t unit = read16(bytes, i);
    i += 2;
    // A high surrogate is joined only to a complete low one after it: 0xD83D and 0xDE00 give
    // 0x1F600. Otherwise just the first unit is consumed, and the next is judged on its own.
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < bytes.size()) {
      const char32_t low = read16(bytes, i);
      if (low >= 0xdc00 && low <= 0xdfff) {
        i += 2;
        quillpost_platform::unicode::append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        continue;
      }
    }
    if (unit >= 0xd800 && unit <= 0xdfff) unit = 0xfffd;
    quillpost_platform::unicode::append_utf8(out, unit);
  }
  if (i < bytes.size()) quillpost_platform::unicode::append_utf8(out, 0xfffd);
  return out;
}

std::optional<std::string> ntowfv2(std::string_view password, std::string_view user,
                                   std::string_view domain) {
  const std::string nt_hash = as_bytes(md4(utf16le(password)));
  std::string upper(user);
  // Working on the UTF-8 bytes is sound because the bytes of multi-byte characters lie outside a
  // to z. The domain keeps its case, so "Corp" and "CORP" give different keys.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return mac(nt_hash, utf16le(upper + std::string(domain)));
}

UserName split_user_name(std::string_view name) {
  const auto slash = name.find('\\');
  // With "A\B\c" the domain is "A" and the user "B\c"; with "\bob" the domain is empty.
  if (slash == std::string_view::npos) return UserName{.user = std::string(name), .domain = {}};
  return UserName{.user = std::string(name.substr(slash + 1)), .domain = std::string(name.substr(0, slash))};
}

std::string negotiate_message() {
  std::string out(kSignature);
  put32(out, 1);
  put32(out, kOurFlags);
  // Domain and workstation: none.
  put16(out, 0);
  put16(out, 0);
  // The empty fields point at the end of the message: 8 bytes of signature, 4 of type, 4 of flags
  // and two 8-byte descriptors make 32.
  put32(out, 32);
  put16(out, 0);
  put16(out, 0);
  put32(out, 32);
  return out;
}

std::optional<Challenge> parse_challenge(std::string_view message) {
  if (message.size() < 32 || message.substr(0, 8) != kSignature || read32(message, 8) != 2)
    return std::nullopt;
  // The target name is checked for lying inside the message but is not kept.
  if (!field(message, 12)) return std::nullopt;
  Challenge challenge;
  challenge.flags = read32(message, 20);
  challenge.server_challenge = std::string(message.substr(24, 8));
  // Target info has its descriptor at bytes 40 to 47, so a message of 32 to 47 bytes is accepted
  // with empty target info.
  if (message.size() >= 48) {
    auto info = field(message, 40);
    if (!info) return std::nullopt;
    challenge.target_info = std::string(*info);
  }
  return challenge;
}

std::optional<std::uint64_t> target_timestamp(std::string_view info) {
  std::size_t at = 0;
  while (at + 4 <= info.size()) {
    const std::uint16_t id = read16(info, at);
    const std::size_t length = read16(info, at + 2);
    at += 4;
    // The 4-byte pair header has been passed, so the subtraction cannot wrap. An end marker or a
    // value running past the block ends the search with none.
    if (id == kAvEol || length > info.size() - at) return std::nullopt;
    // A time stamp pair of another length is skipped like an unrelated pair.
    if (id == kAvTimestamp && length == 8) {
      return static_cast<std::uint64_t>(read32(info, at)) |
             (static_cast<std::uint64_t>(read32(info, at + 4)) << 32);
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<Ntlmv2Response> ntlmv2_response(std::string_view response_key,
                                              std::string_view server_challenge,
                                              std::string_view client_challenge, std::uint64_t time,
                                              std::string_view target_info) {
  // With an 8-byte client challenge, 28 bytes precede the target info: 2 version bytes, 6 zeros, 8
  // of time, 8 of challenge and 4 zeros. verify_ntlmv2 takes its minimum size from this.
  std::string blob;
  blob.push_back(1);  // response version
  blob.push_back(1);  // highest response version understood
  blob.append(6, '\0');
  put64(blob, time);
  blob.append(client_challenge);
  blob.append(4, '\0');
  blob.append(target_info);
  blob.append(4, '\0');
  // The blob is both hashed and sent after the proof, so the server can repeat the HMAC without
  // rebuilding it.
  auto proof = mac(response_key, std::string(server_challenge) + blob);
  auto lm = mac(response_key, std::string(server_challenge) + std::string(client_challenge));
  auto session_key = proof ? mac(response_key, *proof) : std::nullopt;
  if (!proof || !lm || !session_key) return std::nullopt;
  return Ntlmv2Response{.nt_response = *proof + blob,
                        .lm_response = *lm + std::string(client_challenge),
                        .session_base_key = std::move(*session_key)};
}

std::optional<std::string> authenticate_message(const Challenge& challenge, const UserName& name,
                                                std::string_view password, std::string_view client_challenge,
                                                std::uint64_t time) {
  const auto server_time = target_timestamp(challenge.target_info);
  const auto key = ntowfv2(password, name.user, name.domain);
  if (!key) return std::nullopt;
  auto answer = ntlmv2_response(*key, challenge.server_challenge, client_challenge,
                                server_time.value_or(time), challenge.target_info);
  if (!answer) return std::nullopt;
  Ntlmv2Response& response = *answer;
  // With a server time stamp the LMv2 response is left out (sent as zeros).
  if (server_time) response.lm_response.assign(24, '\0');

  const std::string domain = utf16le(name.domain);
  const std::string user = utf16le(name.user);
  const std::string* parts[] = {&response.lm_response, &response.nt_response, &domain, &user};
  std::string out(kSignature);
  put32(out, 3);
  // The header is 64 bytes: signature, type, six 8-byte descriptors and flags. A 24-byte LM
  // response thus starts at 64 and the NT response at 88; the payload must be appended in the
  // order of parts.
  std::uint32_t offset = 64;
  for (const std::string* part : parts) {
    put16(out, static_cast<std::uint16_t>(part->size()));
    put16(out, static_cast<std::uint16_t>(part->size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(part->size());
  }
  // Workstation and encrypted session key: empty.
  for (int i = 0; i < 2; ++i) {
    put16(out, 0);
    put16(out, 0);
    put32(out, offset);
  }
  put32(out, (kOurFlags & challenge.flags) | kNegotiateUnicode | kNegotiateNtlm);
  for (const std::string* part : parts) out.append(*part);
  return out;
}

std::string av_pair(std::uint16_t id, std::string_view value) {
  std::string out;
  put16(out, id);
  put16(out, static_cast<std::uint16_t>(value.size()));
  out.append(value);
  return out;
}

std::string av_timestamp(std::uint64_t filetime) {
  std::string stamp;
  put64(stamp, filetime);
  return av_pair(kAvTimestamp, stamp);
}

std::string challenge_message(const Challenge& challenge, std::string_view target_name) {
  // The header's 48 bytes hold only if server_challenge has 8 bytes. The target name is copied
  // byte for byte, without passing through utf16le.
  constexpr std::uint32_t kHeader = 48;
  std::string out(kSignature);
  put32(out, 2);
  put16(out, static_cast<std::uint16_t>(target_name.size()));
  put16(out, static_cast<std::uint16_t>(target_name.size()));
  put32(out, kHeader);
  put32(out, challenge.flags);
  out.append(challenge.server_challenge);
  out.append(8, '\0');
  put16(out, static_cast<std::uint16_t>(challenge.target_info.size()));
  put16(out, static_cast<std::uint16_t>(challenge.target_info.size()));
  put32(out, static_cast<std::uint32_t>(kHeader + target_name.size()));
  out.append(target_name);
  out.append(challenge.target_info);
  return out;
}

std::optional<Authenticate> parse_authenticate(std::string_view message) {
  if (message.size() < 64 || message.substr(0, 8) != kSignature || read32(message, 8) != 3)
    return std::nullopt;
  auto lm = field(message, 12);
  auto nt = field(message, 20);
  auto domain = field(message, 28);
  auto user = field(message, 36);
  auto workstation = field(message, 44);
  // The last descriptor, the session key, is only checked for its bounds.
  if (!lm || !nt || !domain || !user || !workstation || !field(message, 52)) return std::nullopt;
  return Authenticate{.flags = read32(message, 60),
                      .lm_response = std::string(*lm),
                      .nt_response = std::string(*nt),
                      .domain = utf8_from_utf16le(*domain),
                      .user = utf8_from_utf16le(*user),
                      .workstation = utf8_from_utf16le(*workstation)};
}

bool verify_ntlmv2(const Authenticate& message, std::string_view server_challenge,
                   std::string_view password) {
  // An NTLMv2 response is the 16-byte proof and a blob of at least 28 bytes; shorter answers are NTLMv1.
  if (message.nt_response.size() < 16 + 28) return false;
  const auto key = ntowfv2(password, message.user, message.domain);
  if (!key) return false;
  // The length test above guarantees 16 bytes of proof before the blob, which is hashed as
  // received and not parsed.
  const std::string_view blob = std::string_view(message.nt_response).substr(16);
  const auto proof = hmac_md5(*key, std::string(server_challenge) + std::string(blob));
  return proof && CRYPTO_memcmp(proof->data(), message.nt_response.data(), proof->size()) == 0;
}

std::optional<std::string> random_client_challenge() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::uint64_t filetime_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  // Moves the count from the 1970 epoch to 1601: one second after 1970 is 10000000 ticks and gives
  // 116444736010000000.
  return static_cast<std::uint64_t>(ticks) + 116444736000000000ull;
}

}  // namespace quillpost_test_support::ntlm
