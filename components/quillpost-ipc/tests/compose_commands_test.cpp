// The draft commands driven as the composer drives them, against a Core whose store holds a connected
// IMAP account with its Drafts and Sent folders.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "quillpost_contracts/support/remote_folder.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/folder_store.hpp"

namespace quillpost_ipc::testing {
namespace {

namespace model = quillpost_contracts::model;

// A complete 1 by 1 pixel PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x04"
    "\x00\x00"
    "\x00\xb5\x1c\x0c\x02\x00\x00\x00\x0b\x49\x44\x41\x54\x78\xda\x63\x64\x60\x00\x00\x00\x06\x00\x02\x30\x81"
    "\xd0\x2f"
    "\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);

// Answers are compared as whole strings, so the key order code, message, retryable and the absence
// of spaces are part of what is checked. Both texts are pasted in unescaped, so a message holding
// a double quote or a backslash would not give valid JSON here.
std::string record(std::string_view code, std::string_view message, bool retryable = false) {
  return R"({"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":)" + (retryable ? "true" : "false") + "}";
}

// Expected text for an argument that fails to decode, which differs in form from the record above.
// The command name carries its own double quotes inside the backticks, as in: invalid args
// `options` for command `"compose.send"`: followed by the reason.
std::string wrapped_answer(std::string_view key, std::string_view command, std::string_view reason) {
  return text_answer("invalid args `" + std::string(key) + "` for command `\"" + std::string(command) +
                     "\"`: " + std::string(reason));
}

class ComposeCommandsTest : public BridgeFixture {
 protected:
  // The order matters: the core must be installed before its store is used, and the account must
  // be added before its identity and folders, which refer to its id. A fatal assertion here keeps
  // GoogleTest from running the test body, so the tests can rely on the account being complete.
  void SetUp() override {
    install_core();
    quillpost_contracts::support::AccountSettings settings;
    settings.kind = model::AccountKind::Imap;
    settings.email = "ann@example.org";
    settings.display_name = "Ann";
    settings.colour = "#112233";
    settings.endpoints = {{"imap_url", "imaps://imap.example.org:993"}};
    auto added = quillpost_store::add_account(core().store(), settings, std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().debug_string();
    // Kept in the fixture because the tests write this id into their payloads and compare it with
    // the accounts the scheduler was asked to sync.
    account = added->id;
    quillpost_contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.mail_import = true;
    caps.drafts_on_server = true;
    caps.folder_hierarchy = true;
    model::Identity own;
    own.name = "Ann";
    // Same address that new_draft_json sends as identity_email. The two must stay equal for a
    // draft to name an identity the account has.
    own.email = settings.email;
    own.is_default = true;
    ASSERT_TRUE(quillpost_store::record_account_connected(core().store(), account, caps, {own}).has_value());
    std::vector<quillpost_contracts::support::RemoteFolder> folders;
    // The braced list needs one element type. Each pair deduces to a const char* and a FolderRole,
    // so the literals may differ in length.
    for (auto [name, role] :
         {std::pair{"INBOX", model::FolderRole::Inbox}, std::pair{"Drafts", model::FolderRole::Drafts},
          std::pair{"Sent", model::FolderRole::Sent}}) {
      quillpost_contracts::support::RemoteFolder f;
      // The folder's name also serves as its remote identifier, which keeps the three folders
      // distinct within the account.
      f.remote = quillpost_contracts::identity::RemoteRef{account, name, std::nullopt};
      f.name = name;
      f.full_path = name;
      f.role = role;
      folders.push_back(f);
    }
    ASSERT_TRUE(
        quillpost_store::remote::apply_server_folders(core().store(), account.value(), folders).has_value());
  }

  // The temporary stream is destroyed at the end of its statement, so the bytes are flushed and
  // the file closed before the path is returned. Binary mode keeps the newline bytes inside the
  // PNG unchanged. A second call with the same name replaces the content.
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = dir.path() / "files";
    std::filesystem::create_directories(path);
    path /= name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  /// As the shell does when its file chooser answers.
  std::string chosen(const std::string& path) {
    bridge->grant_chosen_files({path});
    return path;
  }

  // Carries neither id nor revision, which marks it as a first save. Supplying only one of the two
  // is refused, as the argument table below shows.
  std::string new_draft_json() {
    return R"({"account_id":")" + account.to_string() +
           R"(","identity_email":"ann@example.org","to":[{"name":"Bob","email":"bob@example.org"}],"cc":[],"bcc":[],)"
           R"("subject":"Plans","text":"See you at noon.","references":[],"attachments":[]})";
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
  // failed save the caller gets an empty object, so reading its id as a string throws instead of
  // continuing with a made-up id.
  nlohmann::json saved_draft() {
    Answer saved = call("compose.save", R"({"draft":)" + new_draft_json() + "}");
    EXPECT_TRUE(saved.ok) << saved.json;
    return saved.ok ? saved.tree() : nlohmann::json::object();
  }

