#include "store_steps.hpp"
#include "quillpost_platform/result.hpp"

#include "quillpost_store/account_purge.hpp"
#include "quillpost_store/configuration.hpp"
#include "quillpost_store/content_cache.hpp"
#include "quillpost_store/row_lookups.hpp"
#include "quillpost_store/writer_connection.hpp"

namespace quillpost_core::store_steps {

namespace qs = quillpost_store;

std::expected<Store, StoreError> open_for_core(const std::filesystem::path& data_dir, bool mobile,
                                               bool standard_instance, bool background_workers) {
  auto store = qs::open_store(data_dir);
  if (!store) return std::unexpected(store.error());
  if (!mobile && standard_instance) {
    std::expected<bool, StoreError> mobile_policy = [&]() -> std::expected<bool, StoreError> {
      auto reader = QP_TRY(qs::reader_connection(*store));
      return qs::has_mobile_device_policy(reader.db());
    }();
    if (!mobile_policy) return std::unexpected(mobile_policy.error());
    // A store that carries a mobile device policy keeps it; the desktop budget is created only once.
    if (!*mobile_policy) {
      if (auto init = qs::content_cache::init_desktop_policy(*store); !init)
        return std::unexpected(init.error());
    }
  }
  if (!background_workers) {
    // Without the exchange worker nothing would ever read or write the shared folder: switch the exchange
    // off and forget the folder, so that it cannot come back on by itself.
    if (auto off = qs::configuration::switch_exchange_off(*store); !off) return std::unexpected(off.error());
  }
  return store;
}

std::expected<quillpost_store::LockFile, StoreError> lock_outbound(const Store& store, std::int64_t account) {
  return qs::lock_outbound_file(store, account);
}

}  // namespace quillpost_core::store_steps
