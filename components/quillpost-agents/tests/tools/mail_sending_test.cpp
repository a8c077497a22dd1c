// The send tools and the person's review over a real core: what an agent's send leaves in the journal and
// in the store's send journal, for each send policy, each refusal and each point at which the program may
// end between the approval and the queueing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../fake_keychain.hpp"
#include "quillpost_agents/agent_access.hpp"
#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/journal.hpp"
#include "quillpost_agents/send_approvals.hpp"
#include "quillpost_agents/tools/catalogue.hpp"
#include "quillpost_agents/tools/mail_sending.hpp"
#include "quillpost_core/mail/compose/discard.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/send.hpp"
#include "quillpost_platform/clock.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::AccountScope;
using quillpost_agents::Grant;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::Address;
using quillpost_contracts::model::Draft;
using quillpost_contracts::model::FolderRole;
using quillpost_core::CoreError;
namespace texts = quillpost_agents::texts;

// Runs the send tools against a real store and journal with two accounts. By default the grant
// covers the first account, and the second one stands for everything outside it. Both accounts get
// the same folders, so a refusal for a draft of the second comes from the grant's scope and not
// from a missing Drafts folder.
class MailSendingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    account = add_account("me@example.org");
    other = add_account("other@example.org");
    add_folders(account,
                {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}, {"Sent", FolderRole::Sent}});
    add_folders(other,
                {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}, {"Sent", FolderRole::Sent}});
    // The journal can be opened after the base SetUp has run, since both the directory and the
    // runtime are used here. The helpers below dereference runtime->journal without a check, so a
    // failed open has to end the set-up here; gtest then skips the test body.
    auto opened = quillpost_agents::open_journal(dir.path() / "agents");
    ASSERT_TRUE(opened) << opened.error().message;
    runtime->journal = std::move(*opened);
    quillpost_agents::tools::add_mail_sending_tools(tools);
  }

  // The id is the same on each call, so two grants built in one test are two states of one grant,
  // and storing the second replaces the settings of the first. A test that needs a separate grant
  // must set another id, as the daily limit test does.
  Grant grant(std::string mode = "approval", std::vector<std::string> allowed = {},
              std::uint32_t limit = 20) {
    Grant g;
    g.id = std::string(64, 'c');
    g.name = "Editor agent";
    g.account_scope = AccountScope::Selected;
    g.account_ids = {LocalId::from_row(account)};
    g.permissions.send = true;
    g.send_policy.mode = std::move(mode);
    g.send_policy.allowed_recipients = std::move(allowed);
    g.send_policy.daily_limit = limit;
    g.created_at = "2026-01-01T00:00:00+00:00";
    return g;
  }

  // A token hash is passed for a grant the journal has no hash for yet; a later save of the same
  // id passes none. This lets the table tests store the grant again in each round. A failed ASSERT
  // leaves this helper but not the test that called it.
  void store(const Grant& g) {
    if (quillpost_agents::grant_token_hash(journal(), g.id)) {
      ASSERT_TRUE(quillpost_agents::save_grant(journal(), g, std::nullopt));
    } else {
      ASSERT_TRUE(quillpost_agents::save_grant(journal(), g, std::string(64, '0')));
    }
  }

  // The change runs before the draft is saved, so the store sees the altered recipients or html.
  // The returned draft is the one save_draft gave back: its id and revision are what send_of
  // needs, and the local draft has neither.
  Draft saved(std::int64_t in_account, std::function<void(Draft&)> change = {}) {
    Draft d;
    d.account_id = LocalId::from_row(in_account);
    d.identity_email = in_account == account ? "me@example.org" : "other@example.org";
    d.to = {Address{std::string("Bo"), "bo@example.org"}};
    d.subject = "Quarterly figures";
    d.text = "Attached as promised.";
    if (change) change(d);
    auto s = run(quillpost_core::compose::save_draft(core(), d));
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : d;
  }

  // A mail_send as the agent service runs it: under a receipt reserved for the request id, the outcome
  // stored in it afterwards.
  std::expected<json, CoreError> send(const Grant& g, json arguments, const std::string& request) {
    // The request id travels twice, inside the arguments and as the separate parameter of the
    // call. The receipt is keyed by grant and request id, so every send within a test uses a
    // request id of its own.
    arguments["request_id"] = request;
    EXPECT_TRUE(quillpost_agents::insert_receipt(journal(), g.id, request, "digest-" + request));
    auto outcome = call_with_request("mail_send", std::move(arguments), g, request);
    // The receipt holds either the answer or the error, so a refused send is recorded as well.
    // Both branches name ReceiptOutcome because the conditional operator needs a common type.
    const quillpost_agents::ReceiptOutcome record = outcome
                                                        ? quillpost_agents::ReceiptOutcome(*outcome)
                                                        : quillpost_agents::ReceiptOutcome(outcome.error());
    // This is the pending answer for a send that awaits approval. A later review that is carried
    // out puts its own result in its place, which the tests see through receipt().
    EXPECT_TRUE(quillpost_agents::store_receipt_outcome(journal(), g.id, request, record));
    return outcome;
  }

  // The revision is the one the draft had when it was saved here. If the draft is saved again
  // afterwards, the request still names the old content.
  static json send_of(const Draft& d) { return json{{"id", d.id->to_string()}, {"revision", *d.revision}}; }

  std::expected<json, CoreError> review(const std::string& id, bool approve) {
    return run(quillpost_agents::review_send_approval(runtime, id, approve));
  }

  // The agent's answer when it asks again with the same request id.
  json receipt(const Grant& g, const std::string& request) {
    // The digest must be built as in send(), from the same prefix and request id. The result is
    // "none" if the lookup fails or no outcome is stored, the stored answer if there is one, and
    // otherwise the error's message as a JSON string, so a failure is compared with json(text).
    auto stored = quillpost_agents::lookup_receipt(journal(), g.id, request, "digest-" + request);
    if (!stored || !*stored) return json("none");
    if (const auto* value = std::get_if<json>(&**stored)) return *value;
    return json(std::get<CoreError>(**stored).message);
  }

  // A body without a status gives "?", and a body that cannot be loaded gives the error's message,
  // so a failed comparison shows the reason in the test output.
  std::string status_of(const std::string& approval) {
    auto body = quillpost_agents::load_approval(journal(), approval);
    return body ? body->value("status", std::string("?")) : body.error().message;
  }

  // Counts over the whole store, for both accounts and for all earlier sends of the test. Tests
  // with more than one send therefore compare with a running total.
  std::int64_t sends() { return query_int("SELECT count(*) FROM local_ops WHERE kind LIKE '%Send%'"); }

  // Valid while the runtime holds a journal. The last test releases it and must reach the journal
  // through the restarted access from then on.
  quillpost_agents::AgentJournal& journal() { return *runtime->journal; }

  std::int64_t account = 0, other = 0;
};