  quillpost_contracts::identity::LocalId account;
};

// No draft is saved in this test, so each answer must come from decoding, from an early check or
// from a lookup that finds nothing.
TEST_F(ComposeCommandsTest, ArgumentsAndEarlyRefusals) {
  struct Case {
    std::string command;
    std::string payload;
    std::string answer;
  };
  // Builds 257 paths, one above the limit of 256. None was granted by the shell, yet the expected
  // answer is about the count, so the count is checked before the files are looked at.
  std::string many = "[";
  for (int i = 0; i < 257; ++i) many += (i ? ",\"" : "\"") + std::string("/tmp/x") + "\"";
  many += "]";
  // Neighbouring rows pin the order of checks. Revision 0 decodes and is refused as unsaved, while
  // -1 and 4294967296, one past the largest u32, already fail to decode. A missing options key and
  // a null one give different reasons. With draftId 0 and null options both wrong, the answer
  // names draftId, so the first bad argument wins. An unknown source gives an empty history, but
  // an unknown draft gives NotFound for images.
  const std::vector<Case> cases = {
      {"compose.discard", R"({"draftId":"1","expectedRevision":0})",
       record("Protocol", "Choose a saved draft to discard")},
      {"compose.discard", R"({"draftId":"1","expectedRevision":-1})",
       wrapped_answer("expectedRevision", "compose.discard", "invalid value: integer `-1`, expected u32")},
      {"compose.discard", R"({"draftId":"1","expectedRevision":4294967296})",
       wrapped_answer("expectedRevision", "compose.discard",
                      "invalid value: integer `4294967296`, expected u32")},
      {"compose.send", R"({"draftId":"1"})",
       wrapped_answer("options", "compose.send", "command \"compose.send\" missing required key options")},
      {"compose.send", R"({"draftId":"1","options":null})",
       wrapped_answer("options", "compose.send", "invalid type: null, expected struct SendOptions")},
      {"compose.send", R"({"draftId":"0","options":null})",
       wrapped_answer("draftId", "compose.send", "ID must be a positive SQLite row ID")},
      {"compose.send", R"({"draftId":"1","options":{"send_at":5}})",
       wrapped_answer("options", "compose.send",
                      "invalid type: integer `5`, expected an RFC 3339 formatted date and time string")},
      {"compose.attach", R"({"draftId":"1","paths":[]})",
       record("Protocol", "Select between 1 and 256 files")},
      {"compose.attach", R"({"draftId":"1","paths":)" + many + "}",
       record("Protocol", "Select between 1 and 256 files")},
      {"compose.new", R"({"kind":"Reply"})", record("Protocol", "Choose a message to reply to or forward")},
      {"compose.new", R"({"kind":"Draft"})",
       wrapped_answer("kind", "compose.new",
                      "unknown variant `Draft`, expected one of `New`, `Reply`, `ReplyAll`, `Forward`")},
      {"compose.thread_history", R"({"sourceId":"999"})", "[]"},
      {"compose.images", R"({"draftId":"999"})", record("NotFound", "Item not found")},
      {"compose.save",
       R"({"draft":{"id":"5","account_id":"2","identity_email":"ann@example.org","to":[],"cc":[],"bcc":[],"subject":"","text":"","references":[],"attachments":[]}})",
       record("Protocol", "Draft ID and revision must be supplied together")},
      {"compose.save",
       R"({"draft":{"account_id":"2","to":[],"cc":[],"bcc":[],"subject":"","text":"","references":[],"attachments":[]}})",
       wrapped_answer("draft", "compose.save", "missing field `identity_email`")},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed command and payload tell
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.payload).json, c.answer) << c.command << " " << c.payload;
  }
}

TEST_F(ComposeCommandsTest, AccountsThatMayComposeLeaveLocalFoldersOut) {
  auto accounts = call("compose.accounts").tree();
  // Fatal, because the next lines index element 0. The exact size also catches any further account
  // that slips into the list.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["id"], account.to_string());
  EXPECT_EQ(accounts[0]["identities"].size(), 1u);
}

