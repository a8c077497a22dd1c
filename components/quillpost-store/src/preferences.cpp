/*
 * Checks, loads and saves the settings object, with one rule table that decides which keys exist
 * and which values they take. A load starts from the full set of defaults and lays over them the
 * stored members that still pass their rule, so callers get a complete object. A save validates
 * the changes, then in one write transaction loads the current object, publishes the shared values
 * that differ as configuration records and writes the merged object back. A separate reader at the
 * end takes a generation number out of the stored assistant rules.
 */
#include "quillpost_store/parts/preferences.hpp"
#include "quillpost_platform/result.hpp"

#include <array>
#include <cstring>
#include <string>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/parts/message_list.hpp"
#include "quillpost_store/parts/settings.hpp"
#include "quillpost_store/parts/stored_json.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::preferences {

namespace {

using quillpost_contracts::model::JsonNumber;

enum class Type : std::uint8_t { Boolean, Integer, Choice, Text, SortName };

// Which fields count depends on the type: Integer uses low and high, Text only high, Choice only
// choices, and Boolean and SortName none of them.
struct Rule {
  std::string_view key;
  Type type;
  // Integer bounds, or the byte limit of a free text.
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  // The accepted words of a choice, separated by '|'.
  std::string_view choices = {};
};

constexpr std::string_view kLanguages =
    "system|bg|hr|cs|da|nl|en|et|fi|fr|de|el|hu|ga|it|lv|lt|mt|pl|pt|ro|sk|sl|es|sv";

// Sorted by key, the order in which members are checked.
constexpr std::array<Rule, 26> kRules{{
    {"ai.appointment_minutes", Type::Integer, 15, 240},
    {"ai.mirror_reply_language", Type::Boolean},
    {"ai.writing_greeting", Type::Text, 0, 160},
    {"ai.writing_instruction", Type::Text, 0, 1000},
    {"ai.writing_language", Type::Choice, 0, 0, "auto|en|de|fr|es|nl"},
    {"ai.writing_length", Type::Integer, 1, 5},
    {"ai.writing_signoff", Type::Text, 0, 160},
    {"ai.writing_tone", Type::Choice, 0, 0, "natural|formal|direct|friendly"},
    {"appearance.density", Type::Choice, 0, 0, "normal|compact"},
    {"appearance.language", Type::Choice, 0, 0, kLanguages},
    {"appearance.theme", Type::Choice, 0, 0, "system|light|dark"},
    {"layout.calendar_overview", Type::Boolean},
    {"layout.folder_width", Type::Integer, 160, 420},
    {"layout.list_height", Type::Integer, 160, 1000},
    {"layout.list_width", Type::Integer, 240, 900},
    {"layout.reading_pane", Type::Choice, 0, 0, "right|bottom|off"},
    {"mail.download_external_images", Type::Boolean},
    {"mail.mark_read_on_open", Type::Boolean},
    {"mail.notification_preview", Type::Boolean},
    {"mail.notifications", Type::Boolean},
    {"mail.signature_text", Type::Text, 0, 16384},
    {"mail.view_attachments", Type::Boolean},
    {"mail.view_flagged", Type::Boolean},
    {"mail.view_groups", Type::Boolean},
    {"mail.view_sort", Type::SortName},
    {"mail.view_unread", Type::Boolean},
}};

// Returns a pointer into the static table, or null for an unknown key. A key added to the table
// needs an entry in default_preferences too, or loads lack it until a value is stored.
const Rule* find_rule(std::string_view key) {
  for (const auto& rule : kRules) {
    if (rule.key == key) return &rule;
  }
  return nullptr;
}

// Compares whole words, so a prefix does not match. For "right|bottom|off" and "bottom", the first
// bar is at 5 and "right" differs; after 6 characters are dropped, the next piece is "bottom" and
// matches.
bool is_choice(std::string_view choices, std::string_view word) {
  while (!choices.empty()) {
    auto bar = choices.find('|');
    if (choices.substr(0, bar) == word) return true;
    // The piece just compared was the last one. Going on would compute npos + 1, which wraps to 0,
    // so nothing would be removed and the loop would not end.
    if (bar == std::string_view::npos) break;
    choices.remove_prefix(bar + 1);
  }
  return false;
}

bool valid_value(const Rule& rule, const JsonValue& value) {
  switch (rule.type) {
    case Type::Boolean:
      return std::holds_alternative<bool>(value.value);
    case Type::Integer: {
      const auto* number = std::get_if<JsonNumber>(&value.value);
      if (number == nullptr || !number->is_unsigned()) return false;
      // Both bounds are inclusive: layout.folder_width takes 160 and 420 but not 421.
      return number->as_unsigned() >= rule.low && number->as_unsigned() <= rule.high;
    }
    case Type::Choice: {
      const auto* text = std::get_if<std::string>(&value.value);
      return text != nullptr && is_choice(rule.choices, *text);
    }
    case Type::Text: {
      const auto* text = std::get_if<std::string>(&value.value);
      // size counts bytes, not characters: a limit of 160 holds 80 characters of two bytes each.
      // Empty text passes; a zero byte is refused wherever it stands.
      return text != nullptr && text->size() <= rule.high && text->find('\0') == std::string::npos;
    }
    case Type::SortName: {
      // Exactly the names the message list sorts by.
      const auto* text = std::get_if<std::string>(&value.value);
      return text != nullptr && message_rows::sort_clause(*text).has_value();
    }
  }
  return false;
}

// Builds one entry for each of the 26 rules. Each value has to satisfy its own rule, because a
// caller may send a loaded object back through save_preferences, which validates every member.
JsonValue::Object default_preferences(bool device_policy) {
  JsonValue::Object d;
  d.emplace("appearance.theme", JsonValue(std::string("system")));
  d.emplace("appearance.density", JsonValue(std::string("normal")));
  d.emplace("appearance.language", JsonValue(std::string("system")));
  d.emplace("mail.signature_text", JsonValue(std::string()));
  d.emplace("mail.notifications", JsonValue(true));
  d.emplace("mail.notification_preview", JsonValue(true));
  d.emplace("mail.mark_read_on_open", JsonValue(true));
  d.emplace("mail.download_external_images", JsonValue(false));
  d.emplace("mail.view_sort", JsonValue(std::string("received_desc")));
  d.emplace("mail.view_unread", JsonValue(false));
  d.emplace("mail.view_flagged", JsonValue(false));
  d.emplace("mail.view_attachments", JsonValue(false));
  d.emplace("mail.view_groups", JsonValue(true));
  // The one default that depends on the device: off where the device policy row exists, on
  // elsewhere.
  d.emplace("layout.calendar_overview", JsonValue(!device_policy));
  d.emplace("layout.reading_pane", JsonValue(std::string("right")));
  d.emplace("layout.folder_width", JsonValue(std::uint64_t{208}));
  d.emplace("layout.list_width", JsonValue(std::uint64_t{320}));
  d.emplace("layout.list_height", JsonValue(std::uint64_t{300}));
  d.emplace("ai.writing_language", JsonValue(std::string("auto")));
  d.emplace("ai.writing_tone", JsonValue(std::string("natural")));
  d.emplace("ai.writing_length", JsonValue(std::uint64_t{3}));
  d.emplace("ai.writing_instruction", JsonValue(std::string()));
  d.emplace("ai.writing_greeting", JsonValue(std::string("auto")));
  d.emplace("ai.writing_signoff", JsonValue(std::string("auto")));
  d.emplace("ai.mirror_reply_language", JsonValue(true));
  d.emplace("ai.appointment_minutes", JsonValue(std::uint64_t{60}));
  return d;
}

}  // namespace

