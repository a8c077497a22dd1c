// A confirmed assistant plan against a real account of the test Dovecot and Postfix (CTest fixture
// "mailservers"): the planner (with a scripted model) plans a new message kept as a draft and a reply to a
// message of Bob's that is sent; the core's own scheduler carries both to the servers. Repeating the
// request, asking again once the plan has left memory, and runs cut off after their claim never save or
// send anything twice; a second IMAP client checks what the servers hold.
// The appointment half is in assistant_radicale_test.cpp; the fixtures in assistant_harness.hpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "assistant_harness.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_core/object/store_access.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_test_support/imap_providers.hpp"
#include "quillpost_test_support/mail_servers.hpp"

namespace quillpost_sync::testing {
namespace {

namespace qc = quillpost_contracts;
namespace ai_assistant = quillpost_core::ai_assistant;
namespace execute = quillpost_core::ai_runtime::assistant_execute;
using qc::identity::LocalId;
using qc::identity::RemoteRef;

class AssistantRealServers : public AssistantHarness {
 protected:
  void SetUp() override {
    env_ = quillpost_test_support::read_mail_server_env(
        quillpost_test_support::mail_servers_dir(QP_MAILSERVERS_DIR));
    const std::string unusable = quillpost_test_support::mail_servers_unusable(env_);
    ASSERT_TRUE(unusable.empty()) << unusable;
    open_with(quillpost_test_support::imap_providers());
  }

  std::int64_t add_alice() {
    qc::support::AccountSettings s;
    s.kind = qc::model::AccountKind::Imap;
    s.email = kAlice;
    s.display_name = "Alice";
    s.colour = "#0078d4";
    s.endpoints = {{"imap_host", "localhost:" + env_.at("IMAPS_PORT")},
                   {"smtp_host", "localhost:" + env_.at("SUBMISSION_PORT")}};
    return add(s, qc::support::Credentials::password(kAlice, kAlicePassword));
  }

  /// A direct IMAP client of `user`'s mailbox, as another program on the same server.
  std::shared_ptr<quillpost_imap::ImapProvider> client(std::int64_t account, const std::string& user,
                                                       const std::string& email,
                                                       const std::string& password) {
    auto provider = std::make_shared<quillpost_imap::ImapProvider>(LocalId::from_row(account));
    auto probe = run(provider->connect(qc::support::Credentials::password(email, password),
                                       quillpost_test_support::test_account_settings(env_, user)));
    EXPECT_TRUE(probe) << probe.error().display_text();
    return provider;
  }

