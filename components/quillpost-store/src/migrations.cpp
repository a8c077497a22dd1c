/*
 * Brings a mail database from one schema version to the next, one numbered step at a time. Each
 * step runs its script and any extra work in a transaction that also writes the new version
 * number, so the stored number tells which steps are complete. Steps 9 and 24 take a separate
 * route, because they switch foreign key enforcement off and SQLite allows that only outside a
 * transaction. A failing step is rolled back and ends the run, and the steps before it stay
 * committed.
 */
#include "quillpost_store/parts/migrations.hpp"
#include "quillpost_platform/result.hpp"

#include <string>
#include <vector>

#include "quillpost_store/parts/configuration.hpp"
#include "quillpost_store/write_transaction.hpp"
#include "raw_sql_internal.hpp"
#include "schema_sql.hpp"

namespace quillpost_store {

namespace {

// An UPDATE, so the table must already hold its row; on an empty table it would change nothing and
// still succeed. The first schema therefore inserts the row itself.
std::expected<void, StoreError> set_version(Database& db, int version) {
  return raw_sql(db).execute_batch("UPDATE schema_version SET version=" + std::to_string(version));
}

// Step 3: project queued submissions into a virtual Outbox per account, then recount.
std::expected<void, StoreError> project_submissions(Database& db) {
  if (auto script = raw_sql(db).execute_batch(schema_sql::step_3); !script) return script;
  std::vector<std::int64_t> accounts;
  {
    // The account IDs are gathered first, so that this statement is finished before the recounts
    // start to write.
    auto stmt = QP_TRY(raw_sql(db).prepare(schema_sql::step_3_outbox_accounts));
    for (;;) {
      auto row = QP_TRY(stmt.step());
      if (!row) break;
      auto id = QP_TRY(stmt.get<std::int64_t>(0));
      accounts.push_back(id);
    }
  }
  for (auto account : accounts) {
    QP_CHECK(raw_sql(db).execute(schema_sql::step_3_recount, account));
  }
  return {};
}

// The guard query tells how much of step 26 the database already has. A result of 0 runs the
// script, 11 means that everything is present and only the version moves on, and a value in
// between, say 4, is refused, since the script can neither be run again nor be skipped.
std::expected<void, StoreError> add_sharing_columns(Database& db) {
  auto present = QP_TRY(raw_sql(db).query_value<std::int64_t>(schema_sql::step_26_guard));
  if (present == 0) return raw_sql(db).execute_batch(schema_sql::step_26);
  if (present == 11) return {};
  return std::unexpected(StoreError::invalid("Incomplete shared folder migration"));
}

// A database that already has the column skips the script, and the caller still records version
// 27.
std::expected<void, StoreError> add_submit_column(Database& db) {
  auto present = QP_TRY(raw_sql(db).query_value<std::int64_t>(schema_sql::step_27_guard));
  if (present == 0) return raw_sql(db).execute_batch(schema_sql::step_27);
  return {};
}

// The body of a plain step: its script and any extra work, inside the step's transaction.
std::expected<void, StoreError> step_body(Database& db, int step) {
  switch (step) {
    case 2:
      return raw_sql(db).execute_batch(schema_sql::step_2);
    case 3:
      return project_submissions(db);
    case 4:
      return raw_sql(db).execute_batch(schema_sql::step_4);
    case 5:
      return raw_sql(db).execute_batch(schema_sql::step_5);
    case 6:
      return raw_sql(db).execute_batch(schema_sql::step_6);
    case 7:
      return raw_sql(db).execute_batch(schema_sql::step_7);
    case 8:
      return raw_sql(db).execute_batch(schema_sql::step_8);
    case 10:
      return raw_sql(db).execute_batch(schema_sql::step_10);
    case 11:
      return raw_sql(db).execute_batch(schema_sql::step_11);
    case 12:
      return raw_sql(db).execute_batch(schema_sql::step_12);
    case 13:
      return raw_sql(db).execute_batch(schema_sql::step_13);
    // The configuration data is set up in the same transaction as the script, so version 14 is
    // never recorded with only one of the two done.
    case 14: {
      if (auto script = raw_sql(db).execute_batch(schema_sql::step_14); !script) return script;
      return configuration::init_configuration_meta(db);
    }
    case 15:
      return raw_sql(db).execute_batch(schema_sql::step_15);
    case 16:
      return raw_sql(db).execute_batch(schema_sql::step_16);
    case 17:
      return raw_sql(db).execute_batch(schema_sql::step_17);
    case 18:
      return raw_sql(db).execute_batch(schema_sql::step_18);
    case 19:
      return raw_sql(db).execute_batch(schema_sql::step_19);
    // Profiles that existed before this step are published here, after the script and before
    // version 20 is recorded.
    case 20: {
      if (auto script = raw_sql(db).execute_batch(schema_sql::step_20); !script) return script;
      return configuration::publish_existing_profiles(db);
    }
    case 21:
      return raw_sql(db).execute_batch(schema_sql::step_21);
    case 22:
      return raw_sql(db).execute_batch(schema_sql::step_22);
    case 23:
      return raw_sql(db).execute_batch(schema_sql::step_23);
    case 25:
      return raw_sql(db).execute_batch(schema_sql::step_25);
    case 26:
      return add_sharing_columns(db);
    case 27:
      return add_submit_column(db);
    // Steps 9 and 24 have no case above because run_migration_step sends them elsewhere; reaching
    // them here would be refused like an unknown version.
    default:
      return std::unexpected(StoreError::invalid("Unsupported schema version"));
  }
}

// Runs `body` then sets the version, all in one "BEGIN IMMEDIATE" transaction.
template <class Body>
std::expected<void, StoreError> in_step_transaction(Database& db, int version, Body&& body) {
  auto run = [&]() -> std::expected<void, StoreError> {
    if (auto begun = begin_immediate(db); !begun) return begun;
    if (auto done = body(); !done) return done;
    if (auto set = set_version(db, version); !set) return set;
    return commit_transaction(db);
  };
  // All early returns of the lambda end up here, so a failed body, version update or commit shares
  // one rollback. The rollback helper checks for an open transaction, as a failed BEGIN leaves
  // none.
  auto result = run();
  if (!result) rollback_if_in_transaction(db);
  return result;
}

// Runs a script that may pass through states with dangling references, then proves that none are
// left before it commits.
std::expected<void, StoreError> rebuild_accounts(Database& db, int version, std::string_view script) {
  if (auto off = raw_sql(db).execute_batch("PRAGMA foreign_keys=0"); !off) return off;
  auto rebuilt = in_step_transaction(db, version, [&]() -> std::expected<void, StoreError> {
    if (auto ran = raw_sql(db).execute_batch(script); !ran) return ran;
    // Enforcement was off during the script, so violations raised no error. The check yields one
    // row for each of them, and a single one fails the body and rolls the step back.
    auto broken =
        QP_TRY(raw_sql(db).query_value<std::int64_t>("SELECT count(*) FROM pragma_foreign_key_check"));
    if (broken != 0) return std::unexpected(StoreError::invalid("Account migration broke references"));
    return {};
  });
  // Runs after success and failure alike, once the transaction has ended, so the connection does
  // not go on without enforcement. If switching it on fails, that error is returned in place of
  // the step's own result.
  auto on = raw_sql(db).execute_batch("PRAGMA foreign_keys=1");
  if (!on) return on;
  return rebuilt;
}

}  // namespace

std::string_view schema_v1_script() { return schema_sql::version_1; }

// The row is inserted with version 1, and the shared wrapper then sets the same value again, which
// does no harm.
std::expected<void, StoreError> create_schema_v1(Database& db) {
  return in_step_transaction(db, 1, [&]() -> std::expected<void, StoreError> {
    if (auto script = raw_sql(db).execute_batch(schema_sql::version_1); !script) return script;
    return raw_sql(db).execute_batch("INSERT INTO schema_version VALUES (1)");
  });
}

std::expected<void, StoreError> migrate_accounts_table_v9(Database& db) {
  return rebuild_accounts(db, 9, schema_sql::step_9);
}

std::expected<void, StoreError> migrate_accounts_table_v24(Database& db) {
  return rebuild_accounts(db, 24, schema_sql::step_24);
}

// Steps 9 and 24 are picked out before the range check and the shared transaction, since they open
// their own. Step 1 is refused: it is the work of create_schema_v1.
std::expected<void, StoreError> run_migration_step(Database& db, int step) {
  if (step == 9) return migrate_accounts_table_v9(db);
  if (step == 24) return migrate_accounts_table_v24(db);
  if (step < 2 || step > latest_schema_version) {
    return std::unexpected(StoreError::invalid("Unsupported schema version"));
  }
  return in_step_transaction(db, step, [&] { return step_body(db, step); });
}

// Runs the steps after `from` up to and including `to`: 7 to 10 runs 8, 9 and 10. With `from`
// equal to or above `to` nothing happens. After an error, a later run can start from the version
// stored last.
std::expected<void, StoreError> migrate_schema(Database& db, int from, int to) {
  for (int step = from + 1; step <= to; ++step) {
    if (auto done = run_migration_step(db, step); !done) return done;
  }
  return {};
}

}  // namespace quillpost_store
