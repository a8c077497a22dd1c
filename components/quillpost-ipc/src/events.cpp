#include "quillpost_ipc/events.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/json/codec.hpp"

namespace quillpost_ipc::events {

namespace {

template <class T>
std::string path_of() {
  constexpr auto d = quillpost_contracts::reflect::description_of<T>;
  std::string path(d.info.module);
  path.append("::");
  path.append(d.info.name);
  return path;
}

template <class T>
void bind(EventTable& table, quillpost_contracts::types::TypeRegistry* registry, std::string name) {
  if (registry) quillpost_contracts::types::describe_use<T>(*registry);
  table.add(std::move(name), path_of<T>());
}

template <class T>
std::expected<void, EmitError> emit_typed(const EventChannel& channel, const T& payload) {
  // A missing table or entry is a start-up mistake, not an input: stop here rather than drop events.
  if (!channel.table || !channel.emitter) {
    std::fputs("quillpost: event emitted before the event table was installed\n", stderr);
    std::abort();
  }
  auto name = channel.table->name_for(path_of<T>());
  if (!name) {
    std::fprintf(stderr, "quillpost: no event is registered for payload %s\n", path_of<T>().c_str());
    std::abort();
  }
  if (!is_legal_event_name(*name)) {
    return std::unexpected(EmitError{EmitError::Kind::IllegalName, "illegal event name: " + *name});
  }
  std::string json = quillpost_contracts::json::to_json_text(payload);
  auto delivered = channel.emitter->emit(*name, json);
  if (!delivered) return std::unexpected(EmitError{EmitError::Kind::Delivery, std::move(delivered.error())});
  return {};
}

}  // namespace

std::shared_ptr<const EventTable> EventTable::standard(quillpost_contracts::types::TypeRegistry* registry) {
  auto table = std::make_shared<EventTable>();
  bind<StoreChanged>(*table, registry, "store:changed");
  bind<JobProgressEvent>(*table, registry, "job:progress");
  bind<SyncStatusEvent>(*table, registry, "sync:status");
  bind<Notification>(*table, registry, "notification");
  bind<ReminderOpen>(*table, registry, "reminder:open");
  bind<AuthRequired>(*table, registry, "account:auth_required");
  bind<OAuthCompleted>(*table, registry, "account:oauth_completed");
  bind<SendResult>(*table, registry, "send:result");
  return table;
}

void EventTable::add(std::string name, std::string payload_path) {
  std::unique_lock lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.name == name) {
      std::fprintf(stderr, "quillpost: event %s registered twice\n", name.c_str());
      std::abort();
    }
  }
  entries_.push_back(EventEntry{std::move(name), std::move(payload_path)});
}

std::optional<std::string> EventTable::name_for(std::string_view payload_path) const {
  std::shared_lock lock(mutex_);
  for (const auto& entry : entries_) {
    if (entry.payload_path == payload_path) return entry.name;
  }
  return std::nullopt;
}

std::vector<EventEntry> EventTable::entries() const {
  std::shared_lock lock(mutex_);
  return entries_;
}

bool is_legal_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

std::expected<void, EmitError> emit_store_changed(const EventChannel& channel, const StoreChanged& payload) {
  return emit_typed(channel, payload);
}

std::expected<void, EmitError> emit_job_progress(const EventChannel& channel,
                                                 const JobProgressEvent& payload) {
  return emit_typed(channel, payload);
}

std::expected<void, EmitError> emit_send_result(const EventChannel& channel, const SendResult& payload) {
  return emit_typed(channel, payload);
}

std::expected<void, EmitError> emit_notification(const EventChannel& channel, const Notification& payload) {
  return emit_typed(channel, payload);
}

std::expected<void, EmitError> emit_reminder_open(const EventChannel& channel, const ReminderOpen& payload) {
  return emit_typed(channel, payload);
}

void emit_sync_status(const EventChannel& channel, SyncStatus status) {
  const bool auth_required = status.state == quillpost_sync::actor::SyncState::auth_required;
  SyncStatusEvent event{status.account_id, std::string(quillpost_sync::actor::state_name(status.state)),
                        std::move(status.detail), status.progress};
  (void)emit_typed(channel, event);
  if (auth_required) (void)emit_typed(channel, AuthRequired{event.account_id});
}

}  // namespace quillpost_ipc::events
