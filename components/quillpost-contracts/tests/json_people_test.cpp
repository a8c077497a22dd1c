// JSON forms of contacts with their labelled values, tasks and notes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_outcomes.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/contact.hpp"
#include "quillpost_contracts/model/note.hpp"
#include "quillpost_contracts/model/task.hpp"

namespace quillpost_contracts::json {
namespace {

using test_helpers::kZeros;

using identity::LocalId;
using namespace model;  // NOLINT(google-build-using-namespace): test brevity

template <class T>
std::vector<std::string> tree_keys(const T& value) {
  std::vector<std::string> keys;
  const auto tree = to_tree(value);
  for (const auto& [key, member] : tree.items()) keys.push_back(key);
  return keys;
}

TEST(JsonContact, GoldenAndTreeOrder) {
  Contact c;
  c.id = LocalId::from_row(8);
  c.addressbook_id = LocalId::from_row(2);
  c.remote = identity::RemoteRef{LocalId::from_row(1), "c.vcf", "e"};
  c.uid = "u";
  c.display_name = "Ann Lee";
  c.emails = {Labelled{"work", "ann@example.org"}};
  c.addresses = {Labelled{"home", "1 Main St\nTown"}};
  EXPECT_EQ(
      to_json_text(c),
      R"({"id":"8","addressbook_id":"2","remote":{"account_id":"1","remote_id":"c.vcf","remote_rev":"e"},"uid":"u",)"
      R"("vcard_blob_ref":)" +
          kZeros +
          R"(,"display_name":"Ann Lee","given":"","family":"","org":"","title":"",)"
          R"("emails":[{"label":"work","value":"ann@example.org"}],"phones":[],)"
          R"("addresses":[{"label":"home","value":"1 Main St\nTown"}],"photo_blob_ref":null,"notes":"","etag":null})");
  EXPECT_EQ(tree_keys(c),
            (std::vector<std::string>{"addressbook_id", "addresses", "display_name", "emails", "etag",
                                      "family", "given", "id", "notes", "org", "phones", "photo_blob_ref",
                                      "remote", "title", "uid", "vcard_blob_ref"}));
}

TEST(JsonContact, LabelledListReader) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([{"label":"w","value":"a@b","type":"x"}])", R"([{"label":"w","value":"a@b"}])"},
      {R"([["w","a@b"]])", R"([{"label":"w","value":"a@b"}])"},
      {R"([{"label":"w","label":"v","value":"a@b"}])", R"([{"label":"v","value":"a@b"}])"},
      {R"([{"label":"w"}])", "missing field `value`"},
      {R"([{}])", "missing field `label`"},
      {R"([["w"]])", "invalid length 1, expected struct Labelled with 2 elements"},
      {R"([[]])", "invalid length 0, expected struct Labelled with 2 elements"},
      {R"([["w","a","b"]])", "invalid length 3, expected fewer elements in array"},
      {R"([[5,"a"]])", "invalid type: integer `5`, expected a string"},
      {R"(["w"])", "invalid type: string \"w\", expected struct Labelled"},
      {R"({"label":"w","value":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = from_tree<std::vector<Labelled>>(parse_tree(input).value());
    EXPECT_EQ(r ? to_json_text(*r) : r.error().text, expected) << input;
  }
}

TEST(JsonTask, DetailGoldenWithDatesAndTreeOrder) {
  TaskDetail d;
  d.task.id = LocalId::from_row(4);
  d.task.list_id = LocalId::from_row(3);
  d.task.uid = "t1";
  d.task.remote = identity::RemoteRef{LocalId::from_row(1), "t1.ics", std::nullopt};
  d.task.title = "Report";
  d.task.due = TaskDate::date("2024-05-31");
  d.sync_state = "synced";
  EXPECT_EQ(
      to_json_text(d),
      R"({"task":{"id":"4","list_id":"3","uid":"t1","remote":{"account_id":"1","remote_id":"t1.ics","remote_rev":null},)"
      R"("vtodo_blob_ref":)" +
          kZeros +
          R"(,"title":"Report","description":"","start":null,"due":{"Date":"2024-05-31"},"tz":null,)"
          R"("status":"NeedsAction","percent_complete":0,"priority":0,"completed_at":null},)"
          R"("revision":)" +
          kZeros + R"(,"sync_state":"synced"})");
  d.task.due = TaskDate::instant(DateTime{1714550400, 0});
  d.task.status = TaskStatus::Completed;
  d.task.completed_at = DateTime{1714550400, 0};
  std::string text = to_json_text(d);
  EXPECT_NE(text.find(R"("due":{"Instant":"2024-05-01T08:00:00Z"},"tz":null,"status":"Completed")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("completed_at":"2024-05-01T08:00:00Z"})"), std::string::npos);
  EXPECT_EQ(tree_keys(d), (std::vector<std::string>{"revision", "sync_state", "task"}));
  EXPECT_EQ(tree_keys(d.task),
            (std::vector<std::string>{"completed_at", "description", "due", "id", "list_id",
                                      "percent_complete", "priority", "remote", "start", "status", "title",
                                      "tz", "uid", "vtodo_blob_ref"}));
  // The store keeps tasks in this form and reads them back.
  EXPECT_EQ(read_json<Task>(to_json_text(d.task)).value(), d.task);
}

TEST(JsonNote, Golden) {
  Note n;
  n.id = "n-1";
  n.account_id = LocalId::from_row(1);
  n.title = "T";
  n.body = "B";
  n.revision = -2;
  n.created_at = "2024-05-01 08:00:00";
  n.updated_at = "2024-05-01 08:00:00";
  EXPECT_EQ(
      to_json_text(n),
      R"({"id":"n-1","account_id":"1","title":"T","body":"B","labels":[],"source_message_id":null,"revision":-2,)"
      R"("sync_state":"local","deleted_at":null,"created_at":"2024-05-01 08:00:00","updated_at":"2024-05-01 08:00:00"})");
}

}  // namespace
}  // namespace quillpost_contracts::json
