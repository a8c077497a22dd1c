/*
 * Checks how message data is turned into its stored forms and back, how attachments are looked up,
 * how mail keywords split into flags, and how flag patches apply. The last test fills a type
 * registry and reads back the descriptions of the message types. Each test builds its own values,
 * so they share no state and can run in any order. Within the description test the types must be
 * registered before any path is looked up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/support/flags_patch.hpp"

namespace quillpost_contracts {
namespace {

using identity::LocalId;
using model::Flags;
using model::Importance;
using model::OsIndexState;

// The three stored integers are fixed in both directions, since a changed number would give a
// different meaning to rows already written.
TEST(ImportanceStore, IntegersRoundTripAndOddValuesReadAsNormal) {
  EXPECT_EQ(model::importance_to_store(Importance::Low), -1);
  EXPECT_EQ(model::importance_to_store(Importance::Normal), 0);
  EXPECT_EQ(model::importance_to_store(Importance::High), 1);
  struct Case {
    std::int64_t stored;
    Importance read;
  };
  // Reading never fails: an integer outside -1 to 1 falls back to Normal. It is not clamped to the
  // nearest end, so 5 does not become High and -7 does not become Low.
  const Case cases[] = {{-1, Importance::Low},   {0, Importance::Normal}, {1, Importance::High},
                        {2, Importance::Normal}, {5, Importance::Normal}, {-7, Importance::Normal}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(model::importance_from_store(c.stored), c.read);
  }
  // The stored integers sort in importance order.
  EXPECT_LT(model::importance_to_store(Importance::Low), model::importance_to_store(Importance::Normal));
  EXPECT_LT(model::importance_to_store(Importance::Normal), model::importance_to_store(Importance::High));
}

// None and an absent state are different things: the text "none" reads as OsIndexState::None,
// while the empty text reads as no value.
TEST(OsIndexStateStore, LowerCaseTextsAndEmptyMeansNeverIndexed) {
  EXPECT_EQ(model::to_store_text(OsIndexState::None), "none");
  EXPECT_EQ(model::to_store_text(OsIndexState::Indexed), "indexed");
  EXPECT_EQ(model::to_store_text(OsIndexState::Stale), "stale");
  EXPECT_EQ(model::os_index_state_from_store_text("stale"), OsIndexState::Stale);
  EXPECT_EQ(model::os_index_state_from_store_text("none"), OsIndexState::None);
  EXPECT_EQ(model::os_index_state_from_store_text(""), std::nullopt);
  // Matching is by exact case, and a text that is not recognised gives no value instead of an
  // error.
  EXPECT_EQ(model::os_index_state_from_store_text("Indexed"), std::nullopt);
  // A fresh Message starts with the same absent state that the empty text reads as.
  EXPECT_EQ(model::Message{}.os_index_state, std::nullopt);
}

// A missing id and an empty one are both stored as empty text, so the two can't be told apart
// after a save. A real id is kept unchanged, its trailing "=" included.
TEST(MessageStore, RowWithoutServerIdentityHasNoMadeUpRemoteId) {
  EXPECT_EQ(model::stored_remote_id(std::nullopt), "");
  EXPECT_EQ(model::stored_remote_id(std::string()), "");
  EXPECT_EQ(model::stored_remote_id(std::string("AAMkAD=")), "AAMkAD=");
}

// Looking for "1.2" passes over "1.20", which only begins with it, and "1.2 ", which has a
// trailing blank. It then stops at the third part, so the fourth, with the same id, is never
// returned.
TEST(AttachmentLookup, MatchesPartIdExactlyAndTakesTheFirst) {
  std::vector<model::AttachmentMeta> parts(4);
  parts[0].part_id = "1.20";
  parts[1].part_id = "1.2 ";
  parts[2].part_id = "1.2";
  parts[2].filename = "first.pdf";
  parts[3].part_id = "1.2";
  parts[3].filename = "second.pdf";
  const auto* found = model::find_attachment(parts, "1.2");
  // The fatal check ends the test here on a null result, before the next line reads through the
  // pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->filename, "first.pdf");
  EXPECT_EQ(model::find_attachment(parts, "1.3"), nullptr);

  std::vector<model::AttachmentMeta> cased(1);
  cased[0].part_id = "Att-A";
  EXPECT_EQ(model::find_attachment(cased, "att-a"), nullptr);
  EXPECT_EQ(model::AttachmentMeta{}.mime_type, "application/octet-stream");
}

// Recognised keywords become flags and leave the keyword set; whatever remains keeps its own
// spelling.
TEST(ImapKeywords, SystemFlagsAndJunkMapOntoFlagsInAnyCase) {
  const std::vector<std::string> keywords = {"\\Seen", "$junk", "$Junked",  "\\FLAGGED", "$forwarded",
                                             "Work",   "$JUNK", "\\Recent", "Work",      "\\deleted"};
  auto split = model::split_imap_keywords(keywords);
  // Answered and draft are left alone here, so comparing the whole struct also catches a flag
  // switched on by mistake.
  Flags expected;
  expected.seen = expected.junk = expected.flagged = expected.forwarded = expected.deleted = true;
  EXPECT_EQ(split.flags, expected);
  // "$Junked" stays because only the whole word "$junk" counts, and "\Recent" stays although it
  // looks like a system flag. "Work" was given twice but appears once, as the result is a set.
  EXPECT_EQ(split.keywords, (std::set<std::string>{"$Junked", "Work", "\\Recent"}));

  // The same flag can have different names in the two protocols, so each has its own function.
  EXPECT_EQ(model::imap_flag_name(model::FlagName::Forwarded), "$Forwarded");
  EXPECT_EQ(model::jmap_keyword(model::FlagName::Deleted), "$qp_deleted");
  EXPECT_EQ(model::jmap_keyword(model::FlagName::Junk), "$junk");
}

// A patch field has three states: absent keeps the old value, true sets it and false clears it.
TEST(FlagsPatchApply, PresentValuesReplaceAbsentOnesKeep) {
  Flags flagged_only;
  flagged_only.flagged = true;

  support::FlagsPatch seen_only;
  seen_only.seen = true;
  Flags expected = flagged_only;
  expected.seen = true;
  EXPECT_EQ(support::apply(seen_only, flagged_only), expected);

  // Starting from flagged alone, the present false clears flagged and the present true sets junk,
  // leaving junk as the only flag on.
  support::FlagsPatch clear_flag;
  clear_flag.flagged = false;
  clear_flag.junk = true;
  Flags cleared;
  cleared.junk = true;
  EXPECT_EQ(support::apply(clear_flag, flagged_only), cleared);

  Flags all;
  all.seen = all.flagged = all.answered = all.forwarded = all.draft = all.deleted = all.junk = true;
  EXPECT_TRUE(support::FlagsPatch{}.empty());
  EXPECT_FALSE(seen_only.empty());
  // Running the empty patch over all flags on and then all flags off shows that it neither clears
  // nor sets anything.
  EXPECT_EQ(support::apply(support::FlagsPatch{}, all), all);
  EXPECT_EQ(support::apply(support::FlagsPatch{}, Flags{}), Flags{});
}

// Account 10 is inserted first and would also come first if ids were compared as text ("10" before
// "2"), so finding 2 at the front proves numeric order.
TEST(CategoryRecord, KeywordMappingsAreOrderedByAccountNumber) {
  model::Category category;
  category.keyword_mappings[LocalId::from_row(10)] = "$ten";
  category.keyword_mappings[LocalId::from_row(2)] = "$two";
  EXPECT_EQ(category.keyword_mappings.begin()->first, LocalId::from_row(2));
}

const types::Registration& registered(const types::TypeRegistry& registry, std::string_view path) {
  const auto* entry = registry.find(path);
  EXPECT_NE(entry, nullptr) << path;
  return *entry;
}

// Field positions are part of what is checked: inserting or moving a field shifts the indexes used
// below, and they must be updated with it.
TEST(MessageDescriptions, MessageFieldsMarkersAndReferences) {
  types::TypeRegistry registry;
  types::describe_use<model::Message>(registry);
  types::describe_use<model::Thread>(registry);
  types::describe_use<support::FlagsPatch>(registry);

  const auto& message = std::get<types::RecordDesc>(
      registered(registry, "quillpost_contracts::model::Message").description->kind);
  // The count is a fatal check because the loop and the lookups after it index the fields
  // directly.
  ASSERT_EQ(message.fields.fields.size(), 28u);
  const std::vector<types::Marker> defaulted{{"default", "true"}};
  for (std::size_t i = 0; i < 28; ++i) {
    const auto& f = message.fields.fields[i];
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(f.optional);
    // Only the last two fields, 26 and 27, carry the default marker; the 26 before them must have
    // none.
    EXPECT_EQ(f.markers, i >= 26 ? defaulted : std::vector<types::Marker>{});
  }
  EXPECT_EQ(message.fields.fields[3].name, "remote");
  EXPECT_EQ(std::get<types::ReferenceDesc>(message.fields.fields[3].type->kind).path,
            "quillpost_contracts::identity::RemoteRef");
  EXPECT_EQ(std::get<types::ReferenceDesc>(message.fields.fields[7].type->kind).path,
            "quillpost_contracts::identity::Fingerprint");
  EXPECT_EQ(message.fields.fields[19].name, "keywords");
  EXPECT_EQ(std::get<types::ReferenceDesc>(message.fields.fields[19].type->kind).path, "std::set")
      << "keywords is an ordered set";
  EXPECT_EQ(message.fields.fields[27].name, "os_index_at");

  // Everything a message refers to is registered under the model module.
  for (std::string_view path :
       {"quillpost_contracts::model::Address", "quillpost_contracts::model::Flags",
        "quillpost_contracts::model::FollowUp", "quillpost_contracts::model::Importance",
        "quillpost_contracts::model::AttachmentMeta", "quillpost_contracts::model::OsIndexState"}) {
    EXPECT_NE(registry.find(path), nullptr) << path;
  }

  const auto& index = registered(registry, "quillpost_contracts::model::OsIndexState");
  // The doc text keeps the blank that follows the comment sign, so the expected string starts with
  // a space.
  EXPECT_EQ(index.doc, " Derived metadata only; NULL/None means the item has never been indexed.");
  const auto& index_enum = std::get<types::EnumDesc>(index.description->kind);
  EXPECT_EQ(index_enum.markers, (std::vector<types::Marker>{{"rename_all.serialize", "lowercase"},
                                                            {"rename_all.deserialize", "lowercase"}}));
  // The variant keeps its declared spelling; the lower-case form is expressed only by the two
  // rename markers.
  EXPECT_EQ(index_enum.variants[1].name, "Indexed");
  EXPECT_TRUE(std::get<types::EnumDesc>(
                  registered(registry, "quillpost_contracts::model::Importance").description->kind)
                  .markers.empty());

  const auto& patch = std::get<types::RecordDesc>(
      registered(registry, "quillpost_contracts::support::FlagsPatch").description->kind);
  ASSERT_EQ(patch.fields.fields.size(), 7u);
  // Each patch field is an optional boolean, which is what lets an absent value differ from false.
  for (const auto& f : patch.fields.fields) {
    const auto& inner = std::get<types::OptionalDesc>(f.type->kind);
    EXPECT_EQ(std::get<types::Primitive>(inner.inner->kind), types::Primitive::boolean) << f.name;
  }

  const auto& thread = std::get<types::RecordDesc>(
      registered(registry, "quillpost_contracts::model::Thread").description->kind);
  ASSERT_EQ(thread.fields.fields.size(), 6u);
  // Here optionality sits in the field's type, as an OptionalDesc around the inner type.
  EXPECT_TRUE(std::holds_alternative<types::OptionalDesc>(thread.fields.fields[2].type->kind));
}

}  // namespace
}  // namespace quillpost_contracts
