// Invitations carried by mail: choosing the calendar part, the banner's answer, and accepting by sending
// the organizer an iTIP REPLY.

#include <gtest/gtest.h>

#include "mail_fixture.hpp"
#include "quillpost_core/views/mail_invitations.hpp"
#include "quillpost_ical/invitation.hpp"
#include "quillpost_mime/attachment_content.hpp"
#include "quillpost_test_support/fake_provider.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
using quillpost_test_support::FakeProvider;

struct Part {
  std::string method = "REQUEST";
  std::string uid = "meet-1@example.org";
  std::string organizer = "anne@example.org";
  std::vector<std::string> attendees = {"me@example.org"};
  std::string sequence = "0";
  std::string status;
  std::string extra_event;  // a second VEVENT, written as given
};

std::string calendar_text(const Part& p) {
  std::string t = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n";
  if (!p.method.empty()) t += "METHOD:" + p.method + "\r\n";
  t += "BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nSEQUENCE:99\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  t += "BEGIN:VEVENT\r\nUID:" + p.uid + "\r\nSEQUENCE:" + p.sequence +
       "\r\nDTSTART:20260301T093000Z\r\nDTEND:20260301T103000Z\r\nSUMMARY:Planning\r\n";
  if (!p.status.empty()) t += "STATUS:" + p.status + "\r\n";
  t += "ORGANIZER;CN=Anne:mailto:" + p.organizer + "\r\n";
  for (const auto& a : p.attendees) t += "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + a + "\r\n";
  t += "END:VEVENT\r\n" + p.extra_event + "END:VCALENDAR\r\n";
  return t;
}

std::string message_with(const std::vector<Part>& parts) {
  std::string m =
      "From: Anne <anne@example.org>\r\nTo: me@example.org\r\nSubject: Invitation: Planning\r\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\nMessage-ID: <inv@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nJoin "
      "us.\r\n";
  for (const auto& p : parts) {
    m += "--b\r\nContent-Type: text/calendar; charset=utf-8; method=" + p.method + "\r\n\r\n" +
         calendar_text(p);
  }
  m += "--b--\r\n";
  return m;
}

quillpost_contracts::model::Account me() {
  quillpost_contracts::model::Account account;
  account.email = "me@example.org";
  quillpost_contracts::model::Identity alias;
  alias.email = "Alias@Example.org";
  account.identities.push_back(alias);
  return account;
}

