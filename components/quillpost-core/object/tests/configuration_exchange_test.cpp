// Two data directories exchanging their configuration through one shared folder: what travels,
// what is refused, and the files the exchange leaves behind.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.hpp"
#include "file_contents.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/accounts/account_profiles.hpp"
#include "quillpost_core/object/accounts/shared_credentials.hpp"
#include "quillpost_core/object/configuration_exchange.hpp"
#include "quillpost_core/object/configuration_files.hpp"
#include "quillpost_core/object/configuration_workers.hpp"
#include "quillpost_core/object/sync_requests.hpp"
#include "quillpost_core/object/sync_scheduler.hpp"
#include "quillpost_platform/async_mutex.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/notify.hpp"
#include "quillpost_store/account_store.hpp"
#include "quillpost_store/settings_store.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/write_transaction.hpp"

namespace {

using quillpost_core::testing::imap_settings;
namespace qs = quillpost_store;
namespace qc = quillpost_store::configuration;
namespace files = quillpost_core::configuration::files;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JsonValue;
using quillpost_core::testing::read_all;
using quillpost_core::testing::TempDir;

// Gives 64 lower-case hex digits. The tests use it both to build names that the exchange will
// accept and to check that a published name matches the file's content.
std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    // The high half of the byte comes first, so 0x4f becomes "4f". The loop variable is unsigned,
    // which keeps both table indexes between 0 and 15.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// A core over `data` that exchanges (background workers on), with a recording scheduler.
std::expected<quillpost_core::Core, quillpost_core::CoreError> open_exchanging_core(
    quillpost_platform::Runtime& runtime, const std::filesystem::path& data,
    std::shared_ptr<quillpost_core::scheduler::RecordingSyncScheduler> scheduler,
    quillpost_core::CoreOptions options = {}) {
  // Set here whatever the caller passed in, because a round is refused in a core without
  // background workers. The scheduler in the options is replaced in the same way.
  options.background_workers = true;
  options.scheduler = std::move(scheduler);
  // The scripted callback hands the account settings back unchanged.
  auto providers = std::make_shared<quillpost_core::testing::ScriptedProviderFactory>(
      [](const quillpost_contracts::support::AccountSettings& s,
         const quillpost_contracts::support::Credentials&) { return s; });
  return runtime.block_on(
      quillpost_core::Core::open(&runtime, data, std::make_shared<quillpost_core::MemoryCredentialStore>(),
                                 std::move(providers), std::move(options)));
}

// Without the background clean-up, so that what a removal leaves stays to be looked at.
quillpost_core::CoreOptions without_cleanup() {
  quillpost_core::CoreOptions options;
  // With the clean-up on, the settings row that marks a started removal could be gone before a
  // test counts it.
  options.account_cleanup = false;
  return options;
}

// One device: its own data directory and a core over it.
struct Device {
  // Members are initialised in the order they are declared, not in the order written here. Opening
  // the core needs dir and scheduler, and store binds to the opened core, so those declarations
  // must keep their order. If the core cannot be opened, value() throws and the test fails before
  // its body runs.
  explicit Device(quillpost_platform::Runtime& rt, quillpost_core::CoreOptions options = without_cleanup())
      : runtime(&rt),
        core(open_exchanging_core(rt, dir.path() / "data", scheduler, std::move(options)).value()),
        store(core.store()) {}

  // Not owned. The runtime must outlive the device, which is why the fixture declares it before
  // both devices.
  quillpost_platform::Runtime* runtime;
  TempDir dir;
  std::shared_ptr<quillpost_core::scheduler::RecordingSyncScheduler> scheduler =
      std::make_shared<quillpost_core::scheduler::RecordingSyncScheduler>();
  quillpost_core::Core core;
  // A reference to what the core hands out, so it has to stay below core in the declaration order.
  const qs::Store& store;

  // One exchange round of this device's core.
  std::expected<void, quillpost_core::CoreError> round() {
    // Blocks the calling thread until the round has ended, so a.round() followed by b.round() runs
    // strictly one after the other. It must not be called while this thread holds a lock the round
    // waits for; start_round is there for that case.
    return runtime->block_on(quillpost_core::configuration::exchange_configuration_round(core));
  }
  // Takes a new reader for each call instead of keeping one open between rounds. A failed query is
  // recorded as a test failure with its SQL and gives an empty string, so the test runs on to its
  // own comparison.
  std::string text(const std::string& sql) {
    auto reader = qs::reader_connection(store);
    EXPECT_TRUE(reader.has_value());
    auto value = qs::testing::raw_sql(reader->db()).query_value<std::string>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::string();
  }
  // Works like text(), but a failed query gives -1, a value no count(*) can have, so a comparison
  // with an expected count fails too.
  std::int64_t number(const std::string& sql) {
    auto reader = qs::reader_connection(store);
    EXPECT_TRUE(reader.has_value());
    auto value = qs::testing::raw_sql(reader->db()).query_value<std::int64_t>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : -1;
  }
  // The identifier this device writes at the start of its file name in the shared folder. Tests
  // use it to tell the device's own file from the others.
  std::string device_id() { return qc::load_configuration_meta(store).value().device; }
  // Runs statements on a connection of its own (rows the test arranges).
  void exec(const std::string& sql) {
    // Goes past the store to the database file itself, for rows the store's functions are not
    // asked to create here. The assertions only leave this method, so a caller carries on after a
    // failure.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "data" / "quillpost.db").c_str(), &db), SQLITE_OK);
    // The core has the same database open. Waiting up to 5000 ms for its lock avoids an immediate
    // busy error when the two meet.
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it. On success the pointer stays null,
    // and a std::string must not be built from null. The result is checked only after the
    // connection is closed, so a failing statement does not leave it open.
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
  }
  // Adds the account straight to the store and without a credential. The returned row id is valid
  // on this device only: the same account can have another id elsewhere, so tests look it up by
  // email on the other device. A failed insert is recorded and returns 0.
  std::int64_t add(const std::string& email) {
    auto added = qs::add_account(store, imap_settings(email), std::nullopt);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().debug_string());
    return added ? added->id.value() : 0;
  }
  // Every stored record as "key=value" lines, revisions left out.
  std::string records() {
    // Sorted by key so that two devices with the same records give the same text, whatever order
    // the rows were written in. stamped_records() is the stricter form, which also compares the
    // counter and the writing device.
    auto reader = qs::reader_connection(store);
    auto lines =
        qs::testing::raw_sql(reader->db())
            .query_column<std::string>("SELECT key||'='||value_json FROM configuration_records ORDER BY key")
            .value();
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }
};

class ConfigurationExchange : public ::testing::Test {
 public:
  // Members are destroyed in reverse order: the devices go first, then the shared folder, then the
  // runtime that the devices' cores run on. Moving the runtime below the devices would leave them
  // with a pointer to an object not yet built.
  quillpost_platform::Runtime runtime;
  TempDir shared;
  Device a{runtime};
  Device b{runtime};

  // The place inside the chosen folder where the files lie. It does not exist until a round or a
  // test creates it, so readers have to allow for its absence.
  std::filesystem::path folder() const { return shared.path() / "Quillpost" / "Configuration-v1"; }

  void SetUp() override {
    // Both devices point at the same folder but have exchanged nothing yet. The stored state is
    // "waiting" until the first round, and each test decides the order of rounds itself.
    ASSERT_TRUE(qc::set_configuration_exchange(a.store, true, shared.path().string()).has_value());
    ASSERT_TRUE(qc::set_configuration_exchange(b.store, true, shared.path().string()).has_value());
  }

