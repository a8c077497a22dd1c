// Two data directories exchanging their configuration through one shared folder: what travels,
// what is refused, and the files the exchange leaves behind.

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "quillpost_contracts/model/account_profile.hpp"
#include "quillpost_contracts/model/json_value.hpp"
#include "quillpost_core/configuration_files.hpp"
#include "quillpost_store/account_changes.hpp"
#include "quillpost_store/account_creation.hpp"
#include "quillpost_store/account_profiles.hpp"
#include "quillpost_store/account_purge.hpp"
#include "quillpost_store/configuration_snapshot.hpp"
#include "quillpost_store/preferences.hpp"
#include "quillpost_store/testing/raw_sql.hpp"
#include "quillpost_store/writer_connection.hpp"

namespace {

namespace qs = quillpost_store;
namespace qc = quillpost_store::configuration;
namespace files = quillpost_core::configuration::files;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::JsonValue;
using quillpost_core::testing::TempDir;

quillpost_contracts::support::AccountSettings imap_settings(std::string email) {
  quillpost_contracts::support::AccountSettings s;
  s.kind = AccountKind::Imap;
  s.email = std::move(email);
  s.display_name = "Mail";
  s.colour = "#112233";
  s.endpoints = {{"imap_url", "imaps://imap.example.test:993"},
                 {"smtp_url", "smtps://smtp.example.test:465"}};
  return s;
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  std::string out;
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// One device: its own data directory and store.
struct Device {
  TempDir dir;
  qs::Store store = qs::open_store(dir.path() / "data").value();

  std::string text(const std::string& sql) {
    auto reader = qs::reader_connection(store);
    EXPECT_TRUE(reader.has_value());
    auto value = qs::testing::raw_sql(reader->db()).query_value<std::string>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : std::string();
  }
  std::int64_t number(const std::string& sql) {
    auto reader = qs::reader_connection(store);
    EXPECT_TRUE(reader.has_value());
    auto value = qs::testing::raw_sql(reader->db()).query_value<std::int64_t>(sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value ? *value : -1;
  }
  std::string device_id() { return qc::load_configuration_meta(store).value().device; }
  std::int64_t add(const std::string& email) {
    auto added = qs::add_account(store, imap_settings(email), std::nullopt);
    EXPECT_TRUE(added.has_value()) << (added ? "" : added.error().debug_string());
    return added ? added->id.value() : 0;
  }
  // Every stored record as "key=value" lines, revisions left out.
  std::string records() {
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
  TempDir shared;
  Device a;
  Device b;

  std::filesystem::path folder() const { return shared.path() / "Quillpost" / "Configuration-v1"; }

  void SetUp() override {
    ASSERT_TRUE(qc::set_configuration_exchange(a.store, true, shared.path().string()).has_value());
    ASSERT_TRUE(qc::set_configuration_exchange(b.store, true, shared.path().string()).has_value());
  }

  std::vector<std::filesystem::path> shared_files() const {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::exists(folder())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Writes `bytes` into the folder under a valid name of a made-up device.
  std::filesystem::path plant(const std::string& bytes, const std::string& digest_of) {
    std::filesystem::create_directories(folder());
    auto path = folder() / ("0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70-" + sha256_hex(digest_of) + ".json");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(ConfigurationExchange, AccountsProfilesAndPreferencesTravelBothWays) {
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

  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  auto round = files::exchange_through_folder(b.store);
  ASSERT_TRUE(round.has_value()) << round.error().message;

  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap' AND status='auth_required'"), 2);
  EXPECT_EQ(b.text("SELECT group_concat(email,',') FROM (SELECT email FROM accounts WHERE kind='imap' "
                   "ORDER BY sort_order)"),
            "ann@example.test,bob@example.test");
  EXPECT_EQ(b.text("SELECT name FROM account_profiles"), "Work");
  EXPECT_EQ(b.text("SELECT a.email FROM account_profile_members m JOIN accounts a ON a.id=m.account_id"),
            "ann@example.test");
  EXPECT_EQ(b.text("SELECT json_extract(value_json,'$.\"mail.signature_text\"') FROM settings WHERE "
                   "key='ui.preferences'"),
            "Regards");
  EXPECT_EQ(b.text("SELECT state FROM configuration_meta"), "ready");

  // An edit on the second device comes back to the first.
  const auto on_b = b.number("SELECT id FROM accounts WHERE email='bob@example.test'");
  qs::accounts::AccountSettingsChange rename;
  rename.display_name = "Bob at home";
  ASSERT_TRUE(qs::accounts::change_account_settings(b.store, on_b, rename).has_value());
  ASSERT_TRUE(files::exchange_through_folder(b.store).has_value());
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  EXPECT_EQ(a.text("SELECT display_name FROM accounts WHERE email='bob@example.test'"), "Bob at home");
  EXPECT_EQ(a.records(), b.records());
}

TEST_F(ConfigurationExchange, EachDeviceKeepsOnlyItsNewestFile) {
  a.add("ann@example.test");
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  ASSERT_TRUE(files::exchange_through_folder(b.store).has_value());
  ASSERT_EQ(shared_files().size(), 2U);
  a.add("bob@example.test");
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  auto names = shared_files();
  ASSERT_EQ(names.size(), 2U);
  const auto own = a.device_id();
  const auto count_own = std::count_if(names.begin(), names.end(),
                                       [&](const auto& p) { return p.filename().string().starts_with(own); });
  EXPECT_EQ(count_own, 1);
  for (const auto& path : names) {
    EXPECT_TRUE(files::is_configuration_file_name(path.filename().string())) << path;
    EXPECT_EQ(path.filename().string().substr(37, 64), sha256_hex(read_all(path))) << path;
  }
  // Nothing staged is left behind.
  EXPECT_TRUE(std::none_of(names.begin(), names.end(),
                           [](const auto& p) { return p.filename().string().starts_with("."); }));
}

TEST_F(ConfigurationExchange, RefusedFilesLeaveTheLocalConfigurationUnchanged) {
  a.add("ann@example.test");
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  const auto published = shared_files().at(0);
  const auto whole = read_all(published);

  struct Case {
    const char* name;
    std::function<void(ConfigurationExchange&)> damage;
    std::string message;
  };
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
         const std::string big(files::kMaxFileBytes + 1, ' ');
         t.plant(big, big);
       },
       "Message exceeds the limit of 2097152 bytes"},
      {"not UTF-8",
       [&](ConfigurationExchange& t) {
         const std::string bad =
             "{\"version\":1,\"records\":{\"preference/\xff\":{\"counter\":1,"
             "\"device\":\"0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70\",\"value\":1}}}";
         t.plant(bad, bad);
       },
       "A shared configuration file could not be decoded"},
      {"a symbolic link",
       [&](ConfigurationExchange& t) {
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
         const std::string extra = "{\"version\":1,\"records\":{},\"extra\":true}";
         t.plant(extra, extra);
       },
       "A shared configuration file could not be decoded"},
      {"a repeated member",
       [&](ConfigurationExchange& t) {
         const std::string twice = "{\"version\":1,\"version\":1,\"records\":{}}";
         t.plant(twice, twice);
       },
       "A shared configuration file could not be decoded"},
      {"a name in capitals",
       [&](ConfigurationExchange& t) {
         std::filesystem::create_directories(t.folder());
         auto upper = sha256_hex(whole);
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         std::ofstream(t.folder() / ("0b0f5e4e-7c1d-4a9e-8f3b-2d6c1a9e5b70-" + upper + ".json")) << whole;
       },
       "Unrecognized shared configuration file. No configuration was replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& path : shared_files()) {
      if (path != published) std::filesystem::remove(path);
    }
    const auto before = b.records();
    c.damage(*this);
    auto round = files::exchange_through_folder(b.store);
    ASSERT_FALSE(round.has_value());
    EXPECT_EQ(round.error().message, c.message);
    EXPECT_EQ(b.records(), before);
    EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 0);
    EXPECT_EQ(b.text("SELECT state||': '||detail FROM configuration_meta"), "error: " + c.message);
  }
}

TEST_F(ConfigurationExchange, StagingFilesAndForeignNamesAreIgnored) {
  a.add("ann@example.test");
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  std::ofstream(folder() / ".quillpost-abc123") << "{\"half";
  std::ofstream(folder() / "notes.txt") << "hello";
  auto round = files::exchange_through_folder(b.store);
  ASSERT_TRUE(round.has_value()) << round.error().message;
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
}

TEST_F(ConfigurationExchange, PendingDownloadsApplyWhatIsThereAndPublishNothing) {
  a.add("ann@example.test");
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  std::ofstream(folder() /
                (".9c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5-" + std::string(64, 'a') + ".json.icloud"));
  auto round = files::exchange_through_folder(b.store);
  ASSERT_FALSE(round.has_value());
  EXPECT_EQ(round.error().code, quillpost_core::ErrorCode("Busy"));
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
  EXPECT_EQ(b.text("SELECT state FROM configuration_meta"), "waiting");
  const auto own = b.device_id();
  for (const auto& path : shared_files()) EXPECT_FALSE(path.filename().string().starts_with(own)) << path;
}

TEST_F(ConfigurationExchange, AnExchangeSwitchedOffOrWithoutFolderDoesNothing) {
  a.add("ann@example.test");
  ASSERT_TRUE(qc::set_configuration_exchange(a.store, false, std::nullopt).has_value());
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  EXPECT_TRUE(shared_files().empty());
  EXPECT_EQ(a.text("SELECT state FROM configuration_meta"), "off");

  Device fresh;
  ASSERT_TRUE(qc::set_configuration_exchange(fresh.store, true, std::nullopt).has_value());
  ASSERT_TRUE(files::exchange_through_folder(fresh.store).has_value());
  EXPECT_EQ(
      fresh.text("SELECT state||': '||detail FROM configuration_meta"),
      "waiting: Enable iCloud Drive or choose its existing folder. Synchronization will start when it is "
      "available.");
}

TEST_F(ConfigurationExchange, AReconfiguredExchangeAppliesNothingOfAnOldRound) {
  a.add("ann@example.test");
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  auto read = files::read_configuration_files({shared.path()});
  ASSERT_TRUE(read.has_value());
  const auto generation = qc::load_configuration_meta(b.store).value().generation;
  ASSERT_TRUE(qc::set_configuration_exchange(b.store, true, std::nullopt).has_value());
  auto applied = qc::apply_shared_configuration(b.store, read->merged, generation);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "Configuration synchronization was stopped or reconfigured");
  EXPECT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 0);
}

TEST_F(ConfigurationExchange, RemovalOnOneDeviceReachesTheOther) {
  const auto on_a = a.add("ann@example.test");
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  ASSERT_TRUE(files::exchange_through_folder(b.store).has_value());
  ASSERT_EQ(b.number("SELECT count(*) FROM accounts WHERE kind='imap'"), 1);
  ASSERT_TRUE(qs::begin_account_removal(a.store, on_a).has_value());
  ASSERT_TRUE(files::exchange_through_folder(a.store).has_value());
  auto read = files::read_configuration_files({shared.path()});
  ASSERT_TRUE(read.has_value());
  const auto generation = qc::load_configuration_meta(b.store).value().generation;
  ASSERT_TRUE(qc::apply_shared_configuration(b.store, read->merged, generation).has_value());
  auto removed = qc::list_accounts_deleted_by_configuration(b.store);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->size(), 1U);
  ASSERT_TRUE(files::exchange_through_folder(b.store).has_value());
  EXPECT_EQ(b.number("SELECT count(*) FROM settings WHERE key LIKE 'internal.account_removal.%'"), 1);
}

}  // namespace
