// Replays the recorded IMAP and SMTP exchanges of tests/transcripts/ against the client, with the server's
// bytes split at random points (the seed is printed with every failure).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <sstream>

#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/support/mail_changes.hpp"
#include "quillpost_imap/imap_provider.hpp"
#include "quillpost_imap/imap_session.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"
#include "support/imap_test_support.hpp"
#include "support/scripted_server.hpp"

namespace {

using quillpost_connection::testing::replay_with_random_splits;
using quillpost_connection::testing::ScriptedServer;
using quillpost_connection::testing::Transcript;
using quillpost_connection::testing::transcript_files;
using quillpost_connection::testing::transcript_test_name;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::support::AccountSettings;
using quillpost_contracts::support::Credentials;
using quillpost_imap::testing::describe;
namespace conn = quillpost_connection;
using namespace std::chrono_literals;

// The product's limits, on a manual clock: time only moves once the server has stopped answering.
quillpost_imap::ImapLimits imap_limits(quillpost_platform::ManualClock& clock) {
  quillpost_imap::ImapLimits l;
  // Only the address is kept, so the clock must outlive every use of these limits.
  l.transport.clock = &clock;
  return l;
}

conn::ConnectionType type_of(const Transcript& t) {
  const auto type = t.setting("type", "plain");
  if (type == "starttls") return conn::ConnectionType::StartTls;
  if (type == "tls") return conn::ConnectionType::ImplicitTls;
  return conn::ConnectionType::Plain;
}

// Splits at white space; an empty setting gives an empty list, not a list with one empty word.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

quillpost_contracts::identity::RemoteRef ref_of(const std::string& remote_id) {
  return {quillpost_contracts::identity::LocalId::from_row(1), remote_id, std::nullopt};
}

// The four section words appear even when a section is empty, so an inventory without changes and
// with checkpoint c1 reads "messages updates removed checkpoint c1". Of the flags only `seen` is
// shown: an update that sets other flags prints just the message's id.
std::string inventory_text(const quillpost_contracts::support::MailChanges& r) {
  std::string s = "messages";
  for (const auto& m : r.messages) s += " " + m.remote.remote_id + "/" + m.subject;
  s += " updates";
  for (const auto& u : r.flag_updates) s += " " + u.remote.remote_id + (u.flags.seen ? "/seen" : "");
  s += " removed";
  for (const auto& id : r.removed) s += " " + id;
  return s + " checkpoint " + r.checkpoint;
}

// For operations where only success matters: the value itself is dropped and `ok` stands for it.
template <class T>
std::string outcome(const std::expected<T, ProviderError>& r, const std::string& ok) {
  return r ? ok : describe(r.error());
}

// One mail operation of a provider whose session parameters point at the scripted server (IMAP and
// SMTP on the same port, without TLS).
boost::asio::awaitable<std::string> run_mail_call(quillpost_imap::ImapProvider* p, Transcript t) {
  // Each branch reads its arguments from the transcript's settings, awaits one kind of provider
  // operation and turns the result or the failure into a single line of text. The transcript is
  // taken by value, so it lives in the coroutine's frame across suspensions; the provider is only
  // pointed to and must outlive the call.
  const std::string call = t.setting("call");
  using quillpost_contracts::model::SyncWindow;
  if (call == "set_flags") {
    quillpost_contracts::support::FlagsPatch patch;
    for (const auto& w : words(t.setting("patch"))) {
      // Each word is a sign and a flag name: "+seen -flagged" sets `seen` to true and `flagged` to
      // false. Flags that are not named keep the patch's initial state.
      const bool on = w[0] == '+';
      const auto name = w.substr(1);
      auto& field = name == "seen"        ? patch.seen
                    : name == "flagged"   ? patch.flagged
                    : name == "answered"  ? patch.answered
                    : name == "draft"     ? patch.draft
                    : name == "deleted"   ? patch.deleted
                    : name == "forwarded" ? patch.forwarded
                                          : patch.junk;
      field = on;
    }
    std::vector<quillpost_contracts::identity::RemoteRef> messages{ref_of(t.setting("message"))};
    auto r = co_await p->set_flags(std::move(messages), patch);
    co_return outcome(r, "ok");
  }
  if (call == "set_keywords") {
    std::vector<quillpost_contracts::identity::RemoteRef> messages{ref_of(t.setting("message"))};
    auto r =
        co_await p->set_keywords(std::move(messages), words(t.setting("add")), words(t.setting("remove")));
    co_return outcome(r, "ok");
  }
  if (call == "sync") {
    std::optional<std::string> checkpoint;
    // An empty setting must become no checkpoint at all, not a checkpoint with empty text.
    if (!t.setting("checkpoint").empty()) checkpoint = t.setting("checkpoint");
    // "@ modseq: N": this provider wrote the checkpoint when the folder's mod-sequence was N.
    if (checkpoint && !t.setting("modseq").empty())
      p->remember_checkpoint_modseq(t.setting("folder"), std::nullopt, *checkpoint,
                                    std::stoull(t.setting("modseq")));
    auto r = co_await p->sync_folder(ref_of(t.setting("folder")), checkpoint, SyncWindow::all());
    if (!r) co_return describe(r.error());
    co_return inventory_text(*r);
  }
  if (call == "pass") {
    // As a sync pass runs them: the folder listing, then the inventory of each listed folder that has a
    // checkpoint ("@ checkpoint NAME: ..."), in the listing's order.
    auto folders = co_await p->list_folders();
    if (!folders) co_return describe(folders.error());
    std::string s;
    for (const auto& f : *folders) {
      const std::optional<std::string> checkpoint = t.setting("checkpoint " + f.remote.remote_id);
      // The optional holds a string in every case here, so it is the string's emptiness that marks
      // a folder to leave out.
      if (checkpoint->empty()) continue;
      if (const auto modseq = t.setting("modseq " + f.remote.remote_id); !modseq.empty())
        p->remember_checkpoint_modseq(f.remote.remote_id, std::nullopt, *checkpoint, std::stoull(modseq));
      // Uses the reference from the listing, not one rebuilt from the id. A failure becomes that
      // folder's text and the loop goes on, so one result may read "a: messages updates removed
      // checkpoint c1; b: " followed by the failure of b.
      auto r = co_await p->sync_folder(f.remote, checkpoint, SyncWindow::all());
      s += (s.empty() ? "" : "; ") + f.remote.remote_id + ": " +
           (r ? inventory_text(*r) : describe(r.error()));
    }
    co_return s;
  }
  if (call == "list") {
    auto r = co_await p->list_folders();
    if (!r) co_return describe(r.error());
    std::string s;
    for (const auto& f : *r) {
      // Six fields joined by "|": id, name, parent, role, shared role and owner, with "-" for a
      // missing one. Marks follow only where they apply: a virtual, read-only folder without the
      // optional fields gives "a|A|-|-|-|-|virtual|readonly".
      s += (s.empty() ? "" : "; ") + f.remote.remote_id + "|" + f.name + "|" +
           (f.parent ? f.parent->remote_id : "-") + "|" +
           (f.role ? std::string(quillpost_contracts::model::to_store_text(*f.role)) : "-") + "|" +
           (f.shared_role ? std::string(quillpost_contracts::model::to_store_text(*f.shared_role)) : "-") +
           "|" + f.owner.value_or("-") + (f.is_virtual ? "|virtual" : "") + (f.can_write ? "" : "|readonly");
    }
    co_return s;
  }
  if (call == "create") {
    std::optional<quillpost_contracts::identity::RemoteRef> parent;
    // Without the setting the parent stays unset, which differs from a reference with an empty id.
    if (!t.setting("parent").empty()) parent = ref_of(t.setting("parent"));
    auto r = co_await p->create_folder(parent, t.setting("name"));
    co_return r ? r->remote.remote_id + "|" + r->full_path : describe(r.error());
  }
  if (call == "search") {
    quillpost_contracts::support::SearchQuery q;
    q.text = t.setting("text");
    q.folders = words(t.setting("folders"));
    // Offset and limit default to 0 and 10. Text that is not a number makes std::stoul throw
    // instead of giving an error text.
    q.offset = static_cast<std::uint32_t>(std::stoul(t.setting("offset", "0")));
    q.limit = static_cast<std::uint32_t>(std::stoul(t.setting("limit", "10")));
    auto r = co_await p->search(std::move(q));
    if (!r) co_return describe(r.error());
    std::string s = "found";
    for (const auto& ref : *r) s += " " + ref.remote_id;
    co_return s;
  }
  if (call == "migrate") {
    std::optional<std::string> cursor;
    if (!t.setting("cursor").empty()) cursor = t.setting("cursor");
    auto r = co_await p->migration_inventory_page(ref_of(t.setting("folder")), cursor);
    if (!r) co_return describe(r.error());
    std::string s = "items " + std::to_string(r->items.size());
    // front() and back() need at least one item, so an empty page gives only "items 0" and the
    // cursor. Three items a, b, c on a last page give "items 3 first a last c cursor none".
    if (!r->items.empty()) s += " first " + r->items.front().remote_id + " last " + r->items.back().remote_id;
    co_return s + " cursor " + r->next_cursor.value_or("none");
  }
  if (call == "fetch") {
    auto r = co_await p->fetch_raw_message(ref_of(t.setting("message")));
    // Only the size is compared, so the expected text stays short whatever the message holds.
    co_return r ? "bytes " + std::to_string((*r)->size()) : describe(r.error());
  }
  if (call == "locate") {
    auto r = co_await p->locate_message(ref_of(t.setting("message")));
    if (!r) co_return describe(r.error());
    std::string s = "held by";
    for (const auto& folder : *r) s += " " + folder.remote_id;
    co_return s;
  }
  if (call == "delete") {
    std::vector<quillpost_contracts::identity::RemoteRef> messages{ref_of(t.setting("message"))};
    // Just the exact text "true" asks for permanent deletion; a missing setting or other text
    // means false.
    auto r = co_await p->delete_messages(std::move(messages), t.setting("permanent") == "true");
    co_return outcome(r, "ok");
  }
  if (call == "move") {
    std::vector<quillpost_contracts::identity::RemoteRef> messages;
    for (const auto& m : words(t.setting("messages"))) messages.push_back(ref_of(m));
    auto r = co_await p->move_messages(std::move(messages), ref_of(t.setting("target")));
    if (!r) co_return describe(r.error());
    std::string s = "moved";
    // The ids are written in the order the provider returns them, so the expectation checks that
    // order as well.
    for (const auto& ref : *r) s += " " + ref.remote_id;
    co_return s;
  }
  if (call == "send") {
    quillpost_contracts::support::SmtpEnvelope envelope;
    envelope.from = t.setting("from");
    envelope.to = words(t.setting("to"));
    envelope.request_delivery_receipt = t.setting("dsn") == "true";
    std::string raw = t.setting("raw");
    // The setting writes a line break as a backslash and an "n"; each pair becomes CRLF, so `a\nb`
    // is sent as two lines. The replacement holds no such pair, so the search from the start comes
    // to an end.
    for (std::size_t at; (at = raw.find("\\n")) != std::string::npos;) raw.replace(at, 2, "\r\n");
    auto r = co_await p->send_message(std::move(raw), std::move(envelope), false);
    if (r) co_return "ok";
    // Whether the server may have the message decides between sending again and "not confirmed".
    using quillpost_contracts::provider::Transmission;
    const auto sent = r.error().transmission;
    // A failure carries the transmission state after its text, as in "code: text [transmitted:
    // started]". A value other than None and Started prints "unknown".
    co_return describe(r.error()) + " [transmitted: " +
        (sent == Transmission::None      ? "none"
         : sent == Transmission::Started ? "started"
                                         : "unknown") +
        "]";
  }
  co_return "unknown call " + call;
}

// Runs one transcript against the server at `port` and returns the outcome as text. The "op"
// setting chooses the layer: "mail" runs one provider operation, "login" only establishes a
// session, and "connect" goes through the provider's account set-up. The clock is passed by
// pointer and must live until the coroutine ends.
boost::asio::awaitable<std::string> run_case(quillpost_platform::ManualClock* clock, Transcript t,
                                             std::uint16_t port) {
  const std::string op = t.setting("op");
  if (op == "mail") {
    quillpost_imap::ImapProviderLimits limits;
    limits.imap = imap_limits(*clock);
    // A lower cap on what one command may hold lets a short transcript show a flooding server.
    quillpost_imap::Quirks quirks;
    // The cap is changed only when the transcript names one; otherwise the default of Quirks
    // holds.
    if (const auto cap = t.setting("max_untagged_bytes"); !cap.empty())
      quirks.limits.max_untagged_per_command = std::stoul(cap);
    quillpost_imap::ImapProvider provider(quillpost_contracts::identity::LocalId::from_row(1),
                                          conn::TrustAnchors::built_in(), limits, quirks);
    // What the server announced at sign-in, for transcripts that start past it.
    if (t.setting("condstore") == "true") provider.set_server_changes(true, t.setting("qresync") == "true");
    if (t.setting("list_status") == "true") provider.set_server_list_status(true);
    // Parameters are put in place directly, without connect(), so the transcript need not hold the
    // exchange of an account check. Both ports are the scripted server's, which lets "send" reach
    // it as well.
    provider.replace_connection_params({t.setting("user", "carol"), t.setting("password", "secret"),
                                        "127.0.0.1", "127.0.0.1", port, port, conn::ConnectionType::Plain,
                                        conn::ConnectionType::Plain});
    // The provider is a local of this coroutine and run_mail_call holds a pointer to it, so the
    // call must be awaited here; handing the awaitable on would leave that pointer dangling.
    co_return co_await run_mail_call(&provider, t);
  }
  if (op == "login") {
    // Works without a provider. Only the first port is the scripted server's, and the transcript's
    // "type" setting decides the last connection type.
    quillpost_imap::ImapConnectionParams p{t.setting("user"),
                                           t.setting("password"),
                                           "127.0.0.1",
                                           "127.0.0.1",
                                           port,
                                           25,
                                           conn::ConnectionType::Plain,
                                           type_of(t)};
    auto r =
        co_await quillpost_imap::establish_session(p, conn::TrustAnchors::built_in(), imap_limits(*clock));
    co_return r ? "ok" : describe(r.error());
  }
  if (op == "connect") {
    quillpost_imap::ImapProviderLimits limits;
    limits.imap = imap_limits(*clock);
    // "reuse: off" keeps no sessions, so the checked one is signed out at once.
    if (t.setting("reuse") == "off") limits.reuse.idle_kept = 0;
    quillpost_imap::ImapProvider provider(conn::TrustAnchors::built_in(), limits);
    AccountSettings s;
    s.kind = quillpost_contracts::model::AccountKind::Imap;
    s.email = t.setting("user");
    s.display_name = "Test";
    // Account set-up takes its servers as URLs, so the scripted port is written into the IMAP
    // address. The SMTP address keeps port 25 and does not lead to the scripted server.
    s.endpoints = {{"imap_url", "imap://127.0.0.1:" + std::to_string(port)},
                   {"smtp_url", "smtp://127.0.0.1:25"},
                   {"allow_unencrypted", "true"}};
    auto r = co_await provider.connect(Credentials::password(t.setting("user"), t.setting("password")), s);
    if (!r) co_return describe(r.error());
    // A successful connect() is not enough for "ok": the provider must also have kept the
    // parameters for later sessions.
    if (!provider.copy_connection_params()) co_return "no parameters stored";
    const std::string move = t.setting("move", "false");
    // Compares both ways: "move" set to true with no such capability fails, and so does a reported
    // capability when the setting is missing, since it defaults to "false".
    if ((move == "true") != r->capabilities.move_within_account) co_return "move capability wrong";
    co_return "ok";
  }
  // A misspelt "op" comes back as text naming it, so it shows in the outcome and no connection is
  // made.
  co_return "unknown op " + op;
}

// The parameter is the path of one transcript, so each transcript is a test case of its own.
class TranscriptTest : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(TranscriptTest, ReplaysWithRandomSplits) {
  replay_with_random_splits(GetParam(),
                            [](quillpost_platform::ManualClock& clock, Transcript t, std::uint16_t port) {
                              // The transcript is moved into the coroutine, while the clock stays
                              // with the caller, which shares it with the client's time limits.
                              return run_case(&clock, std::move(t), port);
                            });
}

// The cases come from transcript_files, so a transcript it finds is run without a change here. The
// last argument names each case after its file, which lets a single transcript be picked by a test
// filter.
INSTANTIATE_TEST_SUITE_P(Recorded, TranscriptTest,
                         ::testing::ValuesIn(transcript_files(QP_IMAP_TRANSCRIPTS, {"imap", "smtp"})),
                         [](const auto& info) { return transcript_test_name(info.param); });

}  // namespace