  // Lists everything in the folder, hidden staging files and foreign names included, so a test can
  // notice leftovers. Before the first publication the folder is absent and the list is empty.
  // Directory iteration has no fixed order; sorting makes at(0) and the comparison of two listings
  // meaningful.
  std::vector<std::filesystem::path> shared_files() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(folder())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes `bytes` into the folder under a valid name of a made-up device.
  std::filesystem::path plant(const std::string& bytes, const std::string& digest_of) {
    // Lets a test plant a file even when no round has created the folder yet.
    std::filesystem::create_directories(folder());
    // The name is a 36-character device id, a hyphen, 64 hex digits and ".json", 106 characters in
    // all. The digest is taken from digest_of and not from bytes: passing the same text twice
    // gives a name that matches, so the content must be refused for another reason, while passing
    // different texts gives a file that contradicts its own name.
    auto path = folder() / ("0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70-" + sha256_hex(digest_of) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. Binary mode keeps the bytes exactly as they were hashed.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(ConfigurationExchange, AccountsProfilesAndPreferencesTravelBothWays) {
  // The row id is kept because the profile below needs it for its member list. Bob stays outside
  // the profile, so the membership check on the other device can tell the two accounts apart.
  const auto first = a.add("ann@example.test");
  a.add("bob@example.test");
  quillpost_contracts::model::AccountProfileInput work;
  work.name = "Work";
  work.icon = "briefcase";
  work.colour = "#0E78E1";
  work.account_ids = {quillpost_contracts::identity::LocalId::from_row(first)};
  ASSERT_TRUE(qs::accounts::save_account_profile(a.store, work).has_value());
  JsonValue::Object changed;
  changed.emplace("mail.signature_text", JsonValue(std::string("Regards")));
  ASSERT_TRUE(qs::preferences::save_preferences(a.store, JsonValue(std::move(changed))).has_value());

  // The order matters: b can only apply what a has already published.
  ASSERT_TRUE(a.round().has_value());
  auto round = b.round();
  ASSERT_TRUE(round.has_value()) << round.error().message;

  // The accounts arrive without a password, so they wait for a sign-in as 'auth_required'. The
  // filter on kind leaves out accounts of other kinds, such as a local one.
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap' AND status='auth_required'"), 2);
  // The inner query fixes the order in which group_concat sees the rows. The expected text
  // therefore checks that the account order travelled too, not just the set of addresses.
  EXPECT_EQ(b.text("SELECT group_concat(email,',') FROM (SELECT email FROM accounts WHERE kind='imap' "
                   "ORDER BY sort_order)"),
            "ann@example.test,bob@example.test");
  EXPECT_EQ(b.text("SELECT name FROM account_profiles"), "Work");
  EXPECT_EQ(b.text("SELECT a.email FROM account_profile_members m JOIN accounts a ON a.id=m.account_id"),
            "ann@example.test");
  // The preference name contains a dot, so it is quoted inside the JSON path. Unquoted, the path
  // would look for "signature_text" inside an object called "mail".
  EXPECT_EQ(b.text("SELECT json_extract(value_json,'$.\"mail.signature_text\"') FROM settings WHERE "
                   "key='ui.preferences'"),
            "Regards");
  EXPECT_EQ(b.text("SELECT state FROM configuration_meta"), "ready");

  // An edit on the second device comes back to the first.
  const auto on_b = b.number("SELECT id FROM accounts WHERE email='bob@example.test'");
  // Only the display name is set; the other fields of the change stay empty, so this is an edit of
  // a single property.
  qs::accounts::AccountSettingsChange rename;
  rename.display_name = "Bob at home";
  ASSERT_TRUE(qs::accounts::change_account_settings(b.store, on_b, rename).has_value());
  // One round on each side is enough here: b publishes the rename and a then reads it. With the
  // two calls swapped, a would read b's earlier file.
  ASSERT_TRUE(b.round().has_value());
  ASSERT_TRUE(a.round().has_value());
  EXPECT_EQ(a.text("SELECT display_name FROM accounts WHERE email='bob@example.test'"), "Bob at home");
  EXPECT_EQ(a.records(), b.records());
}

TEST_F(ConfigurationExchange, TheCleartextAllowanceTravelsWithItsAccount) {
  auto allowed = imap_settings("carol@example.test");
  allowed.endpoints["allow_unencrypted"] = "true";
  ASSERT_TRUE(qs::add_account(a.store, allowed, std::nullopt).has_value());
  ASSERT_TRUE(a.round().has_value());
  ASSERT_TRUE(b.round().has_value());
  // json_extract gives NULL for an absent member. coalesce turns that into 'none', so a lost
  // allowance shows up as a readable mismatch and not as a failed query.
  const std::string allowance =
      "SELECT coalesce(json_extract(settings_json,'$.endpoints.allow_unencrypted'),'none') FROM accounts "
      "WHERE email='carol@example.test'";
  EXPECT_EQ(b.text(allowance), "true");

  const auto on_b = b.number("SELECT id FROM accounts WHERE email='carol@example.test'");
  // The rename makes b publish its own version of the account. If b had dropped the allowance on
  // arrival, its newer version would now take it away from a as well, which the check on a below
  // would catch.
  qs::accounts::AccountSettingsChange rename;
  rename.display_name = "Carol at work";
  ASSERT_TRUE(qs::accounts::change_account_settings(b.store, on_b, rename).has_value());
  ASSERT_TRUE(b.round().has_value());
  ASSERT_TRUE(a.round().has_value());
  EXPECT_EQ(a.text("SELECT display_name FROM accounts WHERE email='carol@example.test'"), "Carol at work");
  EXPECT_EQ(a.text(allowance), "true");
  EXPECT_EQ(a.records(), b.records());

  // Both devices name the same shared keychain entry for the account's password.
  const auto key_on = [](Device& device) {
    // Looked up by email on each device, since the row ids of the two databases need not agree.
    // The key is built from the account's uuid and settings, so equal keys mean that both of these
    // arrived in a usable form.
    const auto id = device.number("SELECT id FROM accounts WHERE email='carol@example.test'");
    const auto identity = qs::configuration::list_configuration_accounts(device.store, id).value().value();
    const auto settings = quillpost_contracts::json::read_json<quillpost_contracts::support::AccountSettings>(
                              identity.settings_json)
                              .value();
    return quillpost_core::accounts::shared::shared_password_key(identity.uuid, settings).value();
  };
  EXPECT_EQ(key_on(a), key_on(b));
}

TEST_F(ConfigurationExchange, EachDeviceKeepsOnlyItsNewestFile) {
  a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  ASSERT_TRUE(b.round().has_value());
  ASSERT_EQ(shared_files().size(), 2U);
  // The new account changes the content, hence the digest, hence the file name. If the earlier
  // file were not removed, the folder would now hold three files instead of two.
  a.add("bob@example.test");
  ASSERT_TRUE(a.round().has_value());
  auto names = shared_files();
  ASSERT_EQ(names.size(), 2U);
  const auto own = a.device_id();
  const auto count_own = std::count_if(names.begin(), names.end(),
                                       [&](const auto& p) { return p.filename().string().starts_with(own); });
  EXPECT_EQ(count_own, 1);
  for (const auto& path : names) {
    EXPECT_TRUE(files::is_configuration_file_name(path.filename().string())) << path;
    // Position 37 skips the 36-character device id and its hyphen; the next 64 characters are the
    // digest. It is computed again from the bytes on disk, so a name and content that drifted
    // apart would show here.
    EXPECT_EQ(path.filename().string().substr(37, 64), sha256_hex(read_all(path))) << path;
  }
  // Nothing staged is left behind.
  EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                           [](const auto& p) { return p.filename().string().starts_with("."); }));
}

TEST_F(ConfigurationExchange, RefusedFilesLeaveTheLocalConfigurationUnchanged) {
  a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  // Only a has run a round so far, so the single file in the folder is its publication. Its text
  // is the valid content from which several of the damaged files below are made.
  const auto published = shared_files().at(0);
  const auto whole = read_all(published);

  struct Case {
    const char* name;
    // Puts one bad file into the folder. The fixture is passed as an argument, while the texts are
    // captured by reference, so they must be declared before the list of cases and live as long as
    // it does.
    std::function<void(ConfigurationExchange&)> damage;
    std::string message;
  };
  // The searched text "version":1 with its quotes is 11 characters long, and only the first
  // occurrence is replaced. The result is a complete document that differs from the valid one in
  // its version alone.
  const std::string newer = [&] {
    auto text = whole;
    text.replace(text.find("\"version\":1"), 11, "\"version\":3");
    return text;
  }();
  const std::vector<Case> cases = {
      {"cut short", [&](ConfigurationExchange& t) { t.plant(whole.substr(0, whole.size() / 2), whole); },
       "A shared configuration file is incomplete or damaged. Quillpost will retry without replacing local "
       "settings"},
      {"oversized",
       [&](ConfigurationExchange& t) {
         // One byte more than the limit, under a name that matches the content. The size is thus
         // the first thing wrong with it. The expected message gives the limit as 2097152 bytes,
         // which is 2 * 1024 * 1024.
         const std::string big(files::kMaxFileBytes + 1, ' ');
         t.plant(big, big);
       },
       "Message exceeds the limit of 2097152 bytes"},
      {"not UTF-8",
       [&](ConfigurationExchange& t) {
         // The byte 0xff occurs in no UTF-8 text. It sits inside a record key, the document around
         // it is complete, and the digest is correct, so the encoding alone has to cause the
         // refusal.
         const std::string bad =
             "{\"version\":1,\"records\":{\"preference/\xff\":{\"counter\":1,"
             "\"device\":\"0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70\",\"value\":1}}}";
         t.plant(bad, bad);
       },
       "A shared configuration file could not be decoded"},
      {"a symbolic link",
       [&](ConfigurationExchange& t) {
         // The link has a valid name and leads to a complete file with the right digest. Following
         // it would succeed, so the refusal must come from checking what kind of entry it is.
         std::filesystem::create_directories(t.folder());
         const auto target = t.shared.path() / "elsewhere.json";
         std::ofstream(target, std::ios::binary) << whole;
         std::filesystem::create_symlink(
             target, t.folder() / ("0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70-" + sha256_hex(whole) + ".json"));
       },
       "Select a regular file, not a link or directory"},
      {"a newer format", [&](ConfigurationExchange& t) { t.plant(newer, newer); },
       "This configuration format needs a newer Quillpost version"},
      {"an unknown member",
       [&](ConfigurationExchange& t) {
         // An otherwise empty and complete document: a member the reader does not know is an error
         // here, not something to skip.
         const std::string extra = "{\"version\":1,\"records\":{},\"extra\":true}";
         t.plant(extra, extra);
       },
       "A shared configuration file could not be decoded"},
      {"a repeated member",
       [&](ConfigurationExchange& t) {
         // Both copies hold the same value, so nothing is contradictory. The repetition itself is
         // what must be refused.
         const std::string twice = "{\"version\":1,\"version\":1,\"records\":{}}";
         t.plant(twice, twice);
       },
       "A shared configuration file could not be decoded"},
      {"a name in capitals",
       [&](ConfigurationExchange& t) {
         // Content and digest are right and just the letters of the digest are in upper case. Such
         // a near miss stops the round, unlike "notes.txt" in
         // StagingFilesAndForeignNamesAreIgnored, which is passed over.
         std::filesystem::create_directories(t.folder());
         auto upper = sha256_hex(whole);
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         std::ofstream(t.folder() / ("0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70-" + upper + ".json")) << whole;
       },
       "Unrecognized shared configuration file. No configuration was replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case but keeps a's valid one. Each case therefore runs with
    // exactly one bad file next to a good one.
    for (const auto& path : shared_files()) {
      if (path != published) std::filesystem::remove(path);
    }
    // Taken before the damage is done, so that the comparison after the round covers this case
    // alone.
    const auto before = b.records();
    c.damage(*this);
    auto round = b.round();
    ASSERT_FALSE(round.has_value());
    EXPECT_EQ(round.error().message, c.message);
    EXPECT_EQ(b.records(), before);
    // The valid file with Ann's account lies in the same folder, so a count of 0 shows that one
    // bad file keeps the good ones from being applied too.
    EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 0);
    // The refusal is also stored, not just returned, so the device can still show it after the
    // round has ended.
    EXPECT_EQ(b.text("SELECT state||': '||detail FROM configuration_meta"), "error: " + c.message);
  }
}

// A file read in an earlier round is read again in each: changed in place under its name, it is refused.
TEST_F(ConfigurationExchange, AFileReadBeforeIsCheckedAgain) {
  a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  ASSERT_TRUE(b.round().has_value());
  ASSERT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
  // By now b has published a file as well. Just the one that belongs to a is altered, because the
  // test is about a file b has read from someone else.
  const auto own = a.device_id();
  for (const auto& path : shared_files()) {
    if (!path.filename().string().starts_with(own)) continue;
    // Read in full before the stream below opens, since opening with trunc empties the file.
    // Cutting the last byte leaves the name as it was, so the digest in it no longer fits.
    const auto whole = read_all(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 1);
  }
  auto round = b.round();
  ASSERT_FALSE(round.has_value());
  EXPECT_EQ(
      round.error().message,
      "A shared configuration file is incomplete or damaged. Quillpost will retry without replacing local "
      "settings");
}

TEST_F(ConfigurationExchange, StagingFilesAndForeignNamesAreIgnored) {
  a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  // A leading dot marks a file that is still being staged, so its unfinished content must not
  // count as damage. The second file has a name of an unrelated form. Neither may keep a's valid
  // file from being applied.
  std::ofstream(folder() / ".quillpost-abc123") << "{\"half";
  std::ofstream(folder() / "notes.txt") << "hello";
  auto round = b.round();
  ASSERT_TRUE(round.has_value()) << round.error().message;
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
}

TEST_F(ConfigurationExchange, PendingDownloadsApplyWhatIsThereAndPublishNothing) {
  a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  // iCloud Drive shows a file that has not been downloaded as a hidden entry with ".icloud" added
  // to its name. This one stands for the file of a third device; its content plays no part, so it
  // is left empty.
  std::ofstream(folder() /
                (".9c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5-" + std::string(64, 'a') + ".json.icloud"));
  auto round = b.round();
  ASSERT_FALSE(round.has_value());
  // The round reports Busy although it did apply a's file, as the count below shows. A caller must
  // not take this result to mean that nothing changed.
  EXPECT_EQ(round.error().code, quillpost_core::ErrorCode("Busy"));
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
  EXPECT_EQ(b.text("SELECT state FROM configuration_meta"), "waiting");
  const auto own = b.device_id();
  // The listing has no file of b: with another device's file still pending, b has read an
  // incomplete picture and holds its own publication back.
  for (const auto& path : shared_files()) EXPECT_FALSE(path.filename().string().starts_with(own)) << path;
}

TEST_F(ConfigurationExchange, AnExchangeSwitchedOffOrWithoutFolderDoesNothing) {
  a.add("ann@example.test");
  // SetUp had switched the exchange on. A round on a switched-off device is a success that does
  // nothing, not an error.
  ASSERT_TRUE(qc::set_configuration_exchange(a.store, false, std::nullopt).has_value());
  ASSERT_TRUE(a.round().has_value());
  EXPECT_TRUE(shared_files().empty());
  EXPECT_EQ(a.text("SELECT state FROM configuration_meta"), "off");

  // A third device, because a and b were already given a folder in SetUp. This one is switched on
  // with no folder to use.
  Device fresh(runtime);
  ASSERT_TRUE(qc::set_configuration_exchange(fresh.store, true, std::nullopt).has_value());
  ASSERT_TRUE(fresh.round().has_value());
  EXPECT_EQ(
      fresh.text("SELECT state||': '||detail FROM configuration_meta"),
      "waiting: Enable iCloud Drive or choose its existing folder. Synchronization will start when it is "
      "available.");
}

TEST_F(ConfigurationExchange, AReconfiguredExchangeAppliesNothingOfAnOldRound) {
  a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  // Does the reading half of a round by hand, so that the test can change the settings between
  // reading and applying.
  auto read = files::read_configuration_files({shared.path()});
  ASSERT_TRUE(read.has_value());
  // Noted before the switch below, just as a round in progress would hold it. Applying compares it
  // with the stored generation and refuses when they differ.
  const auto generation = qc::load_configuration_meta(b.store).value().generation;
  // The exchange stays enabled, so it is the act of configuring it again that makes the earlier
  // reading void, not its being off.
  ASSERT_TRUE(qc::set_configuration_exchange(b.store, true, std::nullopt).has_value());
  auto applied = qc::apply_shared_configuration(b.store, read->merged, generation);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "Configuration synchronization was stopped or reconfigured");
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 0);
}