TEST_F(MailSendingTools, ArgumentsAreCheckedBeforeTheDraft) {
  const Grant g = grant();
  store(g);
  // Each case breaks one argument and keeps the others valid, so the message shows which check
  // refused it. The case with revision 0 carries a well-formed send_at, which shows that such a
  // time is accepted. 4294967296 is 2^32: cut down to 32 bits it would become 0, and it is refused
  // as an invalid revision, not as a missing one.
  struct Case {
    json arguments;
    std::string message;
  };
  // Draft 999999 does not exist: each of these fails on its argument before the draft is looked up.
  const std::vector<Case> cases = {
      {{{"id", "999999"}, {"revision", 1}, {"send_at", "tomorrow"}},
       std::string(texts::kInvalidRequestFields)},
      {{{"id", "999999"}, {"revision", 1}, {"send_at", 1900000000}},
       std::string(texts::kInvalidRequestFields)},
      {{{"id", "999999"}, {"revision", 0}, {"send_at", "2030-01-01T09:00:00Z"}}, "Invalid draft revision"},
      // A revision written as text or as a fraction is no revision at all.
      {{{"id", "999999"}, {"revision", "1"}}, "Current draft revision is required"},
      {{{"id", "999999"}, {"revision", 3.0}}, "Current draft revision is required"},
      {{{"id", "999999"}, {"revision", 4294967296}}, "Invalid draft revision"},
      {{{"id", "999999"}}, "Current draft revision is required"},
      {{{"id", "999999"}, {"revision", 1}, {"to", "x@example.org"}}, "Unknown tool argument"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto refused = send(g, c.arguments, "argument-case-" + std::to_string(n++));
    ASSERT_FALSE(refused) << c.arguments.dump();
    EXPECT_EQ(refused.error().message, c.message) << c.arguments.dump();
  }
  // Calls the tool directly because send() adds a request id to whatever it is given.
  auto no_request = call_with_request("mail_send", json{{"id", "999999"}, {"revision", 1}}, g, std::nullopt);
  ASSERT_FALSE(no_request);
  EXPECT_EQ(no_request.error().message, "Missing request ID");
  EXPECT_EQ(sends(), 0);
}

TEST_F(MailSendingTools, AnApprovedSendGoesOutOnceAndAnswersTheAgentsRequest) {
  const Grant g = grant();
  store(g);
  // The default draft has text alone. The html is added so that the later check on the reviewed
  // approval covers both forms of the message.
  const Draft draft = saved(account, [](Draft& d) { d.html = "<p>Attached <b>as promised</b>.</p>"; });
  auto pending = send(g, send_of(draft), "send-request-1");
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ((*pending)["status"], "pending_approval");
  EXPECT_EQ((*pending)["draft_id"], draft.id->to_string());
  const std::string approval = (*pending)["approval_id"];
  EXPECT_EQ(sends(), 0);

  // What the person reviews: the draft's content, exactly as the agent asked for it.
  auto body = quillpost_agents::load_approval(journal(), approval);
  ASSERT_TRUE(body);
  // Pins the number of fields in the approval, so a field added to or dropped from what the person
  // reviews fails here even if no line below names it.
  EXPECT_EQ(body->size(), 19U) << body->dump();
  EXPECT_EQ((*body)["agent_name"], "Editor agent");
  EXPECT_EQ((*body)["subject"], "Quarterly figures");
  EXPECT_EQ((*body)["html"], "<p>Attached <b>as promised</b>.</p>");
  EXPECT_EQ((*body)["to"], json::parse(R"([{"email":"bo@example.org","name":"Bo"}])"));
  EXPECT_EQ((*body)["revision"], *draft.revision);
  auto listed = quillpost_agents::approvals_with_status(journal(), "pending");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);

  auto sent = review(approval, true);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ((*sent)["status"], "queued");
  // Queued means that the send is in the store's journal; the answer states openly that this is no
  // promise of delivery.
  EXPECT_EQ((*sent)["delivery_guaranteed"], false);
  EXPECT_EQ(sends(), 1);
  EXPECT_EQ(status_of(approval), "queued");
  // The reviewed approval no longer holds the message; the agent's retry gets the send's status.
  body = quillpost_agents::load_approval(journal(), approval);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("text"));
  EXPECT_FALSE(body->contains("html"));
  // The whole answer is compared: the agent's receipt must hold exactly what the person's side got
  // from the review.
  EXPECT_EQ(receipt(g, "send-request-1"), *sent);
  auto audit = quillpost_agents::recent_audit_entries(journal());
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ((*audit)[0]["tool"], "send.review");
  EXPECT_EQ((*audit)[0]["status"], "queued");

  // A second answer to the same approval changes nothing.
  for (const bool approve : {true, false}) {
    // Approving and rejecting must fail alike, because the status is already "queued". If a late
    // rejection were accepted, the agent would be told "rejected" about a message that is already
    // on its way out.
    auto again = review(approval, approve);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), quillpost_agents::conflict_error(texts::kNotPending));
  }
  EXPECT_EQ(sends(), 1);

  // The agent follows its send, also once the grant no longer sees the draft's folder.
  auto status = call_with_request("mail_send_status", json{{"id", draft.id->to_string()}}, g, std::nullopt);
  ASSERT_TRUE(status) << status.error().message;
  // The status tool takes no request id, unlike mail_send, and answers with the same object the
  // review gave.
  EXPECT_EQ(*status, *sent);
}

