// JSON forms of the mail records: addresses, flags, attachments, messages, folders and the
// stored metadata of message transfers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_outcomes.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/flags.hpp"
#include "quillpost_contracts/model/folder.hpp"
#include "quillpost_contracts/model/message.hpp"
#include "quillpost_contracts/support/message_meta.hpp"

namespace quillpost_contracts::json {
namespace {

using test_helpers::tree_outcome;

using identity::Fingerprint;
using identity::LocalId;
using namespace model;  // NOLINT(google-build-using-namespace): test brevity

std::string fingerprint_text(std::uint8_t first) {
  std::string out = "[" + std::to_string(first);
  for (int i = 1; i < 32; ++i) out += ",0";
  return out + "]";
}

Fingerprint fingerprint(std::uint8_t first) {
  Fingerprint f{};
  f.bytes[0] = first;
  return f;
}

Message sample_message() {
  Message m;
  m.id = LocalId::from_row(42);
  m.account_id = LocalId::from_row(1);
  m.folder_id = LocalId::from_row(7);
  m.remote = identity::RemoteRef{LocalId::from_row(1), "1234", std::nullopt};
  m.fingerprint = fingerprint(1);
  m.thread_id = LocalId::from_row(9);
  m.blob_ref = fingerprint(1);
  m.size = 2048;
  m.received_at = DateTime{1714550400, 0};
  m.from = {Address{"Ann", "ann@example.org"}};
  m.to = {Address{std::nullopt, "bob@example.org"}};
  m.subject = "Hi \"there\"";
  m.snippet = "line1\nline2";
  m.flags.seen = true;
  m.keywords = {"b", "a", "B"};
  m.categories = {LocalId::from_row(10), LocalId::from_row(9)};
  m.follow_up =
      FollowUp{CalendarDate{std::chrono::year(2026), std::chrono::March, std::chrono::day(5)}, false};
  m.has_attachments = true;
  m.attachments = {AttachmentMeta{"2", "a.png", "image/png", 10, std::nullopt, std::nullopt}};
  return m;
}

TEST(JsonMail, MessageGoldenInFieldOrderAndInTreeOrder) {
  const std::string f1 = fingerprint_text(1);
  EXPECT_EQ(
      to_json_text(sample_message()),
      R"({"id":"42","account_id":"1","folder_id":"7","remote":{"account_id":"1","remote_id":"1234","remote_rev":null},)"
      R"("fingerprint":)" +
          f1 + R"(,"message_id":null,"thread_id":"9","blob_ref":)" + f1 +
          R"(,"size":2048,"received_at":"2024-05-01T08:00:00Z","sent_at":null,)"
          R"("from":[{"name":"Ann","email":"ann@example.org"}],"to":[{"name":null,"email":"bob@example.org"}],)"
          R"("cc":[],"bcc":[],"reply_to":[],"subject":"Hi \"there\"","snippet":"line1\nline2",)"
          R"("flags":{"seen":true,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false},)"
          R"("keywords":["B","a","b"],"categories":["9","10"],"follow_up":{"due":"2026-03-05","done":false},)"
          R"("importance":"Normal","has_attachments":true,)"
          R"("attachments":[{"part_id":"2","filename":"a.png","mime_type":"image/png","size":10,"content_id":null,"blob_ref":null}],)"
          R"("body_cached":false,"os_index_state":null,"os_index_at":null})");

