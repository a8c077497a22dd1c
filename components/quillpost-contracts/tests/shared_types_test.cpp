#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillpost_contracts/shared_types.hpp"

namespace quillpost_contracts::types {
namespace {

const std::map<std::string, std::vector<std::string>> kSharedTypes = {
    {"quillpost_contracts::identity", {"LocalId", "Fingerprint", "RemoteRef"}},
    {"quillpost_contracts::provider", {"CapabilitySet"}},
    {"quillpost_contracts::support",
     {"Credentials", "FreeBusy", "DirectoryEntry", "OofSettings", "AccountSettings", "SenderMode",
      "DateRange", "FlagsPatch", "ComposeOptions"}},
    {"quillpost_contracts::model",
     {"AttachmentMeta",
      "FollowUp",
      "AttendeeKind",
      "Attendee",
      "Reminder",
      "EventStatus",
      "Transparency",
      "MeetProvider",
      "MeetLink",
      "Recurrence",
      "Importance",
      "Message",
      "Thread",
      "Calendar",
      "PartStat",
      "AttendeeRole",
      "Event",
      "AddressBookKind",
      "AddressBook",
      "Labelled",
      "Job",
      "JobItemState",
      "ItemKind",
      "JobItem",
      "LocalOpKind",
      "LocalOpState",
      "LocalOp",
      "Category",
      "Contact",
      "JobKind",
      "JobState",
      "JobProgress",
      "Scope",
      "OsIndexState",
      "JsonValue",
      "Note",
      "NoteVersion",
      "NoteDraft",
      "AccountStatistics",
      "AccountProfile",
      "AccountProfileInput",
      "AccountProfileState",
      "TaskDate",
      "TaskStatus",
      "TaskList",
      "TaskDraft",
      "Task",
      "TaskDetail",
      "AccountProfileSelection",
      "NewAccountProfile",
      "AccountKind",
      "FolderRole",
      "FolderCounts",
      "Folder",
      "Address",
      "Flags",
      "SyncWindow",
      "AccountStatus",
      "Identity",
      "OAuthState",
      "Account"}},
};

// The standard types that fields may use; they are registered on first use.
const std::set<std::string> kStandardTypes = {"std::string",
                                              "std::vector",
                                              "std::set",
                                              "std::map",
                                              "quillpost_contracts::DateTime",
                                              "quillpost_contracts::CalendarDate"};

class SharedTypes : public ::testing::Test {
 protected:
  void SetUp() override { register_shared_types(registry); }

  const Registration& entry(const std::string& path) const {
    const auto* e = registry.find(path);
    EXPECT_NE(e, nullptr) << path;
    static const Registration missing;
    return e ? *e : missing;
  }

