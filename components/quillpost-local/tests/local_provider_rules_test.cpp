// The Local Folders provider's own texts and rules that need no store: the change histories' snapshots and
// tokens, and the provider errors that storage failures become.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillpost_contracts/identity/local_id.hpp"
#include "quillpost_contracts/provider/local_storage.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_local/change_history.hpp"
#include "quillpost_local/local_provider.hpp"

namespace {

namespace provider = quillpost_contracts::provider;
using provider::ProviderError;
using quillpost_contracts::identity::LocalId;

TEST(LocalChangeHistory, SnapshotsAreCompactObjectsInKeyOrderNamedByTheirDigest) {
  const quillpost_local::Snapshot snapshot{{"10", "bb"}, {"9", "aa"}, {"a\"b", "cc"}};
  EXPECT_EQ(quillpost_local::snapshot_text(snapshot), R"({"10":"bb","9":"aa","a\"b":"cc"})");
  EXPECT_EQ(quillpost_local::snapshot_text({}), "{}");
  EXPECT_EQ(quillpost_local::snapshot_token({}),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(quillpost_local::mail_scope_key(LocalId::from_row(42)), "local-mail-42");
}

TEST(LocalProvider, StorageFailuresMapToProviderErrors) {
  using Kind = provider::LocalStorageError::Kind;
  struct Case {
    provider::LocalStorageError error;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases{
      {{Kind::NotFound, {}}, "NotFound", "Item not found"},
      {{Kind::Forbidden, {}}, "Auth", "Permission denied"},
      {{Kind::Conflict, "Folder already exists"}, "Conflict", "Item changed or conflicts with existing data"},
      // A refusal stays a refusal, whether the provider knows its text or not.
      {{Kind::Unsupported, "Contact provider"}, "Unsupported", "Not supported: Contact provider"},
      {{Kind::Unsupported, "Recursive trash deletion"},
       "Unsupported",
       "Not supported: Recursive trash deletion"},
      {{Kind::Unsupported, "Remote moves require durable synchronization"},
       "Unsupported",
       "Not supported: Remote moves require durable synchronization"},
      {{Kind::Unsupported, "The store is open read-only"},
       "Unsupported",
       "Not supported: The store is open read-only"},
      {{Kind::Unsupported, "A refusal added to the store later"},
       "Unsupported",
       "Not supported: Local storage feature"},
      {{Kind::Invalid, "MIME fingerprint mismatch"},
       "Protocol",
       "Invalid data or provider response: MIME fingerprint mismatch"},
      {{Kind::Failed, {}}, "Protocol", "Invalid data or provider response: Local storage operation failed"},
  };
  for (const Case& c : cases) {
    const ProviderError mapped = quillpost_local::local_storage_error(c.error);
    EXPECT_EQ(mapped.code(), c.code) << c.text;
    EXPECT_EQ(mapped.display_text(), c.text);
    EXPECT_FALSE(mapped.retryable());
  }
}

}  // namespace
