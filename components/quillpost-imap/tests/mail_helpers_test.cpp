// The small readers and writers behind the mail operations: reference checks, INTERNALDATE, UID sets,
// keywords, APPEND flag lists, folder roles by name and the literals of an APPEND.

#include <gtest/gtest.h>

#include "mail_internal.hpp"
#include "quillpost_imap/wire/command.hpp"

namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
namespace mail = quillpost_imap::mail;

// The provider stands for account 3, so the row number in each reference decides whether it
// belongs to this provider.
TEST(MailReferenceCheck, AccountFirstThenControlCharacters) {
  const quillpost_imap::ImapProvider provider(LocalId::from_row(3));
  const auto invalid = ProviderError::protocol("Invalid IMAP reference");
  struct Case {
    RemoteRef ref;
    std::optional<ProviderError> error;
  };
  // The reference of account 4 shows the order of the checks: its empty remote_id alone would earn
  // the protocol error, yet PermissionDenied is expected, so the account is compared first.
  // Control characters are judged by code point and not by byte: C2 A0 passes while C2 85, with
  // the same lead byte, is refused like DEL and tab.
  const Case cases[] = {
      {{LocalId::from_row(3), "INBOX", std::nullopt}, std::nullopt},
      {{LocalId::from_row(3), "Caf\xC2\xA0", std::nullopt}, std::nullopt},  // U+00A0 is no control
      {{LocalId::from_row(4), "", std::nullopt}, ProviderError::auth(AuthError::PermissionDenied)},
      {{LocalId::from_row(3), "", std::nullopt}, invalid},
      {{LocalId::from_row(3), "a\x7F", std::nullopt}, invalid},
      {{LocalId::from_row(3), "a\xC2\x85", std::nullopt}, invalid},  // U+0085
      {{LocalId::from_row(3), "a\tb", std::nullopt}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.remote_id);
    const auto r = mail::check_message_ref(provider, c.ref);
    if (c.error)
      EXPECT_EQ(r.error(), *c.error);
    else
      EXPECT_TRUE(r.has_value());
  }
}

