// The submission's guards: envelope addresses that cannot end their command, DATA transparency and the
// server's refusal of the sender.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_connection/smtp_submission.hpp"

namespace {

// Each refused envelope breaks one rule: no recipient, an address without an @, or an address
// holding characters that would change the command it is put into. Sender and recipients are held
// to the same rules.
TEST(SmtpSubmission, EnvelopeAddressesCannotCarryCommands) {
  using quillpost_contracts::support::SmtpEnvelope;
  const auto envelope = [](std::string from, std::vector<std::string> to) {
    SmtpEnvelope e;
    e.from = std::move(from);
    e.to = std::move(to);
    return e;
  };
  // The bytes C3 BC are a UTF-8 ü, so non-ASCII local parts pass.
  EXPECT_TRUE(quillpost_connection::valid_envelope(envelope("a@b", {"c@d", "j\xC3\xBCrgen@example.test"})));
  EXPECT_FALSE(quillpost_connection::valid_envelope(envelope("a@b", {})));
  EXPECT_FALSE(quillpost_connection::valid_envelope(envelope("ab", {"c@d"})));
  EXPECT_FALSE(quillpost_connection::valid_envelope(envelope("a@b", {"cd"})));
  // Here the > would close the sender's address and the CRLF would start a second command.
  EXPECT_FALSE(quillpost_connection::valid_envelope(envelope("a@b>\r\nRCPT TO:<x@y", {"c@d"})));
  // No line break is needed to do harm: after the > the rest would read as a parameter of the
  // recipient's command.
  EXPECT_FALSE(quillpost_connection::valid_envelope(envelope("a@b", {"c@d> NOTIFY=NEVER"})));
  EXPECT_FALSE(quillpost_connection::valid_envelope(envelope("a@b", {"<c@d"})));
}

TEST(SmtpSubmission, DataTransparencyAndEnd) {
  // Both lines that start with a dot gain one, the lone dot included, which would otherwise end
  // the message early. The text already ends in CRLF, so only the final dot line is added.
  EXPECT_EQ(quillpost_connection::dot_stuffed(".a\r\nb\r\n.\r\n"), "..a\r\nb\r\n..\r\n.\r\n");
  // Without a closing CRLF one is added first, as the end marker must stand on its own line.
  EXPECT_EQ(quillpost_connection::dot_stuffed("x"), "x\r\n.\r\n");
  EXPECT_EQ(quillpost_connection::dot_stuffed(""), "\r\n.\r\n");
}

TEST(SmtpSubmission, SenderRefusalNeedsCodeAndText) {
  EXPECT_TRUE(quillpost_connection::sender_forbidden("553 5.5.3 Je mag niet versturen als dit adres"));
  EXPECT_TRUE(
      quillpost_connection::sender_forbidden("553 5.5.3 You are not allowed to send as this address"));
  // The wording alone is not enough under code 550, and below, code 553 is not enough with other
  // wording.
  EXPECT_FALSE(
      quillpost_connection::sender_forbidden("550 5.7.1 You are not allowed to send as this address"));
  EXPECT_FALSE(quillpost_connection::sender_forbidden("553 5.5.3 Mailbox name invalid"));
}

}  // namespace