  std::map<std::string, std::string> env_;
};

TEST_F(AssistantRealServers, AConfirmedPlanSavesSendsAndRepliesOnceWhateverIsRepeated) {
  const std::int64_t account = add_alice();
  ASSERT_NE(account, 0);
  auto alice = client(account, "alice", kAlice, kAlicePassword);
  auto bob = client(account, "bob", kBob, kBobPassword);
  // The Drafts and Sent folders the plan saves and sends into ("already exists" after an earlier run).
  for (const char* name : {"Drafts", "Sent"}) (void)run(alice->create_folder(std::nullopt, name));

  // Bob's message in Alice's Inbox, synchronised with its body.
  const std::string key = unique("assistant-real");
  const std::string subject = unique("Lunch on Thursday ");
  const std::string raw =
      "From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\nSubject: " + subject +
      "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + key +
      "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "\r\nDoes Thursday suit you?\r\n";
  qc::support::MessageImport import;
  import.fingerprint = qc::identity::fingerprint_of(raw);
  import.raw = std::make_shared<const std::string>(raw);
  import.meta.received_at = qc::DateTime{1'765'000'000, 0};
  auto imported =
      run(alice->import_message(RemoteRef{LocalId::from_row(account), "INBOX", std::nullopt}, import));
  ASSERT_TRUE(imported) << imported.error().display_text();
  // Bodies downloaded ahead, not when a message is opened.
  quillpost_core::MailDownloadPolicy ahead;
  ahead.download_on_open = false;
  ahead.window = qc::model::SyncWindow::all();
  auto chosen = run(quillpost_core::set_mail_download_policy(core(), LocalId::from_row(account), ahead));
  ASSERT_TRUE(chosen) << chosen.error().message;
  sync_and_wait(account);
  const std::string planted = "SELECT id FROM messages WHERE message_id='" + key + "@example.test'";
  const auto source = LocalId::from_row(query_int(planted));
  ASSERT_EQ(query_int("SELECT body_cached FROM messages WHERE id=" + std::to_string(source.value())), 1);

  // A new message kept as a draft, and the reply, sent.
  const std::string agenda = unique("Agenda ");
  // Every subject is named in the request: a planned text may hold no number the user did not write.
  const std::string instruction =
      "Reply to Bob that Thursday works and write bob@example.test a mail about " + agenda;
  const auto first = plan(instruction,
                          {raw_action("compose_mail", kBob, agenda, "Here is the agenda."),
                           raw_action("reply_mail", "", "", "Thursday works for me.")},
                          source, "request-assistant-0001");
  ASSERT_EQ(first.actions.size(), 2u);
  ASSERT_EQ(first.actions[1].to.size(), 1u);
  EXPECT_EQ(first.actions[1].to[0].email, kBob);
  const std::string reply_subject = first.actions[1].subject;
  EXPECT_TRUE(reply_subject.ends_with(subject)) << reply_subject;

  auto done = confirm(plans_, first, {send_now(1)});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(done->outcomes.size(), 2u);
  EXPECT_EQ(done->outcomes[0].status, "draft_created") << done->outcomes[0].message;
  EXPECT_EQ(done->outcomes[1].status, "queued") << done->outcomes[1].message;

  // The same request again, and again once the plan has left memory: the stored outcomes, nothing more.
  auto repeated = confirm(plans_, first, {send_now(1)});
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(repeated->outcomes, done->outcomes);
  auto forgotten = confirm(std::make_shared<execute::AssistantPlanRegister>(), first, {send_now(1)});
  ASSERT_TRUE(forgotten) << forgotten.error().message;
  EXPECT_EQ(forgotten->outcomes, done->outcomes);

  // A run that died after sending but before its receipt took the outcome: asked again, it answers that
  // the action may have completed and sends nothing more.
  const std::string cut_after = unique("Minutes ");
  const auto second = plan("Write bob@example.test a mail about " + cut_after,
                           {raw_action("compose_mail", kBob, cut_after, "The minutes are attached.")},
                           std::nullopt, "request-assistant-0002");
  ASSERT_EQ(second.actions.size(), 1u);
  auto sent = confirm(plans_, second, {send_now(0)});
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_EQ(sent->outcomes.size(), 1u);
  EXPECT_EQ(sent->outcomes[0].status, "queued") << sent->outcomes[0].message;
  exec_sql(
      "UPDATE assistant_action_receipts SET state='claimed',result_json=NULL WHERE request_key="
      "'request-assistant-0002:0'");
  // A run that died right after its claim, before anything was saved.
  const std::string cut_before = unique("Never saved ");
  const auto third = plan("Write bob@example.test a mail about " + cut_before,
                          {raw_action("compose_mail", kBob, cut_before, "This is never saved.")},
                          std::nullopt, "request-assistant-0003");
  ASSERT_EQ(third.actions.size(), 1u);
  auto claimed =
      run(quillpost_core::run_storage_task(core(), [id = third.id](const quillpost_store::Store& store) {
        return quillpost_store::claim_assistant_action(store, "request-assistant-0003:0", id, 0, "send_mail",
                                                       false, 0, 0);
      }));
  ASSERT_TRUE(claimed && *claimed);
  const std::string maybe =
      "The previous action may have completed. Check Mail or Calendar before trying again";
  for (const auto* cut : {&second, &third}) {
    auto again = confirm(plans_, *cut, {send_now(0)});
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_EQ(again->outcomes.size(), 1u);
    EXPECT_EQ(again->outcomes[0].status, "review_required");
    EXPECT_EQ(again->outcomes[0].message, maybe);
  }

  // The scheduler submits the two messages to Postfix, which delivers them to Bob on the Dovecot.
  bool delivered = false;
  for (int pass = 0; pass < 6 && !delivered; ++pass) {
    sync_and_wait(account);
    const auto inbox = on_server(*bob, account, "INBOX");
    delivered = with_subject(inbox, reply_subject) > 0 && with_subject(inbox, cut_after) > 0;
  }
  ASSERT_TRUE(delivered) << "the reply and the message reached Bob";
  sync_and_wait(account);

  const auto bob_inbox = on_server(*bob, account, "INBOX");
  EXPECT_EQ(with_subject(bob_inbox, reply_subject), 1u);
  EXPECT_EQ(with_subject(bob_inbox, cut_after), 1u);
  EXPECT_EQ(with_subject(bob_inbox, agenda), 0u);
  EXPECT_EQ(with_subject(bob_inbox, cut_before), 0u);
  const auto sent_folder = on_server(*alice, account, "Sent");
  EXPECT_EQ(with_subject(sent_folder, reply_subject), 1u);
  EXPECT_EQ(with_subject(sent_folder, cut_after), 1u);
  const auto drafts = on_server(*alice, account, "Drafts");
  EXPECT_EQ(with_subject(drafts, agenda), 1u);
  EXPECT_EQ(with_subject(drafts, reply_subject), 0u);
  EXPECT_EQ(with_subject(drafts, cut_before), 0u);
  const auto alice_inbox = on_server(*alice, account, "INBOX");
  const auto original = std::find_if(alice_inbox.begin(), alice_inbox.end(), [&](const auto& m) {
    return m.message_id.value_or("") == key + "@example.test";
  });
  ASSERT_NE(original, alice_inbox.end());
  EXPECT_FALSE(original->flags.answered) << "the assistant's reply marks nothing on the message replied to";
  EXPECT_EQ(query_int("SELECT count(*) FROM local_ops WHERE kind LIKE '%Send%'"), 2);
  EXPECT_EQ(query_int("SELECT count(*) FROM messages WHERE subject='" + cut_before + "'"), 0);
}
}  // namespace
}  // namespace quillpost_sync::testing