  auto tree = to_tree(sample_message());
  std::vector<std::string> keys;
  for (const auto& [key, value] : tree.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id",
                                            "attachments",
                                            "bcc",
                                            "blob_ref",
                                            "body_cached",
                                            "categories",
                                            "cc",
                                            "fingerprint",
                                            "flags",
                                            "folder_id",
                                            "follow_up",
                                            "from",
                                            "has_attachments",
                                            "id",
                                            "importance",
                                            "keywords",
                                            "message_id",
                                            "os_index_at",
                                            "os_index_state",
                                            "received_at",
                                            "remote",
                                            "reply_to",
                                            "sent_at",
                                            "size",
                                            "snippet",
                                            "subject",
                                            "thread_id",
                                            "to"}));
  EXPECT_EQ(
      dump_tree(tree["flags"]),
      R"({"answered":false,"deleted":false,"draft":false,"flagged":false,"forwarded":false,"junk":false,"seen":true})");
  EXPECT_EQ(dump_tree(tree["follow_up"]), R"({"done":false,"due":"2026-03-05"})");
  EXPECT_EQ(dump_tree(tree["from"]), R"([{"email":"ann@example.org","name":"Ann"}])");
  EXPECT_EQ(dump_tree(tree["categories"]), R"(["9","10"])");

  Message none = sample_message();
  none.os_index_state = OsIndexState::None;
  none.follow_up.reset();
  std::string text = to_json_text(none);
  EXPECT_NE(text.find(R"("follow_up":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("os_index_state":"none","os_index_at":null})"), std::string::npos);
}

TEST(JsonMail, FolderGolden) {
  Folder f;
  f.id = LocalId::from_row(3);
  f.account_id = LocalId::from_row(1);
  f.name = "Inbox";
  f.full_path = "INBOX";
  f.role = FolderRole::Inbox;
  f.can_write = true;
  f.remote = identity::RemoteRef{LocalId::from_row(1), "INBOX", "v1"};
  f.counts = FolderCounts{12, 3};
  f.is_subscribed = true;
  EXPECT_EQ(
      to_json_text(f),
      R"({"id":"3","account_id":"1","parent_id":null,"name":"Inbox","full_path":"INBOX","role":"inbox",)"
      R"("shared_role":null,"owner":null,"is_shared":false,"can_write":true,"can_mark_seen":false,)"
      R"("can_mark_keywords":false,"can_add_items":false,"can_submit":false,"can_remove_items":false,)"
      R"("can_create_child":false,"can_rename":false,"can_delete":false,)"
      R"("remote":{"account_id":"1","remote_id":"INBOX","remote_rev":"v1"},"sync_token":null,)"
      R"("counts":{"total":12,"unread":3},"is_subscribed":true,"is_virtual":false})");
  f.role.reset();
  EXPECT_NE(to_json_text(f).find(R"("role":null,"shared_role":null)"), std::string::npos);
}

TEST(JsonMail, AddressReader) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"email":"a@b"})", R"({"name":null,"email":"a@b"})"},
      {R"({"name":"A","email":"","display":"x"})", R"({"name":"A","email":""})"},
      {R"(["A","a@b"])", R"({"name":"A","email":"a@b"})"},
      {R"([null,"a@b"])", R"({"name":null,"email":"a@b"})"},
      {R"({"name":"A"})", "missing field `email`"},
      {R"({})", "missing field `email`"},
      {R"({"name":5,"email":"a@b"})", "invalid type: integer `5`, expected a string"},
      {R"(["a@b"])", "invalid length 1, expected struct Address with 2 elements"},
      {R"(["A","a@b",1])", "invalid length 3, expected fewer elements in array"},
      {R"("a@b")", "invalid type: string \"a@b\", expected struct Address"},
      {"null", "invalid type: null, expected struct Address"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<Address>(input), expected) << input;
  EXPECT_EQ(tree_outcome<std::vector<Address>>("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(tree_outcome<std::vector<Address>>(R"({"email":"a@b"})"),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(tree_outcome<std::vector<Address>>(R"([{"email":"a@b"},{"name":"x"}])"), "missing field `email`");
  EXPECT_EQ(tree_outcome<std::optional<Address>>("null"), "null");
}

TEST(JsonMail, FlagsReader) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"flagged":true,"answered":false,"forwarded":false,"draft":false,"deleted":false})",
       "missing field `seen`"},
      {R"({"seen":true,"flagged":true,"answered":false,"forwarded":false,"draft":false,"deleted":false})",
       "missing field `junk`"},
      {R"({"seen":1,"flagged":true,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"([true,false,false,false,false,false,true])",
       R"({"seen":true,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":true})"},
      {R"([true,false])", "invalid length 2, expected struct Flags with 7 elements"},
      {"true", "invalid type: boolean `true`, expected struct Flags"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<Flags>(input), expected) << input;
}

