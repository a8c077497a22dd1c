#pragma once
// The store's calendars and tasks: calendars and appointments, invitation replies, reminders, task
// lists and tasks, and the server snapshots that synchronisation stores.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/calendar_events.hpp"
#include "quillpost_store/parts/reminder_states.hpp"
#include "quillpost_store/parts/server_snapshots.hpp"
#include "quillpost_store/parts/task_edits.hpp"
#include "quillpost_store/parts/task_rows.hpp"
