#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/support/compose_options.hpp"

namespace quillpost_contracts::support {
namespace {

using model::Folder;
using model::FolderRole;

ComposeOptions options(SenderMode mode, std::optional<std::string> owner,
                       std::optional<std::string> identity) {
  ComposeOptions o;
  o.sender_mode = mode;
  o.delegated_owner = std::move(owner);
  o.delegated_identity = std::move(identity);
  return o;
}

std::vector<Folder> account_with_shared_inbox(std::string owner, bool can_submit) {
  Folder inbox;
  inbox.is_shared = true;
  inbox.shared_role = FolderRole::Inbox;
  inbox.owner = std::move(owner);
  inbox.can_submit = can_submit;
  Folder own;
  own.role = FolderRole::Inbox;
  own.grant_all_rights();
  return {own, inbox};
}

TEST(ComposeOptionsDefaults, DefaultsAreNormalOwnAndNoReceipts) {
  const ComposeOptions o{};
  EXPECT_EQ(o.priority, model::Importance::Normal);
  EXPECT_FALSE(o.request_read_receipt || o.request_delivery_receipt);
  EXPECT_EQ(o.sender_mode, SenderMode::Own);
  EXPECT_EQ(o.delegated_owner, std::nullopt);
  EXPECT_EQ(o.delegated_identity, std::nullopt);
}

TEST(DraftSenderRules, FirstFailingRuleDecides) {
  const auto shared = account_with_shared_inbox("Boss@Example.org", true);
  const auto no_submit = account_with_shared_inbox("boss@example.org", false);
  struct Case {
    const char* what;
    ComposeOptions options;
    const std::vector<Folder>* folders;
    std::string_view error;
  };
  const Case cases[] = {
      {"own", options(SenderMode::Own, std::nullopt, std::nullopt), &shared, ""},
      {"own with identity only", options(SenderMode::Own, std::nullopt, "me@example.org"), &shared,
       kClearDelegatedSender},
      {"own with owner", options(SenderMode::Own, "boss@example.org", std::nullopt), &shared,
       kClearDelegatedSender},
      {"send as without mailbox", options(SenderMode::SendAs, std::nullopt, std::nullopt), &shared,
       kChooseDelegatedMailbox},
      {"on behalf allowed", options(SenderMode::OnBehalf, "boss@example.org", "me@example.org"), &shared, ""},
      {"send as allowed", options(SenderMode::SendAs, "BOSS@example.org", "me@example.org"), &shared, ""},
      {"identity absent", options(SenderMode::SendAs, "boss@example.org", std::nullopt), &shared,
       kDelegatedPermissionGone},
      {"identity differs in case", options(SenderMode::SendAs, "boss@example.org", "Me@example.org"), &shared,
       kDelegatedPermissionGone},
      {"inbox without submission", options(SenderMode::SendAs, "boss@example.org", "me@example.org"),
       &no_submit, kDelegatedPermissionGone},
      {"another owner", options(SenderMode::OnBehalf, "other@example.org", "me@example.org"), &shared,
       kDelegatedPermissionGone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check_draft_sender(c.options, "me@example.org", *c.folders);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(BuiltSenderRules, AuthorIdentityAndDistinctAddresses) {
  struct Case {
    const char* what;
    ComposeOptions options;
    std::string_view author;
    std::optional<std::string_view> identity;
    std::string_view error;
  };
  const Case cases[] = {
      {"own", options(SenderMode::Own, std::nullopt, std::nullopt), "me@example.org", "me@example.org", ""},
      {"own with delegated", options(SenderMode::Own, "boss@example.org", std::nullopt), "me@example.org",
       std::nullopt, kOwnMessageDelegated},
      {"on behalf", options(SenderMode::OnBehalf, "boss@example.org", "me@example.org"), "boss@example.org",
       "me@example.org", ""},
      {"no identity", options(SenderMode::SendAs, "boss@example.org", "me@example.org"), "boss@example.org",
       std::nullopt, kChooseOwnIdentity},
      {"author is not the owner", options(SenderMode::SendAs, "boss@example.org", "me@example.org"),
       "me@example.org", "me@example.org", kDelegatedSenderMismatch},
      {"identity mismatch", options(SenderMode::SendAs, "boss@example.org", "me@example.org"),
       "boss@example.org", "other@example.org", kDelegatedSenderMismatch},
      {"same address in other case", options(SenderMode::SendAs, "me@example.org", "ME@example.org"),
       "me@example.org", "ME@example.org", kDelegatedSenderMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = check_built_sender(c.options, c.author, c.identity);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(PriorityHeaders, ImportanceAndXPriority) {
  EXPECT_EQ(importance_header_value(model::Importance::High), "high");
  EXPECT_EQ(x_priority_value(model::Importance::High), "1");
  EXPECT_EQ(importance_header_value(model::Importance::Normal), "normal");
  EXPECT_EQ(x_priority_value(model::Importance::Normal), "3");
  EXPECT_EQ(importance_header_value(model::Importance::Low), "low");
  EXPECT_EQ(x_priority_value(model::Importance::Low), "5");
}

TEST(ComposeOptionsDescription, StrictAndEveryFieldDefaultable) {
  static_assert(reflect::description_of<ComposeOptions>.strictness == reflect::Strictness::strict);
  types::TypeRegistry registry;
  types::describe_use<ComposeOptions>(registry);
  const auto* entry = registry.find("quillpost_contracts::support::ComposeOptions");
  ASSERT_NE(entry, nullptr);
  const auto& record = std::get<types::RecordDesc>(entry->description->kind);
  ASSERT_EQ(record.fields.fields.size(), 6u);
  for (const auto& f : record.fields.fields) {
    EXPECT_EQ(f.markers, (std::vector<types::Marker>{{"default", "true"}})) << f.name;
  }
  EXPECT_EQ(std::get<types::ReferenceDesc>(record.fields.fields[0].type->kind).path,
            "quillpost_contracts::model::Importance");
  const auto* mode = registry.find("quillpost_contracts::support::SenderMode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(std::get<types::EnumDesc>(mode->description->kind).variants[1].name, "OnBehalf");
}

}  // namespace
}  // namespace quillpost_contracts::support
