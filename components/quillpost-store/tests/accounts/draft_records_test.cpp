/*
 * Checks how two stored records are turned to and from JSON text, and how a search record is built
 * from a message. The first two tests feed literal JSON to the deserialize functions, compare the
 * value or the refusal, and check the serialized text character for character. The last one puts a
 * message together with the two small helpers and looks at the joined text fields.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillpost_store/parts/draft_records.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::model::Address;
using quillpost_contracts::model::AttachmentMeta;
using quillpost_contracts::model::Message;

Address address(std::optional<std::string> name, std::string email) {
  Address a;
  a.name = std::move(name);
  a.email = std::move(email);
  return a;
}

AttachmentMeta attachment(std::optional<std::string> filename) {
  AttachmentMeta a;
  a.part_id = "1";
  a.filename = std::move(filename);
  return a;
}

TEST(DraftStateRecord, RefusesAnythingButItsTwoMembers) {
  EXPECT_EQ(DraftState::deserialize(R"({"revision":4294967295,"version":1})").value(),
            (DraftState{1, 4294967295u}));
  // An array is read by position, version first and then revision.
  EXPECT_EQ(DraftState::deserialize("[1,2]").value(), (DraftState{1, 2}));
  // Refused in turn: an unknown member, a missing one, a revision one above the 32-bit maximum
  // accepted above, a version one above the largest eight-bit value, and a repeated member.
  for (const std::string text : {R"({"version":1,"revision":2,"note":"x"})", R"({"version":1})",
                                 R"({"version":1,"revision":4294967296})", R"({"version":256,"revision":1})",
                                 R"({"version":1,"version":1,"revision":1})"}) {
    auto state = DraftState::deserialize(text);
    ASSERT_FALSE(state.has_value()) << text;
    EXPECT_EQ(state.error().kind(), StoreErrorKind::Json);
  }
  EXPECT_EQ((DraftState{1, 3}).serialize(), R"({"version":1,"revision":3})");
}

TEST(SearchDocumentRecord, NeedsFiveTextsAndSkipsOthers) {
  // The closing brace is left off so that a case can append members before it ends the object.
  const std::string full = R"({"subject":"s","from_text":"f","to_text":"t","body":"","attachment_names":"a")";
  auto document = SearchDocument::deserialize(full + R"(,"extra":[1]})");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->serialize(), full + "}");
  // An empty body passes above, but null does not count as text.
  EXPECT_FALSE(SearchDocument::deserialize(R"({"subject":"s","from_text":"f","to_text":"t","body":null,)"
                                           R"("attachment_names":"a"})")
                   .has_value());
  // Unknown members are dropped, yet a repeated known one is refused.
  EXPECT_FALSE(SearchDocument::deserialize(full + R"(,"subject":"again"})").has_value());
  EXPECT_TRUE(SearchDocument::deserialize(R"(["s","f","t","b","a"])").has_value());
}

TEST(SearchDocumentBuilder, JoinsAddressesAndNamedAttachmentsWithSingleBlanks) {
  Message message;
  message.subject = "Quarterly Report";
  message.from = {address("Ann", "ann@x.org"), address(std::nullopt, "bob@x.org")};
  message.cc = {address("Carl", "carl@x.org")};
  message.attachments = {attachment("a.pdf"), attachment(std::nullopt), attachment("b.png")};
  auto document = build_search_document(message, "Body text");
  EXPECT_EQ(document.subject, "Quarterly Report");
  EXPECT_EQ(document.from_text, "Ann ann@x.org  bob@x.org");
  EXPECT_EQ(document.to_text, "");  // cc does not count
  EXPECT_EQ(document.body, "Body text");
  // The attachment without a file name is skipped and leaves no extra blank.
  EXPECT_EQ(document.attachment_names, "a.pdf b.png");

  message.from = {address(std::nullopt, "solo@x.org")};
  message.attachments.clear();
  document = build_search_document(message, "");
  EXPECT_EQ(document.from_text, " solo@x.org");
  EXPECT_EQ(document.attachment_names, "");
}

}  // namespace
}  // namespace quillpost_store
