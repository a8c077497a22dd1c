// The assistant rules: their check, the automatic-send test, and loading and saving them in the store.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_core/assistant/ai_assistant/rules.hpp"
#include "quillpost_store/settings_store.hpp"

namespace quillpost_core::ai_assistant {
namespace {

using quillpost_contracts::identity::LocalId;

// Tests the assistant rules in two layers. The address test, check_rules and
// rules_allow_automatic_send work on values alone, while the fixture tests run load_rules and
// update_rules against a settings row and account rows in the store. Most cases start from
// sending_rules and change one thing. Saving is guarded by a generation: the caller passes the one
// it loaded, a mismatch is refused, and a successful save returns the next one.
LocalId id(std::int64_t row) { return LocalId::from_row(row); }

TEST(AssistantAddresses, AddressTest) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The local part may have 64 bytes and a domain label 63; one more of either is refused. The
  // domain needs a dot, and its labels may not be empty, contain an underscore, or begin or end
  // with a hyphen. Quotes in the local part are accepted, but a comma, a space, angle brackets and
  // the non-ASCII letter are not.
  const std::vector<Case> cases = {
      {"anna@example.org", true},
      {"\"odd\"+tag@mail.example.org", true},
      {"anna@localhost", false},
      {"@example.org", false},
      {"anna@@example.org", false},
      {"anna@-x.example", false},
      {"anna@x-.example", false},
      {"anna@example..org", false},
      {"an na@example.org", false},
      {"anna@exa_mple.org", false},
      {"a,b@example.org", false},
      {"<anna@example.org>", false},
      {std::string(64, 'a') + "@x.example", true},
      {std::string(65, 'a') + "@x.example", false},
      {"anna@" + std::string(63, 'd') + ".example", true},
      {"anna@" + std::string(64, 'd') + ".example", false},
      {"ann\u00E9@example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_email_address(c.text), c.ok) << c.text;
}

// Gives a set that passes check_rules, with both kinds of allowlist entry: a whole domain, written
// with a leading at sign, and one exact address. The mixed case in the second is deliberate input
// for the comparison tests. Saving it also needs account 4 in the store.
AssistantRules sending_rules() {
  AssistantRules rules;
  rules.auto_send_mail = true;
  rules.daily_send_limit = 5;
  rules.send_account_ids = {id(4)};
  rules.send_allowlist = {"@example.org", "Boss@Other.Example"};
  return rules;
}

TEST(AssistantRulesCheck, AutomaticSendTest) {
  struct Case {
    std::string name;
    AssistantRules rules;
    std::int64_t account;
    std::vector<std::string> recipients;
    bool allowed;
  };
  // Each copy disables one condition. check_rules refuses the last two, yet the send test has to
  // refuse them by itself, because loading does not apply that check.
  auto off = sending_rules();
  off.auto_send_mail = false;
  auto no_limit = sending_rules();
  no_limit.daily_send_limit = 0;
  auto no_list = sending_rules();
  no_list.send_allowlist.clear();
  const std::vector<Case> cases = {
      {"domain", sending_rules(), 4, {"anna@example.org", "PIET@EXAMPLE.ORG"}, true},
      {"exact entry, other case", sending_rules(), 4, {"boss@other.example"}, true},
      {"one outside", sending_rules(), 4, {"anna@example.org", "x@elsewhere.example"}, false},
      {"subdomain", sending_rules(), 4, {"anna@mail.example.org"}, false},
      {"second at sign", sending_rules(), 4, {"anna@evil.example@example.org"}, false},
      {"other address at an exact entry's domain", sending_rules(), 4, {"x@other.example"}, false},
      {"no recipients", sending_rules(), 4, {}, false},
      {"account not listed", sending_rules(), 5, {"anna@example.org"}, false},
      {"switched off", off, 4, {"anna@example.org"}, false},
      {"limit 0", no_limit, 4, {"anna@example.org"}, false},
      {"empty allowlist", no_list, 4, {"anna@example.org"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules_allow_automatic_send(c.rules, id(c.account), c.recipients), c.allowed) << c.name;
  }
}

TEST(AssistantRulesCheck, CheckBeforeSaving) {
  const auto with = [](auto change) {
    AssistantRules rules = sending_rules();
    change(rules);
    return rules;
  };
  // The identifiers have to differ, since a repeated account is refused for that reason alone and
  // would hide the result of the count limit.
  std::vector<LocalId> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(id(i));
  struct Case {
    std::string name;
    AssistantRules rules;
    bool valid;
  };
  // The limits of 100 are inclusive. Repeated accounts are refused but repeated allowlist entries
  // are not, which is why the entry counts can be tested with copies of one domain. An account, an
  // allowlist and a limit above 0 are required once mail is sent automatically; creating drafts
  // needs none of them.
  const std::vector<Case> cases = {
      {"defaults", AssistantRules{}, true},
      {"sending", sending_rules(), true},
      {"limit 100", with([](auto& r) { r.daily_send_limit = 100; }), true},
      {"limit 101", with([](auto& r) { r.daily_send_limit = 101; }), false},
      {"100 accounts", with([&](auto& r) { r.send_account_ids = hundred; }), true},
      {"101 accounts",
       with([&](auto& r) { r.send_account_ids = hundred, r.send_account_ids.push_back(id(101)); }), false},
      {"account twice", with([](auto& r) {
         // The repeated 3 is not adjacent to the first, so comparing neighbours alone would miss
         // it.
         r.send_account_ids = {id(3), id(4), id(3)};
       }),
       false},
      {"100 entries", with([](auto& r) { r.send_allowlist.assign(100, "@example.org"); }), true},
      {"101 entries", with([](auto& r) { r.send_allowlist.assign(101, "@example.org"); }), false},
      {"254 bytes", with([](auto& r) {
         // The length is 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 bytes, with each part inside its own
         // limit, so the total is what this case measures.
         r.send_allowlist = {std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') +
                             "." + std::string(61, 'd')};
       }),
       true},
      {"255 bytes", with([](auto& r) {
         // One more byte in the last label gives 255. That label has 62 bytes and is still
         // allowed, so the refusal comes from the total.
         r.send_allowlist = {std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') +
                             "." + std::string(62, 'd')};
       }),
       false},
      {"empty entry", with([](auto& r) { r.send_allowlist = {""}; }), false},
      {"space", with([](auto& r) { r.send_allowlist = {"a @example.org"}; }), false},
      {"no-break space", with([](auto& r) { r.send_allowlist = {"a\u00A0@example.org"}; }), false},
      {"star", with([](auto& r) { r.send_allowlist = {"@*.example.org"}; }), false},
      {"domain without dot", with([](auto& r) { r.send_allowlist = {"@localhost"}; }), false},
      {"capitals", with([](auto& r) {
         r.send_allowlist = {"@Example.ORG", "@Example.ORG"};
       }),
       true},
      {"sending without account", with([](auto& r) { r.send_account_ids.clear(); }), false},
      {"sending without allowlist", with([](auto& r) { r.send_allowlist.clear(); }), false},
      {"sending with limit 0", with([](auto& r) { r.daily_send_limit = 0; }), false},
      {"not sending, empty", with([](auto& r) { r = AssistantRules{}, r.auto_create_drafts = true; }), true},
  };
  // Every refusal carries the same message, so the error does not tell which rule was broken.
  for (const auto& c : cases) {
    auto checked = check_rules(c.rules);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "Check the assistant automation rules") << c.name;
    }
  }
}

class AssistantRulesStore : public testing::CoreFixture {
 protected:
  void SetUp() override { open_or_fail(); }

