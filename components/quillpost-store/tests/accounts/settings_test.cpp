/*
 * Checks how settings rows are deleted, completed, validated, loaded with defaults and saved,
 * together with a few stored values that live near them: the index state column, cache
 * reservations and the assistant rules generation. Tests run against a fresh store from the
 * fixture, plant rows with raw SQL, call the store function, then read the row back as text or a
 * count. Raw writes queue no change notice, so what drain_changes() returns comes from the
 * function under test. Notices pile up between calls, so a test that checks for silence must drain
 * earlier ones first.
 */
#include <string>

#include <gtest/gtest.h>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/preferences.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/parts/stored_values.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "store_fixture.hpp"

namespace quillpost_store {
namespace {

using quillpost_contracts::DateTime;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::JsonValue;
using quillpost_contracts::model::OsIndexState;

class SettingsTest : public testing::StoreFixture {
 protected:
  // value() throws when the text is not JSON, so pass only text that is known to parse;
  // deliberately broken text goes into the row and through the loader instead.
  JsonValue parse(const std::string& text) {
    return quillpost_contracts::json::read_json<JsonValue>(text).value();
  }

  // The key is pasted into the SQL unescaped, so it must not contain a single quote.
  std::int64_t configuration_records(const std::string& key) {
    return read_int("SELECT count(*) FROM configuration_records WHERE key='" + key + "'");
  }
};

TEST_F(SettingsTest, DeletingAKeyNeedsNoRowAndSendsNoNotice) {
  write("INSERT INTO settings VALUES('internal.x','1')");
  QP_ASSERT_OK(delete_setting(store, "internal.x"));
  // The row is already gone here: a missing key must count as success, not as an error.
  QP_ASSERT_OK(delete_setting(store, "internal.x"));
  EXPECT_EQ(read_int("SELECT count(*) FROM settings WHERE key='internal.x'"), 0);
  EXPECT_TRUE(drain_changes().empty());
}

// Completion works as a compare-and-set: the caller passes the record it believes is stored, and
// the id is written, with true returned, only when that matches the row. A mismatch is a
// successful call that returns false, which is why the checks look at value() and not at an error.
TEST_F(SettingsTest, CreationRecordIsCompletedOnlyOnce) {
  const std::string key = "internal.event_creation.3.abc";
  // The second number is nanoseconds: 5,000,000 ns is 0.005 s, so 1700000000 seconds prints as
  // 22:13:20.005Z.
  Creation started{DateTime{1700000000, 5'000'000}, std::nullopt};
  EXPECT_EQ(write_stored_json(started), R"({"stamp":"2023-11-14T22:13:20.005Z","id":null})");
  write("INSERT INTO settings VALUES('" + key + "','" + write_stored_json(started) + "')");

  auto outcome =
      run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
        // Expecting no record fails because a row exists.
        auto none = record_event_creation_id(db, key, std::nullopt, LocalId::from_row(9));
        EXPECT_FALSE(none.value());
        // The stamp agrees, but id 8 is expected where the stored id is null, so this must not
        // match either.
        auto done = record_event_creation_id(db, key, Creation{started.stamp, LocalId::from_row(8)},
                                             LocalId::from_row(9));
        EXPECT_FALSE(done.value());
        // Reading through the same transaction shows what the two refused calls left behind before
        // the matching call changes the row.
        EXPECT_EQ(testing::text(db, "SELECT value_json FROM settings WHERE key='" + key + "'"),
                  write_stored_json(started));
        auto completed = record_event_creation_id(db, key, started, LocalId::from_row(9));
        EXPECT_TRUE(completed.value());
        return {};
      });
  QP_ASSERT_OK(outcome);
  // The id is stored as a JSON string, and the stamp keeps its original text.
  EXPECT_EQ(read_text("SELECT value_json FROM settings WHERE key='" + key + "'"),
            R"({"stamp":"2023-11-14T22:13:20.005Z","id":"9"})");
}

