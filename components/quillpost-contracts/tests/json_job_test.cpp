// JSON forms of jobs, their scopes, progress and items.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/job.hpp"

namespace quillpost_contracts::json {
namespace {

using identity::LocalId;
using namespace model;  // NOLINT(google-build-using-namespace): test brevity

// The whole text is compared, so the order of the fields, the nulls and the letter case are all
// fixed by this test. The options are given with `b` first to show that their names come out
// sorted, and `1.0` keeps its point.
TEST(JsonJob, JobGolden) {
  Job j;
  j.id = LocalId::from_row(12);
  j.kind = JobKind::MoveMessages;
  // The members are filled by position: account, folders, calendars, address books, recursive. The
  // three lists sit side by side and all hold ids, so swapping two of them would show in the text
  // below and not when compiling.
  j.source = Scope{LocalId::from_row(3), {LocalId::from_row(9), LocalId::from_row(10)}, {}, {}, false};
  j.target = Scope{LocalId::from_row(4), {}, {}, {}, true};
  j.options = read_json<JsonValue>(R"({"b":1.0,"a":[true,null]})").value();
  j.state = JobState::Cancelled;
  j.created_at = DateTime{1714550400, 0};
  // The second member counts nanoseconds: 250'000'000 is written as `.250`, while the zero in
  // `created_at` leaves the fraction out.
  j.updated_at = DateTime{1714550401, 250'000'000};
  j.progress = JobProgress{5, 0, 0, 0};
  EXPECT_EQ(
      to_json_text(j),
      R"({"id":"12","kind":"MoveMessages",)"
      R"("source":{"account_id":"3","folder_ids":["9","10"],"calendar_ids":[],"addressbook_ids":[],"recursive":false},)"
      R"("target":{"account_id":"4","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":true},)"
      R"("options":{"a":[true,null],"b":1.0},"state":"cancelled","created_at":"2024-05-01T08:00:00Z",)"
      R"("updated_at":"2024-05-01T08:00:01.250Z","progress":{"total":5,"done":0,"failed":0,"skipped":0},"error":null})");
}

// Empty lists and `recursive` have no default when read, so each must be present. When several
// fields are missing, the first in field order is named: the fourth row lacks three and reports
// `account_id`. The array form fills the same fields by position.
TEST(JsonJob, StoredScopeNeedsAllFiveFields) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"account_id":"3","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false})",
       R"({"account_id":"3","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false})"},
      {R"(["3",["1"],[],[],true])",
       R"({"account_id":"3","folder_ids":["1"],"calendar_ids":[],"addressbook_ids":[],"recursive":true})"},
      {R"({"account_id":"3","folder_ids":[],"calendar_ids":[],"recursive":false})",
       "missing field `addressbook_ids`"},
      {R"({"folder_ids":[],"recursive":false})", "missing field `account_id`"},
      {R"({"account_id":"3","account_id":"4","folder_ids":[],"calendar_ids":[],"addressbook_ids":[],"recursive":false})",
       "duplicate field `account_id`"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = read_json<Scope>(input);
    // `text` leaves out the position, so the rows need no column numbers.
    EXPECT_EQ(r ? to_json_text(*r) : r.error().text, expected) << input;
  }
}

TEST(JsonJob, ItemsWriteTheirStateExternallyTagged) {
  // Ids are written as strings, but `seq` and `attempts` as plain numbers. The fields left unset
  // here appear as null and are not omitted.
  JobItem item;
  item.job_id = LocalId::from_row(12);
  item.seq = 3;
  item.kind = ItemKind::Event;
  item.local_id = LocalId::from_row(77);
  item.state = JobItemState::failed("Server said \"no\"");
  item.attempts = 2;
  EXPECT_EQ(
      to_json_text(item),
      R"({"job_id":"12","seq":3,"kind":"Event","local_id":"77","fingerprint":null,)"
      R"("state":{"Failed":"Server said \"no\""},"target_remote_id":null,"attempts":2,"last_error":null})");
  // The full layout is pinned above, so the other states are checked by searching for their part
  // of the text alone.
  item.state = JobItemState::done();
  EXPECT_NE(to_json_text(item).find(R"("state":"Done")"), std::string::npos);
  item.state = JobItemState::skipped("exists");
  EXPECT_NE(to_json_text(item).find(R"("state":{"Skipped":"exists"})"), std::string::npos);
}

TEST(JsonJob, ProgressFractionsShowTheirPoint) {
  // Without the point, `1.0` would read back as an integer in a plain JSON value. The empty
  // optional and NaN both become null, so a reader cannot tell them apart.
  EXPECT_EQ(to_json_text(std::optional<double>(1.0)), "1.0");
  EXPECT_EQ(to_json_text(std::optional<double>(0.25)), "0.25");
  EXPECT_EQ(to_json_text(std::optional<double>()), "null");
  EXPECT_EQ(to_json_text(std::optional<double>(std::numeric_limits<double>::quiet_NaN())), "null");
}

}  // namespace
}  // namespace quillpost_contracts::json