  // Uses the row number as account id, in the address and as sort order, so different rows give
  // distinct accounts. The drafts_on_server flag decides whether the account may be chosen for
  // sending.
  void add_account(std::int64_t row, bool drafts_on_server) {
    quillpost_contracts::provider::CapabilitySet capabilities;
    capabilities.mail = true;
    capabilities.drafts_on_server = drafts_on_server;
    exec_sql(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,capabilities_json,"
        "created_at) VALUES(" +
        std::to_string(row) + ",'imap','Mail','a" + std::to_string(row) + "@example.org','#112233'," +
        std::to_string(row) + ",'{}','" + quillpost_contracts::json::to_json_text(capabilities) + "',1)");
  }
  // Writes the row directly, past update_rules, to plant texts that a save would not produce. The
  // text goes into the SQL literal as it is, so it must not contain a single quote.
  void store_text(const std::string& text) {
    exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.ai.assistant.rules.v1','" + text +
             "') ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json");
  }
  std::string stored_text() {
    auto text = quillpost_store::load_assistant_rules_text(core().store());
    return text && *text ? **text : std::string("<none>");
  }
  // Takes a copy, so the caller's rules keep their old generation after a save.
  std::expected<AssistantRules, CoreError> save(AssistantRules rules) {
    return run(update_rules(core(), std::move(rules)));
  }
};

TEST_F(AssistantRulesStore, DefaultsThenGenerations) {
  // With no row stored, loading succeeds with the defaults at generation 0 instead of failing.
  auto loaded = run(load_rules(core()));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, AssistantRules{});
  auto first = save(*loaded);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(
      stored_text(),
      R"({"auto_create_drafts":false,"auto_create_events":false,"auto_send_invitations":false,)"
      R"("auto_send_mail":false,"daily_send_limit":0,"generation":1,"send_account_ids":[],"send_allowlist":[]})");
  // Still carries generation 0 while the row now has 1. This is what a second editor with an older
  // copy would send, and it must not overwrite the newer rules.
  auto stale = save(*loaded);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message, "Assistant rules changed on this computer. Reload them first");

  // The account has to exist before the save, because update_rules looks up the sending accounts
  // in the store.
  add_account(4, true);
  auto rules = sending_rules();
  rules.generation = 1;
  rules.send_allowlist = {"@Example.org", "@Example.org"};
  auto second = save(rules);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->generation, 2u);
  // Compares with what the save returned and not with the input, so the returned value has to be
  // exactly what was stored, new generation included.
  EXPECT_EQ(run(load_rules(core())).value(), *second);
}

