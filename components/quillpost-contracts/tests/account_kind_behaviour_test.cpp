/*
 * Pins the behaviour record of each account kind and the rules of the AccountKindRegistry that
 * holds them. One table, kind_cases, lists the expected credentials, flags, host keys and
 * endpoints per kind; the AccountKindRecords tests compare the program's registry with it and
 * check lookups by store text and by rule. The AccountKindRegistry tests build small registries
 * through create to check missing kinds and refused identities, and finally count the compiled
 * records. A change to a kind's rules or a new kind therefore has to be made in these tables as
 * well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_contracts::provider {
namespace {

using model::AccountKind;
namespace support = quillpost_contracts::support;

// Every yes/no rule of a record, by name, so a failure says which rule of which kind moved.
const std::vector<std::pair<std::string, bool AccountKindBehaviour::*>>& flag_fields() {
  // Each entry pairs a printable name with a pointer to the bool member, so one loop can read all
  // of them from any record. true_flags sees only the rules listed here, so a new yes/no rule
  // needs an entry before the per-kind comparison covers it. The names must match the strings used
  // in kind_cases.
  static const std::vector<std::pair<std::string, bool AccountKindBehaviour::*>> fields{
      {"built_in", &AccountKindBehaviour::built_in},
      {"syncs_with_server", &AccountKindBehaviour::syncs_with_server},
      {"retries_shared_sign_in", &AccountKindBehaviour::retries_shared_sign_in},
      {"drive_endpoint", &AccountKindBehaviour::drive_endpoint},
      {"has_mail", &AccountKindBehaviour::has_mail},
      {"writes_mail", &AccountKindBehaviour::writes_mail},
      {"answers_from_message_window", &AccountKindBehaviour::answers_from_message_window},
      {"files_mail", &AccountKindBehaviour::files_mail},
      {"transfers_mail", &AccountKindBehaviour::transfers_mail},
      {"mail_kept_locally", &AccountKindBehaviour::mail_kept_locally},
      {"moves_within_account_without_import", &AccountKindBehaviour::moves_within_account_without_import},
      {"marks_not_spam", &AccountKindBehaviour::marks_not_spam},
      {"offered_for_compose", &AccountKindBehaviour::offered_for_compose},
      {"composes_on_mobile", &AccountKindBehaviour::composes_on_mobile},
      {"drafts_kept_locally", &AccountKindBehaviour::drafts_kept_locally},
      {"several_sending_identities", &AccountKindBehaviour::several_sending_identities},
      {"sends_for_shared_owner", &AccountKindBehaviour::sends_for_shared_owner},
      {"delivery_receipts", &AccountKindBehaviour::delivery_receipts},
      {"sends_from_server_draft", &AccountKindBehaviour::sends_from_server_draft},
      {"keeps_sync_tokens_after_upload", &AccountKindBehaviour::keeps_sync_tokens_after_upload},
      {"listed_size_approximate", &AccountKindBehaviour::listed_size_approximate},
      {"moves_keep_message_id", &AccountKindBehaviour::moves_keep_message_id},
      {"read_only_mail_source", &AccountKindBehaviour::read_only_mail_source},
      {"reports_own_attachment_list", &AccountKindBehaviour::reports_own_attachment_list},
      {"reports_own_copy_size", &AccountKindBehaviour::reports_own_copy_size},
      {"import_adds_trace_line", &AccountKindBehaviour::import_adds_trace_line},
      {"labels_as_folders", &AccountKindBehaviour::labels_as_folders},
      {"replays_folder_changes", &AccountKindBehaviour::replays_folder_changes},
      {"deletion_needs_permission", &AccountKindBehaviour::deletion_needs_permission},
      {"empties_trash_on_server", &AccountKindBehaviour::empties_trash_on_server},
      {"queues_folder_tree_changes", &AccountKindBehaviour::queues_folder_tree_changes},
      {"pending_actions_block_folder_changes", &AccountKindBehaviour::pending_actions_block_folder_changes},
      {"deletes_messages_on_server", &AccountKindBehaviour::deletes_messages_on_server},
      {"deletes_permanently_only_in_trash", &AccountKindBehaviour::deletes_permanently_only_in_trash},
      {"keeps_sync_tokens_after_deletion", &AccountKindBehaviour::keeps_sync_tokens_after_deletion},
      {"mail_downloaded_from_server", &AccountKindBehaviour::mail_downloaded_from_server},
      {"flag_changes_ignore_revision", &AccountKindBehaviour::flag_changes_ignore_revision},
      {"replays_flag_changes", &AccountKindBehaviour::replays_flag_changes},
      {"items_named_in_collections", &AccountKindBehaviour::items_named_in_collections},
      {"transfers_calendar", &AccountKindBehaviour::transfers_calendar},
      {"sends_invitations", &AccountKindBehaviour::sends_invitations},
      {"takes_local_item_changes", &AccountKindBehaviour::takes_local_item_changes},
      {"tasks_in_simple_form", &AccountKindBehaviour::tasks_in_simple_form},
      {"event_uids_account_wide", &AccountKindBehaviour::event_uids_account_wide},
      {"appointments_kept_locally", &AccountKindBehaviour::appointments_kept_locally},
      {"exports_appointments_anew", &AccountKindBehaviour::exports_appointments_anew},
      {"imports_drop_meeting_properties", &AccountKindBehaviour::imports_drop_meeting_properties},
  };
  return fields;
}

// Turns a record into the names of its rules that are yes, in the order of flag_fields. Comparing
// names instead of whole records makes a failed test print the rules themselves.
std::vector<std::string> true_flags(const AccountKindBehaviour& record) {
  std::vector<std::string> names;
  for (const auto& [name, field] : flag_fields()) {
    // The member pointer is applied to this record, so the same table serves every kind.
    if (record.*field) names.push_back(name);
  }
  return names;
}

// --- each kind's record is the behaviour the program had before the records existed ----------------------

struct KindCase {
  AccountKind kind;
  CredentialSource credentials;
  std::vector<std::string> flags;  // every rule that is yes; all others are no
  // Compared as a vector, so the order of the keys counts as well as their values; the same holds
  // for plain_endpoints.
  std::vector<std::string_view> host_keys;
  std::vector<PlainEndpoint> plain_endpoints;
};

// Written from the kind comparisons the records replaced: a change here is a change of behaviour.
const std::vector<KindCase>& kind_cases() {
  // The rules every server account had unless a comparison named its kind.
  const std::vector<std::string> server{
      "syncs_with_server",   "retries_shared_sign_in",      "has_mail",
      "writes_mail",         "answers_from_message_window", "files_mail",
      "transfers_mail",      "offered_for_compose",         "composes_on_mobile",
      "delivery_receipts",   "mail_downloaded_from_server", "items_named_in_collections",
      "replays_flag_changes"};
  // Builds a row's flags from the server list: first the shared names that are not in `without`,
  // then those in `extra`. CalDav drops 6 of the 13 shared names and adds transfers_calendar,
  // which leaves 8. A name in `without` that the server list lacks has no effect, and a name in
  // both `server` and `extra` would appear twice and fail the comparison.
  auto with = [&server](std::vector<std::string> extra, std::vector<std::string> without = {}) {
    std::vector<std::string> flags;
    for (const auto& name : server) {
      if (std::find(without.begin(), without.end(), name) == without.end()) flags.push_back(name);
    }
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
  };
  // Built on the first call and kept for the rest of the run, so callers can hold the returned
  // reference. The Local row spells out its flags instead of using `with`, because a local account
  // does not start from the server rules.
  static const std::vector<KindCase> cases{
      {AccountKind::Corvane,
       CredentialSource::Password,
       with({"drive_endpoint", "marks_not_spam", "several_sending_identities", "sends_for_shared_owner",
             "transfers_calendar", "sends_invitations", "takes_local_item_changes",
             "deletes_messages_on_server", "event_uids_account_wide"}),
       {},
       {}},
      {AccountKind::ExchangeEws,
       CredentialSource::Password,
       with({"keeps_sync_tokens_after_upload", "listed_size_approximate", "reports_own_copy_size",
             "empties_trash_on_server", "transfers_calendar", "sends_invitations", "takes_local_item_changes",
             "queues_folder_tree_changes", "deletes_messages_on_server", "keeps_sync_tokens_after_deletion",
             "flag_changes_ignore_revision", "reports_own_attachment_list", "exports_appointments_anew",
             "imports_drop_meeting_properties"},
            {"items_named_in_collections"}),
       {},
       {}},
      {AccountKind::MicrosoftGraph,
       CredentialSource::SignIn,
       with({"moves_within_account_without_import", "listed_size_approximate", "moves_keep_message_id",
             "reports_own_copy_size", "reports_own_attachment_list"},
            {"replays_flag_changes", "answers_from_message_window"}),
       {},
       {}},
      {AccountKind::Imap,
       CredentialSource::Password,
       with({"sends_for_shared_owner", "sends_from_server_draft", "replays_folder_changes",
             "empties_trash_on_server", "queues_folder_tree_changes", "pending_actions_block_folder_changes",
             "deletes_messages_on_server"}),
       {support::kEndpointImapHost, support::kEndpointSmtpHost},
       {{support::kEndpointImapUrl, "imap"}, {support::kEndpointSmtpUrl, "smtp"}}},
      {AccountKind::CalDav,
       CredentialSource::Password,
       with({"transfers_calendar"}, {"has_mail", "writes_mail", "files_mail", "transfers_mail",
                                     "mail_downloaded_from_server", "replays_flag_changes"}),
       {},
       {}},
      {AccountKind::Pop3,
       CredentialSource::Password,
       with({"drafts_kept_locally", "read_only_mail_source"},
            {"writes_mail", "files_mail", "transfers_mail", "replays_flag_changes"}),
       {support::kEndpointPop3Host, support::kEndpointSmtpHost},
       {{support::kEndpointPop3Url, "pop3"}, {support::kEndpointSmtpUrl, "smtp"}}},
      {AccountKind::Gmail,
       CredentialSource::SignIn,
       with({"listed_size_approximate", "moves_keep_message_id", "import_adds_trace_line",
             "labels_as_folders", "deletion_needs_permission", "empties_trash_on_server", "sends_invitations",
             "takes_local_item_changes", "pending_actions_block_folder_changes", "deletes_messages_on_server",
             "deletes_permanently_only_in_trash", "tasks_in_simple_form", "reports_own_attachment_list"},
            {"delivery_receipts", "items_named_in_collections", "retries_shared_sign_in"}),
       {},
       {}},
      {AccountKind::Local,
       CredentialSource::None,
       {"built_in", "has_mail", "answers_from_message_window", "files_mail", "mail_kept_locally",
        "drafts_kept_locally", "transfers_mail", "delivery_receipts", "transfers_calendar",
        "takes_local_item_changes", "items_named_in_collections", "replays_flag_changes",
        "appointments_kept_locally"},
       {},
       {}},
  };
  return cases;
}

// Walks the expected table and compares each row with the program's registry field by field, so
// that a failure points to the field and, through the trace, to the kind.
TEST(AccountKindRecords, EachKindKeepsTheRulesItHad) {
  const auto& program = AccountKindRegistry::program();
  for (const auto& expected : kind_cases()) {
    SCOPED_TRACE(std::string(model::to_store_text(expected.kind)));
    const auto* record = program.find(expected.kind);
    // Stops the test here, because the lines below dereference the pointer. The kinds after this
    // one are then not compared in that run.
    ASSERT_NE(record, nullptr) << "every kind of the program has a record";
    EXPECT_EQ(record->kind, expected.kind);
    EXPECT_EQ(record->credentials, expected.credentials);
    // Copied because the row is const and sorting changes the order in place.
    auto want = expected.flags;
    auto got = true_flags(*record);
    // Both lists are sorted, since a row lists its flags in a different order from flag_fields;
    // only the set of names should matter. Duplicates still count, as the vectors must have equal
    // length.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(record->host_keys, expected.host_keys);
    EXPECT_EQ(record->plain_endpoints, expected.plain_endpoints);
    // A built-in account connects nowhere, so its capability set must come with its record; a server
    // account's set comes from its server.
    EXPECT_EQ(record->fixed_capabilities.has_value(), record->built_in);
    // IMAP folder checkpoints list the folder's UIDs and grow with the mailbox; other servers' tokens are
    // short.
    EXPECT_EQ(record->sync_token_limit, expected.kind == AccountKind::Imap ? 8388608u : 65536u);
  }
  // The loop above checks only the kinds that have a row, so the number of rows is pinned too.
  // This 8 has to change together with the counts in TheProgramHasOneRecordPerKind.
  EXPECT_EQ(kind_cases().size(), 8u) << "a new kind needs its row here";
}

// Looks records up by store text, first with the text of each known kind and then with texts that
// belong to no kind.
TEST(AccountKindRecords, AStoredKindTextFindsItsRecordAndAnUnknownOneHasNoRules) {
  for (const auto& expected : kind_cases()) {
    const auto text = model::to_store_text(expected.kind);
    SCOPED_TRACE(std::string(text));
    // Compares addresses, not contents: both lookups must lead to the very same record, so an
    // equal copy would fail.
    EXPECT_EQ(&behaviour_of_store_text(text), &behaviour_of(expected.kind));
  }
  // The lookup takes the text exactly as it stands. "IMAP" differs from the valid "imap" only in
  // case and "imap " only by a trailing blank, yet neither may find the record.
  for (const std::string_view unknown : {"", "IMAP", "imap ", "exchange"}) {
    SCOPED_TRACE(std::string(unknown));
    const auto& record = behaviour_of_store_text(unknown);
    // The fallback equals a default-constructed record, which is not the same as every rule being
    // no: syncs_with_server, for one, is yes by default.
    EXPECT_EQ(record, AccountKindBehaviour{});
    // Equality with the default would still hold if a default changed, so these two rules are
    // checked for no by themselves.
    EXPECT_FALSE(record.deletes_messages_on_server);
    EXPECT_FALSE(record.queues_folder_tree_changes);
  }
}

// Checks the queries that go from a rule to the kinds having it, once as a list of kinds and once
// as a JSON array of store texts.
TEST(AccountKindRecords, SetsOfKindsReadAsTheStoreTextsOfTheKindsWithTheRule) {
  const auto& program = AccountKindRegistry::program();
  struct Case {
    // The rule is passed as a member pointer, the same form kinds_where and store_texts_where
    // take.
    bool AccountKindBehaviour::*flag;
    std::vector<AccountKind> kinds;
    // Compared character by character, so the order of the texts and the absence of blanks after
    // the commas are part of the expectation.
    std::string json;
  };
  // A selection of rules, held by one, three, four or seven kinds. The sets must agree with the
  // flags in kind_cases: sends_invitations, for example, stands in the rows of Corvane,
  // ExchangeEws and Gmail. Giving a kind one of these rules means changing both places.
  const std::vector<Case> cases{
      {&AccountKindBehaviour::listed_size_approximate,
       {AccountKind::ExchangeEws, AccountKind::MicrosoftGraph, AccountKind::Gmail},
       R"(["ews","graph","gmail"])"},
      {&AccountKindBehaviour::sends_invitations,
       {AccountKind::Corvane, AccountKind::ExchangeEws, AccountKind::Gmail},
       R"(["corvane","ews","gmail"])"},
      {&AccountKindBehaviour::keeps_sync_tokens_after_upload, {AccountKind::ExchangeEws}, R"(["ews"])"},
      {&AccountKindBehaviour::takes_local_item_changes,
       {AccountKind::Corvane, AccountKind::ExchangeEws, AccountKind::Gmail, AccountKind::Local},
       R"(["corvane","ews","gmail","local"])"},
      {&AccountKindBehaviour::sends_from_server_draft, {AccountKind::Imap}, R"(["imap"])"},
      {&AccountKindBehaviour::syncs_with_server,
       {AccountKind::Corvane, AccountKind::ExchangeEws, AccountKind::MicrosoftGraph, AccountKind::Imap,
        AccountKind::CalDav, AccountKind::Pop3, AccountKind::Gmail},
       R"(["corvane","ews","graph","imap","caldav","pop3","gmail"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The order of the kinds is compared too, not just which kinds are in the set.
    EXPECT_EQ(program.kinds_where(c.flag), c.kinds);
    EXPECT_EQ(program.store_texts_where(c.flag), c.json);
    // accept only reports whether the text parses, without throwing, so malformed output shows as
    // a plain test failure.
    EXPECT_TRUE(nlohmann::json::accept(program.store_texts_where(c.flag)));
  }
  // A rule no kind has binds an empty set, which matches no row (never a malformed array).
  auto none = AccountKindRegistry::create({});
  // A registry without any records is valid; create refuses bad records, not an empty list.
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->store_texts_where(&AccountKindBehaviour::built_in), "[]");
}

// --- the registry -------------------------------------------------------------------------------------

TEST(AccountKindRegistry, KindsWithoutARecordBehaveAsThePlainDefault) {
  // Registers a single kind, so that every other kind is one without a record. The identity fields
  // are filled in because create refuses a record that lacks a store text or a name.
  AccountKindBehaviour pop3;
  pop3.kind = AccountKind::Pop3;
  pop3.store_text = "pop3";
  pop3.name = "Pop3";
  // Set to no explicitly, so that the query for transfers_mail further down has no kind to return.
  pop3.transfers_mail = false;
  auto registry = AccountKindRegistry::create({pop3});
  // Streams the error text, so a refused record explains itself before the test stops.
  ASSERT_TRUE(registry.has_value()) << registry.error();
  ASSERT_NE(registry->find(AccountKind::Pop3), nullptr);
  EXPECT_EQ(*registry->find(AccountKind::Pop3), pop3);
  // find and of differ for a kind without a record: find gives a null pointer, while of gives a
  // default record.
  EXPECT_EQ(registry->find(AccountKind::Imap), nullptr);
  // The answer for a kind without a record names that kind and carries no particular rule.
  AccountKindBehaviour plain;
  // Only the kind is set here, so the expected answer leaves store text and name at their
  // defaults.
  plain.kind = AccountKind::Gmail;
  EXPECT_EQ(registry->of(AccountKind::Gmail), plain);
  // Only the kinds with a record are kinds of the registry.
  EXPECT_EQ(registry->kinds_where(&AccountKindBehaviour::transfers_mail).size(), 0u);
  // The record never sets syncs_with_server, so this also relies on its default being yes. Pop3
  // alone is returned although of would give the same default to other kinds, since the query
  // covers registered records only.
  EXPECT_EQ(registry->kinds_where(&AccountKindBehaviour::syncs_with_server),
            std::vector<AccountKind>{AccountKind::Pop3});
}

// Code, store text and name must each be unique and the two texts well formed; create refuses the
// whole list otherwise and says which record is at fault.
TEST(AccountKindRegistry, TwoRecordsOfOneIdentityAndIllFormedIdentitiesAreRefused) {
  // Sets only the three identity fields and leaves the rules at their defaults, so a refusal can
  // come only from the identity. The code is a plain number, which allows values such as 40 that
  // none of the program's eight kinds uses.
  auto record = [](std::uint8_t code, std::string_view text, std::string_view name) {
    AccountKindBehaviour r;
    r.kind = static_cast<AccountKind>(code);
    r.store_text = text;
    r.name = name;
    return r;
  };
  struct Case {
    std::string_view what;
    std::vector<AccountKindBehaviour> records;
    // The full message is compared. A clash is reported by a text: the second record's store text
    // when the codes are equal, as with imap2, or else the shared store text or name. An
    // ill-formed identity is reported by its code instead, such as 40.
    std::string error;
  };
  // The first three rows repeat exactly one of code, store text and name while the other two
  // differ, so each rule is tested alone. The remaining rows hold one record with one bad field: a
  // store text that is empty, has a quote or an upper-case letter, or a name that is empty, starts
  // with a digit or contains a blank.
  const Case cases[] = {
      {"one code",
       {record(3, "imap", "Imap"), record(3, "imap2", "Imap2")},
       "Account kind imap2 has two behaviour records"},
      {"one store text",
       {record(3, "imap", "Imap"), record(40, "imap", "Other")},
       "Account kind imap has two behaviour records"},
      {"one name",
       {record(3, "imap", "Imap"), record(40, "other", "Imap")},
       "Account kind Imap has two behaviour records"},
      {"no store text", {record(40, "", "Other")}, "Account kind 40 has no valid store text"},
      {"a store text the store would have to quote",
       {record(40, "it's", "Other")},
       "Account kind 40 has no valid store text"},
      {"an upper-case store text", {record(40, "Other", "Other")}, "Account kind 40 has no valid store text"},
      {"no name", {record(40, "other", "")}, "Account kind 40 has no valid name"},
      {"a name starting with a digit", {record(40, "other", "9Other")}, "Account kind 40 has no valid name"},
      {"a name with a blank", {record(40, "other", "Other kind")}, "Account kind 40 has no valid name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto registry = AccountKindRegistry::create(c.records);
    // Stops before error() is read, which has a meaning only when there is no registry.
    ASSERT_FALSE(registry.has_value());
    EXPECT_EQ(registry.error(), c.error);
  }
  // The same identities on different codes, texts and names make a registry.
  auto fine =
      AccountKindRegistry::create({record(3, "imap", "Imap"), record(250, "late_kind2", "LateKind2")});
  // Shows what is still allowed: an underscore and a digit inside a store text, a digit inside a
  // name, and a code as high as 250.
  ASSERT_TRUE(fine.has_value()) << fine.error();
  // Both lookups return pointers, so this asks for the same stored record and not merely an equal
  // one.
  EXPECT_EQ(fine->find_store_text("late_kind2"), fine->find(static_cast<AccountKind>(250)));
  EXPECT_EQ(fine->find_name("LateKind2"), fine->find(static_cast<AccountKind>(250)));
  // Names are matched with their case, as the store texts are.
  EXPECT_EQ(fine->find_name("latekind2"), nullptr);
}

// Checks the compiled list itself, before any registry is built from it here.
TEST(AccountKindRegistry, TheProgramHasOneRecordPerKind) {
  const auto records = compiled_account_kinds();
  // Together with the loop below, which finds one record for each code from 0 to 7, a total of 8
  // leaves no room for a record with another code. The check does not stop the test, so the loop
  // can still name the kind that is missing or doubled.
  EXPECT_EQ(records.size(), 8u);
  // Relies on the codes of the kinds running from 0 without a gap; a ninth kind needs both the
  // bound and the total raised.
  for (std::uint8_t code = 0; code < 8; ++code) {
    const auto kind = static_cast<AccountKind>(code);
    // Expects exactly one match, so a missing record (0) and a duplicate (2) both fail. The store
    // text is added only to name the kind in the failure output.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [kind](const auto& r) { return r.kind == kind; }),
              1)
        << model::to_store_text(kind);
  }
}

}  // namespace
}  // namespace quillpost_contracts::provider