TEST_F(MailSendingTools, ARejectedSendAnswersTheAgentAndSendsNothing) {
  const Grant g = grant();
  store(g);
  const Draft draft = saved(account);
  auto pending = send(g, send_of(draft), "send-request-2");
  ASSERT_TRUE(pending) << pending.error().message;
  const std::string approval = (*pending)["approval_id"];
  auto refused = review(approval, false);
  ASSERT_TRUE(refused) << refused.error().message;
  // Compares the whole object, so a rejection carries the approval's id and status and nothing of
  // the message.
  EXPECT_EQ(*refused, (json{{"approval_id", approval}, {"status", "rejected"}}));
  EXPECT_EQ(receipt(g, "send-request-2"), *refused);
  EXPECT_EQ(status_of(approval), "rejected");
  EXPECT_EQ(sends(), 0);
}

// Each case alters something between the agent's request and the person's answer. Apart from the
// error, it checks that the agent's receipt still holds the first answer and that nothing was
// queued, so an approval left pending can still be answered later.
TEST_F(MailSendingTools, AReviewThatCannotGoOnLeavesTheApprovalPending) {
  struct Case {
    std::string name;
    std::function<void(const Grant&, const Draft&)> change;
    std::string code;
    std::string message;
    std::string status_after;
  };
  const std::vector<Case> cases = {
      {"draft saved again",
       [this](const Grant&, const Draft& d) {
         // The copy keeps the draft's id and revision, so this save is an edit of the same draft
         // and not a new one. The approval was made from the earlier content and no longer
         // matches.
         Draft edited = d;
         edited.text = "Changed after the request.";
         ASSERT_TRUE(run(quillpost_core::compose::save_draft(core(), edited)));
       },
       "Conflict", std::string(texts::kSnapshotChanged), "pending"},
      {"send permission taken away",
       [this](const Grant& g, const Draft&) {
         // Saved under the same id, so the review finds the changed grant. The approval was
         // requested while sending was still allowed, which shows that the permission is checked
         // again at the review.
         Grant changed = g;
         changed.permissions.send = false;
         ASSERT_TRUE(quillpost_agents::save_grant(journal(), changed, std::nullopt));
       },
       "Forbidden", std::string(texts::kForbidden), "pending"},
      {"grant revoked",
       [this](const Grant& g, const Draft&) {
         Grant changed = g;
         changed.revoked = true;
         ASSERT_TRUE(quillpost_agents::save_grant(journal(), changed, std::nullopt));
       },
       "Forbidden", std::string(texts::kForbidden), "pending"},
      // The draft is still stored, within the grant, until its server copy is deleted; the core refuses to
      // reopen it.
      {"draft discarded",
       [this](const Grant&, const Draft& d) {
         ASSERT_TRUE(run(quillpost_core::compose::discard_draft(core(), *d.id, *d.revision)));
       },
       "Conflict", "Draft is queued for sending or discard and cannot be edited", "pending"},
      {"grant changed in the settings window",
       [this](const Grant& g, const Draft&) {
         // The one case that touches the approval itself. Its status is no longer "pending" when
         // the review begins, hence the different status afterwards.
         ASSERT_TRUE(quillpost_agents::invalidate_pending_approvals(journal(), g.id));
       },
       "Conflict", std::string(texts::kNotPending), "invalidated"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Grant g = grant();
    // Needed in every round: two of the cases leave the shared grant without its send permission
    // or revoked, and the next request would be refused before an approval existed.
    store(g);
    const Draft draft = saved(account);
    const std::string request = "review-case-" + std::to_string(n++);
    auto pending = send(g, send_of(draft), request);
    ASSERT_TRUE(pending) << pending.error().message;
    // Kept as the expected receipt: a refused review must not overwrite what the agent was told
    // first.
    const json asked = *pending;
    const std::string approval = (*pending)["approval_id"];
    c.change(g, draft);
    auto refused = review(approval, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code.name(), c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(status_of(approval), c.status_after);
    EXPECT_EQ(receipt(g, request), asked);
    EXPECT_EQ(sends(), 0);
  }
  // An id the journal has no approval for gives the journal's own error, not the "not pending"
  // conflict.
  auto stale = review(std::string(64, 'f'), true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), quillpost_agents::journal_unavailable());
}

TEST_F(MailSendingTools, AnApprovalIsCarriedOutOnlyWhileTheGrantStillMatchesTheAccounts) {
  Grant g = grant();
  // The draft belongs to the first account and the second is the one being removed. The review
  // must still refuse, so the check covers the grant's whole account list and not just the draft's
  // account.
  g.account_ids = {LocalId::from_row(account), LocalId::from_row(other)};
  store(g);
  const Draft draft = saved(account);
  auto pending = send(g, send_of(draft), "review-removed-1");
  ASSERT_TRUE(pending) << pending.error().message;
  const std::string approval = (*pending)["approval_id"];

  // One of the grant's accounts is being removed: the grant no longer describes what the user has.
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." + std::to_string(other) +
           "','{}')");
  auto refused = review(approval, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), quillpost_agents::forbidden_error());
  EXPECT_EQ(status_of(approval), "pending");
  EXPECT_EQ(sends(), 0);

  // Turning it down is checked the same way: the grant must first be changed to what the user has.
  auto rejected = review(approval, false);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), quillpost_agents::forbidden_error());
  EXPECT_EQ(status_of(approval), "pending");
  EXPECT_EQ(sends(), 0);
}

