// The JMAP account provider's contacts and tasks (kept in the account's DAV collections), its calendars,
// and the inventory a migration of its mail reads.

#include "provider_class.hpp"

#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_jmap::jmap_provider {

// The DAV collection methods share one shape: take a workspace context, move it and the arguments
// into the workspace function of the same task, and hand its result back unaltered. The context is
// not examined here, so an error reaches the caller through that function's result. Parameters are
// taken by value because a coroutine may resume after the caller's own arguments are gone; the
// copy in the coroutine frame is what gets moved on.
ProviderFuture<std::vector<quillpost_contracts::support::RemoteAddressBook>>
JmapProvider::list_address_books() {
  auto context = workspace_context();
  co_return co_await workspace::list_address_books(std::move(context));
}

// The checkpoint travels through untouched, including when there is none; its form and meaning
// belong to the workspace function, and nothing here may read or rebuild it.
ProviderFuture<quillpost_contracts::support::ContactChanges> JmapProvider::sync_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
  auto context = workspace_context();
  co_return co_await workspace::sync_contacts(std::move(context), std::move(address_book),
                                              std::move(checkpoint));
}

ProviderFuture<RemoteRef> JmapProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                     std::optional<RemoteRef> existing) {
  auto context = workspace_context();
  co_return co_await workspace::save_contact(std::move(context), std::move(address_book), std::move(vcard),
                                             std::move(existing));
}

ProviderFuture<void> JmapProvider::delete_contact(RemoteRef contact) {
  auto context = workspace_context();
  co_return co_await workspace::delete_contact(std::move(context), std::move(contact));
}

// Answered without taking a context or sending anything. The parameters stay unnamed because
// nothing reads them, and the caller gets an unsupported error, which it can tell from a search
// that ran and found no entries.
ProviderFuture<std::vector<quillpost_contracts::support::DirectoryEntry>> JmapProvider::search_directory(
    std::string, std::uint32_t) {
  co_return std::unexpected(ProviderError::unsupported("DAV directory search"));
}

ProviderFuture<std::string> JmapProvider::export_contact(RemoteRef contact) {
  auto context = workspace_context();
  co_return co_await workspace::fetch_contact(std::move(context), std::move(contact));
}

// The uid comes separately from the vCard text and is passed on beside it; the two are not
// compared at this level.
ProviderFuture<quillpost_contracts::support::ImportOutcome> JmapProvider::import_contact(
    RemoteRef address_book, std::string vcard, std::string uid) {
  auto context = workspace_context();
  co_return co_await workspace::import_contact(std::move(context), std::move(address_book), std::move(vcard),
                                               std::move(uid));
}

ProviderFuture<std::vector<quillpost_contracts::support::RemoteTaskList>> JmapProvider::list_task_lists() {
  auto context = workspace_context();
  co_return co_await workspace::list_task_lists(std::move(context));
}

ProviderFuture<quillpost_contracts::support::TaskChanges> JmapProvider::sync_tasks(
    RemoteRef task_list, std::optional<std::string> checkpoint) {
  auto context = workspace_context();
  co_return co_await workspace::sync_tasks(std::move(context), std::move(task_list), std::move(checkpoint));
}

ProviderFuture<std::string> JmapProvider::fetch_task(RemoteRef task) {
  auto context = workspace_context();
  co_return co_await workspace::fetch_task(std::move(context), std::move(task));
}

// Creating and updating go to two different workspace functions, so the caller decides which is
// meant by the method it calls, not by leaving out a reference.
ProviderFuture<RemoteRef> JmapProvider::create_task(RemoteRef task_list, std::string vtodo) {
  auto context = workspace_context();
  co_return co_await workspace::create_task(std::move(context), std::move(task_list), std::move(vtodo));
}

// The existing task goes last, after the list and the text. List and task are both RemoteRef, so
// the compiler would not notice if the two were exchanged.
ProviderFuture<RemoteRef> JmapProvider::update_task(RemoteRef task_list, std::string vtodo, RemoteRef task) {
  auto context = workspace_context();
  co_return co_await workspace::save_task(std::move(context), std::move(task_list), std::move(vtodo),
                                          std::move(task));
}

ProviderFuture<void> JmapProvider::delete_task(RemoteRef task) {
  auto context = workspace_context();
  co_return co_await workspace::delete_task(std::move(context), std::move(task));
}

