// Folder deletion of the Exchange provider against the fake Exchange server: a folder goes, with the
// folders below it, only when every one of them is a plain mail folder the account may delete.

#include <gtest/gtest.h>

#include <algorithm>

#include "connected_provider.hpp"

namespace {

using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;

class EwsFolderDeletionTest : public quillpost_ews::testing::ConnectedProviderTest {
 protected:
  EwsFolderDeletionTest() : ConnectedProviderTest(kAccount) {}

  std::size_t deletes() const {
    auto operations = ews_.operations();
    return static_cast<std::size_t>(std::ranges::count(operations, std::string("DeleteFolder")));
  }

  static constexpr LocalId kAccount = LocalId::from_row(7);
};

TEST_F(EwsFolderDeletionTest, AFolderHoldingWhatIsNotMailOrMayNotBeDeletedStays) {
  const std::string inbox = ews_.folder_id("inbox");
  struct Case {
    const char* name;
    std::string folder;
    std::string protected_one;
  };
  std::vector<Case> cases;
  for (const char* folder_class : {"IPF.Appointment", "IPF.Contact", "IPF.Task"}) {
    const std::string top = ews_.add_folder(inbox, std::string("Project ") + folder_class);
    const std::string middle = ews_.add_folder(top, "Notes");
    cases.push_back({folder_class, top, ews_.add_folder(middle, "Held", folder_class)});
  }
  const std::string locked = ews_.add_folder(inbox, "Locked");
  ews_.set_folder_deletable(locked, false);
  cases.push_back({"no Delete right", locked, locked});
  const std::string above = ews_.add_folder(inbox, "Above");
  const std::string below = ews_.add_folder(above, "Below");
  ews_.set_folder_deletable(below, false);
  cases.push_back({"no Delete right below", above, below});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = run(provider_->delete_folder(ref(c.folder)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().auth_error(), AuthError::PermissionDenied);
    EXPECT_EQ(ews_.folder(c.folder)->parent == ews_.folder_id("deleteditems"), false);
    EXPECT_TRUE(ews_.folder(c.protected_one));
  }
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(EwsFolderDeletionTest, APlainTreeGoesToDeletedItemsAndAFolderAlreadyGoneIsDone) {
  const std::string inbox = ews_.folder_id("inbox");
  const std::string top = ews_.add_folder(inbox, "Old");
  const std::string sub = ews_.add_folder(top, "Older");
  ASSERT_TRUE(run(provider_->delete_folder(ref(top))));
  EXPECT_EQ(ews_.folder(top)->parent, ews_.folder_id("deleteditems"));
  EXPECT_EQ(ews_.folder(sub)->parent, top);
  EXPECT_EQ(deletes(), 1u);

  // Inside Deleted Items already: nothing to do.
  ASSERT_TRUE(run(provider_->delete_folder(ref(top))));
  EXPECT_EQ(deletes(), 1u);

  const std::string gone = ews_.add_folder(inbox, "Gone");
  ews_.remove_folder(gone);
  auto done = run(provider_->delete_folder(ref(gone)));
  EXPECT_TRUE(done) << done.error().display_text();
  EXPECT_EQ(deletes(), 1u);
}

}  // namespace