TEST_F(ConfigurationExchange, RemovalOnOneDeviceReachesTheOther) {
  const auto on_a = a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  ASSERT_TRUE(b.round().has_value());
  ASSERT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
  // Starts the removal and leaves the rest to the clean-up, which these devices run without. The
  // round that follows tells the shared folder about it.
  ASSERT_TRUE(qs::begin_account_removal(a.store, on_a).has_value());
  ASSERT_TRUE(a.round().has_value());
  // Reading and applying are called separately here instead of b.round(), to look at the moment in
  // between: the account is known to be deleted elsewhere, but its removal on this device has not
  // begun.
  auto read = files::read_configuration_files({shared.path()});
  ASSERT_TRUE(read.has_value());
  const auto generation = qc::load_configuration_meta(b.store).value().generation;
  ASSERT_TRUE(qc::apply_shared_configuration(b.store, read->merged, generation).has_value());
  auto removed = qc::list_accounts_deleted_by_configuration(b.store);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->size(), 1U);
  // The full round picks up the removal that was left open and starts it. The marker row, one per
  // account with the row id at the end of its key, stays in place because the clean-up is off.
  ASSERT_TRUE(b.round().has_value());
  EXPECT_EQ(b.number("SELECT count(*) FROM settings WHERE key LIKE 'internal.account_removal.%'"), 1);
}

}  // namespace