// Accepts a partial or empty object and stops at the first member with an unknown key or a refused
// value.
std::expected<void, StoreError> validate_preferences(const JsonValue& value) {
  const auto* object = std::get_if<JsonValue::Object>(&value.value);
  if (object == nullptr) return std::unexpected(StoreError::invalid("Settings must be an object"));
  for (const auto& [key, member] : *object) {
    const Rule* rule = find_rule(key);
    if (rule == nullptr) return std::unexpected(StoreError::invalid("Unknown or unavailable preference"));
    if (!valid_value(*rule, member)) return std::unexpected(StoreError::invalid("Invalid preference value"));
  }
  return {};
}

std::expected<void, StoreError> validate_shared_preferences(const JsonValue& value) {
  // Has to come first: it proves that the value is an object, without which the std::get below
  // would throw.
  if (auto valid = validate_preferences(value); !valid) return valid;
  const auto& object = std::get<JsonValue::Object>(value.value);
  for (const auto& [key, member] : object) {
    if (!is_shared_preference(key)) {
      return std::unexpected(StoreError::invalid("Device-local preference cannot be shared"));
    }
  }
  return {};
}

// Any key but these two counts as shared, even an unknown one, so callers check keys against the
// rules first. A new device-local preference has to be named here, or save_preferences publishes
// it.
bool is_shared_preference(std::string_view key) {
  return key != "appearance.language" && key != "layout.calendar_overview";
}

