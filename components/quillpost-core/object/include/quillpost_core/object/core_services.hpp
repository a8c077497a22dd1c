#pragma once
// The handles that every copy of the Core shares with the credential, account-setup and sign-in work and
// with the sync scheduler: the store, the keychain and its per-account locks, the blocking pool.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "quillpost_core/object/credential_store.hpp"
#include "quillpost_store/store.hpp"

namespace quillpost_platform {
class AsyncMutex;
class BlockingPool;
}  // namespace quillpost_platform

namespace quillpost_core {

namespace accounts {
class AccountServicesRegistry;
}

/// Per-account credential locks: one asynchronous lock per account whose keychain entries are in use,
/// held by weak reference so that the registry never keeps a lock alive.
struct CredentialLockRegistry {
  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<quillpost_platform::AsyncMutex>> locks;
};

/// For each account, the SHA-256 digest of the password record it last read successfully from the local
/// keychain while a shared keychain was available; in memory only, empty at every start.
struct CredentialAttemptRegister {
  std::mutex mutex;
  std::map<std::uint64_t, std::array<std::uint8_t, 32>> digests;
};

/// The handles that the credential, account-setup and sign-in operations share and that the sync
/// scheduler receives with each account.
struct CoreServices {
  quillpost_store::Store store;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<CredentialLockRegistry> credential_locks;
  /// The blocking pool of the runtime that opened the core; keychain and store work runs there.
  quillpost_platform::BlockingPool* blocking_pool = nullptr;
  bool standard_instance = true;
  std::shared_ptr<CredentialAttemptRegister> credential_attempts =
      std::make_shared<CredentialAttemptRegister>();
  /// The services of the account kinds whose makers add any, with the state they keep (include
  /// "quillpost_core/object/accounts/account_services.hpp"); none answers as a registry without services.
  std::shared_ptr<const accounts::AccountServicesRegistry> account_services = nullptr;
};

}  // namespace quillpost_core
