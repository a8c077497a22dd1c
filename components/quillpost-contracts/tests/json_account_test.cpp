// JSON forms of accounts, capability sets, account settings, new profiles and compose options.

#include <gtest/gtest.h>

#include <string>

#include "json_outcomes.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/json/tree.hpp"
#include "quillpost_contracts/model/account.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/provider/capability_set.hpp"
#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_contracts/support/compose_options.hpp"

namespace quillpost_contracts::json {
namespace {

using test_helpers::tree_outcome;

using identity::LocalId;
using namespace model;  // NOLINT(google-build-using-namespace): test brevity

// Expected JSON for a capability set with nothing switched on: flags are false and the two limits
// are null, not left out. The adjacent raw literals join into one line without spaces, so each
// piece but the last must end in its comma. Member order counts, because the text is compared as a
// whole.
const std::string kNoCapabilities =
    R"({"mail":false,"mail_import":false,"mail_push":false,"server_threads":false,"server_search":false,)"
    R"("arbitrary_keywords":false,"keyword_limit":null,"max_message_size":null,"folder_hierarchy":false,)"
    R"("multi_folder_message":false,"move_within_account":false,"drafts_on_server":false,"sent_on_server":false,)"
    R"("vacation_response":false,"server_rules":false,"shared_mailboxes":false,"calendar":false,)"
    R"("calendar_ical_native":false,"freebusy":false,"scheduling":false,"tasks":false,"contacts":false,)"
    R"("directory_search":false,"oauth":false})";

// Compares the complete text once for a plain account, then changes the members that have more
// than one form and searches for just those parts. A renamed, moved or added member breaks the
// first comparison.
TEST(JsonAccount, Golden) {
  Account a;
  // The id is written as a JSON string, "1", whereas order stays a plain number, -1.
  a.id = LocalId::from_row(1);
  a.kind = AccountKind::Imap;
  a.display_name = "Me";
  a.email = "me@example.org";
  a.colour = "#123456";
  a.order = -1;
  // A window with a day count becomes an object, {"Days":30}; the unlimited one set later becomes
  // the bare string "All". Status follows the same pattern: "Connected" is a string, and an error
  // is an object holding its message.
  a.sync_window = SyncWindow::last_days(30);
  a.status = AccountStatus::connected();
  EXPECT_EQ(
      to_json_text(a),
      R"({"id":"1","kind":"Imap","display_name":"Me","email":"me@example.org","colour":"#123456","order":-1,)"
      R"("sync_window":{"Days":30},"capabilities":)" +
          kNoCapabilities + R"(,"identities":[],"credential_ref":null,"oauth":null,"status":"Connected"})");

  a.sync_window = SyncWindow::all();
  // Both limits now hold numbers, so the text must show them in place of null. They also make the
  // round trip at the end of the test cover set limits and not just defaults.
  a.capabilities.keyword_limit = 64;
  a.capabilities.max_message_size = 10485760;
  // The signature holds a real line break, which must come out as the two characters \n. The two
  // nullopt members, signature_html and reply_to, are written as null.
  a.identities = {Identity{"Me", "me@example.org", std::nullopt, "--\nMe", std::nullopt, true}};
  a.oauth = OAuthState{"google", {"mail", "cal"}, std::nullopt};
  a.status = AccountStatus::error("Login failed");
  // Taken after the changes above, since the text is a snapshot; later edits to the account would
  // not show in it.
  std::string text = to_json_text(a);
  EXPECT_NE(text.find(R"("sync_window":"All")"), std::string::npos);
  EXPECT_NE(
      text.find(
          R"("arbitrary_keywords":false,"keyword_limit":64,"max_message_size":10485760,"folder_hierarchy")"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"("identities":[{"name":"Me","email":"me@example.org","signature_html":null,"signature_text":"--\nMe","reply_to":null,"is_default":true}])"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"("oauth":{"provider":"google","scopes":["mail","cal"],"expires_at":null},"status":{"Error":"Login failed"}})"),
      std::string::npos);
  // The store reads the capabilities back from this form.
  EXPECT_EQ(read_json<provider::CapabilitySet>(to_json_text(a.capabilities)).value(), a.capabilities);
}

// The second column is either the JSON written back after a successful read or the error message,
// so one comparison serves both outcomes. An unknown member such as password is dropped without an
// error. Endpoints come back sorted by key: "z" before "imap_host" in the input is written after
// it. An array is accepted in place of an object if it has exactly six elements in member order,
// and too few and too many give different messages.
TEST(JsonAccountSettings, ReaderTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":"Imap","email":"a@b","display_name":"A","colour":"c","sync_window":"All","endpoints":{}})",
       R"({"kind":"Imap","email":"a@b","display_name":"A","colour":"c","sync_window":"All","endpoints":{}})"},
      {R"({"kind":"Imap","email":"a@b","display_name":"A","colour":"c","sync_window":{"Days":7},"endpoints":{"z":"1","imap_host":"h"},"password":"x"})",
       R"({"kind":"Imap","email":"a@b","display_name":"A","colour":"c","sync_window":{"Days":7},"endpoints":{"imap_host":"h","z":"1"}})"},
      {R"({"kind":"Imap","email":"a@b","display_name":"A","colour":"c","sync_window":"All"})",
       "missing field `endpoints`"},
      {R"({"kind":"Imap","email":"a@b","display_name":"A","colour":"c","sync_window":"All","endpoints":{"imap_host":993}})",
       "invalid type: integer `993`, expected a string"},
      {R"({"kind":"Imap","email":"a@b","display_name":"A","colour":"c","sync_window":"All","endpoints":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"display_name":"A"})", "missing field `kind`"},
      {R"(["Gmail","a@b","A","c","All",{}])",
       R"({"kind":"Gmail","email":"a@b","display_name":"A","colour":"c","sync_window":"All","endpoints":{}})"},
      {R"(["Gmail","a@b","A","c","All"])",
       "invalid length 5, expected struct AccountSettings with 6 elements"},
      {R"(["Gmail","a@b","A","c","All",{},1])", "invalid length 7, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct AccountSettings"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_outcome<support::AccountSettings>(input), expected) << input;
}

// Same reading rules with four required members: the extra x is ignored and a missing icon is an
// error. The array form needs exactly four elements, so three and five both fail, each with its
// own message.
TEST(JsonNewAccountProfile, ReaderTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"request_id":"r","name":"n","icon":"i","colour":"c","x":1})",
       R"({"request_id":"r","name":"n","icon":"i","colour":"c"})"},
      {R"({"request_id":"r","name":"n","colour":"c"})", "missing field `icon`"},
      {R"(["r","n","i","c"])", R"({"request_id":"r","name":"n","icon":"i","colour":"c"})"},
      {R"(["r","n","i"])", "invalid length 3, expected struct NewAccountProfile with 4 elements"},
      {R"(["r","n","i","c",""])", "invalid length 5, expected fewer elements in array"},
      {"1", "invalid type: integer `1`, expected struct NewAccountProfile"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_outcome<NewAccountProfile>(input), expected) << input;
  // Wrapped in an optional, null is a valid value and is written back as null.
  EXPECT_EQ(tree_outcome<std::optional<NewAccountProfile>>("null"), "null");
}

