#pragma once
// Notes of an account, their earlier versions and the input that creates or changes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/reflect.hpp"

namespace quillpost_contracts::model {

/// The feature text of the Unsupported answer that the note commands give while notes are not
/// synchronised with servers.
inline constexpr std::string_view kNotesUnavailableFeature =
    "Server-synchronized notes are not available yet";

/// One note as shown.
struct Note {
  /// The note's identifier (text, not a row id).
  std::string id;
  identity::LocalId account_id;
  std::string title;
  std::string body;
  /// Free labels, in the order given.
  std::vector<std::string> labels;
  /// The message the note was made from; absent once that message is deleted.
  std::optional<identity::LocalId> source_message_id;
  /// 1 or more.
  std::int64_t revision = 1;
  /// "local", "pending", "synced" or "conflict".
  std::string sync_state = "local";
  std::optional<std::string> deleted_at;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const Note&, const Note&) = default;
  friend constexpr auto describe(std::type_identity<Note>) {
    using R = Note;
    return reflect::record<R>(
        {"Note", reflect::kModelModule}, reflect::field("id", &R::id),
        reflect::field("account_id", &R::account_id), reflect::field("title", &R::title),
        reflect::field("body", &R::body), reflect::field("labels", &R::labels),
        reflect::field("source_message_id", &R::source_message_id), reflect::field("revision", &R::revision),
        reflect::field("sync_state", &R::sync_state), reflect::field("deleted_at", &R::deleted_at),
        reflect::field("created_at", &R::created_at), reflect::field("updated_at", &R::updated_at));
  }
};

/// One earlier state of a note.
struct NoteVersion {
  std::int64_t revision = 1;
  std::string title;
  std::string body;
  std::vector<std::string> labels;
  std::string changed_at;

  friend bool operator==(const NoteVersion&, const NoteVersion&) = default;
  friend constexpr auto describe(std::type_identity<NoteVersion>) {
    using R = NoteVersion;
    return reflect::record<R>({"NoteVersion", reflect::kModelModule},
                              reflect::field("revision", &R::revision), reflect::field("title", &R::title),
                              reflect::field("body", &R::body), reflect::field("labels", &R::labels),
                              reflect::field("changed_at", &R::changed_at));
  }
};

/// The input that creates a note (no `id`) or changes one.
struct NoteDraft {
  std::optional<std::string> id;
  /// For a new note: a token unique across all notes, so that a repeated creation makes no second note.
  std::optional<std::string> creation_token;
  identity::LocalId account_id;
  /// For an existing note: the revision the editor started from.
  std::optional<std::int64_t> expected_revision;
  std::string title;
  std::string body;
  std::vector<std::string> labels;
  std::optional<identity::LocalId> source_message_id;

  friend bool operator==(const NoteDraft&, const NoteDraft&) = default;
  friend constexpr auto describe(std::type_identity<NoteDraft>) {
    using R = NoteDraft;
    return reflect::record<R>(
        {"NoteDraft", reflect::kModelModule}, reflect::field("id", &R::id),
        reflect::field("creation_token", &R::creation_token), reflect::field("account_id", &R::account_id),
        reflect::field("expected_revision", &R::expected_revision), reflect::field("title", &R::title),
        reflect::field("body", &R::body), reflect::field("labels", &R::labels),
        reflect::field("source_message_id", &R::source_message_id));
  }
};

}  // namespace quillpost_contracts::model