namespace {

// What a person sees of the shared configuration on one device, in a form two devices can compare.
std::string visible_configuration(Device& device) {
  std::string out;
  // Taken in the order the store lists them and not sorted, so two devices that disagree about the
  // account order give different texts. Row ids are left out because they are local to each
  // database.
  auto accounts = qs::accounts::list_accounts(device.store).value();
  for (const auto& account : accounts) {
    if (account.kind == AccountKind::Local) continue;
    out += "account " + account.email + " " + account.display_name + " " + account.colour + "\n";
  }
  auto reader = qs::reader_connection(device.store);
  auto sql = qs::testing::raw_sql(reader->db());
  // Members are sorted by email, as ids and insertion order differ between devices, and accounts
  // with a removal marker do not count. Joining text with NULL gives NULL in SQL, so coalesce
  // keeps a profile without members as "[]". ORDER BY 1 sorts by the whole finished line.
  const auto profiles =
      sql.query_column<std::string>(
             "SELECT p.name||' '||p.icon||' '||p.colour||' ['||coalesce((SELECT group_concat(email,',') FROM "
             "(SELECT a.email FROM account_profile_members m JOIN accounts a ON a.id=m.account_id WHERE "
             "m.profile_id=p.id AND a.kind<>'local' AND NOT EXISTS(SELECT 1 FROM settings WHERE "
             "key='internal.account_removal.'||a.id) ORDER BY a.email)),'')||']' FROM account_profiles p "
             "ORDER "
             "BY 1")
          .value();
  for (const auto& line : profiles) {
    out += "profile " + line + "\n";
  }
  // The two values are joined with a slash, and the result is NULL, shown as empty, until both
  // preferences are set.
  out += "preferences " +
         sql.query_value<std::string>(
                "SELECT coalesce((SELECT json_extract(value_json,'$.\"mail.signature_text\"')||'/'||"
                "json_extract(value_json,'$.\"mail.view_unread\"') FROM settings WHERE "
                "key='ui.preferences'),'')")
             .value() +
         "\n";
  return out;
}

// Every record with its revision and writer.
std::string stamped_records(Device& device) {
  // Unlike records(), this includes the counter and the writing device. Two devices agree here
  // only if they also settled on the same winner for each key, not merely on the same value.
  auto reader = qs::reader_connection(device.store);
  auto lines = qs::testing::raw_sql(reader->db())
                   .query_column<std::string>(
                       "SELECT key||' '||counter||' '||device||' '||value_json FROM "
                       "configuration_records ORDER BY key")
                   .value();
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Random edits on either device, with rounds in between, in any order.
class EditScript {
 public:
  EditScript(std::uint32_t seed, Device& a, Device& b) : random_(seed), devices_{&a, &b} {}

  // One random step; false when the step could not be taken (nothing to edit).
  void step(std::string& log) {
    // A fatal assertion in here leaves just this method, so the caller has to ask
    // HasFatalFailure() afterwards. A step with nothing to edit breaks out before it writes to the
    // log; the log holds the steps that were attempted.
    Device& device = *devices_[pick(2)];
    const char* who = &device == devices_[0] ? "A" : "B";
    auto accounts = listed(device);
    // Ten equally likely numbers: two of them add an account, seven make other edits, and the last
    // runs a round in the middle of a sequence. Adding has the double share so that accounts
    // remain for the other steps.
    switch (pick(10)) {
      case 0:
      case 1: {
        // Two limits keep 200 sequences from growing without end: at most 12 accounts listed on
        // the device and at most 120 account records stored. They are counted separately because
        // the list and the records need not have the same size.
        if (accounts.size() >= 12 || records_of(device, "account/") >= 120) break;
        // The number is used up for good and shared by both devices, so no address comes back
        // after a removal and the two devices never add the same one.
        const auto email = "u" + std::to_string(next_++) + "@example.test";
        log += std::string(who) + " add " + email + "\n";
        device.add(email);
        break;
      }
      case 2: {
        if (accounts.empty()) break;
        qs::accounts::AccountSettingsChange change;
        // A name never used before makes this a real change each time. The colour step differs: it
        // draws from four values and may pick the one the account already has.
        change.display_name = "Name " + std::to_string(next_++);
        const auto id = accounts[pick(accounts.size())];
        log += std::string(who) + " rename " + std::to_string(id) + "\n";
        ASSERT_TRUE(qs::accounts::change_account_settings(device.store, id, change).has_value());
        break;
      }
      case 3: {
        if (accounts.empty()) break;
        static const std::array<const char*, 4> colours = {"#112233", "#AA0000", "#00aa00", "#0000FF"};
        qs::accounts::AccountSettingsChange change;
        change.colour = colours[pick(colours.size())];
        const auto id = accounts[pick(accounts.size())];
        log += std::string(who) + " colour " + std::to_string(id) + "\n";
        ASSERT_TRUE(qs::accounts::change_account_settings(device.store, id, change).has_value());
        break;
      }
      case 4: {
        // Moving needs at least two accounts. The place is drawn from 0 to size - 1 and may be
        // where the account already stands.
        if (accounts.size() < 2) break;
        const auto id = accounts[pick(accounts.size())];
        const auto place = static_cast<std::uint32_t>(pick(accounts.size()));
        log += std::string(who) + " move " + std::to_string(id) + " to " + std::to_string(place) + "\n";
        auto moved = qs::accounts::reorder_account(device.store, id, place);
        ASSERT_TRUE(moved.has_value()) << moved.error().debug_string();
        break;
      }
      case 5: {
        if (accounts.empty()) break;
        const auto id = accounts[pick(accounts.size())];
        log += std::string(who) + " remove " + std::to_string(id) + "\n";
        ASSERT_TRUE(qs::begin_account_removal(device.store, id).has_value());
        break;
      }
      case 6: {
        JsonValue::Object changed;
        // Changes one of the two preferences per step, so the devices can edit different ones
        // between rounds and both edits have to survive.
        if (pick(2) == 0) {
          changed.emplace("mail.signature_text", JsonValue("Sig " + std::to_string(next_++)));
        } else {
          changed.emplace("mail.view_unread", JsonValue(pick(2) == 0));
        }
        log += std::string(who) + " preference\n";
        ASSERT_TRUE(
            qs::preferences::save_preferences(device.store, JsonValue(std::move(changed))).has_value());
        break;
      }
      case 7: {
        auto state = qs::accounts::list_account_profiles(device.store).value();
        quillpost_contracts::model::AccountProfileInput input;
        // The second draw happens only when there is a profile to edit. With an id set the save
        // changes that profile; with none it creates a new one.
        if (!state.profiles.empty() && pick(2) == 0) {
          const auto& existing = state.profiles[pick(state.profiles.size())];
          input.id = existing.id;
          log += std::string(who) + " edit profile " + std::to_string(existing.id.value()) + "\n";
        } else {
          // The bound of 24 applies to new profiles alone; with the list full, editing and
          // deleting still go on.
          if (state.profiles.size() >= 24) break;
          log += std::string(who) + " new profile\n";
        }
        input.name = "P" + std::to_string(next_++);
        // Icon and colour come from the lists the store itself offers, so the choice stays within
        // its values.
        input.icon = state.icons[pick(state.icons.size())];
        input.colour = state.colours[pick(state.colours.size())];
        // A separate coin toss for each account, so a profile may end up with no members, some, or
        // the full list.
        for (auto id : accounts) {
          if (pick(2) == 0) input.account_ids.push_back(quillpost_contracts::identity::LocalId::from_row(id));
        }
        auto saved = qs::accounts::save_account_profile(device.store, input);
        ASSERT_TRUE(saved.has_value()) << saved.error().debug_string();
        break;
      }
      case 8: {
        auto state = qs::accounts::list_account_profiles(device.store).value();
        if (state.profiles.empty()) break;
        const auto id = state.profiles[pick(state.profiles.size())].id;
        log += std::string(who) + " delete profile " + std::to_string(id.value()) + "\n";
        ASSERT_TRUE(qs::delete_account_profile(device.store, id).has_value());
        break;
      }
      // A round between edits means that the devices do not always start from the same knowledge:
      // later edits in the sequence may be made with or without the other side's changes.
      default: {
        log += std::string(who) + " round\n";
        auto round = device.round();
        ASSERT_TRUE(round.has_value()) << round.error().message;
        break;
      }
    }
  }

  // Gives a number from 0 to n - 1. n must be at least 1: with 0 the upper bound would wrap round
  // to the largest size_t, so the steps check for empty account and profile lists before drawing.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

 private:
  // Row ids valid on the given device only. Local accounts are left out because the script edits
  // the accounts that are exchanged.
  static std::vector<std::int64_t> listed(Device& device) {
    std::vector<std::int64_t> out;
    const auto accounts = qs::accounts::list_accounts(device.store).value();
    for (const auto& account : accounts) {
      if (account.kind != AccountKind::Local) out.push_back(account.id.value());
    }
    return out;
  }
  static std::int64_t records_of(Device& device, const std::string& prefix) {
    // Counts by key prefix: "account/" becomes the pattern 'account/%'. The prefix is placed in
    // the SQL as it stands, so it must not contain a quote.
    return device.number("SELECT count(*) FROM configuration_records WHERE key LIKE '" + prefix + "%'");
  }

  std::mt19937 random_;
  // Points at the fixture's devices without owning them, so the script must not outlive them.
  // Index 0 appears as "A" in the log and index 1 as "B".
  std::array<Device*, 2> devices_;
  int next_ = 0;
};

TEST_F(ConfigurationExchange, RandomEditsOnBothDevicesConverge) {
  // A fixed seed makes a failure repeatable. The generator is the same everywhere, but
  // uniform_int_distribution is left to each standard library, so another library may turn the
  // same seed into other steps.
  constexpr std::uint32_t seed = 20261219;
  std::cout << "configuration exchange seed " << seed << "\n";
  EditScript script(seed, a, b);
  // The devices are not reset between sequences. Each starts from the agreed state the previous
  // one left, with its records and removals still there.
  for (int sequence = 0; sequence < 200; ++sequence) {
    std::string log;
    // Between one and six steps, drawn from the same generator as the edits.
    const auto steps = 1 + script.pick(6);
    for (std::size_t i = 0; i < steps; ++i) {
      script.step(log);
      // Without this check a failed assertion inside step() would not stop the test, and later
      // sequences would bury the log of the one that failed.
      ASSERT_FALSE(HasFatalFailure()) << "sequence " << sequence << "\n" << log;
    }
    // One round on each device, then the first again, starting from either.
    Device& first = script.pick(2) == 0 ? a : b;
    Device& second = &first == &a ? b : a;
    // Three rounds are the least that settle edits on both sides. The first device publishes its
    // edits, the second takes them in and publishes the combined state, and the first then reads
    // that. After two rounds the first would still lack the second's edits.
    for (Device* device : {&first, &second, &first}) {
      auto round = device->round();
      ASSERT_TRUE(round.has_value()) << "sequence " << sequence << ": " << round.error().message << "\n"
                                     << log;
    }
    // Records are compared before the visible state: a difference here points at the merging,
    // while equal records with a different view point at how they were applied.
    ASSERT_EQ(stamped_records(a), stamped_records(b)) << "sequence " << sequence << "\n" << log;
    ASSERT_EQ(visible_configuration(a), visible_configuration(b)) << "sequence " << sequence << "\n" << log;
  }
  // The script reached every kind of record, removals of accounts and profiles included.
  for (const char* prefix :
       {"account/", "deleted/", "profile/", "profile_deleted/", "preference/", "order"}) {
    // Equal devices prove little if the script never made some kind of record, so each kind must
    // have turned up at least once over the whole run.
    EXPECT_GT(
        a.number(std::string("SELECT count(*) FROM configuration_records WHERE key LIKE '") + prefix + "%'"),
        0)
        << prefix;
  }
  EXPECT_GT(b.number("SELECT count(*) FROM settings WHERE key LIKE 'internal.account_removal.%'"), 0);
}

}  // namespace

namespace {

std::string url_encoded(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits and these four marks stay as they are; other bytes become a percent sign and
    // two hex digits, so "a b/" turns into "a%20b%2F". The loop variable is unsigned because
    // isalnum must not be given a negative value.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', digits[c >> 4], digits[c & 15]};
    }
  }
  return out;
}

