// The profile commands as the page calls them: argument reading, the answers and the error records.

#include "bridge_fixture.hpp"

namespace quillpost_ipc::testing {
namespace {

// Every test starts from a core set up by SetUp, speaks to it only through call() with JSON text
// and judges the answer text or its parsed tree. A change in what the page would receive therefore
// shows up here, even where the core's own result stays the same.
class ProfileCommandsTest : public BridgeFixture {
 protected:
  void SetUp() override { install_core(); }

  // Wraps the text unchanged as the input member, so the caller passes complete JSON: save("{}")
  // gives {"input":{}}. Nothing is escaped or checked here, which lets a test leave a member out
  // on purpose.
  static std::string save(std::string_view input) { return R"({"input":)" + std::string(input) + "}"; }
  // Takes the last profile of the answer, so it relies on a save putting a new profile at the end.
  // Use it on a successful save that created a profile, not after an update or a reorder.
  std::string created_id(const Answer& answer) {
    auto profiles = answer.tree()["profiles"];
    return profiles.back()["id"].get<std::string>();
  }
};

TEST_F(ProfileCommandsTest, StateWithoutProfilesHasTheCatalogues) {
  Answer got = call("profiles.get");
  ASSERT_TRUE(got.ok) << got.json;
  auto state = got.tree();
  // With nothing stored the list must be an empty array, not null or a missing member.
  EXPECT_EQ(state["profiles"], nlohmann::json::array());
  EXPECT_TRUE(state["active_profile_id"].is_null());
  EXPECT_EQ(state["icons"].size(), 64u);
  EXPECT_EQ(state["colours"].size(), 64u);
  // Field order of the answer.
  EXPECT_EQ(got.json.rfind(R"({"profiles":[],"active_profile_id":null,"icons":["briefcase",)", 0), 0u);
}

// The steps build on one another: Work and Home are created, Home is selected and moved to the
// front, then deleted while it is the active one.
TEST_F(ProfileCommandsTest, SaveSelectReorderDelete) {
  // A profile may only name accounts that exist, and the local folders' account is there without
  // any being added.
  const std::string local = core().local_folders().to_string();
  // The blanks around the name must be trimmed and the unknown member extra ignored; the checks
  // below expect plain "Work".
  Answer first = call("profiles.save", save(R"({"name":"  Work  ","icon":"briefcase","colour":"#E1190E",)"
                                            R"("account_ids":[")" +
                                            local + R"("],"extra":1})"));
  ASSERT_TRUE(first.ok) << first.json;
  const std::string work = created_id(first);
  EXPECT_EQ(first.tree()["profiles"][0]["name"], "Work");
  EXPECT_EQ(first.tree()["profiles"][0]["account_ids"], nlohmann::json::array({local}));

  // A null id means the same as the absent id of the first save: create a profile. An empty
  // account list is allowed.
  Answer second = call("profiles.save", save(R"({"id":null,"name":"Home","icon":"house","colour":"#0EE120",)"
                                             R"("account_ids":[]})"));
  ASSERT_TRUE(second.ok) << second.json;
  const std::string home = created_id(second);

  Answer selected = call("profiles.select", R"({"id":")" + home + R"("})");
  ASSERT_TRUE(selected.ok) << selected.json;
  EXPECT_EQ(selected.tree()["active_profile_id"], home);

  Answer reordered = call("profiles.reorder", R"({"ids":[")" + home + R"(",")" + work + R"("]})");
  ASSERT_TRUE(reordered.ok) << reordered.json;
  EXPECT_EQ(reordered.tree()["profiles"][0]["id"], home);

  // Home is still active when it goes. The choice must fall back to null and not move on to Work,
  // the one profile left.
  Answer deleted = call("profiles.delete", R"({"id":")" + home + R"("})");
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_TRUE(deleted.tree()["active_profile_id"].is_null());
  EXPECT_EQ(deleted.tree()["profiles"].size(), 1u);
  // A fresh read shows that the cleared choice holds beyond the answer of the delete itself.
  EXPECT_TRUE(call("profiles.get").tree()["active_profile_id"].is_null());

