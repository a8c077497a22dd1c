/*
 * Checks the type descriptions that the store registers for its interface, and the JSON form of
 * the download policy. Each lookup goes from a full path through the registry to a record
 * description, whose fields are then compared by name, order, nullability and primitive type. A
 * changed field in one of these records therefore shows up here as a failed expectation.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/store_types.hpp"

namespace quillpost_store {
namespace {

namespace types = quillpost_contracts::types;

// The returned reference points into the registry, so the registry must outlive it. std::get
// throws if the path names something other than a record.
const types::RecordDesc& record_of(const types::TypeRegistry& registry, std::string_view path) {
  const auto* entry = registry.find(path);
  EXPECT_NE(entry, nullptr) << path;
  return std::get<types::RecordDesc>(entry->description->kind);
}

// Only the outermost kind counts: an optional inside another type does not make the field
// nullable.
bool nullable(const types::FieldDesc& field) {
  return std::holds_alternative<types::OptionalDesc>(field.type->kind);
}

TEST(StoreInterfaceTypes, RegisterWithTheirFieldsAndNullability) {
  types::TypeRegistry registry;
  register_store_interface_types(registry);

  const auto& page = record_of(registry, "quillpost_store::message_rows::CursorMessagePage");
  ASSERT_EQ(page.fields.fields.size(), 2u);
  EXPECT_EQ(page.fields.fields[1].name, "next_cursor");
  EXPECT_TRUE(nullable(page.fields.fields[1]));
  EXPECT_FALSE(nullable(page.fields.fields[0]));

  const auto& row = record_of(registry, "quillpost_store::message_rows::MessageRow");
  ASSERT_EQ(row.fields.fields.size(), 19u);
  // The server reference is always present; one the server has not named yet has an empty remote id.
  for (const auto& field : row.fields.fields) {
    // Comparing two booleans checks both directions: the two named fields must be nullable, and
    // the other 17 must not be.
    EXPECT_EQ(nullable(field), field.name == "message_id" || field.name == "sent_at") << field.name;
  }

  const auto& policy = record_of(registry, "quillpost_store::mail_download::MailDownloadPolicy");
  ASSERT_EQ(policy.fields.fields.size(), 2u);
  // The window is described by a path to another type and not inline, so that type has to be
  // registered as well, which the next check covers.
  EXPECT_EQ(std::get<types::ReferenceDesc>(policy.fields.fields[1].type->kind).path,
            "quillpost_contracts::model::SyncWindow");
  EXPECT_NE(registry.find("quillpost_contracts::model::SyncWindow"), nullptr);

  // Counts are signed 64-bit, cache figures unsigned 64-bit, each under its own module.
  const auto primitives = [](const types::RecordDesc& record) {
    // std::get throws for a field that is not a plain primitive, so an optional count would fail
    // here too.
    std::vector<std::pair<std::string, types::Primitive>> out;
    for (const auto& field : record.fields.fields)
      out.emplace_back(field.name, std::get<types::Primitive>(field.type->kind));
    return out;
  };
  using P = types::Primitive;
  EXPECT_EQ(primitives(record_of(registry, "quillpost_store::mail_notifications::UnifiedFolderCounts")),
            (std::vector<std::pair<std::string, P>>{
                {"inbox", P::i64}, {"drafts", P::i64}, {"sent", P::i64}, {"trash", P::i64}}));
  EXPECT_EQ(primitives(record_of(registry, "quillpost_store::content_cache::ContentCacheStatus")),
            (std::vector<std::pair<std::string, P>>{{"cache_limit", P::u64},
                                                    {"cached_bytes", P::u64},
                                                    {"max_limit", P::u64},
                                                    {"over_limit", P::boolean}}));
}

// A window with a number is written as an object with one member, {"Days":14}, while the one
// without data is a bare string, "All".
TEST(StoreInterfaceTypes, DownloadPolicyWindowUsesTheSyncWindowForm) {
  mail_download::MailDownloadPolicy policy{true, quillpost_contracts::model::SyncWindow::last_days(14)};
  EXPECT_EQ(write_stored_json(policy), R"({"download_on_open":true,"window":{"Days":14}})");
  policy.window = quillpost_contracts::model::SyncWindow::all();
  EXPECT_EQ(write_stored_json(policy), R"({"download_on_open":true,"window":"All"})");
}

}  // namespace
}  // namespace quillpost_store