// Identifies the mail source by the pair of API address and primary account id, so a change in
// either gives a different string. Writing the pair as a JSON array keeps the two parts apart
// whatever characters they hold, which plain joining would not. A successful call always returns a
// value, never an empty optional.
ProviderFuture<std::optional<std::string>> JmapProvider::migration_identity() {
  auto session = QP_CO_TRY(current_session());
  Json identity = Json::array();
  identity.push_back(session->api_url.href());
  identity.push_back(session->primary_account_id);
  co_return identity.dump();
}

// A page of the folder, oldest first. The cursor is [folder remote id, query state, next position].
// When the folder changed since the previous page the positions no longer mean what they meant (a
// message placed before the position would be skipped, one taken away would shift the rest), so the
// page is refused with Conflict and the caller starts the inventory again.
ProviderFuture<quillpost_contracts::support::InventoryPage> JmapProvider::migration_inventory_page(
    RemoteRef folder, std::optional<std::string> cursor) {
  QP_CO_CHECK(validate(folder));
  // Without a cursor the inventory starts at position 0 with no state to compare, so the first
  // page accepts whatever state the server reports.
  std::uint64_t position = 0;
  std::optional<std::string> expected_state;
  if (cursor) {
    // The cursor comes back from the caller, so its shape is checked in full before use. The order
    // of the tests matters: the array and size tests come first, and only then are the three
    // elements indexed. A negative or fractional position fails the unsigned test. A cursor made
    // for another folder gets the same Conflict as a damaged one, so the caller has one answer to
    // handle: start again.
    Json value = quillpost_contracts::json::parse_limited_or_discarded(*cursor);
    if (value.is_discarded() || !value.is_array() || value.size() != 3 || !value[0].is_string() ||
        !value[1].is_string() || !value[2].is_number_unsigned() ||
        value[0].get<std::string>() != folder.remote_id)
      co_return std::unexpected(ProviderError::conflict());
    expected_state = value[1].get<std::string>();
    position = value[2].get<std::uint64_t>();
  }
  auto session = QP_CO_TRY(current_session());
  auto mailbox = QP_CO_TRY(resolve(*session, folder));
  // The ascending sort by receivedAt gives the positions their meaning, so every page of one
  // inventory must use the same filter and sort. In JMAP the total is returned only when
  // calculateTotal asks for it, and the checks below depend on it.
  Json arguments{{"filter", Json{{"inMailbox", mailbox.object_id}}},
                 {"sort", Json::array({Json{{"property", "receivedAt"}, {"isAscending", true}}})},
                 {"position", position},
                 {"limit", 200},
                 {"calculateTotal", true}};
  QP_CO_LET(auto result, transport::call_method(session, mailbox.account_id, "Email/query", {}, arguments));
  auto state = QP_CO_TRY(required_result_field(result, "queryState"));
  // The state can be compared only once the answer is here, and this happens before any id is
  // read, so no entry from a changed query gets into a page.
  if (expected_state && *expected_state != state) co_return std::unexpected(ProviderError::conflict());
  auto ids = QP_CO_TRY(read_id_list(result, "ids"));
  auto total_it = result.find("total");
  if (total_it == result.end() || !total_it->is_number_unsigned())
    co_return std::unexpected(protocol("Migration inventory total missing"));
  const std::uint64_t total = total_it->get<std::uint64_t>();
  // Position of the first message not yet delivered. With 450 messages the pages reach 200, 400
  // and 450; the first two carry a cursor and the third does not.
  const std::uint64_t reached = position + ids.size();
  // Refuses more ids than were asked for, a page running past the total, and an empty page before
  // the end. The last would produce a cursor with the same position, and the caller would ask for
  // it forever. An empty folder passes: no ids, reached 0, total 0.
  if (ids.size() > 200 || reached > total || (ids.empty() && reached != total))
    co_return std::unexpected(protocol("Invalid migration inventory page"));
  quillpost_contracts::support::InventoryPage page;
  for (const auto& id : ids)
    page.items.push_back(RemoteRef{account_, encode_remote_id(mailbox.account_id, id), std::nullopt});
  // A missing cursor is the sign that the inventory is complete, so it is set only while messages
  // remain. The element order must match what the checks at the top of this method read.
  if (reached < total) {
    Json next = Json::array();
    next.push_back(folder.remote_id);
    next.push_back(state);
    next.push_back(reached);
    // dump throws when a string is not valid UTF-8, and the state is text from the server. The
    // exception is turned into a protocol error so that it does not leave the coroutine.
    try {
      page.next_cursor = next.dump();
    } catch (const Json::exception&) {
      co_return std::unexpected(protocol("Invalid migration cursor"));
    }
  }
  co_return page;
}

ProviderFuture<std::vector<quillpost_contracts::support::RemoteCalendar>> JmapProvider::list_calendars() {
  auto session = QP_CO_TRY(current_session());
  calendar::Context context{account_, session};
  co_return co_await calendar::list_calendars(std::move(context));
}