// Differs from the two readers above in both directions. Members may be left out and take their
// defaults, but an unknown member is an error that lists the accepted names.
TEST(JsonComposeOptions, StrictWithDefaultsForEveryMember) {
  using support::ComposeOptions;
  // Used twice: as the text written for a default object, and as the result of reading an empty
  // object or an empty array.
  const std::string defaults =
      R"({"priority":"Normal","request_read_receipt":false,"request_delivery_receipt":false,"sender_mode":"Own","delegated_owner":null,"delegated_identity":null})";
  EXPECT_EQ(to_json_text(ComposeOptions{}), defaults);
  // Tail of the unknown-member message. The names follow the order in which the members are
  // written, so reordering them changes this text as well as the defaults.
  const std::string names =
      "expected one of `priority`, `request_read_receipt`, `request_delivery_receipt`, "
      "`sender_mode`, `delegated_owner`, `delegated_identity`";
  // The pairs own their strings, because one expected text is joined at run time; a string_view on
  // that temporary would dangle. A short array fills members from the front: ["High",true] sets
  // priority and request_read_receipt and leaves the other four at their defaults. Seven elements
  // are still too many for six members.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", defaults},
      {"[]", defaults},
      {R"(["High",true])",
       R"({"priority":"High","request_read_receipt":true,"request_delivery_receipt":false,"sender_mode":"Own","delegated_owner":null,"delegated_identity":null})"},
      {R"(["High",true,false,"Own",null,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"({"priority":"High","importance":"High"})", "unknown field `importance`, " + names},
      {R"({"request_read_receipt":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"delegated_owner":5})", "invalid type: integer `5`, expected a string"},
      {R"({"sender_mode":"own"})", "unknown variant `own`, expected one of `Own`, `OnBehalf`, `SendAs`"},
      {"null", "invalid type: null, expected struct ComposeOptions"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(tree_outcome<ComposeOptions>(input), expected) << input;
  std::vector<std::string> keys;
  // The tree is kept in a named variable so that it outlives the loop over its items.
  const auto tree = to_tree(ComposeOptions{});
  for (const auto& [key, value] : tree.items()) keys.push_back(key);
  // The tree lists its keys alphabetically, while the text form keeps member order:
  // delegated_identity comes first here but last in the defaults text.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"delegated_identity", "delegated_owner", "priority",
                                      "request_delivery_receipt", "request_read_receipt", "sender_mode"}));
}

}  // namespace
}  // namespace quillpost_contracts::json
