// The mail reading tools and the scope checks under them, over a real core whose store is filled the way
// synchronisation fills it: two server accounts, a folder limit, and messages with and without bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillpost_agents/agent_errors.hpp"
#include "quillpost_agents/tools/mail_reading.hpp"
#include "quillpost_agents/tools/scope.hpp"
#include "quillpost_agents/tools/tool_support.hpp"
#include "tool_fixture.hpp"

namespace {

using nlohmann::json;
using quillpost_agents::AccountScope;
using quillpost_agents::Grant;
using quillpost_agents::ToolContext;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::model::FolderRole;
using quillpost_core::testing::build_mail;
using quillpost_core::testing::MailSpec;

// A download through the account's connection, as the tools see it: each request recorded, then the
// chosen failure or success.
struct Downloads {
  static inline std::vector<std::pair<std::int64_t, std::uint64_t>> asked;
  static inline std::optional<quillpost_core::CoreError> failure;
};

boost::asio::awaitable<std::expected<std::uint64_t, quillpost_core::CoreError>> recorded_download(
    quillpost_core::Core /*core*/, LocalId message, std::uint64_t limit) {
  Downloads::asked.emplace_back(message.value(), limit);
  if (Downloads::failure) co_return std::unexpected(*Downloads::failure);
  co_return std::uint64_t{1};
}

class MailReadingTools : public quillpost_agents::testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    a = add_account("a@example.org");
    b = add_account("b@example.org");
    auto a_folders = add_folders(a, {{"INBOX", FolderRole::Inbox}, {"Work"}});
    a_inbox = a_folders["INBOX"];
    a_work = a_folders["Work"];
    b_inbox = add_folders(b, {{"INBOX", FolderRole::Inbox}})["INBOX"];
    in_a_inbox = add_message(a, a_inbox, "1", build_mail({}));
    in_a_work = add_message(a, a_work, "2", build_mail({}));
    not_downloaded = add_message(a, a_inbox, "3", build_mail({}), 1'700'000'100, false);
    in_b = add_message(b, b_inbox, "4", build_mail({}));
    quillpost_agents::tools::add_mail_reading_tools(tools);
  }

  // A grant of account a only; with `limited`, of its inbox only.
  Grant grant_of_a(bool limited = false) const { return limited ? grant_of({a}, {a_inbox}) : grant_of({a}); }

