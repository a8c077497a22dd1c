// A kind that only this test binary knows, added to the program's registry by its registration line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_contracts/describe_type.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"

namespace quillpost_contracts::provider {
namespace {

using model::AccountKind;

// Codes 0 to 7 belong to the compiled kinds, so 120 collides with none of them and sorts last. The
// `records().back()` and `variants.back()` checks below depend on that.
constexpr auto kNotebook = static_cast<AccountKind>(120);

// Sets different values for two rules, `takes_local_item_changes` true and `transfers_mail` false,
// so one record can show both membership and absence in the rule sets.
AccountKindBehaviour notebook_account_kind() {
  AccountKindBehaviour kind;
  kind.kind = kNotebook;
  kind.store_text = "notebook";
  kind.name = "Notebook";
  kind.has_mail = false;
  kind.transfers_mail = false;
  kind.takes_local_item_changes = true;
  return kind;
}

// A namespace-scope object, so its constructor runs before `main` starts the tests and thus before
// a test body first calls `program()`. Moved into a test body, it could come too late and stop the
// program, as the death test shows.
const AccountKindRegistration kNotebookKind{&notebook_account_kind};

// Handed to a registration only inside the death test. The other tests rely on code 121, "late"
// and "Late" being unknown.
AccountKindBehaviour late_account_kind() {
  AccountKindBehaviour kind;
  kind.kind = static_cast<AccountKind>(121);
  kind.store_text = "late";
  kind.name = "Late";
  return kind;
}

TEST(AccountKindRegistration, ARegisteredKindIsAKindOfTheProgram) {
  const auto& program = AccountKindRegistry::program();
  ASSERT_NE(program.find(kNotebook), nullptr);
  EXPECT_EQ(*program.find(kNotebook), notebook_account_kind());
  // Compares addresses, not contents: the free lookups by code and by store text must return the
  // registry's own record, not an equal copy.
  EXPECT_EQ(&behaviour_of(kNotebook), program.find(kNotebook));
  EXPECT_EQ(&behaviour_of_store_text("notebook"), program.find(kNotebook));
  // The compiled kinds are all still there, and the new one comes in code order after them.
  ASSERT_EQ(program.records().size(), compiled_account_kinds().size() + 1);
  EXPECT_EQ(program.records().back()->kind, kNotebook);
}

TEST(AccountKindRegistration, ARegisteredKindRoundTripsThroughCodeStoreTextAndName) {
  EXPECT_EQ(model::account_kind_from_code(120), kNotebook);
  EXPECT_EQ(model::account_kind_code(kNotebook), 120);
  EXPECT_EQ(model::to_store_text(kNotebook), "notebook");
  EXPECT_EQ(model::account_kind_from_store_text("notebook"), kNotebook);
  EXPECT_EQ(model::stored_account_kind("notebook"), kNotebook);
  EXPECT_EQ(model::account_kind_name(kNotebook), "Notebook");
  EXPECT_EQ(model::account_kind_from_name("Notebook"), kNotebook);
  // The neighbouring code has no record and stays no kind.
  EXPECT_EQ(model::account_kind_from_code(121), std::nullopt);
  // An unknown store text is not refused here but read as Imap, so this result means that "late"
  // was not found.
  EXPECT_EQ(model::stored_account_kind("late"), AccountKind::Imap);

  // The JSON forms carry the name, through the text writer and reader and the value tree alike.
  EXPECT_EQ(json::to_json_text(kNotebook), R"("Notebook")");
  EXPECT_EQ(json::to_tree(kNotebook), nlohmann::json("Notebook"));
  EXPECT_EQ(json::read_json<AccountKind>(R"("Notebook")").value(), kNotebook);
  // The reader also takes the object form, with the name as its key and null as the value.
  EXPECT_EQ(json::read_json<AccountKind>(R"({"Notebook":null})").value(), kNotebook);
  EXPECT_EQ(json::from_tree<AccountKind>(nlohmann::json("Notebook")).value(), kNotebook);
  model::Account account;
  account.kind = kNotebook;
  account.display_name = "Notes";
  const auto text = json::to_json_text(account);
  EXPECT_NE(text.find(R"("kind":"Notebook")"), std::string::npos) << text;
  EXPECT_EQ(json::read_json<model::Account>(text).value(), account);

  // An unknown name is refused with every name of the program, the registered one included.
  const auto unknown = json::read_json<AccountKind>(R"("notebook")");
  ASSERT_FALSE(unknown.has_value());
  // "notebook" is the store text, while JSON matches the name "Notebook" exactly. The list follows
  // code order, 0 to 7 and then 120.
  EXPECT_EQ(unknown.error().text,
            "unknown variant `notebook`, expected one of `Corvane`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, "
            "`CalDav`, `Pop3`, `Gmail`, `Local`, `Notebook`");
  EXPECT_FALSE(json::read_json<AccountKind>(R"("Late")").has_value());
}

TEST(AccountKindRegistration, TheKindTakesPartInTheSetsOfItsRules) {
  const auto& program = AccountKindRegistry::program();
  auto has = [](const std::vector<AccountKind>& kinds) {
    return std::find(kinds.begin(), kinds.end(), kNotebook) != kinds.end();
  };
  EXPECT_TRUE(has(program.kinds_where(&AccountKindBehaviour::takes_local_item_changes)));
  EXPECT_FALSE(has(program.kinds_where(&AccountKindBehaviour::transfers_mail)));
  // The function returns a JSON array as text. Parsing it first makes the search compare whole
  // elements rather than substrings.
  const auto changes =
      nlohmann::json::parse(store_texts_where(&AccountKindBehaviour::takes_local_item_changes));
  EXPECT_NE(std::find(changes.begin(), changes.end(), "notebook"), changes.end()) << changes;
  const auto transfers = nlohmann::json::parse(store_texts_where(&AccountKindBehaviour::transfers_mail));
  EXPECT_EQ(std::find(transfers.begin(), transfers.end(), "notebook"), transfers.end()) << transfers;
  EXPECT_FALSE(model::kind_sends_invitations(kNotebook));
}

TEST(AccountKindRegistration, TheDescriptionIsAPlainEnumerationOfEveryRegisteredKind) {
  types::TypeRegistry registry;
  types::describe_use<AccountKind>(registry);
  const auto* entry = registry.find("quillpost_contracts::model::AccountKind");
  ASSERT_NE(entry, nullptr);
  const auto& e = std::get<types::EnumDesc>(entry->description->kind);
  // Eight compiled kinds plus Notebook. The count is asserted first because `front()` and `back()`
  // need a non-empty list.
  ASSERT_EQ(e.variants.size(), 9u);
  EXPECT_EQ(e.variants.front().name, "Corvane");
  EXPECT_EQ(e.variants.back().name, "Notebook");
  EXPECT_TRUE(e.markers.empty());
}

TEST(AccountKindRegistrationDeathTest, ARegistrationAfterTheRegistryWasUsedStopsTheProgram) {
  (void)AccountKindRegistry::program();
  // The statement runs in a child process, so kind 121 never reaches the registry the other tests
  // use. The `program()` call before it marks the registry as used even when this test runs alone.
  EXPECT_DEATH({ AccountKindRegistration late{&late_account_kind}; },
               "registered after the registry of kinds was first used");
}

}  // namespace
}  // namespace quillpost_contracts::provider