TEST_F(ConfigurationExchange, NoSecretReachesTheSharedFolder) {
  // These contain characters such as spaces, slashes and plus signs that percent-encoding changes,
  // so the encoded forms searched for below really differ from the plain ones.
  const std::vector<std::string> secrets = {"Pa55 w0rd+/for:ann",
                                            "ya29.refresh-token/value==", "EwBwA8l6BAAU+access token"};
  // Credentials are known to the store only by their keychain references; give them the secrets.
  const auto ann = a.add("ann@example.test");
  // The secret is put into the reference, the one thing the store holds about a credential. If
  // references were published with the account, the search below would find it.
  ASSERT_TRUE(qs::accounts::set_credential_ref(a.store, ann, "password:" + secrets[0]).has_value());
  const auto bob = a.add("bob@example.test");
  ASSERT_TRUE(qs::accounts::set_credential_ref(a.store, bob, "oauth:" + secrets[1] + secrets[2]).has_value());
  // An account that allows cleartext on this device, over TLS URLs, and one that needs cleartext.
  auto allowed = imap_settings("carol@example.test");
  allowed.endpoints["allow_unencrypted"] = "true";
  ASSERT_TRUE(qs::add_account(a.store, allowed, std::nullopt).has_value());
  auto cleartext = imap_settings("dave@example.test");
  // Assigning the whole map drops the URLs that imap_settings filled in, so this account has
  // nothing but plain ones.
  cleartext.endpoints = {{"allow_unencrypted", "true"},
                         {"imap_url", "imap://imap.example.test:143"},
                         {"smtp_url", "smtp://smtp.example.test:25"}};
  ASSERT_TRUE(qs::add_account(a.store, cleartext, std::nullopt).has_value());

  auto round = a.round();
  ASSERT_TRUE(round.has_value()) << round.error().message;
  // b reads a's file and writes its own, so the search covers both a file written from the
  // original accounts and one written from received accounts.
  ASSERT_TRUE(b.round().has_value());
  const auto published = shared_files();
  ASSERT_EQ(published.size(), 2U);
  for (const auto& path : published) {
    const auto content = read_all(path);
    for (const auto& secret : secrets) {
      // Each secret is looked for as it stands, in base64 and percent-encoded, so a copy that was
      // merely re-encoded on the way is found too.
      for (const auto& form : {secret, quillpost_platform::base64_encode(secret), url_encoded(secret)}) {
        EXPECT_EQ(content.find(form), std::string::npos) << path.filename() << " holds " << form;
      }
    }
  }
  // Both accounts that allow cleartext travel with their allowance, the one on plain URLs too.
  EXPECT_EQ(
      b.text("SELECT group_concat(email,',') FROM (SELECT email FROM accounts WHERE kind='imap' ORDER BY "
             "email)"),
      "ann@example.test,bob@example.test,carol@example.test,dave@example.test");
  // References belong to the device that made them. The accounts arrive without one and need their
  // own sign-in.
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE credential_ref IS NOT NULL"), 0);
  EXPECT_EQ(b.text("SELECT group_concat(email,',') FROM (SELECT email FROM accounts WHERE "
                   "json_extract(settings_json,'$.endpoints.allow_unencrypted')='true' ORDER BY email)"),
            "carol@example.test,dave@example.test");
  EXPECT_EQ(b.text("SELECT json_extract(settings_json,'$.endpoints.imap_url') FROM accounts WHERE "
                   "email='dave@example.test'"),
            "imap://imap.example.test:143");
}

}  // namespace