  // A message of a's inbox with the one attachment "notes.txt" ("hello", or `content`), and that
  // attachment's part id as mail_read lists it.
  std::pair<std::int64_t, std::string> message_with_file(std::string content = "hello",
                                                         const std::string& remote = "9") {
    MailSpec spec;
    spec.attachments = {{"notes.txt", std::move(content)}};
    const std::int64_t message = add_message(a, a_inbox, remote, build_mail(spec), 1'700'000'200);
    auto listed = call("mail_read", {{"id", id(message)}}, grant_of_a());
    EXPECT_TRUE(listed) << listed.error().message;
    if (!listed || (*listed)["attachments"].size() != 1U) return {message, ""};
    return {message, (*listed)["attachments"][0]["part_id"].get<std::string>()};
  }

  std::int64_t a = 0, b = 0, a_inbox = 0, a_work = 0, b_inbox = 0;
  std::int64_t in_a_inbox = 0, in_a_work = 0, not_downloaded = 0, in_b = 0;
};

TEST_F(MailReadingTools, EveryRefusalHasItsFixedRecord) {
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    bool limited;
    std::string code;
    std::string message;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"arguments not an object", "mail_read", json::array(), false, "Protocol",
       "Tool arguments must be an object", false},
      {"unknown argument",
       "mail_read",
       {{"id", id(in_a_inbox)}, {"html", true}},
       false,
       "Protocol",
       "Unknown tool argument",
       false},
      {"mail_accounts takes no argument",
       "mail_accounts",
       {{"account_id", id(a)}},
       false,
       "Protocol",
       "Unknown tool argument",
       false},
      {"missing id", "mail_read", json::object(), false, "Protocol", "Required ID is missing", false},
      {"id zero", "mail_read", {{"id", "0"}}, false, "Protocol", "Invalid agent request fields", false},
      {"id as a number",
       "mail_read",
       {{"id", in_a_inbox}},
       false,
       "Protocol",
       "Invalid agent request fields",
       false},
      {"id with a sign",
       "mail_read",
       {{"id", "+" + id(in_a_inbox)}},
       false,
       "Protocol",
       "Invalid agent request fields",
       false},
      {"id beyond 64 bits",
       "mail_folders",
       {{"account_id", "99999999999999999999"}},
       false,
       "Protocol",
       "Invalid agent request fields",
       false},
      {"folders of another account",
       "mail_folders",
       {{"account_id", id(b)}},
       false,
       "Forbidden",
       forbidden,
       false},
      {"folders of an unknown account",
       "mail_folders",
       {{"account_id", "424242"}},
       false,
       "Forbidden",
       forbidden,
       false},
      {"message of another account", "mail_read", {{"id", id(in_b)}}, false, "Forbidden", forbidden, false},
      {"message outside the folder limit",
       "mail_read",
       {{"id", id(in_a_work)}},
       true,
       "Forbidden",
       forbidden,
       false},
      // The store's own failure for a message that does not exist.
      {"unknown message", "mail_read", {{"id", "424242"}}, false, "NotFound", "Item not found", false},
      {"thread of a message of another account",
       "mail_thread",
       {{"id", id(in_b)}},
       false,
       "Forbidden",
       forbidden,
       false},
      {"thread of a message outside the folder limit",
       "mail_thread",
       {{"id", id(in_a_work)}},
       true,
       "Forbidden",
       forbidden,
       false},
      {"thread of an unknown message",
       "mail_thread",
       {{"id", "424242"}},
       false,
       "NotFound",
       "Item not found",
       false},
      {"message not downloaded",
       "mail_read",
       {{"id", id(not_downloaded)}},
       false,
       "BodyNotCached",
       "This message is waiting for its body to download",
       true},
  };
  for (const Case& c : cases) {
    auto outcome = call(c.tool, c.arguments, grant_of_a(c.limited));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
    EXPECT_EQ(outcome.error().retryable, c.retryable) << c.name;
  }
}

