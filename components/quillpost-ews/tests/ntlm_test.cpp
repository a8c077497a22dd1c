// The fake Exchange server's NTLMv2 (MS-NLMP): the hashes against the published test vectors, the three
// messages of the handshake, and the server's check that tells a right password from a wrong one.

#include <gtest/gtest.h>

#include "fake_ews_ntlm.hpp"

namespace {

namespace ntlm = quillpost_test_support::ntlm;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Md4, MatchesTheReferenceVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& [input, digest] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(hex(ntlm::md4(input)), digest);
  }
}

TEST(HmacMd5, MatchesTheReferenceVectors) {
  auto hi = ntlm::hmac_md5(std::string(16, '\x0b'), "Hi There");
  ASSERT_TRUE(hi);
  EXPECT_EQ(hex(*hi), "9294727a3638bb1c13f48ef8158bfc9d");
  auto jefe = ntlm::hmac_md5("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(jefe);
  EXPECT_EQ(hex(*jefe), "750c783e6ab0b503eaa86e310a5db738");
}

TEST(Utf16, EncodesAndDecodesTextAndRepairsBrokenInput) {
  EXPECT_EQ(hex(ntlm::utf16le("Jo\xc3\xa9")), "4a006f00e900");
  EXPECT_EQ(hex(ntlm::utf16le("\xf0\x9f\x98\x80")), "3dd800de");  // a pair of surrogates
  EXPECT_EQ(hex(ntlm::utf16le("a\xff")), "6100fdff");             // a stray byte
  EXPECT_EQ(ntlm::utf8_from_utf16le(ntlm::utf16le("Jo\xc3\xa9 \xf0\x9f\x98\x80")),
            "Jo\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(ntlm::utf8_from_utf16le(std::string("\x00\xd8\x41", 3)), "\xef\xbf\xbd\xef\xbf\xbd");
}

// The NTLMv2 example of the protocol documentation: user "User" of domain "Domain", password "Password",
// server challenge 0123456789abcdef, client challenge aa…, time 0, server name "Server".
class Ntlmv2Vectors : public ::testing::Test {
 protected:
  const std::string server_challenge = unhex("0123456789abcdef");
  const std::string client_challenge = std::string(8, '\xaa');
  const std::string target_info = unhex(
      "02000c0044006f006d00610069006e00"
      "01000c0053006500720076006500720000000000");
};

TEST_F(Ntlmv2Vectors, NtowfLmv2AndNtlmv2ResponsesMatch) {
  auto key = ntlm::ntowfv2("Password", "User", "Domain");
  ASSERT_TRUE(key);
  EXPECT_EQ(hex(*key), "0c868a403bfd7a93a3001ef22ef02e3f");
  // The user name is upper-cased; the domain is not.
  EXPECT_EQ(ntlm::ntowfv2("Password", "user", "Domain"), key);
  EXPECT_NE(ntlm::ntowfv2("Password", "User", "DOMAIN"), key);
  EXPECT_NE(ntlm::ntowfv2("password", "User", "Domain"), key);

  auto response = ntlm::ntlmv2_response(*key, server_challenge, client_challenge, 0, target_info);
  ASSERT_TRUE(response);
  EXPECT_EQ(hex(response->lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(hex(response->nt_response.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(response->session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // The blob: versions, reserved, time, client challenge, reserved, the server's target info, reserved.
  EXPECT_EQ(hex(response->nt_response.substr(16)),
            "0101000000000000"
            "0000000000000000"
            "aaaaaaaaaaaaaaaa"
            "00000000" +
                hex(target_info) + "00000000");
}

TEST_F(Ntlmv2Vectors, AuthenticateMessageCarriesNamesAndAVerifiableAnswer) {
  const ntlm::Challenge challenge{.flags = ntlm::kNegotiateUnicode | ntlm::kNegotiateNtlm,
                                  .server_challenge = server_challenge,
                                  .target_info = target_info};
  auto message = ntlm::authenticate_message(challenge, ntlm::split_user_name("Domain\\User"), "Password",
                                            client_challenge, 0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  auto parsed = ntlm::parse_authenticate(*message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user, "User");
  EXPECT_EQ(parsed->domain, "Domain");
  EXPECT_EQ(hex(parsed->nt_response.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(parsed->lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_TRUE(parsed->flags & ntlm::kNegotiateUnicode);

  EXPECT_TRUE(ntlm::verify_ntlmv2(*parsed, server_challenge, "Password"));
  EXPECT_FALSE(ntlm::verify_ntlmv2(*parsed, server_challenge, "password"));
  EXPECT_FALSE(ntlm::verify_ntlmv2(*parsed, unhex("0123456789abcdee"), "Password"));
  // A tampered blob (another client challenge) no longer matches its proof.
  auto tampered = *parsed;
  tampered.nt_response[40] ^= 1;
  EXPECT_FALSE(ntlm::verify_ntlmv2(tampered, server_challenge, "Password"));
  // An NTLMv1-sized answer is never taken.
  tampered.nt_response.resize(24);
  EXPECT_FALSE(ntlm::verify_ntlmv2(tampered, server_challenge, "Password"));
}

TEST_F(Ntlmv2Vectors, AServerTimeStampIsUsedAndTheLmAnswerLeftOut) {
  std::string info = unhex("07000800") + unhex("0011223344556677") + unhex("00000000");
  const ntlm::Challenge challenge{
      .flags = ntlm::kNegotiateUnicode, .server_challenge = server_challenge, .target_info = info};
  EXPECT_EQ(ntlm::target_timestamp(info), 0x7766554433221100ull);
  auto message =
      ntlm::authenticate_message(challenge, {.user = "jo", .domain = ""}, "pw", client_challenge, 5);
  ASSERT_TRUE(message);
  auto parsed = ntlm::parse_authenticate(*message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->lm_response, std::string(24, '\0'));
  EXPECT_EQ(hex(parsed->nt_response.substr(24, 8)), "0011223344556677");
  EXPECT_TRUE(ntlm::verify_ntlmv2(*parsed, server_challenge, "pw"));
}

TEST(NtlmMessages, UserNamesSplitAtTheDomain) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"EXAMPLE\\jo", "jo", "EXAMPLE"},
      {"jo@example.test", "jo@example.test", ""},
      {"jo", "jo", ""},
      {"A\\b\\c", "b\\c", "A"},
  };
  for (const auto& [name, user, domain] : cases) {
    SCOPED_TRACE(name);
    auto split = ntlm::split_user_name(name);
    EXPECT_EQ(split.user, user);
    EXPECT_EQ(split.domain, domain);
  }
}

TEST(NtlmMessages, NegotiateMessageAsksForUnicodeAndNtlm) {
  const std::string message = ntlm::negotiate_message();
  ASSERT_EQ(message.size(), 32u);
  EXPECT_EQ(message.substr(0, 12), std::string("NTLMSSP\0\1\0\0\0", 12));
  const auto flags = static_cast<std::uint32_t>(static_cast<unsigned char>(message[12])) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(message[13])) << 8 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(message[14])) << 16 |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(message[15])) << 24;
  EXPECT_TRUE(flags & ntlm::kNegotiateUnicode);
  EXPECT_TRUE(flags & ntlm::kNegotiateNtlm);
  EXPECT_TRUE(flags & ntlm::kNegotiateExtendedSessionSecurity);
}

TEST(NtlmMessages, ChallengesReadBackAsWritten) {
  const std::string info = ntlm::av_pair(ntlm::kAvNbDomainName, ntlm::utf16le("EXAMPLE")) +
                           ntlm::av_timestamp(0x0102030405060708ull) + ntlm::av_pair(ntlm::kAvEol, {});
  const ntlm::Challenge written{.flags = ntlm::kNegotiateUnicode | ntlm::kNegotiateTargetInfo,
                                .server_challenge = unhex("1122334455667788"),
                                .target_info = info};
  auto read = ntlm::parse_challenge(ntlm::challenge_message(written, ntlm::utf16le("EXAMPLE")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->flags, written.flags);
  EXPECT_EQ(read->server_challenge, written.server_challenge);
  EXPECT_EQ(read->target_info, info);
  EXPECT_EQ(ntlm::target_timestamp(read->target_info), 0x0102030405060708ull);
  // A list that ends before a time stamp has none.
  EXPECT_FALSE(ntlm::target_timestamp(ntlm::av_pair(ntlm::kAvEol, {}) + ntlm::av_timestamp(1)));
}

TEST(NtlmMessages, MalformedChallengesAreRefused) {
  // Signature, type 2, empty target name at 48, flags, challenge, reserved, target info of 4 bytes at 48.
  const std::string good = std::string("NTLMSSP\0\2\0\0\0", 12) + unhex("0000000030000000") +
                           unhex("01020000") + unhex("1122334455667788") + std::string(8, '\0') +
                           unhex("0400040030000000") + unhex("00000000");
  auto parsed = ntlm::parse_challenge(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(hex(parsed->server_challenge), "1122334455667788");
  EXPECT_EQ(hex(parsed->target_info), "00000000");
  EXPECT_EQ(parsed->flags, 0x201u);

  std::string wrong_type = good;
  wrong_type[8] = 3;
  std::string info_outside = good;
  info_outside[44] = 0x40;  // target info offset past the end
  std::string long_info = good;
  long_info[40] = 0x10;  // target info longer than the message
  std::string bad_signature = good;
  bad_signature[0] = 'X';
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"short", good.substr(0, 20)},
      {"wrong type", wrong_type},
      {"info offset outside", info_outside},
      {"info longer than message", long_info},
      {"bad signature", bad_signature},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ntlm::parse_challenge(message));
  }
  EXPECT_FALSE(ntlm::parse_authenticate(good));
  EXPECT_FALSE(ntlm::parse_authenticate(std::string("NTLMSSP\0\3\0\0\0", 12)));
}

}  // namespace