// Two levels of optional keep three answers apart: an error, a NULL column (no state recorded) and
// a named state, of which 'none' is one. Folding NULL into None would lose that difference.
TEST_F(SettingsTest, IndexStateColumnDistinguishesNullFromNone) {
  auto reader = reader_connection(store);
  ASSERT_TRUE(reader.has_value());
  struct Case {
    std::string sql;
    std::optional<std::optional<OsIndexState>> expected;  // outer none: an error
  };
  // The last two cases are errors: a name must match in letter case, and the column is looked up
  // by its name, so a row without os_index_state is refused and not read as NULL.
  const Case cases[] = {
      {"SELECT NULL AS os_index_state", std::optional<OsIndexState>{}},
      {"SELECT 'none' AS os_index_state", std::optional<OsIndexState>{OsIndexState::None}},
      {"SELECT 'stale' AS os_index_state", std::optional<OsIndexState>{OsIndexState::Stale}},
      {"SELECT 'Indexed' AS os_index_state", std::nullopt},
      {"SELECT 1 AS other", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stmt = quillpost_store::testing::raw_sql(reader->db()).prepare(c.sql);
    ASSERT_TRUE(stmt.has_value());
    // The statement must stand on a row before a column can be read; true means step() found one.
    ASSERT_TRUE(stmt->step().value());
    auto state = read_os_index_state(*stmt);
    // Stopping on a mismatch here is what makes it valid to dereference the expected value below.
    ASSERT_EQ(state.has_value(), c.expected.has_value()) << c.sql;
    if (state) {
      EXPECT_EQ(*state, *c.expected) << c.sql;
    }
  }
}

// Consuming a reservation removes its cache_staging row inside the caller's transaction, so the
// removal lasts only if the whole transaction commits. If it were committed on its own, a later
// failure would lose the reservation without the work it was held for.
TEST_F(SettingsTest, CacheReservationIsConsumedWithTheCallersCommitOnly) {
  write(
      "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(zeroblob(32),1,1,1,0);"
      "INSERT INTO cache_staging(id,hash,created_at) VALUES('r1',zeroblob(32),0)");
  // The first flag is handed to the store function; the second makes the callback return an error
  // after a successful consumption, which rolls the transaction back.
  auto consume = [&](bool already_consumed, bool then_fail) {
    return run_write_transaction(
        store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
          if (auto consumed = consume_cache_reservation(db, "r1", already_consumed); !consumed)
            return consumed;
          if (then_fail) return std::unexpected(StoreError::conflict("later step failed"));
          return {};
        });
  };
  // The flag alone causes this refusal, as row r1 is still present.
  EXPECT_EQ(consume(true, false).error(), StoreError::conflict("Cache reservation already consumed"));
  EXPECT_FALSE(consume(false, true).has_value());
  EXPECT_EQ(read_int("SELECT count(*) FROM cache_staging"), 1);  // the rollback brought it back
  QP_ASSERT_OK(consume(false, false));
  EXPECT_EQ(read_int("SELECT count(*) FROM cache_staging"), 0);
  // Now the row itself is missing, which gives a different message from the flag case above.
  EXPECT_EQ(consume(false, false).error(), StoreError::conflict("Cache reservation unavailable"));
}

// Limits are tested from both sides where it matters: width 240 and 900 pass while 239 and 901
// fail, and a signature of 16384 characters passes while 16385 fails. A change to a limit must
// move its cases along with it.
TEST_F(SettingsTest, PreferenceValuesAreCheckedByTheirRules) {
  struct Case {
    std::string object;
    std::string error;  // empty: valid
  };
  // Every broken value rule gives this same text, without naming the key; a non-object and an
  // unknown key have messages of their own.
  const std::string invalid = "Invalid preference value";
  const Case cases[] = {
      {"{}", ""},
      {"[]", "Settings must be an object"},
      {R"({"layout.list_width":240,"layout.list_height":1000})", ""},
      {R"({"layout.list_width":900})", ""},
      {R"({"layout.list_width":239})", invalid},
      {R"({"layout.list_width":901})", invalid},
      {R"({"layout.list_width":320.5})", invalid},
      {R"({"layout.list_width":-320})", invalid},
      {R"({"ai.writing_length":0})", invalid},
      {R"({"ai.writing_length":6})", invalid},
      {R"({"ai.writing_length":5})", ""},
      {R"({"ai.appointment_minutes":14})", invalid},
      {R"({"ai.appointment_minutes":241})", invalid},
      {R"({"ai.appointment_minutes":15})", ""},
      {R"({"appearance.language":"pt"})", ""},
      {R"({"appearance.language":"PT"})", invalid},
      {R"({"appearance.language":"pt-BR"})", invalid},
      {R"({"ai.writing_language":"it"})", invalid},
      {R"({"mail.view_sort":"attachments_asc"})", ""},
      {R"({"mail.view_sort":"importance_desc"})", ""},
      {R"({"mail.view_sort":"received"})", invalid},
      {R"({"mail.view_sort":"received_up"})", invalid},
      {R"({"mail.view_sort":"colour_asc"})", invalid},
      {R"({"mail.signature_text":")" + std::string(16384, 'a') + R"("})", ""},
      {R"({"mail.signature_text":")" + std::string(16385, 'a') + R"("})", invalid},
      {R"({"mail.signature_text":"a\u0000b"})", invalid},
      {R"({"ai.writing_greeting":")" + std::string(161, 'a') + R"("})", invalid},
      {R"({"mail.notifications":1})", invalid},
      {R"({"appearance.theme":"dark","no.such.key":true})", "Unknown or unavailable preference"},
      // Keys are checked in byte order: the unknown "a" comes before the bad width.
      {R"({"layout.list_width":1,"a":1})", "Unknown or unavailable preference"},
  };
  for (const auto& c : cases) {
    auto valid = preferences::validate_preferences(parse(c.object));
    if (c.error.empty()) {
      // Cutting the text to 80 characters keeps the 16 KB signature cases from flooding the
      // failure output.
      EXPECT_TRUE(valid.has_value()) << c.object.substr(0, 80);
    } else {
      // error() may be read only when there is no value, so a wrongly accepted object has to end
      // the test here.
      ASSERT_FALSE(valid.has_value()) << c.object.substr(0, 80);
      EXPECT_EQ(valid.error().message(), c.error) << c.object.substr(0, 80);
    }
  }
  // A language passes the plain check above, so this refusal is about sharing the key and not
  // about its value.
  EXPECT_EQ(
      preferences::validate_shared_preferences(parse(R"({"appearance.language":"de"})")).error().message(),
      "Device-local preference cannot be shared");
  EXPECT_TRUE(preferences::validate_shared_preferences(parse(R"({"appearance.theme":"dark"})")).has_value());
}