namespace {

// Adds an account and exchanges, again and again, telling the parent after each round; never returns.
[[noreturn]] void exchange_until_killed(const std::filesystem::path& data, int done_pipe, int first) {
  // Created in the child, after the fork. Threads do not survive a fork, so a runtime started by
  // the parent beforehand would be of no use here.
  quillpost_platform::Runtime runtime;
  auto core = open_exchanging_core(runtime, data,
                                   std::make_shared<quillpost_core::scheduler::RecordingSyncScheduler>(),
                                   without_cleanup());
  // _exit ends the child without running exit handlers or flushing output buffers copied from the
  // parent test process. The codes 2 to 5 name the step that failed.
  if (!core) ::_exit(2);
  // Numbering starts where the parent says, so the addresses of one child follow on from those of
  // the last.
  for (int n = first;; ++n) {
    if (!qs::add_account(core->store(), imap_settings("k" + std::to_string(n) + "@example.test"),
                         std::nullopt))
      ::_exit(3);
    if (!runtime.block_on(quillpost_core::configuration::exchange_configuration_round(*core))) ::_exit(4);
    const char tick = 1;
    // Written only after the round has succeeded, so each byte the parent reads stands for an
    // account that is both stored and exchanged.
    if (::write(done_pipe, &tick, 1) != 1) ::_exit(5);
  }
}

TEST(ConfigurationExchangeCrash, AKilledRoundLosesAndDuplicatesNothing) {
  TempDir shared;
  TempDir first;
  TempDir second;
  const auto data = first.path() / "data";
  {
    // The store is opened and closed within this block, before the first fork. SQLite connections
    // must not be carried into a child process.
    auto store = qs::open_store(data);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE(qc::set_configuration_exchange(*store, true, shared.path().string()).has_value());
  }
  int added = 0;
  // Five children run one after the other on the same data directory, each picking up whatever
  // state the kill left behind.
  for (int kill_after : {1, 2, 3, 1, 2}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // Never returns, so the child cannot fall through into the parent's half of the loop.
      exchange_until_killed(data, fds[1], added);
    }
    ::close(fds[1]);
    // Let the child finish some rounds, then kill it wherever it is in the next one.
    for (int i = 0; i < kill_after; ++i) {
      // Blocks until a round is finished. If the child ends early, read returns 0 and the test
      // fails instead of hanging, but only because the parent has already closed its own copy of
      // the writing end.
      char tick = 0;
      ASSERT_EQ(::read(fds[0], &tick, 1), 1);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure the process is gone, and its file locks with it, before the
    // next one opens the same database.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left through one of its _exit calls was not killed by a signal and fails here,
    // with the raw status in the message.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ::close(fds[0]);
    // Starting from 0 with kill_after 1, account k0 is finished and k1 may exist, so the next
    // child begins at k2.
    added += kill_after + 1;  // the account of the round it was killed in may or may not exist
  }

  // The parent's first runtime, created only now that no further fork follows.
  quillpost_platform::Runtime runtime;
  auto reopened = open_exchanging_core(runtime, data,
                                       std::make_shared<quillpost_core::scheduler::RecordingSyncScheduler>(),
                                       without_cleanup());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  const qs::Store* store = &reopened->store();
  // One undisturbed round on the surviving data publishes whatever the killed rounds had stored
  // but not yet shared. Without it the other device could lack the last account.
  auto round = runtime.block_on(quillpost_core::configuration::exchange_configuration_round(*reopened));
  ASSERT_TRUE(round.has_value()) << round.error().message;
  Device other(runtime);
  ASSERT_TRUE(qc::set_configuration_exchange(other.store, true, shared.path().string()).has_value());
  round = other.round();
  ASSERT_TRUE(round.has_value()) << round.error().message;

  auto emails = [](const qs::Store& s) {
    auto reader = qs::reader_connection(s);
    return qs::testing::raw_sql(reader->db())
        .query_column<std::string>("SELECT email FROM accounts WHERE kind='imap' ORDER BY email")
        .value();
  };
  const auto here = emails(*store);
  const auto there = emails(other.store);
  // Every account the first device kept reached the second, each once.
  EXPECT_EQ(here, there);
  // A set drops repeats, so equal sizes mean that no address occurs twice.
  EXPECT_EQ(std::set<std::string>(there.begin(), there.end()).size(), there.size());
  // The children reported 1 + 2 + 3 + 1 + 2 = 9 finished rounds, each with one new account.
  // Accounts from the interrupted rounds may come on top, hence no exact count.
  EXPECT_GE(here.size(), 9U);
  // Leftover staging files are never taken for configuration.
  for (const auto& entry :
       std::filesystem::directory_iterator(shared.path() / "Quillpost" / "Configuration-v1")) {
    const auto name = entry.path().filename().string();
    // A killed round may leave its staging file behind, so unlike in
    // EachDeviceKeepsOnlyItsNewestFile such files are allowed here and just skipped.
    if (name.starts_with(".")) continue;
    EXPECT_EQ(name.substr(37, 64), sha256_hex(read_all(entry.path()))) << name;
  }
}

}  // namespace

namespace {

class ConfigurationRound : public quillpost_core::testing::CoreFixture {};

TEST_F(ConfigurationRound, RunsOnlyInACoreWithBackgroundWorkers) {
  TempDir shared;
  open_or_fail();
  ASSERT_TRUE(qc::set_configuration_exchange(core().store(), true, shared.path().string()).has_value());
  auto refused = run(quillpost_core::configuration::exchange_configuration_round(core()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), quillpost_core::configuration::configuration_unsupported());
  // The state is still the one that switching on had set: the refusal comes before the round
  // writes anything, in the database or in the folder.
  EXPECT_EQ(qc::load_configuration_meta(core().store()).value().state, "waiting");
  EXPECT_FALSE(std::filesystem::exists(shared.path() / "Quillpost"));

  quillpost_core::CoreOptions options;
  options.background_workers = true;
  // The exchange is not switched on again. The setting lies in the data directory, so the core
  // opened with workers finds it there.
  auto reopened = open_core(options);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  auto round = run(quillpost_core::configuration::exchange_configuration_round(*reopened));
  ASSERT_TRUE(round.has_value()) << round.error().message;
  EXPECT_EQ(qc::load_configuration_meta(reopened->store()).value().state, "ready");
  EXPECT_TRUE(std::filesystem::exists(shared.path() / "Quillpost" / "Configuration-v1"));
}

}  // namespace

