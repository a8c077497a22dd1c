// Saving draft revisions: the rules of the writer, the stored MIME parsed back, attachments resolved
// from their sources, files and inline pictures added.

#include <gtest/gtest.h>

#include <fstream>

#include "mail_fixture.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/mail/compose/inline_pictures.hpp"
#include "quillpost_core/mail/compose/new_draft.hpp"
#include "quillpost_mime/parsed_message.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/outbound_store.hpp"

namespace quillpost_core::testing {
namespace {

using compose::ComposeKind;
using compose::Draft;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::Address;
using quillpost_contracts::model::FolderRole;

// Saves drafts into a store and checks the result twice: as the Draft handed back and as the
// stored MIME parsed again. Tests start from one account with an INBOX and a Drafts folder, and
// from a draft that is valid for it, so a single change decides the outcome. One helper runs the
// complete save, another calls the revision writer directly with file paths. A successful write
// returns the draft with its id and new revision, and the next write must be given that returned
// draft, because an older revision is refused as a conflict.
class DraftWriterTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account = add_account("me@example.org");
    folders = add_folders(account, {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}});
  }

  // The sender has to match the account made in SetUp, or the save stops at the identity rule. Id
  // and revision stay unset, so saving this draft creates a new one at revision 1.
  Draft fresh() {
    Draft d;
    d.account_id = LocalId::from_row(account);
    d.identity_email = "me@example.org";
    d.to = {Address{std::string("Bo"), "bo@example.org"}};
    d.subject = "Plan";
    d.text = "Body text";
    d.html = "<p>Body <b>text</b></p>";
    return d;
  }

  std::expected<Draft, CoreError> save(const Draft& draft) { return run(compose::save_draft(core(), draft)); }

  // Goes to the store without run(). Each entry of paths becomes an ordinary attachment, while
  // picture is added as an inline picture with a content id; both may be left empty.
  std::expected<Draft, CoreError> write(const Draft& draft, std::vector<std::filesystem::path> paths,
                                        std::optional<std::filesystem::path> picture = std::nullopt) {
    return compose::write_draft_revision(core().store(), draft, paths, picture);
  }

  /// The stored MIME of a saved draft, parsed.
  quillpost_mime::ParsedMessage stored_mime(LocalId id) {
    // The draft record holds only a reference to its MIME, so the bytes come from the blob store
    // in a second read. EXPECT is used because ASSERT works only in functions that return void.
    auto managed = quillpost_store::load_editable_draft(core().store(), id.value());
    EXPECT_TRUE(managed);
    auto bytes = quillpost_store::blobs::read_blob(core().store(), managed->message.blob_ref);
    EXPECT_TRUE(bytes);
    auto parsed = quillpost_mime::parse_message(std::string(bytes->begin(), bytes->end()), {}, {});
    EXPECT_TRUE(parsed);
    return *parsed;
  }

  std::filesystem::path file(const std::string& name, const std::string& content) {
    const auto path = dir.path() / "files" / name;
    // The name may contain a subdirectory, as in "sub/notes.txt", so the parent of the full path
    // is created and not just "files".
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps picture bytes unchanged. The temporary stream closes at the end of this
    // statement, so the content is on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::int64_t account = 0;
  std::map<std::string, std::int64_t> folders;
};

TEST_F(DraftWriterTest, RevisionsFollowOneAnother) {
  auto first = save(fresh());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->id && first->revision);
  EXPECT_EQ(*first->revision, 1u);
  EXPECT_EQ(first->subject, "Plan");
  const auto mime = stored_mime(*first->id);
  ASSERT_EQ(mime.message.from.size(), 1u);
  EXPECT_EQ(mime.message.from[0].email, "me@example.org");
  // The draft names only the sender's email, so the display name has to be filled in during the
  // save.
  EXPECT_EQ(mime.message.from[0].name, std::optional<std::string>("Owner"));
  ASSERT_EQ(mime.message.to.size(), 1u);
  EXPECT_EQ(mime.message.to[0].email, "bo@example.org");
  ASSERT_TRUE(mime.html);
  EXPECT_NE(mime.html->find("<b>text</b>"), std::string::npos);

  // The copy carries the id and revision 1, which makes the next save an update of the same draft.
  Draft edited = *first;
  edited.subject = "Plan B";
  auto second = save(edited);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(*second->revision, 2u);
  // The Message-ID stays the same across revisions, although the MIME is written anew with another
  // subject.
  EXPECT_EQ(stored_mime(*second->id).message.message_id, mime.message.message_id);

  // A save from an editor that still holds revision 1 does not overwrite revision 2.
  auto stale = save(edited);
  ASSERT_FALSE(stale);
  EXPECT_EQ(
      stale.error(),
      core_error("Conflict", "Draft changed or belongs to another account; reopen before saving", false));
  EXPECT_EQ(stored_mime(*second->id).message.subject, "Plan B");
  // A refused save concerns the draft alone and must not put the account into the error state.
  EXPECT_EQ(query_int("SELECT count(*) FROM accounts WHERE status='error'"), 0);
}

