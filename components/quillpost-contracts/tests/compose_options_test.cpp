/*
 * Checks the default values of ComposeOptions, the header text for each importance level, and the
 * description that ComposeOptions puts into a type registry. The description test starts from an
 * empty registry, so what it finds there comes from one describe_use call.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/support/compose_options.hpp"

namespace quillpost_contracts::support {
namespace {

TEST(ComposeOptionsDefaults, DefaultsAreNormalOwnAndNoReceipts) {
  const ComposeOptions o{};
  EXPECT_EQ(o.priority, model::Importance::Normal);
  EXPECT_FALSE(o.request_read_receipt || o.request_delivery_receipt);
  EXPECT_EQ(o.sender_mode, SenderMode::Own);
  EXPECT_EQ(o.delegated_owner, std::nullopt);
  EXPECT_EQ(o.delegated_identity, std::nullopt);
}

// The numbers run against the importance: High gives 1, Normal 3 and Low 5.
TEST(PriorityHeaders, ImportanceAndXPriority) {
  EXPECT_EQ(importance_header_value(model::Importance::High), "high");
  EXPECT_EQ(x_priority_value(model::Importance::High), "1");
  EXPECT_EQ(importance_header_value(model::Importance::Normal), "normal");
  EXPECT_EQ(x_priority_value(model::Importance::Normal), "3");
  EXPECT_EQ(importance_header_value(model::Importance::Low), "low");
  EXPECT_EQ(x_priority_value(model::Importance::Low), "5");
}

TEST(ComposeOptionsDescription, StrictAndEveryFieldDefaultable) {
  // Strictness belongs to the compile-time description, so a mismatch stops the build instead of
  // failing a run.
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
  // SenderMode is not described directly; it is registered because a field of ComposeOptions
  // refers to it.
  const auto* mode = registry.find("quillpost_contracts::support::SenderMode");
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(std::get<types::EnumDesc>(mode->description->kind).variants[1].name, "OnBehalf");
}

}  // namespace
}  // namespace quillpost_contracts::support