namespace {

namespace configuration = quillpost_core::configuration;
using quillpost_core::Core;
using quillpost_core::CoreError;

// Runs a round of `core` on the runtime without waiting for it; the future gives its result.
std::future<std::expected<void, CoreError>> start_round(quillpost_platform::Runtime& runtime, Core core) {
  // Shared between this function and the coroutine, because the coroutine goes on after this
  // function has returned.
  auto done = std::make_shared<std::promise<std::expected<void, CoreError>>>();
  auto result = done->get_future();
  // Core and promise are passed as parameters and not captured. Parameters are copied into the
  // coroutine's frame, whereas captures live in the lambda object, which is gone at the end of
  // this statement while the coroutine still runs.
  runtime.spawn(
      [](Core c,
         std::shared_ptr<std::promise<std::expected<void, CoreError>>> out) -> boost::asio::awaitable<void> {
        out->set_value(co_await configuration::exchange_configuration_round(std::move(c)));
      }(std::move(core), done));
  return result;
}

TEST_F(ConfigurationExchange, ARoundThatFindsAnotherRunningReturnsAtOnce) {
  a.add("ann@example.test");
  // Takes the lock that a running round holds, which stands in for one without any need for
  // timing.
  auto running = a.core.exchange_lock().try_lock();
  ASSERT_TRUE(running.has_value());
  auto second = a.round();
  // Finding another round at work counts as success. A caller cannot tell from the result whether
  // this round did anything; the stored state shows it.
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(a.text("SELECT state FROM configuration_meta"), "waiting") << "the second round wrote nothing";
  EXPECT_FALSE(std::filesystem::exists(shared.path() / "Quillpost"));

  // The same call now goes through, so it was the lock alone that held the round back.
  running->unlock();
  ASSERT_TRUE(a.round().has_value());
  EXPECT_EQ(a.text("SELECT state FROM configuration_meta"), "ready");
}

TEST_F(ConfigurationExchange, FileWorkRunsOutsideTheLifecycleLock) {
  a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  // An account operation holds the lifecycle lock: the round reads the folder meanwhile and waits for the
  // lock only to apply what it read.
  auto account_work = runtime.block_on(b.core.lifecycle_lock().lock());
  ASSERT_TRUE(account_work.has_value());
  auto round = start_round(runtime, b.core);
  while (b.core.lifecycle_lock().waiter_count() == 0) std::this_thread::yield();
  // The waiter count shows that the round has reached the lock. By then it has recorded "syncing"
  // but applied no account.
  EXPECT_EQ(b.text("SELECT state FROM configuration_meta"), "syncing");
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 0);

  account_work->unlock();
  auto finished = round.get();
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
  EXPECT_EQ(b.text("SELECT state FROM configuration_meta"), "ready");
}

TEST_F(ConfigurationExchange, ARemovalFromAnotherDeviceStopsSynchronisationAndWakesTheCleanUp) {
  // The second device's clean-up sleeps on a clock that never moves: only a wake-up starts a cycle.
  auto clock = std::make_shared<quillpost_platform::ManualClock>();
  // Default options, not without_cleanup(): this device needs its clean-up running.
  quillpost_core::CoreOptions options;
  options.clock = clock;
  Device c(runtime, std::move(options));
  ASSERT_TRUE(qc::set_configuration_exchange(c.store, true, shared.path().string()).has_value());
  // Waits until a sleeper is on the clock, so that the cycle count taken later is not moved by a
  // worker still starting up.
  clock->wait_for_sleepers(1);
  const auto on_a = a.add("ann@example.test");
  ASSERT_TRUE(a.round().has_value());
  ASSERT_TRUE(c.round().has_value());
  const auto on_c = c.number("SELECT id FROM accounts WHERE email='ann@example.test'");
  ASSERT_GT(on_c, 0);
  // Noted before the removal arrives; the loop further down waits for this number to change.
  const auto cycles = c.core.account_removals().progress().cycles;

  ASSERT_TRUE(qs::begin_account_removal(a.store, on_a).has_value());
  ASSERT_TRUE(a.round().has_value());
  // Drops what the scheduler recorded while the account was being added, so the list below belongs
  // to the removal round.
  c.scheduler->clear();
  auto round = c.round();
  ASSERT_TRUE(round.has_value()) << round.error().message;
  // Taken from the scheduler when the removal was read and again once it was started (the clean-up takes
  // it once more when it erases the account).
  const auto forgotten = c.scheduler->forgotten();
  ASSERT_GE(forgotten.size(), 2U);
  // Each recorded id must be that of the removed account; no other account may lose its place in
  // the scheduler.
  EXPECT_EQ(std::count(forgotten.begin(), forgotten.end(), on_c),
            static_cast<std::ptrdiff_t>(forgotten.size()));
  while (c.core.account_removals().progress().cycles == cycles) std::this_thread::yield();
  // The cycle has ended by now, and the account row is gone, not merely marked as being removed.
  EXPECT_EQ(c.number("SELECT count(*) FROM accounts WHERE email='ann@example.test'"), 0);
  EXPECT_EQ(c.text("SELECT state FROM configuration_meta"), "ready");
}

TEST_F(ConfigurationExchange, ARefusedRemovalLetsTheOthersAndThePublicationHappen) {
  std::vector<std::int64_t> on_a;
  for (const char* email : {"ann@example.test", "bob@example.test", "cy@example.test"})
    on_a.push_back(a.add(email));
  ASSERT_TRUE(a.round().has_value());
  ASSERT_TRUE(b.round().has_value());
  // Bob's account holds a change this device has not sent yet.
  const auto bob = b.number("SELECT id FROM accounts WHERE email='bob@example.test'");
  // An entry still in state 'pending' is an unsent change. It would be lost with the account, so
  // the round must refuse this removal.
  b.exec("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
         std::to_string(bob) + ",'set_flags','{}','pending',0)");
  for (const auto id : on_a) ASSERT_TRUE(qs::begin_account_removal(a.store, id).has_value());
  ASSERT_TRUE(a.round().has_value());
  // Names contain the digest of the content, so comparing the listings before and after shows
  // whether b published something new.
  const auto published_before = shared_files();

  auto round = b.round();
  ASSERT_FALSE(round.has_value());
  EXPECT_EQ(round.error().message,
            "An account removed on another computer still has unsynchronized local drafts or unsent changes. "
            "Resolve them or remove the account here to finish");
  EXPECT_EQ(b.text("SELECT state||': '||detail FROM configuration_meta"), "error: " + round.error().message);
  // Three removals arrived and two were started. Bob's refusal neither undid nor blocked the
  // others, whatever order they were handled in.
  EXPECT_EQ(b.number("SELECT count(*) FROM settings WHERE key LIKE 'internal.account_removal.%'"), 2);
  EXPECT_NE(shared_files(), published_before) << "this device still published its file";

  auto status = runtime.block_on(configuration::configuration_status(b.core));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->pending_removals, 1U) << "the refused one; the others left every listing";
}

}  // namespace

namespace {

namespace configuration = quillpost_core::configuration;

TEST(ConfigurationStatusOff, WithoutBackgroundWorkersTheStatusIsFixed) {
  quillpost_platform::Runtime runtime;
  TempDir dir;
  auto providers = std::make_shared<quillpost_core::testing::ScriptedProviderFactory>(
      [](const quillpost_contracts::support::AccountSettings& s,
         const quillpost_contracts::support::Credentials&) { return s; });
  // Opened with default options, so without background workers. The status must then come out the
  // same with nothing configured.
  auto core = runtime.block_on(quillpost_core::Core::open(
      &runtime, dir.path(), std::make_shared<quillpost_core::MemoryCredentialStore>(), providers, {}));
  ASSERT_TRUE(core.has_value());
  auto status = runtime.block_on(configuration::configuration_status(*core));
  ASSERT_TRUE(status.has_value());
  // Compares the complete JSON text, which also fixes the order of the members and that empty ones
  // appear as null instead of being left out.
  EXPECT_EQ(
      quillpost_contracts::json::to_json_text(*status),
      R"({"configuration_sync_available":false,"enabled":false,"directory":null,"suggested_directory":null,)"
      R"("state":"unsupported","last_exchange_at":null,"detail":"Accounts and settings are stored on this )"
      R"(device. Add accounts separately on your other devices.","pending_removals":0,)"
      R"("credential_sync_available":false,"credential_sync_detail":null})");
}

