#pragma once
// The families of the command table: each table_*.cpp defines the entries of its commands in the table's
// order, and command_table.cpp joins the families in order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "command_table.hpp"
#include "quillpost_contracts/identity/fingerprint.hpp"
#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/job.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_ipc::commands {

/// The short names the entries spell their parameter and result types with. Parameter names are the
/// declared lower snake case names; the wire keys are their lower camel case forms.
namespace entry_types {

using Id = quillpost_contracts::identity::LocalId;
using OptId = std::optional<Id>;
using Ids = std::vector<Id>;
using OptIds = std::optional<Ids>;
using Str = std::string;
using OptStr = std::optional<std::string>;
using Strs = std::vector<std::string>;
using OptBool = std::optional<bool>;
using Json = quillpost_contracts::model::JsonValue;
using Fp = quillpost_contracts::identity::Fingerprint;
using When = quillpost_contracts::DateTime;
using U8 = std::uint8_t;
using U16 = std::uint16_t;
using U32 = std::uint32_t;
using U64 = std::uint64_t;
using I64 = std::int64_t;
using quillpost_contracts::model::Job;

}  // namespace entry_types

// The families, in the order of the table.
std::span<const CommandEntry> table_accounts();
std::span<const CommandEntry> table_account_changes();
std::span<const CommandEntry> table_agents();
std::span<const CommandEntry> table_assistants();
std::span<const CommandEntry> table_assistant_plans();
std::span<const CommandEntry> table_compose();
std::span<const CommandEntry> table_compose_files();
std::span<const CommandEntry> table_contacts();
std::span<const CommandEntry> table_drive();
std::span<const CommandEntry> table_calendars();
std::span<const CommandEntry> table_events();
std::span<const CommandEntry> table_event_reminders();
std::span<const CommandEntry> table_folders();
std::span<const CommandEntry> table_messages();
std::span<const CommandEntry> table_message_actions();
std::span<const CommandEntry> table_organizer();
std::span<const CommandEntry> table_tasks();

}  // namespace quillpost_ipc::commands
