// The fixture of test_kind_core_fixture.hpp, compiled once for the test sources that use it.

#include "test_kind_core_fixture.hpp"

#include "quillpost_core/object/provider_factory.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "test_kind_provider.hpp"
#include "test_kind_record.hpp"

namespace quillpost_test_kind::testing {

namespace qc = quillpost_contracts;

// Calls the harness's method by its qualified name, because an unqualified call would find this
// function again and recurse without end.
void TestKindCoreTest::sync_and_wait(std::int64_t account) { SyncedCoreHarness::sync_and_wait(account); }

void TestKindCoreTest::SetUp() {
  // The provider creates its HTTP client with default options and names no certificate there, so
  // the test CA goes into the environment before the core is opened.
  quillpost_test_support::fake_https::TestCa::shared().export_to_environment();
  auto providers = std::make_shared<quillpost_core::DefaultProviderFactory>();
  // The kind needs its builder before the next line gives the factory away, since `providers` is
  // null after the move.
  providers->register_kind(kTestKind, &quillpost_test_kind::make_test_kind_provider);
  open_with(std::move(providers));
  admit_the_kind_in_the_store();
}

void TestKindCoreTest::admit_the_kind_in_the_store() {
  const std::int64_t version = query_int("PRAGMA schema_version");
  // The doubled quotes are SQL escapes: the list ending in 'graph','local') becomes one ending in
  // 'graph','local','testkind'). The version read above is written back raised by one, 7 becoming
  // 8 for example.
  exec_sql(
      "PRAGMA writable_schema=ON;"
      "UPDATE sqlite_schema SET sql=replace(sql,'''graph'',''local'')','''graph'',''local'',''testkind'')')"
      " WHERE type='table' AND name='accounts';"
      "PRAGMA writable_schema=OFF;"
      "PRAGMA schema_version=" +
      std::to_string(version + 1) + ";");
  // replace() leaves the text as it was and reports nothing when its pattern is absent, so only
  // this count shows that the list was widened.
  ASSERT_EQ(
      query_int("SELECT count(*) FROM sqlite_schema WHERE name='accounts' AND sql LIKE '%''testkind''%'"), 1);
}

std::int64_t TestKindCoreTest::add_account() {
  qc::support::AccountSettings settings;
  settings.kind = kTestKind;
  settings.email = "alice@example.test";
  settings.display_name = "Alice";
  settings.colour = "#112233";
  settings.endpoints[std::string(quillpost_test_kind::kTestKindUrl)] = service.url("/");
  return add(settings, qc::support::Credentials::password("alice", "secret"));
}

// The condition is tested before a pass, so one that already holds costs no synchronisation, and
// once more after the tenth. A fatal assertion inside sync_and_wait() leaves only that function,
// so the loop asks for it and stops.
bool TestKindCoreTest::passes_until(std::int64_t account, const std::function<bool()>& done) {
  for (int pass = 0; pass < 10; ++pass) {
    if (done()) return true;
    sync_and_wait(account);
    if (::testing::Test::HasFatalFailure()) return false;
  }
  return done();
}

std::int64_t TestKindCoreTest::message_row(const std::string& remote_id) {
  return query_int("SELECT id FROM messages WHERE remote_id='" + remote_id + "'");
}

std::int64_t TestKindCoreTest::rows_in(const std::string& folder, const std::string& remote_id) {
  return query_int(
      "SELECT count(*) FROM messages m JOIN folders f ON f.id = m.folder_id WHERE f.remote_id='" + folder +
      "' AND m.remote_id='" + remote_id + "'");
}

std::int64_t TestKindCoreTest::folder_row(std::int64_t account, const std::string& remote_id) {
  return query_int("SELECT id FROM folders WHERE account_id=" + std::to_string(account) + " AND remote_id='" +
                   remote_id + "'");
}

}  // namespace quillpost_test_kind::testing