// A message is judged by its folder (the grant's accounts and folder limits), then by its own account; the
// two accounts are not compared with each other beyond that.
TEST_F(MailReadingTools, AMessageIsJudgedByItsFolderThenByItsOwnAccount) {
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  const auto judged = [&](std::int64_t message, const Grant& grant) {
    return run(quillpost_agents::tools::authorize_item(core(), grant, LocalId::from_row(message)));
  };
  // A message of account b filed in a's inbox.
  exec_sql("UPDATE messages SET account_id=" + id(b) + " WHERE id=" + id(in_a_inbox));
  Grant every;
  every.account_scope = AccountScope::All;
  auto admitted = judged(in_a_inbox, every);
  EXPECT_TRUE(admitted) << admitted.error().message;
  auto refused = judged(in_a_inbox, grant_of({a}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, forbidden) << "its own account is outside the grant";
  // A message outside the grant's accounts whose folder cannot be read answers the folder's failure.
  exec_sql("PRAGMA foreign_keys=OFF; UPDATE messages SET folder_id=987654 WHERE id=" + id(in_b));
  auto unreadable = judged(in_b, grant_of({a}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code.name(), "NotFound");
}

TEST_F(MailReadingTools, WithoutACoreEveryToolRefusesPlainly) {
  runtime->core.reset();
  for (const auto& [tool, arguments] :
       std::vector<std::pair<std::string, json>>{{"mail_accounts", json::object()},
                                                 {"mail_folders", {{"account_id", id(a)}}},
                                                 {"mail_read", {{"id", id(in_a_inbox)}}}}) {
    auto outcome = call(tool, arguments, grant_of_a());
    ASSERT_FALSE(outcome) << tool;
    EXPECT_EQ(outcome.error().message, quillpost_agents::tools::texts::kToolsUnavailable) << tool;
  }
}

TEST_F(MailReadingTools, AccountsAndFoldersStayInsideTheGrant) {
  auto accounts = call("mail_accounts", json::object(), grant_of_a());
  ASSERT_TRUE(accounts) << accounts.error().message;
  ASSERT_EQ((*accounts)["accounts"].size(), 1U) << accounts->dump();
  EXPECT_EQ((*accounts)["accounts"][0]["id"], id(a));
  EXPECT_EQ((*accounts)["accounts"][0]["email"], "a@example.org");
  EXPECT_TRUE((*accounts)["accounts"][0]["capabilities"]["mail"].get<bool>());

  Grant everything;
  everything.account_scope = AccountScope::All;
  auto all = call("mail_accounts", json::object(), everything);
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const json& account : (*all)["accounts"]) ids.push_back(account["id"]);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id(a)), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id(b)), 1);

  auto folders = call("mail_folders", {{"account_id", id(a)}}, grant_of_a(true));
  ASSERT_TRUE(folders) << folders.error().message;
  ASSERT_TRUE(folders->is_array());
  ASSERT_EQ(folders->size(), 1U) << folders->dump();
  EXPECT_EQ((*folders)[0]["id"], id(a_inbox));
  EXPECT_EQ((*folders)[0]["account_id"], id(a));
  EXPECT_EQ((*folders)[0]["is_virtual"], false);
  EXPECT_FALSE((*folders)[0].contains("untrusted_fields"));

  auto unlimited = call("mail_folders", {{"account_id", id(a)}}, grant_of_a());
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(unlimited->size(), 2U) << unlimited->dump();
}

TEST_F(MailReadingTools, ReadGivesThePlainTextInSixMembersAndLeavesTheMessageUnread) {
  MailSpec spec;
  spec.text = "Plain words";
  spec.html = "<p>Markup <img src=\"https://images.example.org/a.png\"></p>";
  const auto both = add_message(a, a_inbox, "5", build_mail(spec));
  auto read = call("mail_read", {{"id", id(both)}, {"request_id", "ignored-here"}}, grant_of_a(true));
  ASSERT_TRUE(read) << read.error().message;
  // The detail's plain-text body, never the HTML.
  EXPECT_EQ((*read)["text"], "Plain words") << (*read)["text"];
  EXPECT_EQ((*read)["text_truncated"], false);
  EXPECT_EQ((*read)["content_is_untrusted"], true);
  EXPECT_EQ((*read)["remote_images_loaded"], false);
  std::vector<std::string> keys;
  for (const auto& [key, value] : read->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"attachments", "content_is_untrusted", "headers",
                                            "remote_images_loaded", "text", "text_truncated"}));
  EXPECT_FALSE((*read)["headers"].contains("untrusted_fields"));
  EXPECT_EQ((*read)["headers"]["id"], id(both));
  EXPECT_EQ((*read)["headers"]["subject"], "Hello");
  EXPECT_EQ(query_int("SELECT seen FROM messages WHERE id=" + id(both)), 0);
}

TEST(MailReadingText, CutsAtCharactersNeverInsideOne) {
  const std::string four_bytes = "\xF0\x9F\x98\x80";  // one character of four bytes
  std::string wide;
  for (int i = 0; i < 5; ++i) wide += four_bytes;
  struct Case {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string kept;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"shorter than the limit", "abc", 5, "abc", false},
      {"exactly the limit", "abcde", 5, "abcde", false},
      {"one over the limit", "abcdef", 5, "abcde", true},
      {"wide characters exactly at the limit", wide, 5, wide, false},
      {"wide characters cut", wide, 2, four_bytes + four_bytes, true},
      {"mixed widths", "a\xC3\xA9z", 2, "a\xC3\xA9", true},
      {"empty", "", 5, "", false},
  };
  for (const Case& c : cases) {
    const auto [kept, cut] = quillpost_agents::tools::cut_text(c.text, c.limit);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
  }
}

