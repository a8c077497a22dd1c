// The allowlist comparison of automatic sends, and the summaries and fingerprint of what an approval shows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_agents/send_approvals.hpp"

namespace quillpost_agents {
namespace {

using quillpost_contracts::model::Address;
using quillpost_contracts::model::Draft;

TEST(RecipientAllowlist, ComparesLocalPartsExactlyAndDomainsWithoutCase) {
  struct Case {
    std::string address;
    std::string entry;
    bool same;
  };
  const std::vector<Case> cases = {
      {"bo@example.org", "bo@example.org", true},
      {"bo@example.org", "bo@EXAMPLE.ORG", true},
      {"bo@example.org", "Bo@example.org", false},
      {"a@b@example.org", "a@b@EXAMPLE.org", true},  // split at the last at sign
      {"a@b@example.org", "a@B@example.org", false},
      {"nobody", "nobody", false},                   // no at sign equals nothing
      {"bo@example.org", "bo@example.org ", false},  // no trimming
      {"bo@exämple.org", "bo@EXÄMPLE.org", false},   // no Unicode case folding
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_recipient_address(c.address, c.entry), c.same) << c.address << " / " << c.entry;
  }

  Draft draft;
  draft.to = {Address{std::nullopt, "bo@example.org"}};
  draft.bcc = {Address{std::nullopt, "cy@example.org"}};
  EXPECT_TRUE(has_unlisted_recipient(draft, {"bo@example.org"}));
  EXPECT_FALSE(has_unlisted_recipient(draft, {"cy@example.org", "bo@example.org"}));
  EXPECT_TRUE(has_unlisted_recipient(draft, {}));
  EXPECT_FALSE(has_unlisted_recipient(Draft{}, {}));
}

TEST(SendSnapshot, EveryChangeOfTheDraftOrItsTimeChangesTheFingerprint) {
  Draft draft;
  draft.id = LocalId::from_row(5);
  draft.revision = 2;
  draft.identity_email = "me@example.org";
  draft.to = {Address{std::nullopt, "bo@example.org"}};
  draft.text = "Hello";
  const auto base = draft_snapshot_hash(draft, std::nullopt);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64U);
  EXPECT_EQ(draft_snapshot_hash(draft, std::nullopt), base);
  Draft revised = draft;
  revised.revision = 3;
  Draft copied = draft;
  copied.bcc = {Address{std::nullopt, "cy@example.org"}};
  for (const Draft& changed : {revised, copied}) EXPECT_NE(draft_snapshot_hash(changed, std::nullopt), base);
  EXPECT_NE(draft_snapshot_hash(draft, quillpost_contracts::DateTime{1'900'000'000, 0}), base);

  quillpost_contracts::model::DraftAttachment nameless;
  nameless.mime_type = "application/pdf";
  nameless.size = 1200;
  EXPECT_EQ(send_attachment_summaries({nameless}),
            nlohmann::json::parse(R"([{"filename":null,"mime_type":"application/pdf","size":1200}])"));
}

}  // namespace
}  // namespace quillpost_agents
