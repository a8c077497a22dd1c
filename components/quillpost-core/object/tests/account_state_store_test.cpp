// The provider state stores of Microsoft and Gmail accounts over a real store.

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "quillpost_core/object/account_state_store.hpp"
#include "quillpost_store/account_store.hpp"

namespace {

using namespace quillpost_core;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::provider::ProviderError;
namespace qs = quillpost_store;

class AccountStateStoreTest : public quillpost_core::testing::CoreFixture {
 protected:
  AccountStateStoreTest() {
    open_or_fail();
    quillpost_contracts::support::AccountSettings settings;
    settings.kind = quillpost_contracts::model::AccountKind::Imap;
    settings.email = "ann@example.test";
    settings.display_name = "Ann";
    settings.colour = "#112233";
    settings.endpoints = {{"imap_url", "imaps://imap.example.test:993"},
                          {"smtp_url", "smtps://smtp.example.test:465"}};
    account_ = qs::add_account(core().store(), settings, std::nullopt).value().id;
  }
  MicrosoftStateStore state() {
    return MicrosoftStateStore(core().store(), core().blocking_pool(), account_);
  }
  std::int64_t rows(const std::string& key) {
    return query_int("SELECT count(*) FROM google_provider_state WHERE account_id=" +
                     std::to_string(account_.value()) + " AND key='" + key + "'");
  }
  LocalId account_;
};

TEST_F(AccountStateStoreTest, WritesReplaceAndInsertIfAbsentKeeps) {
  auto s = state();
  EXPECT_EQ(run(s.load_state("draft:abc")).value(), std::nullopt);
  EXPECT_EQ(run(s.write_state_if_absent("draft:abc", R"({"pending":true})")).value(), true);
  EXPECT_EQ(run(s.write_state_if_absent("draft:abc", R"({"other":1})")).value(), false);
  EXPECT_EQ(run(s.load_state("draft:abc")).value(), R"({"pending":true})");
  // A replacing write answers that it wrote its row, whether or not one was there.
  EXPECT_EQ(run(s.write_state("draft:abc", R"({"id":"m1"})")).value(), true);
  EXPECT_EQ(run(s.load_state("draft:abc")).value(), R"({"id":"m1"})");
  EXPECT_EQ(run(s.write_state("draft:new", R"({"id":"m2"})")).value(), true);
  // Stored under the Microsoft prefix, so the account's other provider records stay apart.
  EXPECT_EQ(rows("graph:draft:abc"), 1);
  EXPECT_EQ(rows("draft:abc"), 0);
  // Another account does not see the record.
  MicrosoftStateStore other(core().store(), core().blocking_pool(), LocalId::from_row(account_.value() + 1));
  EXPECT_EQ(run(other.load_state("draft:abc")).value(), std::nullopt);
}

TEST_F(AccountStateStoreTest, GmailRecordsKeepTheirOwnKeysAndNameGoogle) {
  AccountStateStore s(core().store(), core().blocking_pool(), account_, StateStoreFlavour::google());
  ASSERT_TRUE(run(s.write_state("checkpoint", R"({"history":"7"})")));
  EXPECT_EQ(rows("checkpoint"), 1);
  EXPECT_EQ(rows("graph:checkpoint"), 0);
  EXPECT_EQ(run(s.write_state(std::string(8193, 'k'), "1")).error(),
            ProviderError::protocol("Could not save Google synchronization state"));
}

// A store that cannot answer gives each flavour's own texts: reads, writes and removals alike.
TEST_F(AccountStateStoreTest, StoreFailuresNameTheirService) {
  exec_sql("ALTER TABLE google_provider_state RENAME TO google_provider_state_away");
  struct Case {
    StateStoreFlavour flavour;
    std::string read_failed;
    std::string save_failed;
  };
  const Case cases[] = {
      {StateStoreFlavour::microsoft(), "Could not read Microsoft state", "Could not save Microsoft state"},
      {StateStoreFlavour::google(), "Could not read Google synchronization state",
       "Could not save Google synchronization state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_failed);
    AccountStateStore s(core().store(), core().blocking_pool(), account_, c.flavour);
    EXPECT_EQ(run(s.load_state("checkpoint")).error(), ProviderError::protocol(c.read_failed));
    EXPECT_EQ(run(s.write_state("checkpoint", "1")).error(), ProviderError::protocol(c.save_failed));
    EXPECT_EQ(run(s.write_state_if_absent("checkpoint", "1")).error(),
              ProviderError::protocol(c.save_failed));
  }
}

// A stored record whose text is no longer JSON is a failed read of its flavour, never a missing record or
// a value the provider has to guess at.
TEST_F(AccountStateStoreTest, ARecordThatIsNotJsonIsAFailedRead) {
  struct Case {
    StateStoreFlavour flavour;
    std::string stored_key;
    std::string read_failed;
  };
  const Case cases[] = {
      {StateStoreFlavour::microsoft(), "graph:draft:abc", "Could not read Microsoft state"},
      {StateStoreFlavour::google(), "draft:abc", "Could not read Google synchronization state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_failed);
    for (const std::string text : {"{\"pending\":", "not json", ""}) {
      exec_sql("INSERT INTO google_provider_state(account_id,key,value_json) VALUES(" +
               std::to_string(account_.value()) + ",'" + c.stored_key + "','" + text +
               "') ON CONFLICT(account_id,key) DO UPDATE SET value_json=excluded.value_json");
      AccountStateStore s(core().store(), core().blocking_pool(), account_, c.flavour);
      auto loaded = run(s.load_state("draft:abc"));
      ASSERT_FALSE(loaded) << text;
      EXPECT_EQ(loaded.error(), ProviderError::protocol(c.read_failed)) << text;
    }
  }
}

TEST_F(AccountStateStoreTest, LimitsCountThePrefixAndFailWithFixedTexts) {
  auto s = state();
  const std::string at_limit(8192 - 6, 'k');  // "graph:" makes it 8192 bytes
  EXPECT_TRUE(run(s.write_state(at_limit, "1")));
  EXPECT_EQ(run(s.write_state(at_limit + "k", "1")).error(),
            ProviderError::protocol("Could not save Microsoft state"));
  const std::string big = "\"" + std::string(8388608 - 2, 'x') + "\"";
  EXPECT_TRUE(run(s.write_state("big", big)));
  EXPECT_EQ(run(s.write_state("big", big + " ")).error(),
            ProviderError::protocol("Could not save Microsoft state"));
  EXPECT_EQ(run(s.load_state("big")).value()->size(), big.size());
}

}  // namespace
