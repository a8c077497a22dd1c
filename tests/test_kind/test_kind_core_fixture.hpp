#pragma once
// The fixture of the tests that carry an account of the test-only kind through the core and its own
// scheduler (test_kind_core_test.cpp, test_kind_page_test.cpp); test_kind_core_fixture.cpp defines it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fake_mail_service.hpp"
#include "synced_core_harness.hpp"

namespace quillpost_test_kind::testing {

class TestKindCoreTest : public quillpost_sync::testing::SyncedCoreHarness {
 protected:
  void SetUp() override;

  // The core harness's steps, compiled once in test_kind_core_fixture.cpp instead of in every case's source.
  void sync_and_wait(std::int64_t account);

  /// The store takes only the kinds its accounts table names. A kind of the program's own joins it by a
  /// schema change that widens that list; this test makes the change on its throw-away store the way
  /// SQLite documents for a CHECK constraint (no stored row is touched), and moves the schema version on
  /// so that the store's open connections read the table again.
  void admit_the_kind_in_the_store();

  std::int64_t add_account();

  /// Synchronisation passes until `done` holds, at most ten.
  bool passes_until(std::int64_t account, const std::function<bool()>& done);

  std::int64_t message_row(const std::string& remote_id);
  /// How many rows the store files the message under in the folder of that server id.
  std::int64_t rows_in(const std::string& folder, const std::string& remote_id);
  std::int64_t folder_row(std::int64_t account, const std::string& remote_id);

  FakeMailService service{"alice", "secret"};
};

}  // namespace quillpost_test_kind::testing