TEST_F(MailSendingTools, AutomaticSendsReachOnlyTheAllowlist) {
  struct Case {
    std::string name;
    std::vector<std::string> allowed;
    std::vector<Address> to;
    std::vector<Address> cc;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"domain in another case", {"bo@EXAMPLE.org"}, {{std::nullopt, "bo@example.org"}}, {}, true},
      {"local part in another case", {"Bo@example.org"}, {{std::nullopt, "bo@example.org"}}, {}, false},
      {"an unlisted copy",
       {"bo@example.org"},
       {{std::nullopt, "bo@example.org"}},
       {{std::nullopt, "cy@example.org"}},
       false},
      {"no allowlist", {}, {{std::nullopt, "bo@example.org"}}, {}, false},
  };
  // Queued sends stay in the store from case to case: the total becomes 1 with the first case and
  // must stay 1 through the three refusals.
  std::int64_t expected_sends = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Grant g = grant("automatic", c.allowed);
    store(g);
    // The lambda refers to the current case by reference, which is sound because saved() calls it
    // before it returns.
    const Draft draft = saved(account, [&](Draft& d) {
      d.to = c.to;
      d.cc = c.cc;
    });
    auto outcome = send(g, send_of(draft), "automatic-case-" + std::to_string(n++));
    if (c.sent) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ((*outcome)["status"], "queued");
      ++expected_sends;
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), quillpost_agents::forbidden_error());
    }
    EXPECT_EQ(sends(), expected_sends);
  }
}