TEST(ReadInvitationCalendar, ChoosesTheRequestAddressedToTheAccount) {
  struct Case {
    std::string name;
    std::vector<Part> parts;
    std::optional<std::string> sequence;  // of the chosen part; none: no invitation
  };
  Part plain;
  Part lower = plain;
  lower.method = "request";
  Part cancel = plain;
  cancel.method = "CANCEL";
  Part reply = plain;
  reply.method = "REPLY";
  Part from_me = plain;
  from_me.organizer = "alias@example.org";
  Part not_invited = plain;
  not_invited.attendees = {"someone@example.org"};
  Part via_alias = plain;
  via_alias.attendees = {"someone@example.org", "ALIAS@example.org"};
  Part cancelled = plain;
  cancelled.status = "CANCELLED";
  Part seq2 = plain;
  seq2.sequence = "2";
  Part seq5 = plain;
  seq5.sequence = "5";
  Part other_uid = seq5;
  other_uid.uid = "meet-2@example.org";
  Part mixed = plain;
  mixed.extra_event = "BEGIN:VEVENT\r\nUID:other\r\nDTSTART:20260301T093000Z\r\nEND:VEVENT\r\n";
  const std::vector<Case> cases = {
      {"request", {plain}, "0"},
      {"lower-case method", {lower}, "0"},
      {"cancel", {cancel}, std::nullopt},
      {"reply", {reply}, std::nullopt},
      {"organized by an identity", {from_me}, std::nullopt},
      {"not an attendee", {not_invited}, std::nullopt},
      {"invited through an identity", {via_alias}, "0"},
      {"cancelled event", {cancelled}, std::nullopt},
      {"higher sequence wins", {seq5, seq2}, "5"},
      {"higher sequence wins, other order", {seq2, seq5}, "5"},
      {"two appointments", {seq2, other_uid}, std::nullopt},
      {"events of two uids in one part", {mixed}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = read_invitation_calendar(message_with(c.parts), me());
    ASSERT_EQ(chosen.has_value(), c.sequence.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ(std::to_string(chosen->event.sequence), *c.sequence) << c.name;
    }
  }
}

class MailInvitationTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    auto ids = add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Sent", FolderRole::Sent}});
    inbox = ids["INBOX"];
  }

  LocalId stored(const std::string& raw, bool cached = true) {
    return LocalId::from_row(
        add_message(account, inbox, "m" + std::to_string(++n), raw, 1'700'000'000, cached));
  }

  std::int64_t account = 0, inbox = 0;
  int n = 0;
};

TEST_F(MailInvitationTest, BannerOfAnInvitation) {
  auto answer = run(views::mail_invitation(core(), stored(message_with({Part{}}))));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  ASSERT_TRUE(answer->has_value());
  const auto& inv = **answer;
  EXPECT_EQ(inv.title, "Planning");
  EXPECT_EQ(inv.start.unix_seconds, 1772357400);
  EXPECT_EQ(inv.end.unix_seconds, 1772361000);
  EXPECT_EQ(inv.organizer.email, "anne@example.org");
  EXPECT_EQ(inv.organizer.name, "Anne");
  EXPECT_TRUE(inv.can_respond);
  EXPECT_FALSE(inv.conflicts.has_value());
  EXPECT_EQ(inv.conflict_count, 0u);
}

TEST_F(MailInvitationTest, NoBannerWithoutAnEligibleInvitation) {
  Part cancel;
  cancel.method = "CANCEL";
  for (const auto& id : {stored(message_with({cancel})), stored(message_with({Part{}}), false),
                         stored(build_mail(MailSpec{}))}) {
    auto answer = run(views::mail_invitation(core(), id));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_FALSE(answer->has_value());
    auto accepted = run(views::accept_mail_invitation(core(), id));
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().message, "This message has no eligible calendar invitation.");
  }
  auto missing = run(views::mail_invitation(core(), LocalId::from_row(987654)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "NotFound");
}

TEST_F(MailInvitationTest, AcceptingNeedsAConnectedAccount) {
  auto accepted = run(views::accept_mail_invitation(core(), stored(message_with({Part{}}))));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().code, "Network");
  EXPECT_EQ(accepted.error().message, "Connect this account before using this server feature.");
  EXPECT_TRUE(accepted.error().retryable);
}

TEST_F(MailInvitationTest, AcceptingSendsTheOrganizerAReply) {
  auto server = FakeProvider::create();
  scheduler->set_session(LocalId::from_row(account), server);
  scheduler->clear();
  auto accepted = run(views::accept_mail_invitation(core(), stored(message_with({Part{}}))));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_FALSE(accepted->added);
  EXPECT_TRUE(accepted->accepted);

  auto sent = server->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].envelope.from, "me@example.org");
  EXPECT_EQ(sent[0].envelope.to, std::vector<std::string>{"anne@example.org"});
  EXPECT_TRUE(sent[0].keep_in_sent);
  const std::string& raw = sent[0].raw;
  EXPECT_NE(raw.find("Subject: Accepted: Planning"), std::string::npos) << raw;
  EXPECT_NE(raw.find("method=\"REPLY\""), std::string::npos) << raw;
  // The calendar part reads back as the REPLY of the same appointment.
  auto parts = quillpost_mime::list_calendar_attachments(raw);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  auto reply = quillpost_ical::read_calendar(parts->front());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->method, "REPLY");
  EXPECT_EQ(reply->events.at(0).uid, "meet-1@example.org");
  ASSERT_EQ(reply->events[0].attendees.size(), 1u);
  EXPECT_EQ(reply->events[0].attendees[0].email, "me@example.org");
  EXPECT_EQ(reply->events[0].attendees[0].partstat, "ACCEPTED");
  // The Sent copy comes with the next synchronisation.
  EXPECT_FALSE(scheduler->requests().empty());
}

TEST_F(MailInvitationTest, AFailedSubmissionIsReported) {
  auto server = FakeProvider::create();
  scheduler->set_session(LocalId::from_row(account), server);
  server->fail_next("send_message", quillpost_contracts::provider::ProviderError::network("connection lost"));
  auto accepted = run(views::accept_mail_invitation(core(), stored(message_with({Part{}}))));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().code, "Network");
}

}  // namespace
}  // namespace quillpost_core::testing
