// Attachment parts as files: safe names, writing without overwriting, the opening rules, the preview
// cache, opening through the desktop's handler and saving into a chosen folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mail_fixture.hpp"
#include "media_support.hpp"
#include "quillpost_core/mail/attachments/attachments.hpp"
#include "quillpost_core/mail/views/message_views.hpp"

namespace quillpost_core::testing {
namespace {

namespace fs = std::filesystem;
namespace att = quillpost_core::attachments;

struct NameCase {
  std::string given;
  std::string expected;
};

// The cases show several steps working together. For "a\b:c?.txt" the part up to the last
// separator goes, leaving "b:c?.txt", and then each forbidden character becomes an underscore,
// giving "b_c_.txt". Dots and spaces at the ends are trimmed, and a name with nothing left becomes
// "attachment". Device names get a leading underscore even with an extension, but near misses such
// as COM10 and CONSOLE stay as they are.
TEST(SanitizeFileName, KeepsNamesInsideTheFolderAndAwayFromDevices) {
  const std::vector<NameCase> cases = {
      {"../../etc/passwd", "passwd"},
      {"a\\b:c?.txt", "b_c_.txt"},
      {"C:\\Users\\me\\x.txt", "x.txt"},
      {"invoice?.pdf", "invoice_.pdf"},
      {" . hidden . ", "hidden"},
      {"...  ", "attachment"},
      {"", "attachment"},
      {"NUL.txt", "_NUL.txt"},
      {"con.txt", "_con.txt"},
      {"com9.log", "_com9.log"},
      {"COM+1.log", "_COM+1.log"},
      {"COM01", "_COM01"},
      {"clock$.x", "_clock$.x"},
      {"COM10.log", "COM10.log"},
      {"COM0.log", "COM0.log"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"evil\u202Etxt.exe", "evil_txt.exe"},
      {"tab\there\x7f.txt", "tab_here_.txt"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "r\xC3\xA9sum\xC3\xA9.pdf"},
      {std::string(300, 'a'), std::string(180, 'a')},
      // A two-byte character that would cross 180 bytes is left out whole.
      {std::string(179, 'b') + "\xC3\xA9" + "tail", std::string(179, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(att::sanitize_file_name(c.given), c.expected) << c.given;
}

// The extension comes from the media type, which is matched with exact case, so "TEXT/PLAIN" adds
// nothing. An existing extension stays even when the type disagrees. ".profile" loses its leading
// dot first, then counts as having no extension and becomes "profile.txt".
TEST(DisplayFileName, AddsAnExtensionOnlyWhereThereIsNone) {
  struct Case {
    std::string name;
    std::string type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "application/pdf", "attachment.pdf"}, {"invoice", "text/plain", "invoice.txt"},
      {"invoice", "application/zip", "invoice"}, {"invoice", "TEXT/PLAIN", "invoice"},
      {"photo", "image/jpeg", "photo.jpg"},      {"report.pdf", "image/png", "report.pdf"},
      {".profile", "text/plain", "profile.txt"}, {"meeting", "text/calendar", "meeting.ics"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(att::display_file_name({c.name, c.type, "x", std::nullopt}), c.expected)
        << c.name << " " << c.type;
  }
}

// Name, type and leading bytes each have a veto: "setup.pdf" fails only on its content and
// "notes.txt" with a shell script type only on its type. The generic type of "letter.docx" does
// not block a listed extension, while a name without an extension is refused.
TEST(MayOpenDirectly, RefusesProgramsScriptsAndUnlistedTypes) {
  struct Case {
    std::string name;
    std::string type;
    std::string content;
    bool allowed;
  };
  // Contents with an explicit length are built that way to fix their exact byte count. The ELF
  // literal is split because "E" is a hexadecimal digit and would otherwise be read as part of the
  // \x7F escape. The "MZ" content ends at its NUL and so arrives as three bytes.
  const std::vector<Case> cases = {
      {"photo.JPG", "image/jpeg", "\xFF\xD8\xFF", true},
      {"notes.txt", "text/plain", "hello", true},
      {"report.pdf", "application/pdf", "%PDF-1.7", true},
      {"setup.pdf", "application/pdf", "MZ\x90\x00", false},
      {"run.txt", "text/plain", "#!/bin/sh\nrm -rf ~", false},
      {"tool.pdf", "application/pdf",
       std::string("\x7F"
                   "ELF\x02",
                   5),
       false},
      {"tool.pdf", "application/pdf", std::string("\xCA\xFE\xBA\xBE", 4), false},
      {"tool.pdf", "application/pdf", std::string("\xCF\xFA\xED\xFE", 4), false},
      {"notes.txt", "text/x-shellscript", "echo", false},
      {"page.txt", "application/JavaScript", "x", false},
      {"setup.exe", "application/x-msdownload", "x", false},
      {"archive.tar.gz", "application/gzip", "x", false},
      {"invoice", "application/zip", "PK", false},
      {".pdf", "application/pdf", "x", false},
      {"letter.docx", "application/octet-stream", "PK", true},
      {"M", "text/plain", "M", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(att::may_open_directly(c.name, c.type, c.content), c.allowed) << c.name << " " << c.type;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content of an existing file, which the tests also use to tamper with a cached one.
// The stream closes on return, so a following read sees all the bytes.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(WriteUniqueFile, NeverReplacesOrFollowsWhatIsThere) {
  TempDir dir;
  const fs::path folder = dir.path();
  write_text(folder / "report.pdf", "old");
  auto second = att::write_unique_file(folder, "report.pdf", "new");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, folder / "report (1).pdf");
  EXPECT_EQ(read_file(folder / "report.pdf"), "old");
  EXPECT_EQ(read_file(*second), "new");

  struct stat info {};
  ASSERT_EQ(::stat(second->c_str(), &info), 0);
  // The mask 0077 covers all the group and other permission bits.
  EXPECT_EQ(info.st_mode & 0077, 0u) << "other users get nothing";

  ASSERT_TRUE(att::write_unique_file(folder, "archive.tar.gz", "a"));
  // The number goes before the last extension only, so "archive.tar.gz" splits into "archive.tar"
  // and ".gz". A name without a dot, like README below, gets it at the end.
  EXPECT_EQ(*att::write_unique_file(folder, "archive.tar.gz", "b"), folder / "archive.tar (1).gz");
  ASSERT_TRUE(att::write_unique_file(folder, "README", "a"));
  EXPECT_EQ(*att::write_unique_file(folder, "README", "b"), folder / "README (1)");

  // A link planted under the name is neither followed nor replaced.
  TempDir elsewhere;
  write_text(elsewhere.path() / "target", "keep");
  fs::create_symlink(elsewhere.path() / "target", folder / "x.txt");
  auto beside = att::write_unique_file(folder, "x.txt", "mail");
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, folder / "x (1).txt");
  EXPECT_EQ(read_file(elsewhere.path() / "target"), "keep");

  // The name is cleaned before it is joined to the folder: no path pieces, no control characters, and at
  // most 180 bytes, also when that cuts into the extension.
  struct Case {
    std::string given;
    std::string written;
  };
  // The last name is 178 + 4 = 182 bytes long; cutting it to 180 leaves two bytes of the
  // extension, ".p".
  const Case cases[] = {
      {"../../escape.txt", "escape.txt"},
      {"line\nbreak.txt", "line_break.txt"},
      {std::string(178, 'x') + ".pdf", std::string(178, 'x') + ".p"},
  };
  for (const Case& c : cases) {
    auto written = att::write_unique_file(folder, c.given, "x");
    ASSERT_TRUE(written) << c.given;
    EXPECT_EQ(written->parent_path(), folder);
    EXPECT_EQ(written->filename().string(), c.written);
  }
}

TEST(WriteUniqueFile, GivesUpAfterTheLastNumberedName) {
  TempDir dir;
  write_text(dir.path() / "a.txt", "");
  // Together with the plain name this occupies 10,000 names, so every candidate up to "a
  // (9999).txt" is taken and the search has to end with an error.
  for (int k = 1; k <= 9999; ++k) write_text(dir.path() / ("a (" + std::to_string(k) + ").txt"), "");
  auto full = att::write_unique_file(dir.path(), "a.txt", "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), protocol_error(att::texts::kTooManyNames));

  // A missing folder is reported as a failed write, not as a run of taken names, and it is not
  // created.
  auto missing = att::write_unique_file(dir.path() / "no-such-folder", "a.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), protocol_error(att::texts::kWriteFailed));
}

TEST(FileHasSameContent, AnswersYesOnlyForTheSameRegularFile) {
  TempDir dir;
  // The content is long and the changed byte sits at offset 15000, so a comparison of only the
  // first few kilobytes would miss it. The size stays the same there, which leaves the bytes as
  // the only difference.
  const std::string big(20000, 'q');
  write_text(dir.path() / "same", big);
  EXPECT_TRUE(att::file_has_same_content(dir.path() / "same", big));
  std::string changed = big;
  changed[15000] = 'r';
  EXPECT_FALSE(att::file_has_same_content(dir.path() / "same", changed));
  // Here the whole file is a prefix of the expected content, so matching every byte in the file is
  // not enough.
  EXPECT_FALSE(att::file_has_same_content(dir.path() / "same", big + "x"));
  fs::create_symlink(dir.path() / "same", dir.path() / "link");
  // The link leads to identical content and the answer is still no, because only a regular file
  // under the name itself counts. The missing file below is compared with empty content to show
  // that absent is not taken for empty.
  EXPECT_FALSE(att::file_has_same_content(dir.path() / "link", big));
  EXPECT_FALSE(att::file_has_same_content(dir.path() / "gone", ""));
}

/// A stored message with attachments, opened and saved through the core.
class AttachmentFilesTest : public MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    account_ = add_account("me@example.org");
    inbox_ = add_folders(account_, {{"INBOX"}})["INBOX"];
    MailSpec spec;
    // The tests address these by position: 0 and 1 share a name but not their content, 2 is a
    // script whose name climbs out of the folder, and 3 has an allowed type. Changing the order
    // changes what part(0) to part(3) mean.
    spec.attachments = {{"report.pdf", "%PDF-1 first"},
                        {"report.pdf", "%PDF-1 second"},
                        {"../../evil.sh", "#!/bin/sh\necho owned\n"},
                        {"photo.jpg", "\xFF\xD8\xFF\xE0 not really"}};
    message_ = add_message(account_, inbox_, "1", build_mail(spec));
    // The part ids are read back from the parsed message instead of being written into the tests.
    // Opening it also proves that its body is stored, which loading a part needs.
    auto detail = run(views::message_detail(core(), LocalId::from_row(message_)));
    ASSERT_TRUE(detail) << detail.error().message;
    for (const auto& a : detail->headers.attachments) parts_.push_back(a.part_id);
    ASSERT_EQ(parts_.size(), 4u);
    xdg_.emplace();
  }

  // With open left false this only writes the preview and returns its path; true also hands the
  // file to the desktop. An index out of range throws instead of reading past the ids.
  std::expected<std::string, CoreError> part(std::size_t index, bool open = false) {
    return run(att::materialize_part(core(), LocalId::from_row(message_), parts_.at(index), open));
  }
  // Passes the ids on unchecked, so tests can send empty, repeated or oversized lists.
  std::expected<att::SavePartsResult, CoreError> save(std::vector<std::string> ids, std::string folder) {
    return run(att::save_parts(core(), LocalId::from_row(message_), std::move(ids), std::move(folder)));
  }

  std::int64_t account_ = 0;
  std::int64_t inbox_ = 0;
  std::int64_t message_ = 0;
  std::vector<std::string> parts_;
  std::optional<FakeXdgOpen> xdg_;
};

TEST_F(AttachmentFilesTest, PreviewWritesOnePrivateFilePerPartAndReusesIt) {
  auto first = part(0);
  ASSERT_TRUE(first) << first.error().message;
  const fs::path path(*first);
  EXPECT_EQ(path.filename(), "report.pdf");
  EXPECT_EQ(read_file(path), "%PDF-1 first");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the name has this prefix.
  EXPECT_EQ(path.parent_path().filename().string().rfind("quillpost-attachments-", 0), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the cache directory is private";

  EXPECT_EQ(part(0), *first) << "the same part reuses its file";
  auto second = part(1);
  ASSERT_TRUE(second);
  // Both parts are called "report.pdf" and share one cache directory, so the second gets a number
  // rather than the first one's file.
  EXPECT_EQ(fs::path(*second).filename(), "report (1).pdf");
  auto climbed = part(2);
  ASSERT_TRUE(climbed);
  EXPECT_EQ(fs::path(*climbed).parent_path(), path.parent_path());
  EXPECT_EQ(fs::path(*climbed).filename(), "evil.sh");

  // A cached file changed on disk is never handed out again; other parts still work.
  write_text(path, "tampered");
  EXPECT_EQ(part(0), std::unexpected(protocol_error(att::texts::kCachedFileChanged)));
  EXPECT_TRUE(part(3));
  EXPECT_TRUE(xdg_->opened().empty()) << "previews open nothing";
}

TEST_F(AttachmentFilesTest, OpeningHandsAllowedTypesToTheDesktopAndRefusesScripts) {
  auto opened = part(0, true);
  ASSERT_TRUE(opened) << opened.error().message;
  // The handler received exactly one path, the same one the caller got back.
  EXPECT_EQ(xdg_->opened(), std::vector<std::string>{*opened});

  EXPECT_EQ(part(2, true), std::unexpected(protocol_error(att::texts::kCannotOpenType)));
  EXPECT_EQ(xdg_->opened().size(), 1u) << "a script is never handed over";

  // The two handler failures have different messages: one that runs but exits with a non-zero
  // status gives kNoViewer, and one that cannot be started gives kOpenNotStarted. The removal
  // comes last because no later open could succeed.
  xdg_->exit_with(3);
  EXPECT_EQ(part(1, true), std::unexpected(protocol_error(att::texts::kNoViewer)));
  // The file stays cached: a preview of it answers the same path without writing again.
  auto cached = part(1);
  ASSERT_TRUE(cached);
  EXPECT_EQ(fs::path(*cached).filename(), "report (1).pdf");

  xdg_->remove();
  EXPECT_EQ(part(3, true), std::unexpected(protocol_error(att::texts::kOpenNotStarted)));
}

TEST_F(AttachmentFilesTest, ErrorsOfLoadingParts) {
  // An unknown part of a known message and an unknown message give the same error.
  EXPECT_EQ(run(att::materialize_part(core(), LocalId::from_row(message_), "99", false)),
            std::unexpected(core_error("NotFound", "Item not found", false)));
  EXPECT_EQ(run(att::materialize_part(core(), LocalId::from_row(987654), parts_[0], false)),
            std::unexpected(core_error("NotFound", "Item not found", false)));
  // The final false stores the message without its body, so the request fails on the missing body
  // before the part id matters.
  auto waiting = add_message(account_, inbox_, "2", build_mail(MailSpec{}), 1'700'000'000, false);
  EXPECT_EQ(run(att::materialize_part(core(), LocalId::from_row(waiting), "1", true)),
            std::unexpected(core_error("BodyNotCached", att::texts::kBodyNotCached, true)));

  TempDir out;
  EXPECT_EQ(save({}, out.path().string()), std::unexpected(protocol_error(att::texts::kSelectParts)));
  // All 257 ids are the same, yet the answer is the count message, so the count is checked before
  // duplicates.
  EXPECT_EQ(save(std::vector<std::string>(257, parts_[0]), out.path().string()),
            std::unexpected(protocol_error(att::texts::kSelectParts)));
  EXPECT_EQ(
      save({parts_[0], parts_[0]}, out.path().string()),
      std::unexpected(protocol_error("Invalid data or provider response: Duplicate attachment reference")));
  EXPECT_TRUE(fs::is_empty(out.path())) << "a refused request writes nothing";
}

TEST_F(AttachmentFilesTest, SavingRefusesFoldersThatAreNotPlainDirectories) {
  TempDir out;
  write_text(out.path() / "file", "");
  fs::create_directory(out.path() / "real");
  fs::create_directory_symlink(out.path() / "real", out.path() / "link");
  // One folder for each reason to refuse: a relative path, a path that does not exist, a regular
  // file, and a link as the last component even though it leads to a real directory.
  for (const std::string& folder : {std::string("relative/dir"), (out.path() / "missing").string(),
                                    (out.path() / "file").string(), (out.path() / "link").string()}) {
    // The folder is checked before the part ids: no ids and a bad folder gives the folder message.
    EXPECT_EQ(save({}, folder), std::unexpected(protocol_error(att::texts::kChooseFolder))) << folder;
  }
  EXPECT_TRUE(fs::is_empty(out.path() / "real"));
}

TEST_F(AttachmentFilesTest, SavingWritesEveryPartUnderANewNameInTheResolvedFolder) {
  TempDir out;
  fs::create_directory(out.path() / "real");
  fs::create_directory_symlink(out.path() / "real", out.path() / "via");
  write_text(out.path() / "real" / "report.pdf", "mine");
  // The trailing "." keeps the link from being the last component, so it is followed and the save
  // goes ahead, unlike a path that ends in the link itself.
  auto saved = save({parts_[0], parts_[2], parts_[1]}, (out.path() / "via" / ".").string());
  ASSERT_TRUE(saved) << saved.error().message;
  // Results carry resolved paths, so the expected ones must be resolved too; the temporary
  // directory may itself lie behind a link.
  const fs::path resolved = fs::canonical(out.path() / "real");
  ASSERT_EQ(saved->saved.size(), 3u);
  EXPECT_TRUE(saved->failed.empty());
  // Results follow the order of the request, here parts 0, 2, 1. "report.pdf" is already taken by
  // the file written above, so part 0 gets (1) and part 1, saved last, gets (2).
  EXPECT_EQ(saved->saved[0], (att::SavedPart{parts_[0], (resolved / "report (1).pdf").string()}));
  EXPECT_EQ(saved->saved[1], (att::SavedPart{parts_[2], (resolved / "evil.sh").string()}));
  EXPECT_EQ(saved->saved[2], (att::SavedPart{parts_[1], (resolved / "report (2).pdf").string()}));
  EXPECT_EQ(read_file(resolved / "report.pdf"), "mine") << "an existing file is never replaced";
  EXPECT_EQ(read_file(resolved / "report (2).pdf"), "%PDF-1 second");
  EXPECT_EQ(read_file(resolved / "evil.sh"), "#!/bin/sh\necho owned\n") << "any type may be saved";
  struct stat info {};
  ASSERT_EQ(::stat((resolved / "evil.sh").c_str(), &info), 0);
  // The mask 0111 covers the execute bits of owner, group and others, so even a script is saved as
  // plain data.
  EXPECT_EQ(info.st_mode & 0111, 0u) << "nothing saved is executable";
  EXPECT_TRUE(xdg_->opened().empty());
}

TEST_F(AttachmentFilesTest, PurgingAnAccountRemovesOnlyItsPreviews) {
  const auto other_account = add_account("other@example.org");
  const auto other_inbox = add_folders(other_account, {{"INBOX"}})["INBOX"];
  MailSpec spec;
  spec.attachments = {{"kept.txt", "kept"}};
  const auto other = add_message(other_account, other_inbox, "1", build_mail(spec));
  auto mine = part(0);
  ASSERT_TRUE(mine);
  // A part id is meaningful only within its message: this one was read from the fixture's message
  // but also finds the attachment of the other one.
  auto theirs = run(att::materialize_part(core(), LocalId::from_row(other), parts_[0], false));
  ASSERT_TRUE(theirs) << theirs.error().message;

  ASSERT_TRUE(att::purge_account_previews(core().preview_cache(), core().store(), account_));
  EXPECT_FALSE(fs::exists(*mine));
  EXPECT_TRUE(fs::exists(*theirs));
  // The index entry has to go along with the file, or the cache would still list a preview that is
  // no longer on disk. The one entry left belongs to the other account.
  EXPECT_EQ(core().preview_cache().entries.size(), 1u);
}

}  // namespace
}  // namespace quillpost_core::testing