  // A select without an id is a valid request for no active profile, not an argument error.
  Answer cleared = call("profiles.select", "{}");
  ASSERT_TRUE(cleared.ok) << cleared.json;
  EXPECT_TRUE(cleared.tree()["active_profile_id"].is_null());
}

// The cases also fix which check comes first: accounts "7","7" are refused as duplicates, while a
// single "7" passes that rule and fails as not found. Icon names are matched by case, so "Star" is
// refused where "star" is accepted.
TEST_F(ProfileCommandsTest, RefusalsArriveAsErrorRecords) {
  struct Case {
    std::string command;
    std::string payload;
    std::string answer;
  };
  const std::string rule = R"({"code":"Protocol","message":")";
  const std::string tail = R"(","retryable":false})";
  const std::vector<Case> cases = {
      {"profiles.save", save(R"({"name":" ","icon":"star","colour":"#E1190E","account_ids":[]})"),
       rule + "Choose a profile name of 1 to 128 characters" + tail},
      {"profiles.save", save(R"({"name":"A","icon":"Star","colour":"#E1190E","account_ids":[]})"),
       rule + "Choose an icon and colour from the profile catalog" + tail},
      {"profiles.save", save(R"({"name":"A","icon":"star","colour":"#E1190E","account_ids":["7","7"]})"),
       rule + "Choose up to 256 different accounts" + tail},
      {"profiles.save", save(R"({"name":"A","icon":"star","colour":"#E1190E","account_ids":["7"]})"),
       R"({"code":"NotFound","message":"Item not found","retryable":false})"},
      {"profiles.save", save(R"({"id":"9","name":"A","icon":"star","colour":"#E1190E","account_ids":[]})"),
       R"({"code":"NotFound","message":"Item not found","retryable":false})"},
      {"profiles.select", R"({"id":"9"})",
       R"({"code":"NotFound","message":"Item not found","retryable":false})"},
      {"profiles.delete", R"({"id":"9"})",
       R"({"code":"NotFound","message":"Item not found","retryable":false})"},
      {"profiles.reorder", R"({"ids":["9"]})",
       rule + "Profiles changed. Refresh and try reordering again." + tail},
  };
  // The whole answer text is compared, so the order of the members counts as well as their values.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.payload).json, c.answer) << c.command << " " << c.payload;
  }
  // No profile exists here, so the empty list names exactly the stored ones and is accepted,
  // unlike the unknown "9" above.
  EXPECT_TRUE(call("profiles.reorder", R"({"ids":[]})").ok);
}

TEST_F(ProfileCommandsTest, ArgumentsAreReadBeforeAnyWork) {
  // A missing member of the input is an argument failure (a plain string), not an error record.
  Answer missing = call("profiles.save", save(R"({"name":"A","icon":"star","colour":"#E1190E"})"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json.front(), '"') << missing.json;
  EXPECT_NE(missing.json.find("account_ids"), std::string::npos) << missing.json;
  // "0" is refused while the arguments are read and gives a plain string; the well-formed but
  // unknown "9" of the previous test gets as far as a NotFound record.
  Answer bad_id = call("profiles.delete", R"({"id":"0"})");
  EXPECT_FALSE(bad_id.ok);
  EXPECT_EQ(bad_id.json.front(), '"') << bad_id.json;
}

TEST_F(ProfileCommandsTest, UnreadableStoredOrderFailsEveryCommand) {
  // The stored value is valid JSON, but a string and not a list. It must be reported as a storage
  // failure and not be taken for an empty order, which would look like a store without profiles.
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_profile.order','\"7\"')");
  const std::string failed =
      R"({"code":"Protocol","message":"Local storage operation failed","retryable":false})";
  EXPECT_EQ(call("profiles.get").json, failed);
  EXPECT_EQ(call("profiles.select", "{}").json, failed);
}

}  // namespace
}  // namespace quillpost_ipc::testing