TEST_F(AssistantRulesStore, SaveRefusals) {
  add_account(4, true);
  add_account(5, false);
  struct Case {
    std::string name;
    std::vector<std::int64_t> accounts;
    std::uint64_t generation;
    std::string message;
  };
  // The last case is wrong twice, with an unknown account and a generation that does not match.
  // Its message shows that the generation is compared before the accounts are looked up.
  const std::vector<Case> cases = {
      {"unknown account", {4, 9}, 0, "Choose available sending accounts in the assistant rules"},
      {"no drafts on the server", {5}, 0, "Choose available sending accounts in the assistant rules"},
      {"stale generation first", {9}, 3, "Assistant rules changed on this computer. Reload them first"},
  };
  for (const auto& c : cases) {
    auto rules = sending_rules();
    rules.generation = c.generation;
    // Removes account 4, which sending_rules puts in, so that the list holds just the accounts of
    // the case.
    rules.send_account_ids.clear();
    for (auto row : c.accounts) rules.send_account_ids.push_back(id(row));
    auto saved = save(rules);
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().message, c.message) << c.name;
  }
  // The refused saves left no row behind.
  EXPECT_EQ(stored_text(), "<none>");

  // The largest 64-bit value has no successor; adding 1 would wrap to 0 and make old copies look
  // current. The row and the caller hold the same generation, so the save gets past the stale test
  // and reaches this refusal.
  auto exhausted = sending_rules();
  exhausted.generation = std::numeric_limits<std::uint64_t>::max();
  store_text(stored_rules_json(exhausted));
  auto refused = save(exhausted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Assistant rule generation exhausted");
}

TEST_F(AssistantRulesStore, UnreadableRowsFailAndAreNeverReplaced) {
  const std::string valid = stored_rules_json(AssistantRules{});
  // The searched text has to occur in the valid JSON: otherwise find returns npos and replace
  // throws.
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"missing member", replace(R"("daily_send_limit":0,)", R"()")},
      {"negative generation", replace(R"("generation":0)", R"("generation":-1)")},
      {"limit 70000", replace(R"("daily_send_limit":0)", R"("daily_send_limit":70000)")},
      {"extra member", replace(R"("generation":0)", R"("generation":4,"extra":1)")},
      {"member given twice", replace(R"("generation":0)", R"("generation":0,"generation":0)")},
      {"not JSON", "rules"},
  };
  for (const auto& c : cases) {
    exec_sql("DELETE FROM settings WHERE key='internal.ai.assistant.rules.v1'");
    store_text(c.text);
    auto loaded = run(load_rules(core()));
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error().message, "Local storage operation failed") << c.name;
    // Tries the default generation and the 4 written in the extra-member text. Even a matching
    // number must not let a save through, as it would replace a row whose contents could not be
    // read.
    for (std::uint64_t generation : {std::uint64_t{0}, std::uint64_t{4}}) {
      AssistantRules rules;
      rules.generation = generation;
      auto kept = save(rules);
      ASSERT_FALSE(kept.has_value()) << c.name;
      EXPECT_EQ(kept.error().message, "Local storage operation failed") << c.name;
    }
    // The row is byte for byte what was planted, so the failed loads and saves neither repaired
    // nor removed it.
    EXPECT_EQ(stored_text(), c.text) << c.name;
  }

  // Reading does not apply the check.
  auto lax = sending_rules();
  // The limit of 500 is above the 100 that check_rules allows, but it still loads, unlike the
  // 70000 above, which makes the row unreadable.
  lax.daily_send_limit = 500;
  store_text(stored_rules_json(lax));
  EXPECT_EQ(run(load_rules(core())).value().daily_send_limit, 500);
}

}  // namespace
}  // namespace quillpost_core::ai_assistant