TEST(JsonMail, AttachmentMetaReader) {
  const std::string hex(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"part_id":"2","mime_type":"image/png","size":0})",
       R"({"part_id":"2","filename":null,"mime_type":"image/png","size":0,"content_id":null,"blob_ref":null})"},
      {R"(["2",null,"image/png",5,null,null])",
       R"({"part_id":"2","filename":null,"mime_type":"image/png","size":5,"content_id":null,"blob_ref":null})"},
      {R"({"part_id":"2","mime_type":"t/p","size":1,"blob_ref":)" + fingerprint_text(3) + "}",
       R"({"part_id":"2","filename":null,"mime_type":"t/p","size":1,"content_id":null,"blob_ref":)" +
           fingerprint_text(3) + "}"},
      {R"({"part_id":"2","mime_type":"image/png","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"part_id":"2","mime_type":"image/png","size":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"part_id":"2","mime_type":"t/p","size":1,"blob_ref":")" + hex + "\"}",
       "invalid type: string \"" + hex + "\", expected an array of length 32"},
      {R"({"filename":"x"})", "missing field `part_id`"},
      {R"({"part_id":"2","size":1})", "missing field `mime_type`"},
      {R"({"part_id":"2","mime_type":"t/p"})", "missing field `size`"},
      {R"(["2",null,"image/png",5,null])",
       "invalid length 5, expected struct AttachmentMeta with 6 elements"},
      {"3", "invalid type: integer `3`, expected struct AttachmentMeta"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_outcome<AttachmentMeta>(input), expected) << input;
}

TEST(JsonMail, MessageMetaKeepsKeywordsAsAList) {
  using support::MessageMeta;
  const std::string flags =
      R"({"seen":false,"flagged":false,"answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"received_at":"2024-05-01T10:00:00+02:00","flags":)" + flags + R"(,"keywords":["x","x"]})",
       R"({"received_at":"2024-05-01T08:00:00Z","flags":)" + flags + R"(,"keywords":["x","x"]})"},
      {R"({})", "missing field `received_at`"},
      {R"({"received_at":"2024-05-01T08:00:00Z","flags":)" + flags + "}", "missing field `keywords`"},
      {R"({"received_at":"2024-05-01T08:00:00Z","flags":)" + flags + R"(,"keywords":null})",
       "invalid type: null, expected a sequence"},
      {R"(["2024-05-01T08:00:00Z",)" + flags + "]",
       "invalid length 2, expected struct MessageMeta with 3 elements"},
      {"[]", "invalid length 0, expected struct MessageMeta with 3 elements"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(tree_outcome<MessageMeta>(input), expected) << input;
}

TEST(JsonMail, AttachmentLookupMatchesPartIdsExactly) {
  std::vector<AttachmentMeta> list = {
      AttachmentMeta{"1.20", {}, "a/b", 1, {}, {}}, AttachmentMeta{"1.2 ", {}, "a/b", 2, {}, {}},
      AttachmentMeta{"X", {}, "a/b", 3, {}, {}}, AttachmentMeta{"1.2", {}, "a/b", 4, {}, {}},
      AttachmentMeta{"1.2", {}, "a/b", 5, {}, {}}};
  ASSERT_NE(find_attachment(list, "1.2"), nullptr);
  EXPECT_EQ(find_attachment(list, "1.2")->size, 4u);
  EXPECT_EQ(find_attachment(list, "x"), nullptr);
}

}  // namespace
}  // namespace quillpost_contracts::json