ProviderFuture<quillpost_contracts::support::EventChanges> JmapProvider::sync_events(
    RemoteRef calendar, std::optional<std::string> checkpoint,
    quillpost_contracts::support::DateRange range) {
  // The reference and the range are checked before the session is fetched, so bad arguments are
  // reported even when no session is available.
  QP_CO_CHECK(validate(calendar));
  QP_CO_CHECK(calendar::check_sync_range(range));
  auto session = QP_CO_TRY(current_session());
  calendar::Context context{account_, session};
  co_return co_await calendar::sync_events(std::move(context), std::move(calendar), std::move(checkpoint),
                                           range);
}

// Reading an event does not take the lock that calendar_write takes, so it does not wait here for
// a calendar write in progress.
ProviderFuture<std::string> JmapProvider::fetch_event(RemoteRef event) {
  auto session = QP_CO_TRY(current_session());
  calendar::Context context{account_, session};
  co_return co_await calendar::fetch_event(std::move(context), std::move(event));
}

ProviderFuture<RemoteRef> JmapProvider::save_event(RemoteRef calendar, std::string ical,
                                                   std::optional<RemoteRef> existing, bool send_scheduling) {
  // The write object must stay a local of this coroutine. Only its context is moved out; the lock
  // guard remains in it and is held until the awaited write has finished.
  QP_CO_LET(auto write, calendar_write());
  co_return co_await calendar::write_event(std::move(write.context), std::move(calendar), std::move(ical),
                                           std::move(existing), send_scheduling);
}

ProviderFuture<void> JmapProvider::delete_event(RemoteRef event, bool send_scheduling) {
  QP_CO_LET(auto write, calendar_write());
  co_return co_await calendar::delete_event(std::move(write.context), std::move(event), send_scheduling);
}

// Refused before any session or lock is taken, so nothing is sent to the organiser or changed in
// the calendar.
ProviderFuture<void> JmapProvider::respond_to_invitation(RemoteRef, quillpost_contracts::model::PartStat,
                                                         std::optional<std::string>) {
  co_return std::unexpected(ProviderError::unsupported("Calendar invitation replies"));
}

// An error instead of an empty list, which a caller could take to mean that nobody is busy.
ProviderFuture<std::vector<quillpost_contracts::support::FreeBusy>> JmapProvider::free_busy(
    std::vector<std::string>, quillpost_contracts::support::DateRange) {
  co_return std::unexpected(ProviderError::unsupported("Calendar availability"));
}

ProviderFuture<quillpost_contracts::support::ImportOutcome> JmapProvider::import_event(RemoteRef calendar,
                                                                                       std::string ical,
                                                                                       std::string uid) {
  // Runs before the lock is requested, so an import that fails the check neither waits for other
  // writes nor delays them. It must also precede the moves below, which empty the strings it looks
  // at.
  QP_CO_CHECK(calendar::check_event_import(account_, calendar, ical, uid));
  QP_CO_LET(auto write, calendar_write());
  co_return co_await calendar::import_event(std::move(write.context), std::move(calendar), std::move(ical),
                                            std::move(uid));
}

ProviderFuture<std::optional<RemoteRef>> JmapProvider::import_transfer_event(
    RemoteRef calendar, quillpost_contracts::support::EventTransfer transfer) {
  // The check also yields the event that the import needs, so it is passed along with the transfer
  // instead of being worked out again under the lock.
  auto event = QP_CO_TRY(calendar::check_transfer_import(account_, calendar, transfer));
  QP_CO_LET(auto write, calendar_write());
  co_return co_await calendar::import_transfer_event(std::move(write.context), std::move(calendar),
                                                     std::move(transfer), std::move(event));
}

// Gives the calendar writes above their turn: it returns the held lock together with a context,
// and the lock lasts as long as the returned object. A caller that dropped the object early would
// let another write in before its own was done.
boost::asio::awaitable<std::expected<JmapProvider::CalendarWrite, ProviderError>>
JmapProvider::calendar_write() {
  auto guard = co_await draft_lock_.lock();
  if (!guard) co_return std::unexpected(ProviderError::network("Connection cancelled"));
  // The session is asked for after the lock is obtained, since waiting may take a while and an
  // earlier session could be out of date by then. If this fails, the guard is released on the way
  // out.
  auto session = QP_CO_TRY(writable());
  CalendarWrite write{std::move(*guard), calendar::Context{account_, session}};
  co_return write;
}

}  // namespace quillpost_jmap::jmap_provider
