#pragma once
// The Core object's part of the opening. `Core::open` (the opening library, above every library the Core
// hands out services of) builds what those libraries keep for the Core and passes it here.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core::detail {

/// What the libraries above the Core object keep for one Core.
struct CoreParts {
  std::shared_ptr<attachments::PreviewCache> preview_cache;
  std::shared_ptr<images::RemoteImageLoader> image_loader;
  /// Deletes a removed account's previewed attachment files.
  account_removal::PreviewPurge purge_previews;
  std::shared_ptr<const jobs::JobKinds> job_kinds;
  /// The account services of a migration instance, from the program's and the migration's Google
  /// registration (none for a migration without one). Errors end the opening.
  std::function<std::expected<std::shared_ptr<const accounts::AccountServicesRegistry>, CoreError>(
      const accounts::AccountServicesRegistry& program,
      const google_oauth::GoogleClientRegistration* registration)>
      prepare_migration;
};

struct CoreOpening {
  /// The start-up sequence of `Core::open`, with the parts built.
  static boost::asio::awaitable<std::expected<Core, CoreError>> open(
      quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
      std::shared_ptr<CredentialStore> credentials, std::shared_ptr<ProviderFactory> providers,
      CoreOptions options, CoreParts parts);
};

}  // namespace quillpost_core::detail