// Loading returns the full set of 26 keys whatever the row holds: stored members that pass their
// check win, and defaults fill the rest. One default, layout.calendar_overview, turns from true to
// false once a mobile_device_policy row exists.
TEST_F(SettingsTest, LoadingFillsDefaultsThatFollowTheDevicePolicy) {
  auto loaded = load_ui_preferences(store);
  ASSERT_TRUE(loaded.has_value());
  const auto& object = std::get<JsonValue::Object>(loaded->value);
  EXPECT_EQ(object.size(), 26u);
  EXPECT_EQ(object.at("layout.calendar_overview"), JsonValue(true));
  EXPECT_EQ(object.at("mail.view_sort"), JsonValue("received_desc"));

  write("INSERT INTO mobile_device_policy(id,mail_cache_bytes) VALUES(1,100)");
  // The stored object holds one key only, so the calendar value read below is still a default and
  // shows the effect of the policy row.
  write(R"(INSERT INTO settings VALUES('ui.preferences','{"layout.list_width":500}'))");
  loaded = load_ui_preferences(store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(std::get<JsonValue::Object>(loaded->value).at("layout.calendar_overview"), JsonValue(false));
  EXPECT_EQ(std::get<JsonValue::Object>(loaded->value).at("layout.list_width"),
            JsonValue(std::uint64_t{500}));

  // A stored member that no longer passes the check (out of range, or a key this version does not know)
  // falls back to its default while the others are kept, and the next save writes the repaired object.
  write(R"(UPDATE settings SET value_json='{"layout.list_width":5000,"appearance.theme":"dark",)"
        R"("mail.later_preference":true}' WHERE key='ui.preferences')");
  loaded = load_ui_preferences(store);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(std::get<JsonValue::Object>(loaded->value).size(), 26u);
  // 5000 lies above the upper limit of 900, so the default 320 comes back and not the nearest
  // allowed width.
  EXPECT_EQ(std::get<JsonValue::Object>(loaded->value).at("layout.list_width"),
            JsonValue(std::uint64_t{320}));
  EXPECT_EQ(std::get<JsonValue::Object>(loaded->value).at("appearance.theme"), JsonValue("dark"));
  // Saving one unrelated key is enough to rewrite the whole object, which drops the bad members
  // from the row.
  QP_ASSERT_OK(preferences::save_preferences(store, parse(R"({"mail.view_unread":true})")));
  const auto repaired = parse(read_text("SELECT value_json FROM settings WHERE key='ui.preferences'"));
  EXPECT_TRUE(preferences::validate_preferences(repaired).has_value());
  EXPECT_EQ(std::get<JsonValue::Object>(repaired.value).at("appearance.theme"), JsonValue("dark"));
  // Repair works on single members of a readable object; text that is not JSON at all is reported
  // as an error and not replaced by defaults.
  write(R"(UPDATE settings SET value_json='{' WHERE key='ui.preferences')");
  EXPECT_EQ(load_ui_preferences(store).error().kind(), StoreErrorKind::Json);
}

// A save merges the given keys into the stored object and sends one Settings notice, even when
// nothing changed. Configuration records are stricter: they appear for changed keys that may be
// shared, under "preference/" plus the key.
TEST_F(SettingsTest, SavingPublishesOnlyChangedSharedKeysAndAlwaysRewrites) {
  QP_ASSERT_OK(preferences::save_preferences(store, parse(R"({"layout.list_width":500})")));
  drain_changes();
  // Later counts are compared with this baseline, so records that exist already do not matter.
  const auto before = read_int("SELECT count(*) FROM configuration_records");

  QP_ASSERT_OK(
      preferences::save_preferences(store, parse(R"({"mail.notifications":false,"mail.view_groups":true})")));
  EXPECT_EQ(read_int("SELECT count(*) FROM configuration_records"), before + 1);
  EXPECT_EQ(configuration_records("preference/mail.notifications"), 1);
  auto stored = parse(read_text("SELECT value_json FROM settings WHERE key='ui.preferences'"));
  const auto& object = std::get<JsonValue::Object>(stored.value);
  EXPECT_EQ(object.size(), 26u);
  EXPECT_EQ(object.at("layout.list_width"), JsonValue(std::uint64_t{500}));  // kept from the earlier save
  EXPECT_EQ(object.at("mail.notifications"), JsonValue(false));
  auto notices = drain_changes();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].scope, ChangeScope::Settings);

  // Repeating the same value adds no configuration record, yet the notice is still sent.
  QP_ASSERT_OK(preferences::save_preferences(store, parse(R"({"mail.notifications":false})")));
  EXPECT_EQ(read_int("SELECT count(*) FROM configuration_records"), before + 1);
  EXPECT_EQ(drain_changes().size(), 1u);

  // The language is local to the device: it reaches the settings row but gets no configuration
  // record.
  QP_ASSERT_OK(preferences::save_preferences(store, parse(R"({"appearance.language":"fr"})")));
  EXPECT_EQ(configuration_records("preference/appearance.language"), 0);
  EXPECT_NE(read_text("SELECT value_json FROM settings WHERE key='ui.preferences'")
                .find(R"("appearance.language":"fr")"),
            std::string::npos);
  // Clears the notice of the language save, so that the empty check at the end speaks for the
  // refused save alone.
  drain_changes();

  const auto row = read_text("SELECT value_json FROM settings WHERE key='ui.preferences'");
  EXPECT_EQ(preferences::save_preferences(store, parse("[1]")).error().message(),
            "Settings must be an object");
  EXPECT_EQ(read_text("SELECT value_json FROM settings WHERE key='ui.preferences'"), row);
  EXPECT_TRUE(drain_changes().empty());
}