TEST(MailInternalDate, ReadsServerFormsAndWritesUtc) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_seconds;
  };
  // Both texts of the first row name one instant, since 11:30 less the offset of 1 h 30 min is
  // 10:00 UTC. A negative offset adds instead: 10:00 -0100 is 11:00 UTC, 3600 seconds after the
  // entry beside it. The day may be padded with a space or be a single digit, and the case of the
  // month does not matter. A day the month lacks, an unknown month or a missing zone gives no
  // value.
  const Case cases[] = {
      {"14-Dec-2026 10:00:00 +0000", 1'797'242'400}, {"14-Dec-2026 11:30:00 +0130", 1'797'242'400},
      {" 4-Dec-2026 10:00:00 +0000", 1'796'378'400}, {"4-dec-2026 10:00:00 -0100", 1'796'382'000},
      {"31-Feb-2026 10:00:00 +0000", std::nullopt},  {"14-Foo-2026 10:00:00 +0000", std::nullopt},
      {"14-Dec-2026 10:00:00", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = mail::parse_internal_date(c.text);
    ASSERT_EQ(t.has_value(), c.unix_seconds.has_value());
    if (t) {
      EXPECT_EQ(t->unix_seconds, *c.unix_seconds);
    }
  }
  // The writer pads the day with a zero, although the reader also takes a space or one digit.
  EXPECT_EQ(mail::format_internal_date(DateTime{1'796'378'400, 0}), "04-Dec-2026 10:00:00 +0000");
  // One second before the epoch must fall on the previous day. Division that rounds toward zero
  // would leave it on 1 January 1970 with a negative time of day.
  EXPECT_EQ(mail::format_internal_date(DateTime{-1, 0}), "31-Dec-1969 23:59:59 +0000");
}

TEST(MailUidSequence, ExpandsInTheOrderGiven) {
  EXPECT_EQ(mail::parse_uid_sequence("304,319:320"), (std::vector<std::uint32_t>{304, 319, 320}));
  // A range written from high to low counts down; it is neither sorted nor refused.
  EXPECT_EQ(mail::parse_uid_sequence("3:1"), (std::vector<std::uint32_t>{3, 2, 1}));
  // One bad element refuses the whole text, with no partial list. 0 is not a UID at either end of
  // a range, and 4294967296 is one more than 32 bits hold.
  for (const char* bad : {"", "1,", ",1", "0", "1:0", "a", "1:2:3", "4294967296"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mail::parse_uid_sequence(bad).has_value());
  }
  // The second argument bounds the expansion. This short text stands for 4294967295 UIDs, about 16
  // GiB as 32-bit values, so it has to be refused and not expanded.
  EXPECT_FALSE(mail::parse_uid_sequence("1:4294967295", 1000).has_value()) << "a huge range stays bounded";
}

TEST(MailKeywords, AcceptOnlyTheAtomSubset) {
  EXPECT_TRUE(mail::valid_keyword(std::string(64, 'a')));
  EXPECT_TRUE(mail::valid_keyword("$Work_2-x"));
  // 65 characters is one too many. A dot is legal in an IMAP atom but not in this narrower set,
  // and refusing the backslash keeps a system flag from passing as a keyword.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"),
                                 std::string("\\Seen"), std::string("a b"), std::string("K\xC3\xA4se")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mail::valid_keyword(bad));
  }
}

TEST(MailAppendFlags, SystemFlagsInOrderThenKeywordsNeverDeleted) {
  quillpost_contracts::model::Flags f;
  EXPECT_EQ(mail::append_flag_list(f, {}), "()");
  // The deleted flag is set here but absent from the text expected next, so an APPEND does not
  // store a message already marked for deletion.
  f.seen = f.flagged = f.deleted = true;
  EXPECT_EQ(mail::append_flag_list(f, {"$Work"}), "(\\Seen \\Flagged $Work)");
  quillpost_contracts::model::Flags none;
  EXPECT_EQ(mail::append_flag_list(none, {"A", "B"}), "(A B)");
  // No keywords are passed here, so $Forwarded and $Junk come from the flags themselves.
  quillpost_contracts::model::Flags all{true, true, true, true, true, true, true};
  EXPECT_EQ(mail::append_flag_list(all, {}), "(\\Seen \\Answered \\Flagged \\Draft $Forwarded $Junk)");
}

TEST(MailFolderRoles, NamesInSeveralLanguagesAfterFullLowerCasing) {
  // In UTF-8 the Ü takes two bytes; lower-casing only ASCII letters would leave it as it is, and
  // the name would match no role.
  EXPECT_EQ(mail::role_from_name("ENTWÜRFE"), FolderRole::Drafts);
  EXPECT_EQ(mail::role_from_name("Sent Items"), FolderRole::Sent);
  EXPECT_EQ(mail::role_from_name("Envoyés"), FolderRole::Sent);
  EXPECT_EQ(mail::role_from_name("INBOX"), FolderRole::Inbox);
  EXPECT_EQ(mail::role_from_name("Deleted Messages"), FolderRole::Trash);
  // The trailing space is not trimmed, so the name no longer matches.
  EXPECT_EQ(mail::role_from_name("Trash "), std::nullopt);
  EXPECT_EQ(mail::role_from_name("Projects"), std::nullopt);
}

TEST(MailFolderRoles, SpecialUseOrTheNameAtAnyLevelGivesTheRole) {
  const quillpost_imap::ImapProvider provider(LocalId::from_row(1));
  const std::vector<mail::ListEntry> entries = {
      {{}, '/', "INBOX"}, {{"\\Trash"}, '/', "Deleted"}, {{}, '/', "Trash"},
      {{}, '/', "Sent"},  {{}, '/', "Archive/Sent"},
  };
  // The last argument names the folders that refused an APPEND. It takes away can_write there but
  // leaves the role and can_mark_seen alone.
  auto folders = mail::build_remote_folders(entries, provider, {"Sent"});
  ASSERT_TRUE(folders.has_value());
  ASSERT_EQ(folders->size(), 5u);
  EXPECT_EQ((*folders)[1].role, FolderRole::Trash);
  EXPECT_EQ((*folders)[2].role, FolderRole::Trash) << "by its name, beside the server's own Trash";
  EXPECT_EQ((*folders)[3].role, FolderRole::Sent);
  EXPECT_FALSE((*folders)[3].can_write) << "APPEND was refused there";
  EXPECT_TRUE((*folders)[3].can_mark_seen);
  EXPECT_EQ((*folders)[4].role, FolderRole::Sent) << "a name gives its role at any level";
}

TEST(MailSharedMailboxes, OwnerOnlyWithAFurtherLevel) {
  EXPECT_EQ(mail::shared_mailbox_owner("Shared Folders/team/Projects"), "team");
  // An empty owner is not the same as none: here a further level follows an empty one, while the
  // next case has no further level and gives no value.
  EXPECT_EQ(mail::shared_mailbox_owner("Shared Folders//x"), "");
  EXPECT_EQ(mail::shared_mailbox_owner("Shared Folders/team"), std::nullopt);
  EXPECT_EQ(mail::shared_mailbox_owner("INBOX"), std::nullopt);
}

TEST(MailAppendLiteral, SendsTheMessageFromTheBufferItWasGiven) {
  const auto raw = std::make_shared<const std::string>("From: a@example.test\r\n\r\nbody\r\n");
  quillpost_imap::wire::Command append("APPEND");
  // Passing true asks for a non-synchronising literal, which shows as the plus in {30+}: the
  // client need not wait for the server's go-ahead before it sends the 30 bytes.
  append.astring("INBOX").literal(raw, true);
  const auto& parts = append.parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data(), "APPEND \"INBOX\" {" + std::to_string(raw->size()) + "+}");
  EXPECT_TRUE(parts[1].literal);
  EXPECT_TRUE(parts[1].non_synchronising);
  EXPECT_EQ(parts[1].shared, raw);  // held, not copied
  EXPECT_EQ(parts[1].data().data(), raw->data());
}

}  // namespace