std::expected<JsonValue, StoreError> load_preferences(Database& db) {
  auto stored = QP_TRY(setting_value_json(db, ui_preferences_key));
  auto policy =
      QP_TRY(raw_sql(db).query_value<bool>("SELECT EXISTS(SELECT 1 FROM mobile_device_policy WHERE id=1)"));
  JsonValue::Object merged = default_preferences(policy);
  if (stored) {
    auto value = QP_TRY(read_stored_json<JsonValue>(*stored));
    const auto* object = std::get_if<JsonValue::Object>(&value.value);
    if (object == nullptr) return std::unexpected(StoreError::invalid("Settings must be an object"));
    // A stored member that fails its check (a key written by a newer version or received from another
    // device, a value outside today's range) keeps its default instead of failing the whole object: a
    // failing read would stop settings, the language choice and new-mail notices for good, since no save
    // could get past it. The next save writes the object without it.
    for (const auto& [key, member] : *object) {
      const Rule* rule = find_rule(key);
      // The key already holds its default, so this must assign; a plain emplace would keep the
      // default and lose the stored value.
      if (rule != nullptr && valid_value(*rule, member)) merged.insert_or_assign(key, member);
    }
  }
  return JsonValue(std::move(merged));
}

std::expected<void, StoreError> save_preferences(const Store& store, const JsonValue& changes) {
  if (auto valid = validate_preferences(changes); !valid) return valid;
  const auto& changed = std::get<JsonValue::Object>(changes.value);
  return run_write_transaction(
      store, [&](Database& db, PendingChanges& notices) -> std::expected<void, StoreError> {
        // Loading inside the transaction lets the comparison and the merge work on the state that
        // the write below replaces.
        auto current = QP_TRY(load_preferences(db));
        auto& merged = std::get<JsonValue::Object>(current.value);
        for (const auto& [key, value] : changed) {
          if (!is_shared_preference(key)) continue;
          auto existing = merged.find(key);
          // Compares with the effective value, defaults included, and so must run before the
          // merge. With nothing stored, saving appearance.theme as "system" publishes no record,
          // while "dark" publishes one under preference/appearance.theme.
          if (existing != merged.end() && existing->second == value) continue;
          auto published =
              configuration::put_configuration_record(db, "preference/" + key, write_stored_json(value));
          if (!published) return published;
        }
        // Device-local values are merged too; they are only kept out of the records. merged still
        // holds the defaults, so the first save stores all 26 members, and later loads prefer
        // those to default_preferences.
        for (const auto& [key, value] : changed) merged.insert_or_assign(key, value);
        QP_CHECK(
            raw_sql(db).execute(settings_sql::upsert_value, ui_preferences_key, write_stored_json(current)));
        notices.push_back(StoreChange{ChangeScope::Settings,
                                      ChangeKind::Changed,
                                      quillpost_contracts::identity::LocalId::from_row(1),
                                      std::nullopt,
                                      {}});
        return {};
      });
}

}  // namespace quillpost_store::preferences

namespace quillpost_store {

// Gives 0 when there is no row, the value is no object, or generation is missing or not unsigned,
// so callers cannot tell these from a stored 0. Failed queries and unreadable JSON are returned as
// errors.
std::expected<std::uint64_t, StoreError> assistant_rules_generation(Database& db) {
  auto stored = QP_TRY(setting_value_json(db, "internal.ai.assistant.rules.v1"));
  if (!stored) return std::uint64_t{0};
  auto value = QP_TRY(read_stored_json<quillpost_contracts::model::JsonValue>(*stored));
  const auto* object = std::get_if<quillpost_contracts::model::JsonValue::Object>(&value.value);
  if (object == nullptr) return std::uint64_t{0};
  auto generation = object->find("generation");
  if (generation == object->end()) return std::uint64_t{0};
  const auto* number = std::get_if<quillpost_contracts::model::JsonNumber>(&generation->second.value);
  if (number == nullptr || !number->is_unsigned()) return std::uint64_t{0};
  return number->as_unsigned();
}

}  // namespace quillpost_store