TEST_F(ComposeCommandsTest, SignatureOfTheSendingIdentity) {
  // The \n in this raw string stays a backslash and an n, which is a JSON escape. It is decoded to
  // a real newline, and that is what the later comparison expects.
  Answer signed_account = call("accounts.set_signature",
                               R"({"account":")" + account.to_string() +
                                   R"(","identityEmail":"ann@example.org","signatureText":"Ann\nExample"})");
  ASSERT_TRUE(signed_account.ok) << signed_account.json;
  EXPECT_EQ(signed_account.tree()["identities"][0]["signature_text"], "Ann\nExample") << signed_account.json;
  // The account exists but has no identity with this address, so an unmatched identity is refused
  // rather than created.
  EXPECT_EQ(
      call("accounts.set_signature", R"({"account":")" + account.to_string() +
                                         R"(","identityEmail":"other@example.org","signatureText":"X"})")
          .json,
      record("NotFound", "Item not found"));
}

TEST_F(ComposeCommandsTest, NewDraftIsUnsavedUntilSaveStoresItsFirstRevision) {
  Answer opened = call("compose.new", R"({"kind":"New","accountId":")" + account.to_string() + R"("})");
  ASSERT_TRUE(opened.ok) << opened.json;
  auto draft = opened.tree();
  EXPECT_TRUE(draft["id"].is_null());
  EXPECT_TRUE(draft["revision"].is_null());
  EXPECT_EQ(draft["account_id"], account.to_string());
  // Pins the number of keys in a draft. Adding or removing a draft field means changing this
  // count.
  EXPECT_EQ(draft.size(), 14u);

  // Drops requests made earlier, so the single request counted below can only come from the save.
  scheduler->clear();
  auto saved = saved_draft();
  ASSERT_TRUE(saved.contains("id"));
  EXPECT_EQ(saved["revision"], 1);
  EXPECT_EQ(saved["subject"], "Plans");
  // The account's sync carries the draft to the server.
  ASSERT_EQ(scheduler->requests().size(), 1u);
  EXPECT_EQ(scheduler->requests()[0].account, account.value());

  // Reopened as stored, then saved again at the next revision; an old revision is refused.
  Answer reopened =
      call("compose.new", R"({"kind":"New","sourceId":")" + saved["id"].get<std::string>() + R"("})");
  ASSERT_TRUE(reopened.ok) << reopened.json;
  auto edited = reopened.tree();
  EXPECT_EQ(edited["revision"], 1);
  edited["subject"] = "New plans";
  // Sends the whole reopened draft back with its id and revision 1. That matches the stored
  // revision, so the save updates the same draft and moves it to revision 2.
  Answer second = call("compose.save", R"({"draft":)" + edited.dump() + "}");
  ASSERT_TRUE(second.ok) << second.json;
  EXPECT_EQ(second.tree()["revision"], 2);
  EXPECT_EQ(second.tree()["id"], saved["id"]);
  // The edited copy still says revision 1 while the store is now at 2, so the same payload that
  // just succeeded is refused.
  Answer stale = call("compose.save", R"({"draft":)" + edited.dump() + "}");
  EXPECT_EQ(stale.json,
            record("Conflict", "Draft changed or belongs to another account; reopen before saving"));
  // Discarding makes the same revision comparison as saving, but answers with its own message.
  EXPECT_EQ(call("compose.discard",
                 R"({"draftId":")" + saved["id"].get<std::string>() + R"(","expectedRevision":1})")
                .json,
            record("Conflict", "Draft changed in another editor; reload before discarding"));
}

