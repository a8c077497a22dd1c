#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillpost_platform/broadcast.hpp"
#include "quillpost_store/parts/writer_connection.hpp"
#include "quillpost_store/store.hpp"
#include "quillpost_store/store_change.hpp"
#include "quillpost_store/testing/account_settings.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "test_support.hpp"

namespace quillpost_store::testing {

/// A freshly opened store in a temporary directory, a receiver of its change notices and
/// helpers that write and read raw SQL through the store's own connections.
class StoreFixture : public ::testing::Test {
 protected:
  TempDir dir;
  Store store = open_store(dir.path() / "data").value();
  quillpost_platform::BroadcastReceiver<StoreChange> changes = store.subscribe_changes();

  void write(const std::string& sql) {
    auto done =
        run_write_transaction(store, [&](Database& db, PendingChanges&) -> std::expected<void, StoreError> {
          return quillpost_store::testing::raw_sql(db).execute_batch(sql);
        });
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().debug_string();
  }

  std::int64_t read_int(const std::string& sql) {
    auto reader = reader_connection(store);
    EXPECT_TRUE(reader.has_value());
    return scalar(reader->db(), sql);
  }

  std::string read_text(const std::string& sql) {
    auto reader = reader_connection(store);
    EXPECT_TRUE(reader.has_value());
    return text(reader->db(), sql);
  }

  /// Every notice sent since the last call.
  std::vector<StoreChange> drain_changes() {
    std::vector<StoreChange> out;
    for (auto got = changes.try_recv(); got.has_value(); got = changes.try_recv()) out.push_back(*got);
    return out;
  }

  /// An IMAP account row written directly, for tests of the readers.
  void insert_account(std::int64_t id, const std::string& kind = "imap", std::int64_t sort_order = 0) {
    write(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(" +
        std::to_string(id) + ",'" + kind + "','Account " + std::to_string(id) + "','a" + std::to_string(id) +
        "@example.org','#112233'," + std::to_string(sort_order) + ",'" +
        readable_settings_json("a" + std::to_string(id) + "@example.org", "Account " + std::to_string(id)) +
        "',0)");
  }
};

}  // namespace quillpost_store::testing