TEST_F(MailSendingTools, SendsStopAtTheDailyLimit) {
  const Grant g = grant("automatic", {"bo@example.org"}, 1);
  store(g);
  // With a limit of 1 the first send uses up the day. The second has another draft and another
  // request id, so the limit alone can refuse it.
  auto first = send(g, send_of(saved(account)), "limit-request-1");
  ASSERT_TRUE(first) << first.error().message;
  auto second = send(g, send_of(saved(account)), "limit-request-2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, texts::kDailyLimit);
  EXPECT_EQ(sends(), 1);

  // An approval taken at the limit fails, and the agent and the audit learn why.
  Grant reviewed = grant("approval", {}, 1);
  // A separate id gives this grant its own count; otherwise the automatic send above would already
  // stand against it.
  reviewed.id = std::string(64, 'd');
  store(reviewed);
  // Books a submission made now, without a message being sent. This puts the grant at its limit of
  // 1 while the number of queued sends stays as it was.
  ASSERT_TRUE(quillpost_agents::record_submission(journal(), reviewed, "earlier-send", LocalId::from_row(1),
                                                  std::chrono::system_clock::now()));
  // Asking for approval succeeds even at the limit; the limit is applied when the person approves.
  auto pending = send(reviewed, send_of(saved(account)), "limit-request-3");
  ASSERT_TRUE(pending) << pending.error().message;
  const std::string approval = (*pending)["approval_id"];
  auto refused = review(approval, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, texts::kDailyLimit);
  // Unlike the refusals that leave an approval pending, this one closes it: the status becomes
  // "failed", and the agent's receipt changes from the pending answer to the reason.
  EXPECT_EQ(status_of(approval), "failed");
  EXPECT_EQ(receipt(reviewed, "limit-request-3"), json(texts::kDailyLimit));
  auto audit = quillpost_agents::recent_audit_entries(journal());
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ((*audit)[0]["status"], "error");
  // The one send is the automatic one from the first half of the test.
  EXPECT_EQ(sends(), 1);
}

// All refusals here happen at the request, before a person is asked, and the list of pending
// approvals must stay empty afterwards. The errors are compared as a whole, so a draft of another
// account and a draft that does not exist stay distinct: the first is forbidden, the second not
// found.
TEST_F(MailSendingTools, SendsOnlyDraftsTheGrantReaches) {
  const Grant g = grant();
  store(g);
  const Draft elsewhere = saved(other);
  const Draft nobody = saved(account, [](Draft& d) { d.to.clear(); });
  const Draft current = saved(account);
  struct Case {
    std::string name;
    json arguments;
    CoreError error;
  };
  const std::vector<Case> cases = {
      {"draft of another account", send_of(elsewhere), quillpost_agents::forbidden_error()},
      {"no such draft", json{{"id", "999999"}, {"revision", 1}},
       quillpost_core::core_error("NotFound", "Item not found", false)},
      {"no recipient", send_of(nobody), quillpost_agents::protocol_error(texts::kRecipientRequired)},
      {"another revision", json{{"id", current.id->to_string()}, {"revision", *current.revision + 1}},
       quillpost_agents::conflict_error(texts::kDraftChanged)},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto refused = send(g, c.arguments, "scope-case-" + std::to_string(n++));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  auto listed = quillpost_agents::approvals_with_status(journal(), "pending");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // The draft is within the grant and was refused above for its revision, so its status is
  // "not_queued" and not an error.
  auto unsent = call_with_request("mail_send_status", json{{"id", current.id->to_string()}}, g, std::nullopt);
  ASSERT_TRUE(unsent) << unsent.error().message;
  EXPECT_EQ(*unsent, (json{{"draft_id", current.id->to_string()}, {"status", "not_queued"}}));
  auto hidden =
      call_with_request("mail_send_status", json{{"id", elsewhere.id->to_string()}}, g, std::nullopt);
  // The status tool keeps to the grant's accounts too, so an agent cannot ask about drafts
  // elsewhere.
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), quillpost_agents::forbidden_error());
}

