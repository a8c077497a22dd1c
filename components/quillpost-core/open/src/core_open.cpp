#include <memory>
#include <utility>

#include "core_opening.hpp"
#include "quillpost_core/drive/drive_save.hpp"
#include "quillpost_core/jobs/job_kinds.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/jobs/transfers/transfer_kinds.hpp"
#include "quillpost_core/mail/attachments/attachments.hpp"
#include "quillpost_core/mail/images/http.hpp"
#include "quillpost_core/mail/images/images.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/os_keychain.hpp"
#include "quillpost_core/sign_in/migration_services.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_core {

boost::asio::awaitable<std::expected<Core, CoreError>> Core::open(
    quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
    std::shared_ptr<CredentialStore> credentials, std::shared_ptr<ProviderFactory> providers,
    CoreOptions options) {
  detail::CoreParts parts;
  auto previews = std::make_shared<attachments::PreviewCache>();
  parts.purge_previews = [previews](const quillpost_store::Store& store,
                                    quillpost_contracts::identity::LocalId account) {
    return attachments::purge_account_previews(*previews, store, account.value());
  };
  parts.preview_cache = std::move(previews);
  parts.image_loader = std::make_shared<images::RemoteImageLoader>(
      options.image_transport ? std::move(options.image_transport)
                              : std::make_shared<images::http::HttpImageTransport>());
  auto kinds = std::make_shared<jobs::JobKinds>();
  transfers::add_transfer_job_kinds(*kinds);
  drive::add_drive_job_kinds(*kinds);
  parts.job_kinds = std::move(kinds);
  parts.prepare_migration = &google_accounts::migration_account_services;
  auto opened =
      co_await detail::CoreOpening::open(runtime, std::move(data_dir), std::move(credentials),
                                         std::move(providers), std::move(options), std::move(parts));
  co_return opened;
}

boost::asio::awaitable<std::expected<Core, CoreError>> Core::open_with_defaults(
    quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
    std::shared_ptr<ProviderFactory> providers, ProgramParts program) {
  std::shared_ptr<CredentialStore> keychain = std::make_shared<OsKeychain>();
  CoreOptions options;
  options.spawn_job = jobs::make_job_runner(*runtime);
  options.build_scheduler = std::move(program.build_scheduler);
  options.account_services = std::move(program.account_services);
  options.image_transport = std::move(program.image_transport);
  auto opened = co_await open(runtime, std::move(data_dir), std::move(keychain), std::move(providers),
                              std::move(options));
  co_return opened;
}

}  // namespace quillpost_core
