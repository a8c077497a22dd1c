// The storage steps of a calendar transfer that its run and the work on one appointment share.
#include "calendar/calendar_transfers_internal.hpp"
#include "quillpost_platform/result.hpp"

#include <string>

#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/unicode.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/blob_store.hpp"
#include "quillpost_store/transfer_store.hpp"

namespace quillpost_core::calendar_transfers::detail {

namespace model = quillpost_contracts::model;
namespace et = quillpost_store::event_transfers;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_store::Store;
using quillpost_store::StoreError;

// `index` is a position in the job's plan, narrowed to 32 bits for the store, and must come from
// the plan of this same job. The store receives the step the caller believes is current along with
// the next one. Without a receipt argument an empty optional is passed on.
boost::asio::awaitable<std::expected<void, CoreError>> record_transfer_step(
    Core core, std::int64_t job, std::size_t index, EventTransferStep expected, EventTransferStep next,
    std::optional<RemoteRef> receipt) {
  auto step = [&](const Store& store) {
    return et::record_event_transfer_step(store, job, static_cast<std::uint32_t>(index), expected, next,
                                          receipt);
  };
  co_return co_await run_storage_task(core, step);
}

// Gives the store's own loaded form of the transfer, whereas load_transfer_job returns the plain
// job whose options still have to go through read_event_transfer_plan.
boost::asio::awaitable<std::expected<et::LoadedEventTransfer, CoreError>> load_transfer_plan(
    Core core, std::int64_t job) {
  auto load = [job](const Store& store) { return et::load_event_transfer(store, job); };
  co_return co_await run_storage_task(core, load);
}

// There is no bool to read: an unchanged source is reported by an empty success and anything else
// by the error, so callers must test the result before they go on.
boost::asio::awaitable<std::expected<void, CoreError>> check_transfer_source_unchanged(Core core,
                                                                                       std::int64_t job,
                                                                                       std::size_t index) {
  auto check = [&](const Store& store) {
    return et::ensure_event_source_unchanged(store, job, static_cast<std::uint32_t>(index));
  };
  co_return co_await run_storage_task(core, check);
}

// Scans the account list for the id and answers not_found when it is absent. The result has the
// form that verify_transferred_event takes as `own_addresses`.
boost::asio::awaitable<std::expected<std::vector<std::string>, CoreError>> load_transfer_account_addresses(
    Core core, LocalId account) {
  auto load = [account](const Store& store) -> std::expected<std::vector<std::string>, StoreError> {
    auto accounts = QP_TRY(quillpost_store::accounts::list_accounts(store));
    for (const auto& a : accounts) {
      if (a.id != account) continue;
      // The account's own address comes first, so the list is never empty on success; an account
      // with no identities gives one entry. Repeated addresses are kept, which does not matter for
      // a membership test.
      std::vector<std::string> out{a.email};
      for (const auto& identity : a.identities) out.push_back(identity.email);
      return out;
    }
    return std::unexpected(StoreError::not_found());
  };
  co_return co_await run_storage_task(core, load);
}

// Only the blob reference of the event is used; the other fields of `source` play no part. The
// size bound is the same kTransferLimit that check_transfer_size applies.
boost::asio::awaitable<std::expected<std::string, CoreError>> read_transfer_reference_text(
    Core core, model::Event source) {
  const auto address = source.ical_blob_ref;
  auto read = [address](const Store& store) {
    return quillpost_store::blobs::read_blob_limited(store, address, kTransferLimit);
  };
  QP_CO_LET(auto bytes, run_storage_task(core, read));
  // The view points into `bytes`, which ends with this coroutine, so the text is copied into a
  // string that can be returned. Until the check below passes, it is merely bytes seen as
  // characters.
  std::string text(transfer_bytes_as_text(bytes));
  if (!quillpost_platform::unicode::is_utf8(text))
    co_return std::unexpected(protocol_error("Calendar data is not UTF-8"));
  co_return text;
}

}  // namespace quillpost_core::calendar_transfers::detail