TEST_F(DraftWriterTest, RulesBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(Draft&)> change;
    CoreError error;
  };
  // One error covers three limits: 256 attachments, 1000 recipients and 1000 references. The cases
  // go one over each.
  const CoreError too_many = protocol_error("Too many recipients, references or attachments");
  // The editor limit applies to text and HTML together. The HTML of fresh() is 23 bytes, so the
  // text gets 16,777,216 - 23 + 1 = 16,777,194 bytes and the sum is 16,777,217, one byte too many.
  const std::vector<Case> cases = {
      {"257 attachments", [](Draft& d) { d.attachments.resize(257); }, too_many},
      {"1001 recipients",
       [](Draft& d) {
         // Recipients are counted over all three fields: 500 + 500 + 1 = 1001, though no single
         // field is above the limit.
         d.to.resize(500);
         d.cc.resize(500);
         d.bcc.resize(1);
       },
       too_many},
      {"1001 references", [](Draft& d) { d.references.resize(1001); }, too_many},
      {"editor content", [](Draft& d) { d.text = std::string(16'777'216 - d.html->size() + 1, 'a'); },
       protocol_error("Editor content exceeds 16 MiB")},
      {"id without revision", [](Draft& d) { d.id = LocalId::from_row(5); },
       protocol_error("Draft ID and revision must be supplied together")},
      {"revision without id", [](Draft& d) { d.revision = 3; },
       protocol_error("Draft ID and revision must be supplied together")},
      {"unknown account", [](Draft& d) { d.account_id = LocalId::from_row(9999); },
       core_error("NotFound", "Item not found", false)},
      {"local part case", [](Draft& d) { d.identity_email = "Me@example.org"; },
       protocol_error("Choose an identity belonging to this account")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Draft d = fresh();
    c.change(d);
    auto saved = save(d);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
  }
  // No case left a message row behind, so the refusals come before the first write.
  EXPECT_EQ(query_int("SELECT count(*) FROM messages"), 0);

  Draft domain_case = fresh();
  domain_case.identity_email = "me@EXAMPLE.org";
  EXPECT_TRUE(save(domain_case));
}

TEST_F(DraftWriterTest, AccountWithoutUsableDraftsFolder) {
  const auto bare = add_account("bare@example.org");
  add_folders(bare, {{"INBOX", FolderRole::Inbox}});
  Draft d = fresh();
  d.account_id = LocalId::from_row(bare);
  // The identity must change along with the account, or the save would fail on the identity rule
  // and not on the lacking folder. The Drafts folder from SetUp belongs to the other account and
  // does not help here.
  d.identity_email = "bare@example.org";
  auto saved = save(d);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), protocol_error("Synchronize this account's Drafts folder first"));
}

TEST_F(DraftWriterTest, ForwardedPartsBecomePartsOfTheSavedDraft) {
  MailSpec spec;
  spec.attachments = {{"a.pdf", "%PDF a"}, {"b.csv", "1,2"}, {"c.txt", "text"}};
  const auto source = add_message(account, folders["INBOX"], "s1", build_mail(spec));
  auto forward =
      run(compose::new_draft(core(), ComposeKind::Forward, LocalId::from_row(source), std::nullopt));
  ASSERT_TRUE(forward) << forward.error().message;
  forward->to = {Address{std::nullopt, "zed@example.org"}};
  auto saved = save(*forward);
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_EQ(saved->attachments.size(), 3u);
  // After the save the attachments refer to the draft itself and no longer to the forwarded
  // message, so later saves take them from the draft's own content.
  for (const auto& a : saved->attachments) EXPECT_EQ(a.source_id, *saved->id);
  const auto mime = stored_mime(*saved->id);
  ASSERT_EQ(mime.message.attachments.size(), 3u);
  EXPECT_EQ(mime.message.attachments[2].filename, std::optional<std::string>("c.txt"));
  EXPECT_EQ(mime.message.subject, "Fwd: Hello");

  // A reference to content the source no longer holds is refused.
  Draft changed = *forward;
  // Flipping one bit guarantees a different fingerprint whatever its value was. The copy is taken
  // from the unsaved forward, so its references still point at the original message.
  changed.attachments[0].fingerprint.bytes[0] ^= 1;
  auto refused = save(changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), protocol_error("An attachment source changed; reopen it before attaching"));
}