TEST_F(SettingsTest, StoredRowIsCompactWithKeysInByteOrder) {
  QP_ASSERT_OK(preferences::save_preferences(store, parse(R"({"mail.notifications":false})")));
  const auto row = read_text("SELECT value_json FROM settings WHERE key='ui.preferences'");
  // Looking for any space works as a compactness check only while no default value contains one.
  EXPECT_EQ(row.find(' '), std::string::npos);
  // rfind with position 0 tests for a prefix. The two leading keys were never passed to the save,
  // so this also shows that defaults are written out in full.
  EXPECT_EQ(row.rfind(R"({"ai.appointment_minutes":60,"ai.mirror_reply_language":true,)", 0), 0u);
}

TEST_F(SettingsTest, AssistantRulesGenerationDefaultsToZero) {
  // Each call opens a new reader, so it sees the row as last committed.
  auto generation = [&] {
    auto reader = reader_connection(store);
    return assistant_rules_generation(reader->db());
  };
  EXPECT_EQ(generation().value(), 0u);
  // Valid JSON with an unusable generation reads as 0, just like a missing row; only text that
  // does not parse, as in the last step, is an error.
  write(R"(INSERT INTO settings VALUES('internal.ai.assistant.rules.v1','{"generation":-1}'))");
  EXPECT_EQ(generation().value(), 0u);
  write(
      R"(UPDATE settings SET value_json='{"generation":7,"rules":[]}' WHERE key='internal.ai.assistant.rules.v1')");
  EXPECT_EQ(generation().value(), 7u);
  write(R"(UPDATE settings SET value_json='nope' WHERE key='internal.ai.assistant.rules.v1')");
  EXPECT_EQ(generation().error().kind(), StoreErrorKind::Json);
}

}  // namespace
}  // namespace quillpost_store