TEST_F(ComposeCommandsTest, FilesAndPicturesBecomeNewRevisions) {
  auto saved = saved_draft();
  const std::string id = saved["id"];
  // The content only pretends to be a PDF. The attachment is expected as application/octet-stream
  // despite the file's extension.
  const std::string pdf = file("notes.pdf", "%PDF-1.4 not really");
  // Only files the user chose in the shell are read, each choice once.
  EXPECT_EQ(call("compose.attach", R"({"draftId":")" + id + R"(","paths":[")" + pdf + R"("]})").json,
            record("Protocol", "Selected file is unavailable"));
  chosen(pdf);
  Answer attached = call("compose.attach", R"({"draftId":")" + id + R"(","paths":[")" + pdf + R"("]})");
  ASSERT_TRUE(attached.ok) << attached.json;
  auto draft = attached.tree();
  EXPECT_EQ(draft["revision"], 2);
  ASSERT_EQ(draft["attachments"].size(), 1u);
  EXPECT_EQ(draft["attachments"][0]["filename"], "notes.pdf");
  EXPECT_EQ(draft["attachments"][0]["mime_type"], "application/octet-stream");
  EXPECT_TRUE(draft["attachments"][0]["content_id"].is_null());

  // The grant was used up by the attach above, so the same path is unavailable again until it is
  // chosen anew.
  EXPECT_EQ(call("compose.attach", R"({"draftId":")" + id + R"(","paths":[")" + pdf + R"("]})").json,
            record("Protocol", "Selected file is unavailable"));

  // The same file again is one more attachment in a new revision, and the account's synchronisation is
  // asked for, as after every attaching.
  scheduler->clear();
  chosen(pdf);
  Answer again = call("compose.attach", R"({"draftId":")" + id + R"(","paths":[")" + pdf + R"("]})");
  ASSERT_TRUE(again.ok) << again.json;
  // The revision goes from 2 to 3, which shows that the refused attempt in between stored nothing.
  EXPECT_EQ(again.tree()["revision"], 3);
  EXPECT_EQ(again.tree()["attachments"].size(), 2u);
  ASSERT_EQ(scheduler->requests().size(), 1u);
  EXPECT_EQ(scheduler->requests()[0].account, account.value());

  // The directory is granted first, so the refusal is about the kind of path and not about a
  // missing choice.
  EXPECT_EQ(call("compose.attach",
                 R"({"draftId":")" + id + R"(","paths":[")" + chosen(dir.path().string()) + R"("]})")
                .json,
            record("Protocol", "Select a regular file, not a link or directory"));

  // An inline picture shares the revision count and attachment list with ordinary files. It
  // becomes revision 4, as the refused directory used none, and it is appended third, hence index
  // 2 below.
  Answer pictured = call("compose.attach_inline",
                         R"({"draftId":")" + id + R"(","path":")" + chosen(file("dot.png", kPng)) + R"("})");
  ASSERT_TRUE(pictured.ok) << pictured.json;
  auto with_picture = pictured.tree();
  EXPECT_EQ(with_picture["revision"], 4);
  ASSERT_EQ(with_picture["attachments"].size(), 3u);
  // Unlike the plain attachment, whose content_id is null, an inline picture gets one. It is kept
  // to match the preview with this attachment.
  const std::string cid = with_picture["attachments"][2]["content_id"];
  EXPECT_EQ(cid.substr(0, 3), "qp-");
  EXPECT_EQ(with_picture["attachments"][2]["mime_type"], "image/png");

  // The file was granted, so this refusal comes from its content not being an accepted image.
  EXPECT_EQ(
      call("compose.attach_inline", R"({"draftId":")" + id + R"(","path":")" + chosen(pdf) + R"("})").json,
      record("Protocol", "Choose a PNG, JPEG, GIF or WebP image up to 2 MiB and 2048 pixels per side"));

  Answer previews = call("compose.images", R"({"draftId":")" + id + R"("})");
  ASSERT_TRUE(previews.ok) << previews.json;
  // Of the three attachments only the picture is previewed; the two copies of notes.pdf are left
  // out.
  ASSERT_EQ(previews.tree().size(), 1u);
  EXPECT_EQ(previews.tree()[0]["content_id"], cid);
  // The compared prefix is exactly 22 characters long, so a changed media type needs a new length
  // too.
  EXPECT_EQ(previews.tree()[0]["data_url"].get<std::string>().substr(0, 22), "data:image/png;base64,");
}

TEST_F(ComposeCommandsTest, SendIsRecordedOncePerSendTime) {
  auto saved = saved_draft();
  const std::string id = saved["id"];
  const std::string later =
      R"({"draftId":")" + id + R"(","options":{"send_at":"2030-01-01T08:00:00.250+02:00"}})";
  // Repeating the identical request succeeds with the same answer, so a retry by the caller is
  // harmless. The time has a fraction and an offset, and equals 06:00:00.250 UTC.
  EXPECT_EQ(call("compose.send", later).json, "null");
  EXPECT_EQ(call("compose.send", later).json, "null");
  // A null send_at is accepted as an argument but differs from the recorded time, so it conflicts
  // instead of replacing the scheduled send.
  EXPECT_EQ(call("compose.send", R"({"draftId":")" + id + R"(","options":{"send_at":null}})").json,
            record("Conflict", "A different send is already recorded for this draft"));
  // A queued draft can no longer be edited.
  saved["subject"] = "Too late";
  // The draft goes back with the id and revision from its own save, and the answer names the
  // queued state rather than a changed revision.
  EXPECT_EQ(call("compose.save", R"({"draft":)" + saved.dump() + "}").json,
            record("Conflict", "Draft is queued for sending or discard and cannot be edited"));
}

}  // namespace
}  // namespace quillpost_ipc::testing