TEST_F(MailReadingTools, AThreadListsOnlyTheMessagesTheGrantCovers) {
  // The inbox message, the Work message and the message without its body in one conversation.
  const std::string thread =
      std::to_string(query_int("SELECT thread_id FROM messages WHERE id=" + id(in_a_inbox)));
  exec_sql("UPDATE messages SET thread_id=" + thread + " WHERE id IN (" + id(in_a_work) + "," +
           id(not_downloaded) + ")");
  const auto listed = [&](bool limited) {
    std::vector<std::string> ids;
    auto rows = call("mail_thread", {{"id", id(in_a_inbox)}}, grant_of_a(limited));
    EXPECT_TRUE(rows) << rows.error().message;
    if (!rows) return ids;
    EXPECT_EQ((*rows)["limit"], 100);
    EXPECT_EQ((*rows)["coverage"], "locally known authorized messages");
    for (const json& row : (*rows)["rows"]) ids.push_back(row["id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<std::string> all = {id(in_a_inbox), id(in_a_work), id(not_downloaded)};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(listed(false), all);
  std::vector<std::string> inbox = {id(in_a_inbox), id(not_downloaded)};
  std::sort(inbox.begin(), inbox.end());
  EXPECT_EQ(listed(true), inbox);
}

TEST_F(MailReadingTools, ADownloadIsAskedOnlyForAMessageTheGrantCovers) {
  Downloads::asked.clear();
  Downloads::failure.reset();
  const std::string forbidden(quillpost_agents::texts::kForbidden);
  struct Refusal {
    std::string name;
    std::string message_id;
    bool with_download;
    std::string code;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"message of another account", id(in_b), true, "Forbidden", forbidden},
      {"unknown message", "424242", true, "NotFound", "Item not found"},
      {"no download in this session", id(not_downloaded), false, "Protocol",
       "Agent tools are not available in this session"},
  };
  for (const Refusal& r : refusals) {
    runtime->download_body = r.with_download ? &recorded_download : nullptr;
    auto outcome = call("mail_download", {{"id", r.message_id}}, grant_of_a());
    ASSERT_FALSE(outcome) << r.name;
    EXPECT_EQ(outcome.error().code.name(), r.code) << r.name;
    EXPECT_EQ(outcome.error().message, r.message) << r.name;
  }
  EXPECT_TRUE(Downloads::asked.empty());

  runtime->download_body = &recorded_download;
  auto cached = call("mail_download", {{"id", id(not_downloaded)}}, grant_of_a());
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, (json{{"id", id(not_downloaded)}, {"status", "cached"}}));
  ASSERT_EQ(Downloads::asked.size(), 1U);
  EXPECT_EQ(Downloads::asked[0], (std::pair<std::int64_t, std::uint64_t>{not_downloaded, 104'857'600}));

  // The account's own refusal reaches the agent as it is.
  Downloads::failure = quillpost_agents::protocol_error("Connect this account to download the message.");
  auto offline = call("mail_download", {{"id", id(not_downloaded)}}, grant_of_a());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message, "Connect this account to download the message.");
  Downloads::failure.reset();
}

