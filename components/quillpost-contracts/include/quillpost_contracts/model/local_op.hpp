#pragma once
// The journal of local changes that still have to reach an account's server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_contracts/reflect.hpp"
#include "quillpost_contracts/time.hpp"

namespace quillpost_contracts::model {

/// What a journalled change is. Every kind can be named and read; the payload form of each kind
/// belongs to the store's journal and the sync engine's replay, and a replay must refuse a kind
/// whose payload it does not know rather than guess.
enum class LocalOpKind : std::uint8_t {
  SetFlags,
  SetKeywords,
  Move,
  Copy,
  Delete,
  CreateDraft,
  UpdateDraft,
  Send,
  CreateFolder,
  RenameFolder,
  DeleteFolder,
  EmptyTrash,
  UpsertEvent,
  DeleteEvent,
  UpsertContact,
  DeleteContact,
  UpsertTask,
  DeleteTask,
  SetOof,
};

constexpr auto describe(std::type_identity<LocalOpKind>) {
  return reflect::enumeration<LocalOpKind>(
      {"LocalOpKind", reflect::kModelModule},
      {"SetFlags", "SetKeywords", "Move", "Copy", "Delete", "CreateDraft", "UpdateDraft", "Send",
       "CreateFolder", "RenameFolder", "DeleteFolder", "EmptyTrash", "UpsertEvent", "DeleteEvent",
       "UpsertContact", "DeleteContact", "UpsertTask", "DeleteTask", "SetOof"});
}

/// Whether the entry changes an event, a contact or a task (a collaboration change) rather than mail.
constexpr bool is_collaboration_change(LocalOpKind kind) {
  switch (kind) {
    case LocalOpKind::UpsertEvent:
    case LocalOpKind::DeleteEvent:
    case LocalOpKind::UpsertContact:
    case LocalOpKind::DeleteContact:
    case LocalOpKind::UpsertTask:
    case LocalOpKind::DeleteTask:
      return true;
    default:
      return false;
  }
}

/// The store's kind column: the JSON string of the name, quotes included ("\"Send\""). Queries
/// that select entries by kind compare with this form.
std::string to_store_text(LocalOpKind kind);
/// The kind whose stored form is exactly `text`; none for any other text.
std::optional<LocalOpKind> local_op_kind_from_store_text(std::string_view text);

/// How far the replay of an entry has come.
enum class LocalOpState : std::uint8_t { Pending, InFlight, Done, Failed };

constexpr auto describe(std::type_identity<LocalOpState>) {
  return reflect::enumeration<LocalOpState>({"LocalOpState", reflect::kModelModule},
                                            {"Pending", "InFlight", "Done", "Failed"});
}

/// "pending", "inflight", "done" or "failed".
std::string_view to_store_text(LocalOpState state);
/// The state a stored text names; none for any other text.
std::optional<LocalOpState> local_op_state_from_store_text(std::string_view text);

/// The last error of an appointment, contact or task change refused after a revision conflict.
inline constexpr std::string_view kCollaborationConflictKept =
    "Collaboration revision conflict; local content retained";

/// One journalled change. Entries of an account are replayed in the order of their ids.
struct LocalOp {
  identity::LocalId id;
  /// The account whose server must receive the change.
  identity::LocalId account_id;
  LocalOpKind kind = LocalOpKind::SetFlags;
  /// The change's data, whose form depends on `kind`; described as a plain JSON value.
  JsonValue payload;
  LocalOpState state = LocalOpState::Pending;
  std::uint32_t attempts = 0;
  /// When the change was recorded.
  DateTime created_at;

  friend bool operator==(const LocalOp&, const LocalOp&) = default;
  friend constexpr auto describe(std::type_identity<LocalOp>) {
    using R = LocalOp;
    return reflect::record<R>({"LocalOp", reflect::kModelModule}, reflect::field("id", &R::id),
                              reflect::field("account_id", &R::account_id), reflect::field("kind", &R::kind),
                              reflect::field("payload", &R::payload, reflect::kJsonValueReplacement),
                              reflect::field("state", &R::state), reflect::field("attempts", &R::attempts),
                              reflect::field("created_at", &R::created_at));
  }
};

}  // namespace quillpost_contracts::model
