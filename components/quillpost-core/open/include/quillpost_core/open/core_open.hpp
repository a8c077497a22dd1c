#pragma once
// The Core's opening: builds what the libraries above the Core object keep for one Core (the preview cache,
// the remote picture loader, the job kinds of the transfers and the drive) and opens the Core with them.

#include <expected>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quillpost_core/object/core.hpp"
#include "quillpost_core/object/core_error.hpp"

namespace quillpost_core {

/// The start-up sequence: opens and migrates the store (on the blocking pool), prepares the content
/// budget, turns the shared-configuration exchange off unless background workers run, makes sure the
/// Local Folders account exists, computes the send replay floor, restarts the jobs a previous run left
/// unfinished (reading them 500 at a time), starts the background clean-up of removed accounts (whose
/// first cycle finishes the removals a previous run left unfinished), and asks for a first
/// synchronisation of every account.
/// Sends left pending or in flight are not touched here: the send replay floor starts at the oldest of
/// them and the first synchronisation hands their accounts to the scheduler, whose replay resumes them
/// (or reports an interrupted submission as not confirmed). Must run on `runtime`. Errors: "Storage
/// worker stopped", the converted store errors, the first sync request's error.
boost::asio::awaitable<std::expected<Core, CoreError>> open_core(quillpost_platform::Runtime* runtime,
                                                                 std::filesystem::path data_dir,
                                                                 std::shared_ptr<CredentialStore> credentials,
                                                                 std::shared_ptr<ProviderFactory> providers,
                                                                 CoreOptions options = {});

/// `open_core` with the desktop keychain, the providers the program registered (the core builds none of its
/// own) and the mail transfer job starter, background workers off.
boost::asio::awaitable<std::expected<Core, CoreError>> open_core_with_defaults(
    quillpost_platform::Runtime* runtime, std::filesystem::path data_dir,
    std::shared_ptr<ProviderFactory> providers);

}  // namespace quillpost_core
