/*
 * Checks the folder model from three sides: the text a role is stored as, the rights that decide
 * what a folder accepts, and the type description built for it. The rights tests set flags through
 * grant_all_rights or set_shared_rights and then read them directly or through accepts_drafts. The
 * description test fills its own registry, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/model/folder.hpp"

namespace quillpost_contracts {
namespace {

using model::Folder;
using model::FolderRole;

// Each role is written and read back, so both directions must agree on one spelling. Matching is
// exact: "Inbox" with a capital, the unknown "spam" and empty text give nullopt, not a fallback
// role.
TEST(FolderRoleStore, LowerCaseNamesOnlyAndByteForByte) {
  const std::pair<FolderRole, std::string_view> roles[] = {
      {FolderRole::Inbox, "inbox"},        {FolderRole::Drafts, "drafts"}, {FolderRole::Sent, "sent"},
      {FolderRole::Junk, "junk"},          {FolderRole::Trash, "trash"},   {FolderRole::Archive, "archive"},
      {FolderRole::Outbox, "outbox"},      {FolderRole::All, "all"},       {FolderRole::Flagged, "flagged"},
      {FolderRole::Important, "important"}};
  for (const auto& [role, text] : roles) {
    EXPECT_EQ(model::to_store_text(role), text);
    EXPECT_EQ(model::folder_role_from_store_text(text), role);
  }
  EXPECT_EQ(model::folder_role_from_store_text("Inbox"), std::nullopt);
  EXPECT_EQ(model::folder_role_from_store_text("spam"), std::nullopt);
  EXPECT_EQ(model::folder_role_from_store_text(""), std::nullopt);
}

// Derived flag: can_write turns true for any one of remove, add_items, remove_items, create_child
// or rename. Marking seen, marking keywords and submitting leave it false, so a folder where mail
// can be flagged or sent may still count as not writable.
TEST(SharedFolderRights, WriteFollowsStructuralRightsOnly) {
  struct Case {
    const char* what;
    model::SharedFolderRights rights;
    bool can_write;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"seen only", {.mark_seen = true}, false},
      {"seen and keywords", {.mark_seen = true, .mark_keywords = true}, false},
      {"submit only", {.submit = true}, false},
      {"delete only", {.remove = true}, true},
      {"add only", {.add_items = true}, true},
      {"remove items only", {.remove_items = true}, true},
      {"create child only", {.create_child = true}, true},
      {"rename only", {.rename = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    // Starting from full rights proves that set_shared_rights overwrites old flags instead of
    // merging into them. In the "nothing" row a merge would leave can_write true and fail.
    folder.grant_all_rights();
    folder.set_shared_rights(c.rights);
    EXPECT_EQ(folder.can_write, c.can_write);
    EXPECT_EQ(folder.can_mark_seen, c.rights.mark_seen);
    EXPECT_EQ(folder.can_mark_keywords, c.rights.mark_keywords);
    EXPECT_EQ(folder.can_delete, c.rights.remove);
    EXPECT_EQ(folder.can_submit, c.rights.submit);
    EXPECT_EQ(folder.can_add_items, c.rights.add_items);
  }
}

// Builds a folder with only shared_role set and role left at its default, so the callers can tell
// which of the two a check consults. The add_items right matters to the accepts_drafts checks
// below.
Folder shared_folder(FolderRole shared_role, std::string owner) {
  Folder f;
  f.is_shared = true;
  f.shared_role = shared_role;
  f.owner = std::move(owner);
  f.set_shared_rights({.add_items = true, .submit = true});
  return f;
}

TEST(FolderRoles, SharedFoldersNeverPassForOwnRoleFolders) {
  Folder other_inbox = shared_folder(FolderRole::Inbox, "Boss@Example.org");
  EXPECT_FALSE(other_inbox.has_own_role(FolderRole::Inbox));
  other_inbox.role = FolderRole::Inbox;  // even a stray role does not make it the account's inbox
  EXPECT_FALSE(other_inbox.has_own_role(FolderRole::Inbox));

  Folder own_inbox;
  own_inbox.role = FolderRole::Inbox;
  EXPECT_TRUE(own_inbox.has_own_role(FolderRole::Inbox));
}

TEST(FolderRoles, DraftsFolderMustBeRealAndAcceptMessages) {
  Folder drafts;
  drafts.role = FolderRole::Drafts;
  drafts.grant_all_rights();
  EXPECT_TRUE(drafts.accepts_drafts());

  // Each copy starts from the accepted folder and changes one flag, so a refusal can come from
  // that flag alone.
  Folder read_only = drafts;
  read_only.can_add_items = false;
  EXPECT_FALSE(read_only.accepts_drafts());

  Folder virtual_drafts = drafts;
  virtual_drafts.is_virtual = true;
  EXPECT_FALSE(virtual_drafts.accepts_drafts());

  // Shared folders qualify through shared_role. Both folders here hold the same rights, so the
  // role alone makes Drafts pass and Sent fail.
  EXPECT_TRUE(shared_folder(FolderRole::Drafts, "boss@example.org").accepts_drafts());
  EXPECT_FALSE(shared_folder(FolderRole::Sent, "boss@example.org").accepts_drafts());
}

TEST(FolderDefaults, AFolderThatStatesNoRightsGrantsNone) {
  const Folder f{};
  EXPECT_FALSE(f.is_shared || f.can_write || f.can_mark_seen || f.can_mark_keywords || f.can_add_items ||
               f.can_submit || f.can_remove_items || f.can_create_child || f.can_rename || f.can_delete);
  EXPECT_EQ(f.counts, (model::FolderCounts{0, 0}));
}

TEST(FolderDescriptions, TwelveDefaultableFieldsAndLowerCaseRoles) {
  types::TypeRegistry registry;
  // Describing Folder must also register the types its fields use: FolderRole and FolderCounts are
  // looked up below without being described themselves.
  types::describe_use<Folder>(registry);
  const auto& folder =
      std::get<types::RecordDesc>(registry.find("quillpost_contracts::model::Folder")->description->kind);
  // Stops the test on a wrong size, because the loop and the checks after it index up to 22.
  ASSERT_EQ(folder.fields.fields.size(), 23u);
  const std::vector<types::Marker> defaulted{{"default", "true"}};
  for (std::size_t i = 0; i < 23; ++i) {
    const auto& f = folder.fields.fields[i];
    SCOPED_TRACE(f.name);
    // Positions 6 to 17 inclusive are twelve fields. The test goes by position, so adding or
    // moving a field before can_delete means changing these bounds and the indexes checked below.
    const bool marked = i >= 6 && i <= 17;  // shared_role .. can_delete
    EXPECT_EQ(f.markers, marked ? defaulted : std::vector<types::Marker>{});
  }
  EXPECT_EQ(folder.fields.fields[6].name, "shared_role");
  EXPECT_EQ(folder.fields.fields[17].name, "can_delete");
  EXPECT_EQ(folder.fields.fields[20].name, "counts");

  const auto& role =
      std::get<types::EnumDesc>(registry.find("quillpost_contracts::model::FolderRole")->description->kind);
  ASSERT_EQ(role.variants.size(), 10u);
  EXPECT_EQ(role.variants[7].name, "All");
  EXPECT_EQ(role.markers.size(), 2u);
  const auto& counts = std::get<types::RecordDesc>(
      registry.find("quillpost_contracts::model::FolderCounts")->description->kind);
  EXPECT_EQ(std::get<types::Primitive>(counts.fields.fields[1].type->kind), types::Primitive::u32);
}

}  // namespace
}  // namespace quillpost_contracts