  TypeRegistry registry;
};

TEST_F(SharedTypes, RegistersExactlyTheSharedTypesInTheirModulesPlusStandardTypes) {
  std::set<std::string> expected;
  for (const auto& [module, names] : kSharedTypes) {
    for (const auto& name : names) expected.insert(module + "::" + name);
  }
  ASSERT_EQ(expected.size(), 74u);

  std::set<std::string> shared;
  for (const auto& [path, reg] : registry.registrations()) {
    if (kStandardTypes.contains(path)) continue;
    shared.insert(path);
    EXPECT_EQ(reg.path(), path);
    EXPECT_TRUE(reg.description.has_value()) << path;
    EXPECT_FALSE(reg.deprecated.has_value()) << path;
    EXPECT_TRUE(reg.generic_params.empty()) << path;
  }
  EXPECT_EQ(shared, expected);
  for (const char* used : {"std::string", "std::vector", "quillpost_contracts::DateTime"}) {
    EXPECT_NE(registry.find(used), nullptr) << used;
  }

  // Registering again reuses every registration.
  auto before = registry.registrations().size();
  register_shared_types(registry);
  EXPECT_EQ(registry.registrations().size(), before);
}

TEST_F(SharedTypes, OnlyTheSevenDocumentedTypesCarryDocComments) {
  const std::map<std::string, std::string> exact = {
      {"quillpost_contracts::identity::LocalId",
       " SQLite row ID, represented as a decimal string across IPC."},
      {"quillpost_contracts::model::AccountStatistics",
       " Local message content totals, not server quota or physical disk allocation."},
      {"quillpost_contracts::model::AccountProfile",
       " Device-local account grouping; no account data is copied."},
      {"quillpost_contracts::model::AccountProfileSelection",
       " Atomic grouping intent for a newly connected account."},
  };
  const std::set<std::string> worded = {"quillpost_contracts::support::Credentials",
                                        "quillpost_contracts::model::OsIndexState",
                                        "quillpost_contracts::model::JsonValue"};
  for (const auto& [path, reg] : registry.registrations()) {
    SCOPED_TRACE(path);
    if (auto it = exact.find(path); it != exact.end()) {
      EXPECT_EQ(reg.doc, it->second);
    } else if (worded.contains(path)) {
      // Handed over line by line, each line beginning with one blank.
      ASSERT_FALSE(reg.doc.empty());
      std::size_t start = 0;
      while (start <= reg.doc.size()) {
        auto end = reg.doc.find('\n', start);
        auto line = reg.doc.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_TRUE(line.size() > 1 && line[0] == ' ' && line[1] != ' ') << line;
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else if (path.starts_with("quillpost_contracts::")) {
      EXPECT_EQ(reg.doc, "");
    }
  }
  EXPECT_EQ(std::count(entry("quillpost_contracts::support::Credentials").doc.begin(),
                       entry("quillpost_contracts::support::Credentials").doc.end(), '\n'),
            0);
  EXPECT_EQ(std::count(entry("quillpost_contracts::model::OsIndexState").doc.begin(),
                       entry("quillpost_contracts::model::OsIndexState").doc.end(), '\n'),
            0);
}

// Every marker of every shared type, as "Type.field:key=value" (fields), "Type.Variant.field"
// (variant fields, unnamed ones as #0) and "Type:key=value" (whole types).
std::set<std::string> collect_markers(const TypeRegistry& registry) {
  std::set<std::string> out;
  auto add_fields = [&](const std::string& prefix, const FieldList& list) {
    for (std::size_t i = 0; i < list.fields.size(); ++i) {
      const auto& f = list.fields[i];
      for (const auto& m : f.markers) {
        out.insert(prefix + "." + (f.name.empty() ? "#" + std::to_string(i) : f.name) + ":" + m.key + "=" +
                   m.value);
      }
      EXPECT_FALSE(f.optional) << prefix << "." << f.name;
      EXPECT_EQ(f.doc, "") << prefix << "." << f.name;
      EXPECT_FALSE(f.deprecated.has_value()) << prefix << "." << f.name;
    }
  };
  for (const auto& [path, reg] : registry.registrations()) {
    if (!reg.description || !path.starts_with("quillpost_contracts::") || kStandardTypes.contains(path))
      continue;
    const auto& name = reg.name;
    if (const auto* r = std::get_if<RecordDesc>(&reg.description->kind)) {
      add_fields(name, r->fields);
      for (const auto& m : r->markers) out.insert(name + ":" + m.key + "=" + m.value);
    } else if (const auto* e = std::get_if<EnumDesc>(&reg.description->kind)) {
      for (const auto& v : e->variants) {
        add_fields(name + "." + v.name, v.fields);
        EXPECT_FALSE(v.skip);
        EXPECT_TRUE(v.markers.empty());
      }
      for (const auto& m : e->markers) out.insert(name + ":" + m.key + "=" + m.value);
    }
  }
  return out;
}

TEST_F(SharedTypes, MarkersSitExactlyWhereTheFormatNeedsThem) {
  std::set<std::string> expected = {
      "Attendee.kind:default=true",       "Message.os_index_state:default=true",
      "Message.os_index_at:default=true", "Event.os_index_state:default=true",
      "Event.os_index_at:default=true",   "Job.options:type=true",
      "LocalOp.payload:type=true",        "JsonValue.Number.#0:type=true",
      "JsonValue:untagged=true",
  };
  for (const char* f :
       {"shared_role", "owner", "is_shared", "can_write", "can_mark_seen", "can_mark_keywords",
        "can_add_items", "can_submit", "can_remove_items", "can_create_child", "can_rename", "can_delete"}) {
    expected.insert(std::string("Folder.") + f + ":default=true");
  }
  for (const char* f : {"priority", "request_read_receipt", "request_delivery_receipt", "sender_mode",
                        "delegated_owner", "delegated_identity"}) {
    expected.insert(std::string("ComposeOptions.") + f + ":default=true");
  }
  for (const char* e : {"JobState", "OsIndexState", "FolderRole"}) {
    expected.insert(std::string(e) + ":rename_all.serialize=lowercase");
    expected.insert(std::string(e) + ":rename_all.deserialize=lowercase");
  }
  EXPECT_EQ(collect_markers(registry), expected);
}

TEST_F(SharedTypes, ReplacedFieldsReferToJsonValueByName) {
  auto field_type = [&](const std::string& path, const std::string& field) -> const TypeDesc* {
    const auto& reg = entry(path);
    if (!reg.description) return nullptr;
    const auto& record = std::get<RecordDesc>(reg.description->kind);
    for (const auto& f : record.fields.fields) {
      if (f.name == field) return &*f.type;
    }
    return nullptr;
  };
  for (auto [path, field] : {std::pair{"quillpost_contracts::model::Job", "options"},
                             std::pair{"quillpost_contracts::model::LocalOp", "payload"}}) {
    SCOPED_TRACE(path);
    const auto* type = field_type(path, field);
    ASSERT_NE(type, nullptr);
    const auto& ref = std::get<ReferenceDesc>(type->kind);
    EXPECT_EQ(ref.path, "quillpost_contracts::model::JsonValue");
    EXPECT_FALSE(ref.is_inline);
  }
}

TEST_F(SharedTypes, ThreeTypesHaveTheirOwnShapes) {
  EXPECT_EQ(std::get<Primitive>(entry("quillpost_contracts::identity::LocalId").description->kind),
            Primitive::string);
  const auto& fp =
      std::get<RecordDesc>(entry("quillpost_contracts::identity::Fingerprint").description->kind);
  ASSERT_EQ(fp.fields.kind, FieldsKind::unnamed);
  EXPECT_EQ(std::get<ListDesc>(fp.fields.fields.at(0).type->kind).length, 32u);
  const auto& json = std::get<EnumDesc>(entry("quillpost_contracts::model::JsonValue").description->kind);
  EXPECT_EQ(json.variants.size(), 6u);
}

}  // namespace
}  // namespace quillpost_contracts::types