TEST_F(DraftWriterTest, EveryFileGivenIsAttached) {
  auto first = save(fresh());
  ASSERT_TRUE(first);
  const auto a = file("notes.txt", "one");
  // The same path given twice yields two attachments; ordinary files are not merged, unlike inline
  // pictures. Both arrive in one write, so the revision rises by one only.
  auto attached = write(*first, {a, a});
  ASSERT_TRUE(attached) << attached.error().message;
  ASSERT_EQ(attached->attachments.size(), 2u);
  EXPECT_EQ(*attached->revision, 2u);

  // Another file of the same name is one more attachment of that name.
  const auto other = file("sub/notes.txt", "two");
  auto second = write(*attached, {other});
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_EQ(second->attachments.size(), 3u);
  // Only the last part of the path becomes the filename, so "sub/notes.txt" is attached as
  // "notes.txt".
  EXPECT_EQ(second->attachments[2].filename, std::optional<std::string>("notes.txt"));

  auto bad = write(*second, {file("tab\tname.txt", "x")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), protocol_error("Attachment filename must be valid text without control characters"));
  auto directory = write(*second, {dir.path() / "files"});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), protocol_error("Select a regular file, not a link or directory"));
}

TEST_F(DraftWriterTest, InlinePictureIsStoredAndPreviewed) {
  auto first = save(fresh());
  ASSERT_TRUE(first);
  const std::string png = png_picture(16, 16);
  const auto picture = file("logo.png", png);
  auto with_picture = write(*first, {}, picture);
  ASSERT_TRUE(with_picture) << with_picture.error().message;
  ASSERT_EQ(with_picture->attachments.size(), 1u);
  // The content id is built from the fingerprint of the picture's bytes, so equal bytes give an
  // equal id whatever the file is called.
  const std::string cid =
      "qp-" +
      quillpost_contracts::identity::fingerprint_to_hex(quillpost_contracts::identity::fingerprint_of(png)) +
      "@quillpost";
  EXPECT_EQ(with_picture->attachments[0].content_id, std::optional<std::string>(cid));

  auto previews = run(compose::inline_pictures::image_previews(core(), *with_picture->id));
  ASSERT_TRUE(previews) << previews.error().message;
  ASSERT_EQ(previews->size(), 1u);
  EXPECT_EQ((*previews)[0].content_id, cid);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ((*previews)[0].data_url.rfind("data:image/png;base64,", 0), 0u);

  // The width is one pixel over the limit of 2048, while the height and the file size are well
  // within theirs.
  auto too_wide = write(*with_picture, {}, file("wide.png", png_picture(2049, 1)));
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error(),
            protocol_error("Choose a PNG, JPEG, GIF or WebP image up to 2 MiB and 2048 pixels per side"));
  // Dropping the last six bytes cuts into the closing PNG chunk but leaves the header with the
  // dimensions intact, so reading the header alone would not be enough to refuse it.
  auto truncated = write(*with_picture, {}, file("cut.png", png.substr(0, png.size() - 6)));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message,
            "Choose a PNG, JPEG, GIF or WebP image up to 2 MiB and 2048 pixels per side");
}

// Works on a plain list of contents without a store. The last argument of add_inline_picture is
// the limit for the whole message in bytes, here 100 MiB.
TEST(InlinePictureLimitsTest, CountsSizesAndRepeats) {
  namespace ip = compose::inline_pictures;
  quillpost_core::testing::TempDir dir;
  auto write_file = [&](const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::vector<quillpost_mime::AttachmentContent> contents;
  const auto first = write_file("a.png", png_picture(1, 1));
  ASSERT_TRUE(ip::add_inline_picture(contents, first, 104'857'600));
  contents.push_back({"doc.txt", "text/plain", "x", std::nullopt});
  // Adding the same bytes again moves the picture to the end instead of adding a copy.
  ASSERT_TRUE(ip::add_inline_picture(contents, write_file("copy.png", png_picture(1, 1)), 104'857'600));
  ASSERT_EQ(contents.size(), 2u);
  // The entry keeps its first filename; "copy.png" is dropped because its bytes are already
  // present.
  EXPECT_EQ(contents.back().filename, "a.png");
  // Each width gives different bytes, so none counts as a repeat. These 31 pictures and the first
  // make 32, the maximum; doc.txt is in the list too but is no picture.
  for (std::uint32_t i = 2; i <= 32; ++i) {
    ASSERT_TRUE(ip::add_inline_picture(contents, write_file(std::to_string(i) + ".png", png_picture(i, 1)),
                                       104'857'600));
  }
  auto refused = ip::add_inline_picture(contents, write_file("33.png", png_picture(33, 1)), 104'857'600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            protocol_error("Use at most 32 inline pictures with a combined size up to 8 MiB"));
  // A repeat is accepted even at the maximum, since it moves an entry and leaves the count at 32.
  EXPECT_TRUE(ip::add_inline_picture(contents, first, 104'857'600));

  std::vector<quillpost_mime::AttachmentContent> small;
  auto over = ip::add_inline_picture(small, first, 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), core_error("TooLarge", "Message exceeds the limit of 10 bytes", false));
  // One byte over 2 MiB and not an image at all: the answer is about size, so the size is checked
  // before the format.
  auto big = ip::add_inline_picture(small, write_file("big.png", std::string(2'097'153, 'x')), 104'857'600);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), core_error("TooLarge", "Message exceeds the limit of 2097152 bytes", false));
}

}  // namespace
}  // namespace quillpost_core::testing