TEST_F(ConfigurationExchange, TheStatusShowsTheStoredExchange) {
  Device fresh(runtime);
  ASSERT_TRUE(qc::set_configuration_exchange(fresh.store, true, std::nullopt).has_value());
  ASSERT_TRUE(fresh.round().has_value());
  auto waiting = runtime.block_on(configuration::configuration_status(fresh.core));
  ASSERT_TRUE(waiting.has_value()) << waiting.error().message;
  // Fields not set here keep their defaults, and the whole object is compared, so an unexpected
  // value in one of them fails the test as well.
  configuration::ConfigurationStatus expected;
  expected.configuration_sync_available = true;
  expected.enabled = true;
  expected.state = "waiting";
  expected.detail =
      "Enable iCloud Drive or choose its existing folder. Synchronization will start when it is available.";
  EXPECT_EQ(*waiting, expected);

  a.add("ann@example.test");
  // Set before the round to show that a successful exchange, which clears its own detail, leaves
  // the credential detail alone. The quotes check that the text comes back unchanged.
  ASSERT_TRUE(configuration::set_credential_detail(a.store, "Keychain \"locked\"").has_value());
  ASSERT_TRUE(a.round().has_value());
  auto ready = runtime.block_on(configuration::configuration_status(a.core));
  ASSERT_TRUE(ready.has_value()) << ready.error().message;
  EXPECT_EQ(ready->state, "ready");
  EXPECT_EQ(ready->directory, std::filesystem::canonical(shared.path()).string());
  EXPECT_EQ(ready->detail, std::nullopt);
  EXPECT_EQ(ready->last_exchange_at, a.number("SELECT last_exchange_at FROM configuration_meta"));
  EXPECT_EQ(ready->credential_sync_detail, "Keychain \"locked\"");
  EXPECT_EQ(ready->pending_removals, 0U);
}

TEST_F(ConfigurationExchange, ConfiguringChecksTheFolder) {
  Device fresh(runtime);
  const auto& store = fresh.store;
  // Loads the stored values anew at each call, so every check sees the effect of the latest
  // switch.
  const auto meta = [&] { return qc::load_configuration_meta(store).value(); };
  std::filesystem::create_directories(shared.path() / "drive");
  std::ofstream(shared.path() / "file.txt") << "x";
  std::filesystem::create_directory_symlink(shared.path() / "drive", shared.path() / "link");
  // The resolved path of the directory itself, for comparison with what is stored when the folder
  // is chosen through the link.
  const std::string real = std::filesystem::canonical(shared.path() / "drive").string();

  struct Refusal {
    const char* name;
    bool enabled;
    std::optional<std::string> directory;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"no folder anywhere", true, std::nullopt, "Enable iCloud Drive and choose its folder first"},
      {"a relative path", true, "drive", "Choose an existing iCloud Drive folder"},
      {"a regular file", true, (shared.path() / "file.txt").string(),
       "Choose an existing iCloud Drive folder"},
      {"a missing folder", false, (shared.path() / "gone").string(),
       "Choose an existing iCloud Drive folder"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // An accepted switch raises the generation, so an unchanged number shows that the refused one
    // stored nothing.
    const auto before = meta().generation;
    auto refused = configuration::configure_configuration_exchange(store, refusal.enabled, refusal.directory);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), quillpost_core::protocol_error(refusal.message));
    EXPECT_EQ(meta().generation, before) << "a refused switch changes nothing";
  }

  // A folder through a link is stored resolved; switching on again without one keeps it.
  ASSERT_TRUE(
      configuration::configure_configuration_exchange(store, true, (shared.path() / "link").string()));
  EXPECT_EQ(meta().directory, real);
  EXPECT_EQ(meta().state, "waiting");
  ASSERT_TRUE(configuration::configure_configuration_exchange(store, true, std::nullopt));
  EXPECT_EQ(meta().directory, real);

  // Switching off with a folder checks and stores that folder; without one it only switches off.
  std::filesystem::create_directories(shared.path() / "other");
  ASSERT_TRUE(
      configuration::configure_configuration_exchange(store, false, (shared.path() / "other").string()));
  EXPECT_EQ(meta().directory, std::filesystem::canonical(shared.path() / "other").string());
  EXPECT_EQ(meta().state, "off");
  EXPECT_FALSE(meta().enabled);
  const auto generation = meta().generation;
  ASSERT_TRUE(configuration::configure_configuration_exchange(store, false, std::nullopt));
  // Goes up by one even though the exchange was already off and the folder stays. A round that
  // read its files before the switch holds the old number and can no longer apply them.
  EXPECT_EQ(meta().generation, generation + 1);
  EXPECT_EQ(meta().directory, std::filesystem::canonical(shared.path() / "other").string());
}

TEST_F(ConfigurationExchange, AFolderWhosePathIsNotUnicodeIsRefused) {
  // A single byte 0xe9 at the end of the name cannot be UTF-8: it announces further bytes that do
  // not follow. The path could not be stored or shown as text.
  const auto odd = shared.path() / std::string("caf\xe9");
  if (!std::filesystem::create_directory(odd)) GTEST_SKIP() << "the file system refuses such names";
  auto refused = configuration::configure_configuration_exchange(a.store, true, odd.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), quillpost_core::protocol_error("The selected folder path is not valid Unicode"));
}

}  // namespace

namespace {

namespace configuration = quillpost_core::configuration;

// Whether `action` wakes the exchange worker of `core`: a waiter stands in for the worker.
bool wakes_exchange(quillpost_platform::Runtime& runtime, const quillpost_core::Core& core,
                    const std::function<void()>& action) {
  // The function parks a waiter on the wake-up, runs the action and then looks whether the waiter
  // is gone. The action must have finished its work when it returns, since the count is read
  // straight afterwards.
  auto& wake = core.configuration_wake();
  for (;;) {
    // A new flag for each attempt, shared with the coroutine, so that a waiter from an earlier
    // pass cannot be mistaken for this one.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    runtime.spawn(
        [](quillpost_core::Core c, std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
          (void)co_await c.configuration_wake().notified();
          *done = true;
        }(core, ended));
    while (wake.waiter_count() == 0 && !*ended) std::this_thread::yield();
    if (!*ended) break;  // a wake-up left from before was taken: wait again
  }
  action();
  const bool woken = wake.waiter_count() == 0;
  // Releases the waiter when the action did not. Otherwise the coroutine would stay suspended with
  // its copy of the core, and the next call would count it as its own.
  if (!woken) wake.notify_one();
  return woken;
}

TEST_F(ConfigurationExchange, SavingOrDeletingAProfileWakesTheExchange) {
  namespace profiles = quillpost_core::account_profiles;
  // Filled inside the callback and checked outside it, because an assertion in a lambda leaves the
  // lambda only and the test would go on without an id.
  std::optional<quillpost_contracts::identity::LocalId> saved;
  EXPECT_TRUE(wakes_exchange(runtime, a.core, [&] {
    quillpost_contracts::model::AccountProfileInput work;
    work.name = "Work";
    work.icon = "briefcase";
    work.colour = "#0E78E1";
    auto state = runtime.block_on(profiles::save_profile(a.core, work));
    ASSERT_TRUE(state.has_value()) << state.error().message;
    // This device had no profile before, so the first entry of the returned list is the one just
    // saved.
    saved = state->profiles.at(0).id;
  }));
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(wakes_exchange(runtime, a.core, [&] {
    ASSERT_TRUE(runtime.block_on(profiles::delete_profile(a.core, *saved)).has_value());
  }));
  // A refused save changes nothing, so there is nothing to exchange.
  EXPECT_FALSE(wakes_exchange(runtime, a.core, [&] {
    // Everything but the name is valid, so the empty name is what causes the refusal.
    quillpost_contracts::model::AccountProfileInput nameless;
    nameless.icon = "briefcase";
    nameless.colour = "#0E78E1";
    ASSERT_FALSE(runtime.block_on(profiles::save_profile(a.core, nameless)).has_value());
  }));
}

TEST_F(ConfigurationExchange, ReconnectingWhileSchedulingIsStoppedStillWakesTheExchange) {
  const auto account = quillpost_contracts::identity::LocalId::from_row(a.add("r@example.test"));
  // From here on the core counts as stopped for scheduling. The wake-up of the exchange must not
  // depend on that state.
  a.core.set_lifecycle_running(false);
  EXPECT_TRUE(wakes_exchange(runtime, a.core, [&] {
    ASSERT_TRUE(runtime.block_on(quillpost_core::reconnect_account(a.core, account)).has_value());
  }));
  // The reconnect woke the exchange but asked for no synchronisation. The account was added
  // straight to the store, so no earlier request could be in the list either.
  EXPECT_TRUE(a.scheduler->requests().empty());
}

}  // namespace