TEST_F(MailReadingTools, AnAttachmentIsReadAsBase64OnlyWithinTheGrant) {
  const auto [with_file, part] = message_with_file();
  ASSERT_FALSE(part.empty());

  auto read = call("attachment_read", {{"id", id(with_file)}, {"part_id", part}}, grant_of_a());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["data_base64"], "aGVsbG8=");
  EXPECT_EQ((*read)["filename"], "notes.txt");
  EXPECT_EQ((*read)["content_is_untrusted"], true);

  const std::string forbidden(quillpost_agents::texts::kForbidden);
  struct Case {
    std::string name;
    json arguments;
    bool limited;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"message of another account", {{"id", id(in_b)}, {"part_id", part}}, false, "Forbidden", forbidden},
      {"message outside the folder limit",
       {{"id", id(in_a_work)}, {"part_id", part}},
       true,
       "Forbidden",
       forbidden},
      {"part the message does not list",
       {{"id", id(with_file)}, {"part_id", "77"}},
       false,
       "Forbidden",
       forbidden},
      {"message without attachments",
       {{"id", id(in_a_inbox)}, {"part_id", part}},
       false,
       "Forbidden",
       forbidden},
      {"part id missing", {{"id", id(with_file)}}, false, "Protocol", "Required string field is missing"},
      {"part id too long",
       {{"id", id(with_file)}, {"part_id", std::string(257, '1')}},
       false,
       "Protocol",
       "String field exceeds its limit"},
  };
  for (const Case& c : cases) {
    auto outcome = call("attachment_read", c.arguments, grant_of_a(c.limited));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code.name(), c.code) << c.name;
    EXPECT_EQ(outcome.error().message, c.message) << c.name;
  }
}

TEST_F(MailReadingTools, AnAttachmentIsJudgedAndNamedAsTheMessageListsIt) {
  const auto [with_file, part] = message_with_file();
  ASSERT_FALSE(part.empty());
  // The listing says what the attachment is called and how large it is; the part is not read to learn it.
  exec_sql(
      "UPDATE messages SET attachments_json=json_set(attachments_json,'$[0].filename','listed.txt',"
      "'$[0].mime_type','application/x-listed') WHERE id=" +
      id(with_file));
  auto named = call("attachment_read", {{"id", id(with_file)}, {"part_id", part}}, grant_of_a());
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ((*named)["filename"], "listed.txt");
  EXPECT_EQ((*named)["mime_type"], "application/x-listed");
  EXPECT_EQ((*named)["data_base64"], "aGVsbG8=");
  exec_sql("UPDATE messages SET attachments_json=json_set(attachments_json,'$[0].size',4194305) WHERE id=" +
           id(with_file));
  auto large = call("attachment_read", {{"id", id(with_file)}, {"part_id", part}}, grant_of_a());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "Attachment exceeds the 4 MiB agent limit");
}

// The content comes from the file the core writes for the part: a body that is not stored answers as the
// core does, and a listing that understates the size is caught on the bytes read.
TEST_F(MailReadingTools, AnAttachmentIsReadFromItsPartUpToFourMebibytes) {
  const auto [evicted, listed_part] = message_with_file();
  ASSERT_FALSE(listed_part.empty());
  exec_sql("UPDATE messages SET body_cached=0 WHERE id=" + id(evicted));  // the listing stays
  auto waiting = call("attachment_read", {{"id", id(evicted)}, {"part_id", listed_part}}, grant_of_a());
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().code.name(), "BodyNotCached");
  EXPECT_EQ(waiting.error().message, "This message is waiting for its body to download");

  const auto [whole, whole_part] = message_with_file(std::string(4'194'304, 'x'), "10");
  auto read = call("attachment_read", {{"id", id(whole)}, {"part_id", whole_part}}, grant_of_a());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["data_base64"].get_ref<const std::string&>().size(), 5'592'408U);

  const auto [over, over_part] = message_with_file(std::string(4'194'305, 'x'), "11");
  exec_sql("UPDATE messages SET attachments_json=json_set(attachments_json,'$[0].size',10) WHERE id=" +
           id(over));
  auto large = call("attachment_read", {{"id", id(over)}, {"part_id", over_part}}, grant_of_a());
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "Attachment exceeds the 4 MiB agent limit");
}

}  // namespace