// The program may end after the person approved and before the send was queued: the approval then still
// says "submitting". It is no longer pending: the next start sends nothing of it, and it cannot be reviewed
// again.
TEST_F(MailSendingTools, AnApprovalLeftSubmittingIsNotSentAtTheNextStartNorReviewedAgain) {
  // The journal from the set-up lies in another directory. This test needs one under the data
  // directory that is later handed to AgentAccess::start, so that the restarted access finds the
  // approval written here.
  const std::filesystem::path data = dir.path() / "data";
  auto opened = quillpost_agents::open_journal(data / "agent-access");
  ASSERT_TRUE(opened) << opened.error().message;
  runtime->journal = std::move(*opened);
  const Grant g = grant();
  store(g);
  const Draft draft = saved(account);
  const std::string request = "interrupted-0001";
  auto pending = send(g, send_of(draft), request);
  ASSERT_TRUE(pending) << pending.error().message;
  const std::string approval = (*pending)["approval_id"];
  // Taken before the restart, so the final check shows whether the start or the second review
  // queued anything.
  const std::int64_t before = sends();
  // What the review had written when the program was killed.
  auto body = quillpost_agents::load_approval(journal(), approval);
  ASSERT_TRUE(body);
  ASSERT_TRUE(quillpost_agents::reset_receipt(journal(), g.id, request));
  (*body)["status"] = "submitting";
  // The body is written back as it was loaded, with the status alone changed, so the approval
  // still holds the message that could be sent.
  ASSERT_TRUE(quillpost_agents::save_approval(journal(), approval, *body));
  // Lets go of the first journal before the restarted access opens the same directory. From here
  // on journal() and review() must not be used, since both go through this runtime.
  runtime->journal.reset();

  // The next start, with the core that sends.
  quillpost_platform::SystemClock clock;
  // The clock is declared first because the access is given its address and must be destroyed
  // before it. The core's runtime is named in full because the plain name means the agents'
  // runtime in this fixture.
  auto access = quillpost_agents::AgentAccess::start(
      quillpost_core::testing::CoreFixture::runtime, data, std::make_shared<quillpost_agents::FakeKeychain>(),
      quillpost_agents::tools::agent_tool_registry(), &clock, core());
  ASSERT_TRUE(access->runtime()->journal);
  // Calls the review directly with the restarted runtime; the review() helper would use the one
  // whose journal was released.
  auto again = run(quillpost_agents::review_send_approval(access->runtime(), approval, true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), quillpost_agents::conflict_error(texts::kNotPending));
  auto stored = quillpost_agents::load_approval(*access->runtime()->journal, approval);
  ASSERT_TRUE(stored);
  // The refused review must leave the record as it stood, neither back to "pending", which would
  // allow a second approval, nor on to "queued", which would claim a send that did not happen.
  EXPECT_EQ((*stored)["status"], "submitting");
  EXPECT_EQ(sends(), before) << "nothing of the approval was sent";
}

}  // namespace
