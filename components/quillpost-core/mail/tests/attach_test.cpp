// Adding files and pictures to a saved draft through the core's attach operations.

#include <gtest/gtest.h>

#include <fstream>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/compose/attach.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"

namespace quillpost_core::testing {
namespace {

using quillpost_contracts::model::Address;
using quillpost_contracts::model::Draft;
using quillpost_contracts::model::FolderRole;

// Each test starts from a draft already saved in an account with a Drafts folder. The draft member
// keeps the state of that first save, because attaching returns a new Draft and leaves this one
// alone; expected revisions are therefore counted from draft.revision.
class AttachTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}});
    Draft d;
    d.account_id = LocalId::from_row(account);
    d.identity_email = "me@example.org";
    d.to = {Address{std::string("Bo"), "bo@example.org"}};
    d.subject = "Plan";
    d.text = "Body";
    d.html = "<p>Body</p>";
    auto saved = run(compose::save_draft(core(), d));
    ASSERT_TRUE(saved) << saved.error().message;
    // Keeps the returned draft rather than the local one, since the tests need the id and revision
    // that saving filled in.
    draft = *saved;
  }
  // Overwrites a file of the same name. The unnamed stream is destroyed at the end of its
  // statement, so the bytes are flushed and closed before the path is returned for attaching.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    const auto path = files.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::int64_t account = 0;
  Draft draft;
  TempDir files;
};

TEST_F(AttachTest, FileCountIsCheckedBeforeAnyFileIsRead) {
  const CoreError count = protocol_error("Select between 1 and 256 files");
  EXPECT_EQ(run(compose::attach_files(core(), *draft.id, {})), std::unexpected(count));
  // None of the 257 paths exists, so a count error instead of a read error shows which check runs
  // first. Zero and 257 lie just outside the two ends of the range.
  EXPECT_EQ(
      run(compose::attach_files(core(), *draft.id, std::vector<std::filesystem::path>(257, "/nonexistent"))),
      std::unexpected(count));
}

TEST_F(AttachTest, AgentVariantRefusesADraftThatMovedOnAndWritesNothing) {
  ASSERT_TRUE(draft.revision);
  const auto notes = file("notes.txt", "notes");
  // A revision one above the stored one is enough for a conflict. The next call succeeds with the
  // original revision and ends with a single attachment, which shows that the refused call neither
  // added the file nor advanced the draft.
  auto stale = run(compose::attach_files_at_revision(core(), *draft.id, {notes}, *draft.revision + 1));
  EXPECT_EQ(stale, std::unexpected(core_error("Conflict", "The selected draft revision changed", false)));
  auto current = run(compose::attach_files_at_revision(core(), *draft.id, {notes}, *draft.revision));
  ASSERT_TRUE(current) << current.error().message;
  EXPECT_EQ(current->attachments.size(), 1u);
  EXPECT_NE(current->revision, draft.revision);
}

TEST_F(AttachTest, EachPathAddsOneAttachmentInTheOrderGiven) {
  const auto notes = file("notes.txt", "notes");
  const auto plan = file("plan.txt", "plan");
  auto first = run(compose::attach_files(core(), *draft.id, {notes, plan, notes}));
  ASSERT_TRUE(first) << first.error().message;
  // Three paths in one call advance the revision by one, not by three.
  EXPECT_EQ(first->revision, *draft.revision + 1);
  // The same file again is one more attachment, in a new revision.
  auto again = run(compose::attach_files(core(), *draft.id, {notes}));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->revision, *draft.revision + 2);
  std::vector<std::string> names;
  for (const auto& a : again->attachments) names.push_back(a.filename.value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "plan.txt", "notes.txt", "notes.txt"}));
}

TEST_F(AttachTest, AFileBeyondTheRoomLeftIsRefusedWithTheMessageBudget) {
  quillpost_contracts::provider::CapabilitySet caps;
  caps.mail = true;
  caps.drafts_on_server = true;
  caps.folder_hierarchy = true;
  // The limit applies to the whole message. The first file of 3000 bytes fits; 5500 is also below
  // 8000 by itself, but together they make 8500 bytes, too many even before headers and encoding.
  caps.max_message_size = 8000;
  const auto small =
      add_account("small@example.org", quillpost_contracts::model::AccountKind::Imap, {}, caps);
  add_folders(small, {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}});
  Draft d = draft;
  // Without its id and revision the copy is saved as a new draft of the second account instead of
  // as a change to the first.
  d.id.reset();
  d.revision.reset();
  d.account_id = LocalId::from_row(small);
  d.identity_email = "small@example.org";
  auto saved = run(compose::save_draft(core(), d));
  ASSERT_TRUE(saved) << saved.error().message;
  auto fits = run(compose::attach_files(core(), *saved->id, {file("a.bin", std::string(3000, 'a'))}));
  ASSERT_TRUE(fits) << fits.error().message;
  auto refused = run(compose::attach_files(core(), *saved->id, {file("b.bin", std::string(5500, 'b'))}));
  EXPECT_EQ(refused,
            std::unexpected(core_error("TooLarge", "Message exceeds the limit of 8000 bytes", false)));
  auto stored = compose::open_saved_draft(core().store(), *saved->id);
  ASSERT_TRUE(stored) << stored.error().message;
  // The store still holds the revision from the attach that fitted, so the refusal saved nothing.
  EXPECT_EQ(stored->revision, fits->revision);
}

TEST_F(AttachTest, TheSamePictureTwiceIsOneInlinePicture) {
  const auto picture = file("dot.png", png_picture(3, 3));
  auto first = run(compose::inline_pictures::attach_inline(core(), *draft.id, picture));
  ASSERT_TRUE(first) << first.error().message;
  auto second = run(compose::inline_pictures::attach_inline(core(), *draft.id, picture));
  ASSERT_TRUE(second) << second.error().message;
  // Unlike attach_files, which adds an entry for each repeat, the inline operation keeps one entry
  // for the same picture. Its content id is what the HTML body can refer to.
  ASSERT_EQ(second->attachments.size(), 1u);
  EXPECT_TRUE(second->attachments[0].content_id);
  // Not a picture once decoded: refused with the picture text.
  const auto fake = file("fake.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x'));
  // The file begins with the correct eight-byte PNG signature, so a check of the leading bytes
  // alone would accept it.
  EXPECT_EQ(run(compose::inline_pictures::attach_inline(core(), *draft.id, fake)),
            std::unexpected(protocol_error(
                "Choose a PNG, JPEG, GIF or WebP image up to 2 MiB and 2048 pixels per side")));
}

}  // namespace
}  // namespace quillpost_core::testing
