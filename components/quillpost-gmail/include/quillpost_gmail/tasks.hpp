#pragma once
// Google Tasks for a Google account: task lists, tasks kept as VTODO resources (Google holds a title,
// notes, a date-only due date, a status and a completion time), full-listing synchronisation behind a short
// checkpoint token, and writes that are idempotent by the VTODO's UID although Google keeps no UID: the
// provider keeps each written task's UID and the receipt of its creation in its state rows.

#include <optional>
#include <string>
#include <string_view>

#include "quillpost_contracts/identity/remote_ref.hpp"
#include "quillpost_contracts/provider/tasks_provider.hpp"
#include "quillpost_gmail/transport.hpp"

namespace quillpost_gmail {

class GmailProvider;

// {"account_id": decimal text, "remote_id": text, "remote_rev": text or null}.
Json remote_ref_to_json(const quillpost_contracts::identity::RemoteRef& ref);
// Reads that form back, or the array of the same three values in that order. Members may come in any
// order and others are skipped; "remote_rev" may be left out. None for anything else (a missing
// "account_id" or "remote_id", a member of another type, an account id that is no row id).
std::optional<quillpost_contracts::identity::RemoteRef> read_remote_ref_json(const Json& value);

// A receipt about to be stored: the value itself when it can be written as a JSON document, otherwise
// (a text in it that is not UTF-8) Protocol "Invalid import receipt" for the receipt of a mail import and
// Protocol "Invalid contact receipt" for that of a contact creation.
Result<Json> decode_import_receipt(Json receipt);
Result<Json> decode_contact_receipt(Json receipt);

}  // namespace quillpost_gmail

namespace quillpost_gmail::tasks {

// One task list of a listing. Errors: Protocol "Incomplete Google response".
Result<quillpost_contracts::support::RemoteTaskList> next_task_list(
    const Json& element, quillpost_contracts::identity::LocalId account);

// The VTODO resource of a Google task; the UID is the one the program wrote for it, else one derived from
// the list and task ids.
Future<std::string> google_task_to_vtodo(GmailProvider* provider, std::string list_id, Json task);

// The Google task body of a VTODO resource; refuses what Google Tasks cannot hold.
Result<Json> vtodo_to_google_task(std::string_view text);

class GoogleTasks final : public quillpost_contracts::provider::TasksProvider {
 public:
  explicit GoogleTasks(GmailProvider& provider) : provider_(provider) {}

  Future<std::vector<quillpost_contracts::support::RemoteTaskList>> list_task_lists() override;
  Future<quillpost_contracts::support::TaskChanges> sync_tasks(
      quillpost_contracts::identity::RemoteRef task_list, std::optional<std::string> checkpoint) override;
  Future<std::string> fetch_task(quillpost_contracts::identity::RemoteRef task) override;
  Future<quillpost_contracts::identity::RemoteRef> create_task(
      quillpost_contracts::identity::RemoteRef task_list, std::string vtodo) override;
  Future<quillpost_contracts::identity::RemoteRef> update_task(
      quillpost_contracts::identity::RemoteRef task_list, std::string vtodo,
      quillpost_contracts::identity::RemoteRef task) override;
  Future<void> delete_task(quillpost_contracts::identity::RemoteRef task) override;

  // Every task of a list, in listing order.
  Future<std::vector<Json>> list_tasks_of_list(std::string list_id);
  enum class WriteOutcome { Created, Existing };
  Future<std::pair<WriteOutcome, quillpost_contracts::identity::RemoteRef>> write_task(
      quillpost_contracts::identity::RemoteRef task_list, std::string vtodo,
      std::optional<quillpost_contracts::identity::RemoteRef> existing);

 private:
  GmailProvider& provider_;
};

}  // namespace quillpost_gmail::tasks
