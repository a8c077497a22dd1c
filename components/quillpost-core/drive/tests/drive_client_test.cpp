// The drive client against the fake drive and its mail sign-in server: linking through the browser and
// the deep link, access tokens, browsing, downloads for attaching, share links and saving messages as a
// job.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mail_fixture.hpp"
#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_core/drive/drive_browse.hpp"
#include "quillpost_core/drive/drive_link.hpp"
#include "quillpost_core/drive/drive_save.hpp"
#include "quillpost_core/drive/drive_session.hpp"
#include "quillpost_core/drive/drive_state.hpp"
#include "quillpost_core/jobs/job_runner.hpp"
#include "quillpost_core/jobs/transfers/job_control.hpp"
#include "quillpost_core/mail/compose/draft_writer.hpp"
#include "quillpost_core/object/account_removal.hpp"
#include "quillpost_core/object/job_recovery.hpp"
#include "quillpost_core/object/storage_tasks.hpp"
#include "quillpost_platform/blocking_pool.hpp"
#include "quillpost_store/transfer_store.hpp"
#include "quillpost_test_support/fake_drive.hpp"

namespace {
// Armed with the size of one allocation, the next allocation of exactly that size made on a blocking-pool
// thread fails once: a blocking task that does not complete.
std::atomic<std::size_t> failing_pool_allocation{0};
}  // namespace

// Replaces the global allocator for the whole test program, so library code and the client under
// test pass through here too. The default array forms call these single-object forms, which is why
// none are defined for arrays.
void* operator new(std::size_t size) {
  // The exchange below writes the current value into its first argument when it fails, so it gets
  // a copy; `size` must stay as asked for, because the malloc further down still uses it.
  std::size_t armed = size;
  // The exchange comes last so that an allocation of the right size on another thread does not use
  // up the armed failure. If two pool threads ask for that size together, one of them swaps the
  // value to 0 and throws, and the other allocates normally.
  if (size == failing_pool_allocation.load() && quillpost_platform::BlockingPool::on_pool_thread() &&
      failing_pool_allocation.compare_exchange_strong(armed, 0))
    throw std::bad_alloc();
  // malloc may answer null for zero bytes, which would look like exhausted memory here, so a
  // request for 0 bytes becomes a request for 1.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Replaced along with the throwing form so that its memory also comes from malloc and matches the
// deletes below. It reports exhaustion with null and takes no part in the armed failure.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
// Each replaced delete ends in free, whichever overload the compiler picks, because both forms of
// new above take their memory from malloc. Mixing in another allocator for one of them would
// corrupt the heap.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace quillpost_core::testing {
namespace {

namespace drive = quillpost_core::drive;
namespace fake = quillpost_test_support::fake_https;
using quillpost_contracts::model::AccountKind;
using quillpost_contracts::model::FolderRole;
using quillpost_contracts::model::JobState;
using quillpost_test_support::fake_drive::FakeDrive;
using quillpost_test_support::fake_drive::Node;

// The client checks the form of an item id before using it: this id with its first character cut
// off is refused as "Invalid Drive item". Ids given to the calls under test therefore need this
// full shape.
constexpr const char* kFolder = "f0000000-0000-0000-0000-000000000001";
constexpr const char* kFile = "a0000000-0000-0000-0000-000000000002";

// Runs a real core against one fake server that plays both the drive and the mail sign-in server.
// Tests steer the server through `fake`, look into the client through `state`, and find the
// browser's address in the opener's log. Jobs are noted in `spawned` and do not run by themselves.
class DriveClientTest : public MailFixture {
 protected:
  // The order matters: the drive state is built from the config, handed to the account services,
  // and only then is the core opened; the account is added last because it needs the open core. A
  // fatal failure here makes gtest skip the test body.
  void SetUp() override {
    opened_log = dir.path() / "opened.log";
    ::setenv("QP_XDG_OPEN_LOG", opened_log.c_str(), 1);
    ::unsetenv("QP_XDG_OPEN_BROWSE");
    drive::DriveConfig config;
    // Drive service and mail issuer share one origin; the request path tells them apart, with the
    // sign-in server's token request at /auth/token and the drive's calls below /api/v1.
    config.service_url = fake.origin();
    config.mail_issuer = fake.origin();
    config.opener = std::string(QP_FAKE_BIN_DIR) + "/xdg-open";
    // An entry covers the host itself and its subdomains, so example.test admits
    // drive.example.test. The match has to begin at a dot: notexample.test is refused.
    config.trusted_hosts = {"localhost", "example.test"};
    state = std::make_shared<drive::DriveState>(config);
    MakerState makers;
    // The core and the test hold the same state object. That is what lets a test read the cached
    // sessions and retry delays, or plant a last error, without going through the client.
    makers.drive = state;
    account_services = program_account_services(std::move(makers));
    CoreOptions options;
    // Starting a job's runner is reduced to noting its id. A test that wants the job to run calls
    // execute_job itself, so states between recording and running can be checked without a race.
    options.spawn_job = [this](const Core&, LocalId job) { spawned.push_back(job.value()); };
    auto opened = open_core(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    core_.emplace(std::move(*opened));
    account = LocalId::from_row(add_account("user@corvane.test", AccountKind::Corvane));
  }

  // Gives the address opened most recently, as each opening adds a line. With no log yet the loop
  // does not run and the result is empty. An earlier address has to be read before the next start
  // hides it.
  std::string last_opened() const {
    std::ifstream in(opened_log);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }

  // The whole browser sign-in: start, the user consents, the deep link comes back.
  void link() {
    // An ASSERT in a helper leaves the helper but not the test that called it, so callers wrap
    // link() in ASSERT_NO_FATAL_FAILURE to stop at once when the sign-in fails.
    auto started = run(drive::start_drive_sign_in(core(), account));
    ASSERT_TRUE(started) << started.error().message;
    // authorize() plays the consenting user: it takes the address the opener was given and answers
    // the deep link that a real browser would hand to the program.
    auto done = run(drive::complete_drive_sign_in(core(), fake.authorize(last_opened())));
    ASSERT_TRUE(done) << done.error().message;
  }

  // Asks the client afresh at each call instead of reading `state`, so it sees what the user
  // interface would see. It returns a value, which rules out ASSERT; after a failure the test goes
  // on with an empty status.
  drive::DriveLinkStatus status() {
    auto s = run(drive::link_status(core(), account));
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(drive::DriveLinkStatus{});
  }

  // Takes the name of the keychain entry from the account removal code. Secrets planted under this
  // name are found by the client, so sign-in and removal are held to the same entry.
  std::string keychain_entry() const {
    return account_removal::drive_credential_key(core_->store(), account);
  }

  FakeDrive fake;
  std::filesystem::path opened_log;
  std::shared_ptr<drive::DriveState> state;
  // Ids in the order in which runners were started. Tests clear it before an action to see just
  // the starts which that action causes, and compare the whole list so that a second start of the
  // same job would show.
  std::vector<std::int64_t> spawned;
  LocalId account;
};

TEST_F(DriveClientTest, AnUnlinkedAccountShowsTheBuiltInAddressAndOtherKindsAreRefused) {
  // The fields are the address, the linked user, whether a sign-in is pending, and the last error.
  // Comparing the whole value proves that a fresh account has no leftovers in any of them.
  EXPECT_EQ(status(), (drive::DriveLinkStatus{fake.origin(), std::nullopt, false, std::nullopt}));

  // add_account without a kind gives an account that is not a Corvane one, so the refusal comes
  // from the kind and not from a missing sign-in.
  const auto imap = LocalId::from_row(add_account("someone@example.org"));
  auto refused = run(drive::link_status(core(), imap));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "Unsupported");
  EXPECT_EQ(refused.error().message, "Not supported: Corvane Drive requires a Corvane account");
}

TEST_F(DriveClientTest, AStoredAddressIsNormalisedAndWinsOverTheBuiltInOne) {
  auto set = run(drive::set_drive_url(core(), account, "https://Drive.Example.TEST:443/base//"));
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->url, "https://drive.example.test/base");

  // The last two show that a bare "?" or "#" is refused although nothing follows it, so the check
  // looks for the delimiter and not for a non-empty query or fragment.
  for (const char* bad : {"http://drive.example.test", "https://u:p@drive.example.test", "https://d.test/?",
                          "https://d.test/#"}) {
    auto refused = run(drive::set_drive_url(core(), account, bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "Enter a Drive HTTPS URL without sign-in details or a query") << bad;
  }
  // A refused address must not replace the stored one, so the address set before the loop is still
  // the answer.
  EXPECT_EQ(status().url, "https://drive.example.test/base");
}

TEST_F(DriveClientTest, NoTokenLeavesForADriveAddressOutsideTheTrustedHosts) {
  // Three near misses: an unrelated host, a trusted name with letters glued in front of it, and a
  // trusted name used as the beginning of a longer host. A plain suffix test would admit the
  // second, a plain prefix test the third.
  for (const char* untrusted :
       {"https://drive.evil.test", "https://notexample.test", "https://example.test.evil"}) {
    EXPECT_FALSE(drive::trusted_drive_address(state->config(), untrusted)) << untrusted;
  }
  EXPECT_TRUE(drive::trusted_drive_address(state->config(), "https://drive.example.test"));
  // Letter case, port and path play no part in the decision; just the host is compared.
  EXPECT_TRUE(drive::trusted_drive_address(state->config(), "https://LOCALHOST:8443/x"));

  // Any address is stored; one outside the trusted hosts is refused at the exchange: the browser sign-in
  // redeems its code at the sign-in server, but the mail token is never sent to the drive address.
  auto stored = run(drive::set_drive_url(core(), account, "https://drive.evil.test/"));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->url, "https://drive.evil.test");
  // An address that reached the store some other way is refused at the exchange: the browser sign-in
  // redeems its code at the sign-in server, but the mail token is never sent to the drive address.
  ASSERT_TRUE(run(drive::start_drive_sign_in(core(), account)));
  auto failed = run(drive::complete_drive_sign_in(core(), fake.authorize(last_opened())));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "This Drive address is not trusted");
  // The counter proves that the refusal came before the request and not from the drive's answer to
  // it; the empty keychain proves that the refresh token obtained on the way was not kept.
  EXPECT_EQ(fake.exchanges(), 0u);
  EXPECT_TRUE(keychain->entries().empty());
}

TEST_F(DriveClientTest, ABrowserSignInLinksTheAccountAndCachesItsToken) {
  ASSERT_NO_FATAL_FAILURE(link());
  const auto linked = status();
  EXPECT_EQ(linked.linked_as, "user@corvane.test");
  EXPECT_FALSE(linked.linking);
  EXPECT_EQ(linked.error, std::nullopt);
  // The sign-in page got the fixed values and a PKCE challenge; the redirect is the app's own scheme.
  const std::string opened = last_opened();
  // The start of the address is compared as text, so the order of the parameters is fixed as well.
  // In form encoding the redirect's ":/" becomes %3A%2F and the space between the two scopes a
  // plus sign. The state differs for each sign-in, so the comparison ends before its value.
  EXPECT_TRUE(opened.starts_with(fake.origin() + "/login?response_type=code&client_id=quillpost-desktop&"
                                                 "redirect_uri=org.quillpost.Quillpost%3A%2Foauth&"
                                                 "scope=openid+offline_access&state="))
      << opened;
  EXPECT_NE(opened.find("&code_challenge_method=S256"), std::string::npos);
  // The exchange's token was cached: a request needs no further exchange.
  fake.add_space("s0000000-0000-0000-0000-000000000001", "Personal", "personal", kFolder);
  ASSERT_TRUE(run(drive::list_spaces(core(), account)));
  // The one exchange is the one made while linking. A second would mean that completing the
  // sign-in had thrown its token away.
  EXPECT_EQ(fake.exchanges(), 1u);
}

TEST_F(DriveClientTest, TheBrowserStandInSignsInAtTheSignInPageAndHandsTheDeepLinkToTheProgram) {
  // As on a desktop: the browser shows the sign-in page, the user consents, and the page's redirect into
  // the application's scheme starts the program registered for it (here a script keeping the link).
  const auto handed = dir.path() / "handed.txt";
  const auto handler = dir.path() / "program";
  {
    std::ofstream script(handler);
    // The script appends its first argument as one line. The path stands in single quotes and the
    // link is printed through a format, so the shell does not interpret the characters of either.
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << handed.string() << "'\n";
  }
  // A file made by a stream has no execute permission. The block above closes the stream first, so
  // the whole script is on disk before anything starts it.
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  ::setenv("QP_XDG_OPEN_BROWSE", "wait", 1);
  ::setenv("QP_XDG_OPEN_HANDLERS", ("org.quillpost.Quillpost=" + handler.string()).c_str(), 1);
  // The opener inherits the environment as it is during this call. Both variables are removed
  // right after it and before the result is checked, so a failed start cannot leave them set for
  // later tests.
  auto started = run(drive::start_drive_sign_in(core(), account));
  ::unsetenv("QP_XDG_OPEN_HANDLERS");
  ::unsetenv("QP_XDG_OPEN_BROWSE");
  ASSERT_TRUE(started) << started.error().message;

  std::ifstream in(handed);
  std::string link;
  // The link is read without polling, so the page must have been visited and the handler run by
  // the time the start returned.
  ASSERT_TRUE(std::getline(in, link));
  EXPECT_TRUE(link.starts_with("org.quillpost.Quillpost:/oauth?code=")) << link;
  // Here the link comes from the page's own redirect rather than from authorize(), which checks
  // that both ways give a link the client accepts.
  auto done = run(drive::complete_drive_sign_in(core(), link));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(status().linked_as, "user@corvane.test");

  // A page asked without the sign-in's parameters refuses instead of answering a link.
  auto client = quillpost_net::http::HttpClient::create(runtime.executor(), {});
  ASSERT_TRUE(client);
  quillpost_net::http::HttpRequest bad;
  bad.url = fake.origin() + "/login?response_type=token";
  // This request goes to the page directly and not through the client, which would not ask for
  // response_type=token.
  auto answer = run((*client)->send(std::move(bad)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
}

TEST_F(DriveClientTest, ASecondStartMakesTheFirstAnswerUselessAndAnAnswerIsUsedOnce) {
  ASSERT_TRUE(run(drive::start_drive_sign_in(core(), account)));
  // The first link has to be built before the second start, since last_opened() gives only the
  // newest address.
  const std::string first = fake.authorize(last_opened());
  ASSERT_TRUE(run(drive::start_drive_sign_in(core(), account)));
  EXPECT_TRUE(status().linking);
  const std::string second = fake.authorize(last_opened());

  // The account has one pending slot and the second start has overwritten it, so the first link
  // carries a state that no longer matches. The refusal leaves the slot alone, as the successful
  // completion just below shows.
  auto stale = run(drive::complete_drive_sign_in(core(), first));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "Drive sign-in expired or did not match");
  ASSERT_TRUE(run(drive::complete_drive_sign_in(core(), second)));
  // Success empties the slot, so the same link now finds nothing pending. The message differs from
  // the one for a mismatch, and the link made a moment ago is not lost through the repeated call.
  auto again = run(drive::complete_drive_sign_in(core(), second));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Drive sign-in was not started");
  EXPECT_EQ(status().linked_as, "user@corvane.test");
}

TEST_F(DriveClientTest, MalformedDeepLinksAreRefusedAndLeaveThePendingSignIn) {
  ASSERT_TRUE(run(drive::start_drive_sign_in(core(), account)));
  const std::string good = fake.authorize(last_opened());
  // Starts at the "?", so the altered links carry the genuine code and state. They are refused for
  // their form alone and not for a wrong state.
  const std::string query = good.substr(good.find('?'));
  // In turn: a host where none belongs, another path, a fragment, a parameter given twice, another
  // scheme, and text that is no link at all.
  for (const std::string& link :
       {"org.quillpost.Quillpost://host/oauth" + query, "org.quillpost.Quillpost:/other" + query,
        good + "#frag", good + "&state=again", "quillpost:/oauth" + query, std::string("not a link")}) {
    auto refused = run(drive::complete_drive_sign_in(core(), link));
    ASSERT_FALSE(refused) << link;
    EXPECT_EQ(refused.error().message, "Invalid Drive sign-in callback") << link;
  }
  // The form is checked before the pending sign-in is touched, so a stray link cannot cancel a
  // sign-in the user is still completing. The untouched link then finishes it.
  EXPECT_TRUE(status().linking);
  EXPECT_TRUE(run(drive::complete_drive_sign_in(core(), good)));
}

TEST_F(DriveClientTest, FailedCompletionsAreKeptAsTheAccountsErrorAndSaveNothing) {
  // `arrange` sets the fake up before the start, and `answer` turns the genuine deep link into the
  // one that is handed in. The cases share one fake and run in order, so a setting made by one
  // lasts until a later one changes it.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<std::string(const std::string&)> answer;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no code", [] {},
       [](const std::string& link) {
         // Cuts the link at the "?" and puts back everything after "state=", whose length is the
         // 6. The state stays genuine, so the completion gets past the match and fails on the
         // missing code.
         return link.substr(0, link.find('?')) + "?state=" + link.substr(link.find("state=") + 6);
       },
       "Drive sign-in was cancelled"},
      {"code of 4096 bytes", [] {},
       [](const std::string& link) {
         // A code of this length is answered like a missing one, although its state is right.
         return link.substr(0, link.find('?')) + "?code=" + std::string(4096, 'c') + "&" +
                link.substr(link.find("state="));
       },
       "Drive sign-in was cancelled"},
      {"no refresh token", [this] { fake.omit_refresh_on_code = true; },
       [](const std::string& link) { return link; }, "Mail server did not provide a refresh token"},
      {"another drive user",
       [this] {
         // Undoes the setting of the case before. Otherwise the completion would stop at the
         // missing refresh token and not reach the comparison of the two addresses.
         fake.omit_refresh_on_code = false;
         fake.set_drive_email("other@corvane.test");
       },
       [](const std::string& link) { return link; }, "Drive sign-in belongs to another email account"},
  };
  for (const auto& c : cases) {
    c.arrange();
    ASSERT_TRUE(run(drive::start_drive_sign_in(core(), account))) << c.name;
    // With a matching state, a failed completion uses the pending sign-in up, so each case needs a
    // start of its own. Compare the malformed links above, which leave it pending.
    auto failed = run(drive::complete_drive_sign_in(core(), c.answer(fake.authorize(last_opened()))));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message, c.message) << c.name;
    const auto after = status();
    // The message has to be both the direct answer and what a later status shows, because the user
    // interface may ask only after the deep link has been dealt with.
    EXPECT_EQ(after.error, c.message) << c.name;
    EXPECT_EQ(after.linked_as, std::nullopt) << c.name;
    EXPECT_FALSE(after.linking) << c.name;
  }
  EXPECT_TRUE(keychain->entries().empty());
}

TEST_F(DriveClientTest, AnAddressThatDiffersOnlyInLetterCaseLinksAsTheDriveSpellsIt) {
  // The comparison with the account's address ignores letter case, but the linked name is taken
  // from the drive and not from the account.
  fake.set_drive_email("User@Corvane.TEST");
  ASSERT_NO_FATAL_FAILURE(link());
  EXPECT_EQ(status().linked_as, "User@Corvane.TEST");
}

TEST_F(DriveClientTest, UnlinkForgetsTheSignInButKeepsTheLastError) {
  // Text that is no saved sign-in makes the status itself fail, so a damaged entry is reported and
  // not passed off as an unlinked account.
  ASSERT_TRUE(keychain->store_secret(keychain_entry(), "not a grant"));
  auto broken = run(drive::link_status(core(), account));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Saved Drive sign-in is invalid");
  state->last_errors[account.value()] = "Drive sign-in was cancelled";

  // Unlinking succeeds although the entry cannot be decoded, which gives the user a way out of the
  // damaged state. The planted error survives it.
  auto unlinked = run(drive::unlink_drive(core(), account));
  ASSERT_TRUE(unlinked) << unlinked.error().message;
  EXPECT_EQ(unlinked->linked_as, std::nullopt);
  EXPECT_EQ(unlinked->error, "Drive sign-in was cancelled");
  EXPECT_TRUE(keychain->entries().empty());
  // With nothing saved any more a repeated unlink is still a success, so callers need not ask for
  // the status first.
  EXPECT_TRUE(run(drive::unlink_drive(core(), account)));
}

// The sign-in is saved before the paused saves are looked for; a failure to list them is still the answer
// of the completion and the account's last error.
TEST_F(DriveClientTest, AFailureToListThePausedSavesIsTheResultOfTheSignIn) {
  auto started = run(drive::start_drive_sign_in(core(), account));
  ASSERT_TRUE(started) << started.error().message;
  // Renaming the table makes the search for paused saves fail while the keychain goes on working.
  // The name is put back before the first assertion, so a failing check does not leave the
  // database without its table.
  exec_sql("ALTER TABLE jobs RENAME TO jobs_elsewhere");
  auto done = run(drive::complete_drive_sign_in(core(), fake.authorize(last_opened())));
  exec_sql("ALTER TABLE jobs_elsewhere RENAME TO jobs");
  ASSERT_FALSE(done);
  EXPECT_FALSE(keychain->entries().empty());
  EXPECT_EQ(status().error, done.error().message);
}

TEST_F(DriveClientTest, TheBrowserThatCannotOpenDropsThePendingSignIn) {
  // config() gives read access, and the test writes through it to swap the opener after the core
  // was opened. The next start sees the new program because it reads the same config object.
  auto& config = const_cast<drive::DriveConfig&>(state->config());
  config.opener = "/bin/false";
  auto failed = run(drive::start_drive_sign_in(core(), account));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not open Drive sign-in");
  // No browser means that no deep link can come back, so the sign-in must not go on showing as
  // pending.
  EXPECT_FALSE(status().linking);
  // An item page goes through the same opener; its failure names the item's page, not the sign-in.
  auto item = run(drive::open_drive_item(core(), account, kFile));
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message, "Could not open Drive");
  EXPECT_EQ(item.error().code.name(), "Protocol");
}

// A failed opening empties the pending slot whatever it holds by then: here the sign-in a second start
// stored while the first start's browser was still failing.
TEST_F(DriveClientTest, AFailedOpeningEmptiesThePendingSlotWhateverItHolds) {
  const auto first = dir.path() / "first-opened";
  const auto go = dir.path() / "go";
  const auto opener = dir.path() / "opener";
  // The first run leaves a marker file, waits for the "go" file and then fails; a later run finds
  // the marker and succeeds at once. The temporary stream closes at the end of the statement, so
  // the script is complete before it is started.
  std::ofstream(opener) << "#!/bin/sh\nif [ ! -e " << first.string() << " ]; then\n  : > " << first.string()
                        << "\n  while [ ! -e " << go.string()
                        << " ]; do sleep 0.01; done\n  exit 1\nfi\nexit 0\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  auto& config = const_cast<drive::DriveConfig&>(state->config());
  config.opener = opener.string();
  // Started through a future because run() would hold the test thread until the opener ends, and
  // this opener waits for a file the test creates later. The loop after it makes sure the first
  // start has reached its opener before the second begins.
  auto failing = boost::asio::co_spawn(runtime.executor(), drive::start_drive_sign_in(core(), account),
                                       boost::asio::use_future);
  while (!std::filesystem::exists(first)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto second = run(drive::start_drive_sign_in(core(), account));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->linking);
  // Creating the file lets the first opener exit with 1. By now the slot holds the second sign-in,
  // which was reported as pending just above.
  std::ofstream(go) << "";
  auto failed = failing.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not open Drive sign-in");
  EXPECT_FALSE(status().linking);
}

// The opener's task fails before the opener runs (its program name cannot be copied): the start answers
// the stopped worker, and the sign-in it stored stays pending.
TEST_F(DriveClientTest, ABrowserTaskThatDoesNotCompleteKeepsThePendingSignIn) {
  // A planted error from before: the status at the end shows none, so a start clears the old error
  // even when its browser task fails.
  state->last_errors[account.value()] = "Drive sign-in was cancelled";
  auto& config = const_cast<drive::DriveConfig&>(state->config());
  // The length makes the allocation easy to single out. The path has 5 + 6000 = 6005 characters,
  // and copying it asks for one more byte for the terminator, so the next line arms 6006.
  config.opener = "/bin/" + std::string(6000, 'x');
  failing_pool_allocation = config.opener.size() + 1;
  auto failed = run(drive::start_drive_sign_in(core(), account));
  // Disarmed before any check, so that a failure which was not used up cannot strike a later
  // allocation.
  failing_pool_allocation = 0;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (CoreError{"Protocol", "Browser worker stopped", false}));
  // Pending stays true here, unlike after an opener that ran and failed: the two outcomes take
  // different paths in the start.
  EXPECT_EQ(status(), (drive::DriveLinkStatus{fake.origin(), std::nullopt, true, std::nullopt}));
}

TEST_F(DriveClientTest, TokensAreReusedRefreshedAfterExpiryAndRetriedOnceAfterARefusal) {
  ASSERT_NO_FATAL_FAILURE(link());
  fake.add_space("s0000000-0000-0000-0000-000000000001", "Personal", "personal", kFolder);
  // Cached token: no exchange for two requests.
  ASSERT_TRUE(run(drive::list_spaces(core(), account)));
  ASSERT_TRUE(run(drive::list_spaces(core(), account)));
  EXPECT_EQ(fake.exchanges(), 1u);
  // The drive forgets its sessions: the first answer is 401, the second attempt signs in again.
  fake.expire_sessions();
  auto again = run(drive::list_spaces(core(), account));
  ASSERT_TRUE(again) << again.error().message;
  // Two in all: the one made while linking and the one made by the second attempt. The caller sees
  // a plain success and nothing of the refusal in between.
  EXPECT_EQ(fake.exchanges(), 2u);
  // Two refusals in a row end in the refusal table.
  fake.script("/api/v1/spaces", fake::Response::json(401, "{}"));
  // Scripted answers are used up one per request. The first 401 is absorbed by the second attempt,
  // so it takes two to bring a refusal to the caller.
  fake.script("/api/v1/spaces", fake::Response::json(401, "{}"));
  auto refused = run(drive::list_spaces(core(), account));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.name(), "AuthRequired");
  EXPECT_EQ(refused.error().message, "Link Corvane Drive again");
}

TEST_F(DriveClientTest, TokenAcquisitionFailuresAreReportedWithoutCachingAnything) {
  // No saved sign-in: nothing reaches the network.
  auto unlinked = run(drive::list_spaces(core(), account));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().code.name(), "AuthRequired");
  EXPECT_EQ(unlinked.error().message, "Link Corvane Drive to this account");
  EXPECT_TRUE(fake.server().requests().empty());

  // A readable entry with another version number gets its own message, distinct from the one for
  // text that is no sign-in at all.
  ASSERT_TRUE(keychain->store_secret(keychain_entry(),
                                     R"({"version":2,"email":"user@corvane.test","refresh_token":"r1"})"));
  auto outdated = run(drive::drive_session(core(), account));
  ASSERT_FALSE(outdated);
  EXPECT_EQ(outdated.error().message, "Saved Drive sign-in is outdated");

  // A saved sign-in in array form; the drive answers for someone else.
  fake.add_refresh_token("r1", "user@corvane.test");
  // The array holds version, address and refresh token by position. The token was made known to
  // the fake first, so the token request succeeds and the failure comes from the drive's identity.
  ASSERT_TRUE(keychain->store_secret(keychain_entry(), R"([1,"user@corvane.test","r1"])"));
  fake.set_drive_email("other@corvane.test");
  auto changed = run(drive::drive_session(core(), account));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Drive identity changed; link it again");
  // The drive had issued a token by then, but it belongs to someone else; caching it would let the
  // next request work under the wrong user.
  EXPECT_TRUE(state->sessions.empty());
}

TEST_F(DriveClientTest, ASignInAnswerThatBreaksOffIsARetryableInterruption) {
  // The body is valid JSON of 4098 bytes and the connection is reset after 100, so the break is
  // the one thing wrong with it.
  fake::Response broken = fake::Response::json(200, "{" + std::string(4096, ' ') + "}");
  broken.reset_after = 100;
  fake.add_refresh_token("r1", "user@corvane.test");
  ASSERT_TRUE(keychain->store_secret(keychain_entry(), drive::encode_grant({1, "user@corvane.test", "r1"})));
  // Getting a session takes two requests, the refresh at the sign-in server and the exchange at
  // the drive. The first round breaks the former; the second lets that pass and breaks the latter.
  // Since no session is cached after the first round, the second starts from the beginning again.
  for (const std::string path : {"/auth/token", "/api/v1/auth/exchange"}) {
    fake.script(path, broken);
    auto answer = run(drive::drive_session(core(), account));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().code.name(), "Network") << path;
    EXPECT_EQ(answer.error().message, "Drive response was interrupted") << path;
    EXPECT_TRUE(answer.error().retryable) << path;
    EXPECT_TRUE(state->sessions.empty()) << path;
  }
}

TEST_F(DriveClientTest, ARotatedRefreshTokenIsSavedWithTheSameAddress) {
  fake.rotate_refresh = true;
  fake.add_refresh_token("r1", "user@corvane.test");
  ASSERT_TRUE(keychain->store_secret(keychain_entry(), drive::encode_grant({1, "user@corvane.test", "r1"})));
  ASSERT_TRUE(run(drive::drive_session(core(), account)));
  // Decodes what is in the keychain rather than what the client holds in memory. If the new token
  // were not written there, the next program start would use a token the server has already
  // replaced.
  auto saved = drive::decode_grant(keychain->entries().at(keychain_entry()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email, "user@corvane.test");
  EXPECT_NE(saved->refresh_token, "r1");
  // One refresh with the old token and no more: the rotation is saved without trying the new token
  // out.
  EXPECT_EQ(fake.refresh_tokens_seen(), std::vector<std::string>{"r1"});
}

TEST_F(DriveClientTest, RetryAfterIsRecordedWithinItsBounds) {
  // Numbers are held between 5 and 3600 seconds, so "0" gives 5 and "999999" gives 3600. A leading
  // plus is accepted; a minus, a date or no digits give nothing. The largest 64-bit value,
  // 18446744073709551615, is still a number and is capped, while one more overflows and counts as
  // no value.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"120", 120},
      {"0", 5},
      {"5", 5},
      {"999999", 3600},
      {"+30", 30},
      {"-3", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551615", 3600},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(drive::retry_after_seconds(value), expected) << value;

  ASSERT_NO_FATAL_FAILURE(link());
  fake.script("/api/v1/spaces", fake::Response::retry_after(429, "2"));
  auto slowed = run(drive::list_spaces(core(), account));
  ASSERT_FALSE(slowed);
  EXPECT_EQ(slowed.error().code.name(), "Temporary");
  EXPECT_TRUE(slowed.error().retryable);
  // Taking the delay removes it. The drive asked for 2 seconds and 5 were recorded; the second
  // call finds nothing and falls back to 60.
  EXPECT_EQ(drive::take_retry_delay(core(), account), 5u);
  EXPECT_EQ(drive::take_retry_delay(core(), account), 60u);
}

TEST_F(DriveClientTest, AnswersAreReadUpToTheirLimitAndABrokenBodyIsRetryable) {
  ASSERT_NO_FATAL_FAILURE(link());
  const std::size_t limit = drive::kMaxDriveJsonBytes;
  fake::Response announced = fake::Response::json(200, "[]");
  // The body has two bytes and just the announced length is over the limit, so this must be
  // refused from the header, without waiting for content that does not come.
  announced.announce_length = limit + 1;
  fake::Response broken = fake::Response::json(200, "[" + std::string(4096, ' ') + "]");
  broken.reset_after = 100;
  // A refusal's body is read under the same 2 MiB: too long or cut, the reading's error is the answer.
  fake::Response long_refusal = fake::Response::json(500, std::string(limit + 1, ' '));
  fake::Response announced_refusal = fake::Response::retry_after(429, "120");
  announced_refusal.announce_length = limit + 1;
  fake::Response broken_refusal = fake::Response::json(503, std::string(4096, ' '));
  broken_refusal.reset_after = 100;
  const std::string read_only = R"({"error":{"code":"READ_ONLY_SPACE"}})";
  // The JSON is padded with spaces to exactly the limit. Its error code must still be read and
  // give the read-only message, which proves that the limit itself is allowed.
  fake::Response full_read_only =
      fake::Response::json(403, read_only + std::string(limit - read_only.size(), ' '));
  struct Case {
    std::string name;
    fake::Response answer;
    std::string message;
    bool retryable = false;
  };
  // An empty message stands for success. The two brackets count towards the size: limit - 2 spaces
  // make exactly the limit, limit - 1 spaces make one byte more. Of the failures, only the broken
  // connections are retryable, as a body that is too long would be so again.
  const std::vector<Case> cases{
      {"exactly the limit", fake::Response::json(200, "[" + std::string(limit - 2, ' ') + "]"), ""},
      {"one byte more", fake::Response::json(200, "[" + std::string(limit - 1, ' ') + "]"),
       "Drive response is too large"},
      {"announced too long", announced, "Drive response is too large"},
      {"broken off", broken, "Drive response was interrupted", true},
      {"refusal body too long", long_refusal, "Drive response is too large"},
      {"refusal announced too long", announced_refusal, "Drive response is too large"},
      {"refusal broken off", broken_refusal, "Drive response was interrupted", true},
      {"refusal of exactly the limit", full_read_only, "This Drive folder is read only"},
  };
  for (const auto& c : cases) {
    // Each case scripts one answer for one request, so nothing is left over to disturb the next
    // one. The token from linking serves them all.
    fake.script("/api/v1/spaces", c.answer);
    auto answer = run(drive::list_spaces(core(), account));
    if (c.message.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error().message;
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message, c.message) << c.name;
    EXPECT_EQ(answer.error().retryable, c.retryable) << c.name;
  }
  // The refusal announced too long still records its back-off, before its body is refused.
  EXPECT_EQ(drive::take_retry_delay(core(), account), 120u);
  // A first 401 is answered by a second attempt with a new token, whatever its body.
  fake.script("/api/v1/spaces", fake::Response::json(401, std::string(limit + 1, ' ')));
  // The body here is one byte over the limit, which ends the request for the other refusals above.
  // For a first 401 the status alone decides, and the fake's ordinary answer to the second attempt
  // is the result.
  auto again = run(drive::list_spaces(core(), account));
  EXPECT_TRUE(again) << again.error().message;
}

TEST_F(DriveClientTest, SpacesKeepTeamAndPersonalInTheDrivesOrder) {
  ASSERT_NO_FATAL_FAILURE(link());
  fake.add_space("s1000000-0000-0000-0000-000000000001", "Team", "team", kFolder);
  fake.add_space("s2000000-0000-0000-0000-000000000002", "Shared", "shared", kFolder);
  fake.add_space("s3000000-0000-0000-0000-000000000003", "Mine", "personal", kFolder);
  // The kind is compared exactly: "Team" with a capital is dropped just like "shared", which
  // leaves two of the four spaces.
  fake.add_space("s4000000-0000-0000-0000-000000000004", "Capital", "Team", kFolder);
  auto spaces = run(drive::list_spaces(core(), account));
  ASSERT_TRUE(spaces) << spaces.error().message;
  ASSERT_EQ(spaces->size(), 2u);
  EXPECT_EQ((*spaces)[0].name, "Team");
  EXPECT_EQ((*spaces)[1].name, "Mine");

  // The answer has to be a bare array. The same list wrapped in an object is an error and is not
  // read as an empty drive.
  fake.script("/api/v1/spaces", fake::Response::json(200, R"({"spaces":[]})"));
  auto object = run(drive::list_spaces(core(), account));
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message, "Invalid Drive response");
}

TEST_F(DriveClientTest, AFolderIsWalkedPageByPageWithTheTokenFormEncoded) {
  ASSERT_NO_FATAL_FAILURE(link());
  fake.add_node(Node{kFolder, "space", std::nullopt, "Mail", "folder", ""});
  for (int i = 0; i < 5; ++i)
    fake.add_node(Node{"c000000" + std::to_string(i) + "-0000-0000-0000-000000000000", "space", kFolder,
                       "file" + std::to_string(i), "file", "x"});
  std::vector<std::string> names;
  std::optional<std::string> token;
  int pages = 0;
  // The token of one page is the request for the next, and a page without a token ends the walk.
  // The bound of 10 turns a token that does not run out into a failed count instead of an endless
  // test.
  do {
    auto page = run(drive::list_children(core(), account, kFolder, token));
    ASSERT_TRUE(page) << page.error().message;
    for (const auto& node : page->first) names.push_back(node.name);
    token = page->second;
    ++pages;
  } while (token && pages < 10);
  EXPECT_EQ(names, (std::vector<std::string>{"file0", "file1", "file2", "file3", "file4"}));
  // Five files in three pages fit two to a page: 2, 2 and 1. The last page has a single file and
  // no token.
  EXPECT_EQ(pages, 3);

  fake.server().clear_requests();
  (void)run(drive::list_children(core(), account, kFolder, std::string("a b&c/")));
  (void)run(drive::list_children(core(), account, kFolder, std::string()));
  const auto sent = fake.server().requests();
  ASSERT_EQ(sent.size(), 2u);
  // A space is sent as a plus, "&" as %26 and "/" as %2F. An unescaped "&" would end the token
  // early and begin another parameter.
  EXPECT_EQ(sent[0].target, std::string("/api/v1/nodes/") + kFolder + "/children?page_token=a+b%26c%2F");
  // An empty token is still sent, unlike an absent one: the client does not treat the two as the
  // same.
  EXPECT_EQ(sent[1].target, std::string("/api/v1/nodes/") + kFolder + "/children?page_token=");

  auto bad = run(drive::list_children(core(), account, std::string(kFolder).substr(1), std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid Drive item");
}

TEST_F(DriveClientTest, SearchChecksItsTextAndKeepsOnlyHitsThatAreNodes) {
  ASSERT_NO_FATAL_FAILURE(link());
  // Blank text, 201 characters and no text at all are refused alike. The search further down uses
  // 200 characters, a space and 199 letters, and is accepted, which pins the upper bound.
  for (const std::string& query : {std::string("   "), std::string(201, 'x'), std::string()}) {
    auto refused = run(drive::search_nodes(core(), account, query));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Enter a short Drive search");
  }
  // Four hits: a complete file, a bare number, an object without a node, and a node with a short
  // id and no size. The last three are skipped without failing the search, so one odd entry does
  // not hide the usable ones.
  fake.script("/api/v1/search",
              fake::Response::json(
                  200, std::string(R"([{"node":{"id":")") + kFile +
                           R"(","space_id":"s","name":"report.pdf","kind":"file","size_bytes":3}},)"
                           R"(5,{"other":1},{"node":{"id":"x","space_id":"s","name":"n","kind":"file"}}])"));
  fake.server().clear_requests();
  auto hits = run(drive::search_nodes(core(), account, " " + std::string(199, 'r')));
  ASSERT_TRUE(hits) << hits.error().message;
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].name, "report.pdf");
  // The leading space arrives as a plus, so blank text is detected without trimming what is sent.
  EXPECT_EQ(fake.server().requests().at(0).target, "/api/v1/search?q=+" + std::string(199, 'r'));
}

TEST_F(DriveClientTest, AFileIsDownloadedOnlyWhenItIsAFileOfTheAnnouncedSize) {
  ASSERT_NO_FATAL_FAILURE(link());
  fake.add_node(Node{kFile, "space", kFolder, "notes.txt", "file", "hello"});
  // The last value is the size the listing announced. "hello" has 5 bytes, so it agrees with what
  // the fake will serve.
  drive::DriveNode node{kFile, "space", std::nullopt, "notes.txt", "file", 5};
  auto content = run(drive::fetch_node_content(core(), account, node));
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "hello");

  // Counting requests before and after shows that a folder, or a file one byte over the limit, is
  // refused from its listed details without a download being started.
  const std::size_t before = fake.server().requests().size();
  for (auto refused_node :
       {drive::DriveNode{kFile, "s", std::nullopt, "n", "folder", 1},
        drive::DriveNode{kFile, "s", std::nullopt, "n", "file", drive::kMaxDriveFileBytes + 1}}) {
    auto refused = run(drive::fetch_node_content(core(), account, refused_node));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This Drive file is too large to attach");
  }
  EXPECT_EQ(fake.server().requests().size(), before);

  // The listing now claims 4 bytes and 5 arrive. The mismatch is taken as a change since the
  // listing, so the content is refused rather than attached under outdated details.
  node.size_bytes = 4;
  auto changed = run(drive::fetch_node_content(core(), account, node));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Drive file changed while attaching");

  fake.script(std::string("/api/v1/nodes/") + kFile + "/content", fake::Response::json(404, "{}"));
  node.size_bytes = 5;
  auto gone = run(drive::fetch_node_content(core(), account, node));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code.name(), "NotFound");
  EXPECT_EQ(gone.error().message, "This Drive item is no longer available");
}

TEST_F(DriveClientTest, ShareLinksAreCheckedBeforeAndAfterTheRequest) {
  ASSERT_NO_FATAL_FAILURE(link());
  fake.add_node(Node{kFile, "space", kFolder, "notes.txt", "file", "hello"});
  // The two values lie just outside the range on either side, so 1 and 30 are the outermost days
  // allowed.
  for (std::uint8_t days : {0, 31}) {
    auto refused = run(drive::create_share_link(core(), account, kFile, days));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Choose 1 to 30 days");
  }
  fake.server().clear_requests();
  auto link = run(drive::create_share_link(core(), account, kFile, 7));
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(*link, fake.origin() + "/s/" + kFile + "/7");
  EXPECT_EQ(fake.server().requests().at(0).body, R"({"kind":"link","valid_for_days":7})");

  const std::string path = std::string("/api/v1/nodes/") + kFile + "/shares";
  const std::vector<std::pair<std::string, std::string>> answers{
      {R"({"link_url":null})", "Drive returned no link"},
      {"{}", "Drive returned no link"},
      {R"(["https://x.test/a/"])", ""},
      {R"([null])", "Drive returned no link"},
      {R"(5)", "Invalid Drive link response"},
      {R"({"link_url":"http://x.test/a"})", "Enter a Drive HTTPS URL without sign-in details or a query"},
      {R"({"link_url":"https://x.test/a?b=1"})",
       "Enter a Drive HTTPS URL without sign-in details or a query"},
      {R"({"link_url":"https://x.test/a///"})", ""},
  };
  for (const auto& [body, message] : answers) {
    fake.script(path, fake::Response::json(200, body));
    auto answer = run(drive::create_share_link(core(), account, kFile, 1));
    if (message.empty()) {
      ASSERT_TRUE(answer) << body << ": " << answer.error().message;
      EXPECT_EQ(*answer, "https://x.test/a") << body;
    } else {
      ASSERT_FALSE(answer) << body;
      EXPECT_EQ(answer.error().message, message) << body;
    }
  }
}

TEST_F(DriveClientTest, ACopyOfADriveFileIsAttachedToTheDraftUnderItsName) {
  ASSERT_NO_FATAL_FAILURE(link());
  // Saving the draft below comes before attaching because the copy is added to a stored draft,
  // which is named by the id that saving returns.
  add_folders(account.value(), {{"INBOX", FolderRole::Inbox}, {"Drafts", FolderRole::Drafts}});
  compose::Draft draft;
  draft.account_id = account;
  draft.identity_email = "user@corvane.test";
  draft.subject = "Report";
  draft.text = "See attached";
  auto saved = run(compose::save_draft(core(), draft));
  ASSERT_TRUE(saved) << saved.error().message;
  fake.add_node(Node{kFile, "space", kFolder, "report 2024.txt", "file", "numbers"});

  // The size given, 7, is the length of "numbers", so the download's size check passes. It does so
  // in the refusals below as well, which leaves the name as the cause.
  auto attached = run(drive::attach_drive_copy(
      core(), account, drive::DriveNode{kFile, "space", std::nullopt, "report 2024.txt", "file", 7},
      *saved->id));
  ASSERT_TRUE(attached) << attached.error().message;
  ASSERT_EQ(attached->attachments.size(), 1u);
  EXPECT_EQ(attached->attachments[0].filename, "report 2024.txt");

  // Refused are the two directory names, an empty name, a slash and control characters. The last
  // one is U+0085 written as the two bytes C2 85, so control characters beyond ASCII count too.
  for (const std::string& name : {std::string(".."), std::string("."), std::string(), std::string("a/b"),
                                  std::string("a\tb"), std::string("a\xc2\x85")}) {
    fake.add_node(Node{kFile, "space", kFolder, name, "file", "numbers"});
    auto refused = run(drive::attach_drive_copy(
        core(), account, drive::DriveNode{kFile, "space", std::nullopt, name, "file", 7}, *saved->id));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "Invalid Drive file name") << name;
  }
  // The limits of the rule: a leading dot, a space and a backslash are all accepted.
  EXPECT_TRUE(drive::acceptable_file_name(".hidden name\\x"));
}

// Adds an inbox and messages with stored content to the drive fixture, for saves that are first
// recorded as a job and then run by hand with execute_job.
class SaveToDriveTest : public DriveClientTest {
 protected:
  // The base set-up comes first because the folder belongs to the account created there.
  void SetUp() override {
    DriveClientTest::SetUp();
    inbox = add_folders(account.value(), {{"INBOX", FolderRole::Inbox}}).at("INBOX");
  }

  // Stores a complete message. The subject is repeated in the raw text so that a test can tell
  // from an upload's content which message was sent, and `remote` gives each one its own
  // Message-ID.
  LocalId message(const std::string& remote, const std::string& subject) {
    const std::string raw = "From: a@example.org\r\nTo: user@corvane.test\r\nSubject: " + subject +
                            "\r\nMessage-ID: <" + remote + "@example.org>\r\n\r\nBody of " + subject + "\r\n";
    return LocalId::from_row(add_message(account.value(), inbox, remote, raw));
  }

  // Reads the job from the store at each call, so tests see what a run has written and not the
  // copy returned when the job was recorded. A failed read is reported, and an empty job is
  // returned.
  quillpost_contracts::model::Job job(LocalId id) {
    auto stored = run(run_storage_task(core(), [id](const quillpost_store::Store& store) {
      return quillpost_store::transfers::get_job(store, id.value());
    }));
    EXPECT_TRUE(stored) << stored.error().message;
    return stored.value_or(quillpost_contracts::model::Job{});
  }

  drive::DriveOptions options_of(LocalId id) { return drive::decode_drive_options(job(id).options).value(); }

  std::int64_t inbox = 0;
};

TEST_F(SaveToDriveTest, RecordingChecksTheSelectionTheFolderAndTheLinkBeforeWritingAJob) {
  const LocalId first = message("m1", "One");
  auto unlinked = run(drive::save_messages(core(), account, {first}, kFolder));
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().message, "Link Corvane Drive first");
  ASSERT_NO_FATAL_FAILURE(link());

  const LocalId other_account = LocalId::from_row(add_account("other@corvane.test", AccountKind::Corvane));
  const auto other_inbox = add_folders(other_account.value(), {{"INBOX", FolderRole::Inbox}}).at("INBOX");
  const LocalId foreign = LocalId::from_row(add_message(other_account.value(), other_inbox, "x1",
                                                        "From: a@example.org\r\nSubject: x\r\n\r\nx\r\n"));
  // No message and 51 messages lie just outside the allowed 1 to 50. In the third case one message
  // of another account is enough to refuse the whole selection, although the first is fine.
  const std::vector<std::pair<std::vector<LocalId>, std::string>> refusals{
      {{}, "Select 1 to 50 messages"},
      {std::vector<LocalId>(51, first), "Select 1 to 50 messages"},
      {{first, foreign}, "Choose messages from the linked account"},
  };
  for (const auto& [ids, text] : refusals) {
    auto refused = run(drive::save_messages(core(), account, ids, kFolder));
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message, text);
  }
  auto bad_folder = run(drive::save_messages(core(), account, {first}, "not-a-folder"));
  ASSERT_FALSE(bad_folder);
  EXPECT_EQ(bad_folder.error().message, "Invalid Drive item");
  // Checked once after all the refusals: none of them, the unlinked account included, may leave a
  // job behind.
  EXPECT_EQ(query_int("SELECT count(*) FROM jobs"), 0);

  // The same message twice is accepted and counts as two. Repeats are not folded together at
  // recording; they show up as duplicates during the run.
  auto recorded = run(drive::save_messages(core(), account, {first, first}, kFolder));
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(recorded->kind, quillpost_contracts::model::JobKind::SaveDrive);
  EXPECT_EQ(recorded->state, JobState::Queued);
  EXPECT_EQ(recorded->progress.total, 2u);
  // `errors` has one slot for each id, and ids are written as strings. The text is compared whole,
  // so the order of the keys is fixed too.
  EXPECT_EQ(quillpost_contracts::json::to_json_text(recorded->options),
            R"({"completed":0,"duplicates":0,"errors":[null,null],"folder_id":")" + std::string(kFolder) +
                R"(","ids":[")" + std::to_string(first.value()) + R"(",")" + std::to_string(first.value()) +
                R"("]})");
  EXPECT_EQ(spawned, std::vector<std::int64_t>{recorded->id.value()});
}

TEST_F(SaveToDriveTest, ARunUploadsEachMessageAndEndsDoneWithDuplicatesAndFailuresCounted) {
  ASSERT_NO_FATAL_FAILURE(link());
  const LocalId one = message("m1", "One");
  const LocalId two = message("m2", "Two");
  // The order of the selection decides which answer each message meets: "Two" gets the scripted
  // refusal, the first "One" is stored and the second "One" is its duplicate.
  auto recorded = run(drive::save_messages(core(), account, {two, one, one}, kFolder));
  ASSERT_TRUE(recorded) << recorded.error().message;
  // The first upload is refused for good; the second stores the message; the third is its duplicate.
  fake.script("/api/v1/mail-imports", fake::Response::json(422, "{}"));
  auto ran = run(jobs::execute_job(core(), recorded->id));
  ASSERT_TRUE(ran) << ran.error().message;

  const auto done = job(recorded->id);
  EXPECT_EQ(done.state, JobState::Done);
  // A total of 3, with one message stored, one duplicate and one refused. A refused message does
  // not fail the job: it ends done and carries the text of the refusal.
  EXPECT_EQ(done.progress, (quillpost_contracts::model::JobProgress{3, 1, 1, 1}));
  EXPECT_EQ(done.error, "Drive could not accept this email");
  const auto options = options_of(recorded->id);
  // Counts the messages dealt with, whatever became of them. It is the place where a run goes on,
  // so the refused one must count or it would be tried again.
  EXPECT_EQ(options.completed, 3u);
  EXPECT_EQ(options.duplicates, 1u);
  EXPECT_EQ(options.errors, (std::vector<std::optional<std::string>>{"Drive could not accept this email",
                                                                     std::nullopt, std::nullopt}));
  const auto uploads = fake.uploads();
  // The fake keeps the stored message and its duplicate but not the request answered by the
  // script, so the first upload listed is "One" although "Two" was sent first.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].folder_id, kFolder);
  EXPECT_NE(uploads[0].content.find("Subject: One"), std::string::npos);

  // The refused message is the job's one failed item, at its place in the selection; the duplicate is
  // counted but is no failure.
  auto detail = run(transfers::job_detail(core(), recorded->id));
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_TRUE(detail->items_skipped.empty());
  ASSERT_EQ(detail->items_failed.size(), 1u);
  const auto& failed = detail->items_failed[0];
  EXPECT_EQ(failed.job_id, recorded->id);
  EXPECT_EQ(failed.seq, 0u);
  EXPECT_EQ(failed.local_id, two);
  EXPECT_EQ(failed.kind, quillpost_contracts::model::ItemKind::Message);
  EXPECT_EQ(failed.state,
            quillpost_contracts::model::JobItemState::failed("Drive could not accept this email"));
  EXPECT_EQ(failed.last_error, "Drive could not accept this email");
  EXPECT_EQ(failed.attempts, 1u);

  // The user pauses, resumes or cancels a Drive job; any other state asked for changes nothing.
  for (const JobState asked : {JobState::Running, JobState::Done, JobState::Failed}) {
    auto refused = run(drive::control_drive_job(core(), recorded->id, asked));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code.name(), "Protocol");
    EXPECT_EQ(refused.error().message, "Invalid Drive job action");
    EXPECT_EQ(job(recorded->id).state, JobState::Done);
  }

  // A finished Drive job is never refused: resumed, it is queued and its runner started; its run finds
  // nothing left to upload and ends it done again, its recorded errors kept.
  spawned.clear();
  // Resuming does not reset the place reached: 3 of 3 are dealt with, so the next run ends at once
  // and the uploads stay at 2. Trying the refused message again takes retry_failed.
  ASSERT_TRUE(run(transfers::control_job(core(), recorded->id, JobState::Queued)));
  EXPECT_EQ(job(recorded->id).state, JobState::Queued);
  EXPECT_FALSE(job(recorded->id).error);
  EXPECT_EQ(spawned, std::vector<std::int64_t>{recorded->id.value()});
  ASSERT_TRUE(run(jobs::execute_job(core(), recorded->id)));
  EXPECT_EQ(job(recorded->id).state, JobState::Done);
  EXPECT_EQ(fake.uploads().size(), 2u);
  EXPECT_EQ(options_of(recorded->id).errors[0], "Drive could not accept this email");

  // After a retry the errors are cleared, and so are the failed items; the job's total stays as stored
  // and its other counters start again from 0.
  exec_sql("UPDATE jobs SET total=5 WHERE id=" + std::to_string(recorded->id.value()));
  auto retried = run(transfers::retry_failed(core(), recorded->id));
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(job(recorded->id).state, JobState::Queued);
  EXPECT_EQ(job(recorded->id).progress, (quillpost_contracts::model::JobProgress{5, 0, 0, 0}));
  // The three slots stay and just their contents go. The list must keep the length of the ids, or
  // the options could not be read back.
  EXPECT_EQ(options_of(recorded->id).errors, std::vector<std::optional<std::string>>(3));
  auto cleared = run(transfers::job_detail(core(), recorded->id));
  ASSERT_TRUE(cleared) << cleared.error().message;
  EXPECT_TRUE(cleared->items_failed.empty());

  // A cancelled one can be cancelled again and resumed.
  spawned.clear();
  // Cancelling twice and pausing a cancelled job are both accepted, and each state is stored as
  // asked. Of the four steps only queueing starts a runner, hence the single id at the end.
  for (const JobState asked :
       {JobState::Cancelled, JobState::Cancelled, JobState::Paused, JobState::Queued}) {
    ASSERT_TRUE(run(transfers::control_job(core(), recorded->id, asked)));
    EXPECT_EQ(job(recorded->id).state, asked);
  }
  EXPECT_EQ(spawned, std::vector<std::int64_t>{recorded->id.value()});
}

// Once the removal of its account is under way a recorded message is no longer there to save: the run
// ends with the missing message (the runner then marks the job failed).
TEST_F(SaveToDriveTest, AMessageOfAnAccountBeingRemovedIsNotFound) {
  ASSERT_NO_FATAL_FAILURE(link());
  auto recorded = run(drive::save_messages(core(), account, {message("m1", "One")}, kFolder));
  ASSERT_TRUE(recorded) << recorded.error().message;
  // Writes the removal's marker by itself. The message row is still in the table, so the run must
  // be going by the marker when it answers "not found".
  exec_sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal." +
           std::to_string(account.value()) + "','true')");
  auto ran = run(jobs::execute_job(core(), recorded->id));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), core_error("NotFound", "Item not found", false));
  EXPECT_TRUE(fake.uploads().empty());
}

// A message is saved from the content the store keeps for it: content that was never stored fails as its
// read does, at recording and in the run, and kept content of a message not counted as cached is saved.
TEST_F(SaveToDriveTest, AMessageIsSavedFromTheContentTheStoreKeepsForIt) {
  ASSERT_NO_FATAL_FAILURE(link());
  // Drops the content hash as well as the cached flag. For `kept` only the flag is cleared, and
  // the difference between the two is what this test is about.
  const auto without_content = [this](LocalId id) {
    exec_sql("UPDATE messages SET body_cached=0,blob_hash=NULL WHERE id=" + std::to_string(id.value()));
  };
  const auto unreadable = protocol_error("Local storage operation failed");
  const LocalId kept = message("m1", "One");
  const LocalId never = message("m2", "Two");
  exec_sql("UPDATE messages SET body_cached=0 WHERE id=" + std::to_string(kept.value()));
  without_content(never);
  // One unreadable message refuses the whole selection, and no job is written for the readable one
  // either.
  auto refused = run(drive::save_messages(core(), account, {kept, never}, kFolder));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), unreadable);
  EXPECT_EQ(query_int("SELECT count(*) FROM jobs"), 0);

  auto recorded = run(drive::save_messages(core(), account, {kept}, kFolder));
  ASSERT_TRUE(recorded) << recorded.error().message;
  ASSERT_TRUE(run(jobs::execute_job(core(), recorded->id)));
  ASSERT_EQ(fake.uploads().size(), 1u);
  EXPECT_NE(fake.uploads()[0].content.find("Subject: One"), std::string::npos);

  const LocalId later = message("m3", "Three");
  auto waiting = run(drive::save_messages(core(), account, {later}, kFolder));
  ASSERT_TRUE(waiting) << waiting.error().message;
  // The content goes after recording has checked it, so the run has to meet the failure itself. It
  // returns the same error that recording gives.
  without_content(later);
  auto ran = run(jobs::execute_job(core(), waiting->id));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), unreadable);
  EXPECT_EQ(fake.uploads().size(), 1u);
}

TEST_F(SaveToDriveTest, TheDetailOfADriveJobWhoseOptionsCannotBeReadIsRefused) {
  ASSERT_NO_FATAL_FAILURE(link());
  auto recorded = run(drive::save_messages(core(), account, {message("m1", "One")}, kFolder));
  ASSERT_TRUE(recorded) << recorded.error().message;
  const std::int64_t id = recorded->id.value();
  // Valid JSON of the wrong shape: the ids are a number and the other keys are absent. It is
  // written through the store because recording a save would not produce it.
  auto broken = quillpost_contracts::json::read_json<quillpost_contracts::model::JsonValue>(R"({"ids":7})");
  ASSERT_TRUE(broken);
  // `broken` can be captured by reference because run() returns only after the storage task has
  // finished.
  ASSERT_TRUE(run(run_storage_task(core(), [id, &broken](const quillpost_store::Store& store) {
    return quillpost_store::save_job_progress(store, id, *broken, {1, 0, 0, 0});
  })));
  auto detail = run(transfers::job_detail(core(), recorded->id));
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().code.name(), "Protocol");
  EXPECT_EQ(detail.error().message, "Invalid Drive job");
}

TEST_F(SaveToDriveTest, ARetryableRefusalPausesAtTheSameMessageAndTakesTheDrivesDelay) {
  ASSERT_NO_FATAL_FAILURE(link());
  const LocalId one = message("m1", "One");
  const LocalId two = message("m2", "Two");
  auto recorded = run(drive::save_messages(core(), account, {one, two}, kFolder));
  ASSERT_TRUE(recorded);
  // This scripted answer, with its node in array form, counts as a stored message, but the fake
  // itself keeps nothing. The one upload found at the end is therefore the second message.
  fake.script("/api/v1/mail-imports",
              fake::Response::json(200, R"({"duplicate":false,"node":["a","s",null,"n","file",1]})"));
  // The drive asks for 7200 seconds and the client records its maximum of 3600. The job stops with
  // one message completed and keeps its place at the second.
  fake.script("/api/v1/mail-imports", fake::Response::retry_after(503, "7200"));
  ASSERT_TRUE(run(jobs::execute_job(core(), recorded->id)));

  const auto paused = job(recorded->id);
  EXPECT_EQ(paused.state, JobState::Paused);
  EXPECT_EQ(paused.error, "Drive is temporarily unavailable");
  EXPECT_EQ(options_of(recorded->id).completed, 1u);
  // The restart took the recorded delay (3600 s), so none is left for the account.
  EXPECT_TRUE(state->retry_delays.empty());

  // The timed restart starts the job again as it is stored; its run takes up the save the drive paused and
  // goes on with the second message.
  spawned.clear();
  // A delay of zero runs the timed restart at once. It starts the runner but leaves the state
  // alone, so the job is still paused until its run begins.
  run(jobs::retry_job_later(core(), recorded->id, std::chrono::seconds(0)));
  EXPECT_EQ(spawned, std::vector<std::int64_t>{recorded->id.value()});
  EXPECT_EQ(job(recorded->id).state, JobState::Paused);
  ASSERT_TRUE(run(jobs::execute_job(core(), recorded->id)));
  EXPECT_EQ(job(recorded->id).state, JobState::Done);
  ASSERT_EQ(fake.uploads().size(), 1u);
  EXPECT_NE(fake.uploads()[0].content.find("Subject: Two"), std::string::npos);
}

// A refusal whose body passes 2 MiB cannot be read: that is the message's failure, not a pause, and the run
// goes on with the next message.
TEST_F(SaveToDriveTest, ARefusalTooLargeToReadIsTheMessagesFailure) {
  ASSERT_NO_FATAL_FAILURE(link());
  const LocalId one = message("m1", "One");
  const LocalId two = message("m2", "Two");
  auto recorded = run(drive::save_messages(core(), account, {one, two}, kFolder));
  ASSERT_TRUE(recorded) << recorded.error().message;
  fake.script("/api/v1/mail-imports", fake::Response::json(500, std::string(3 * 1024 * 1024, ' ')));
  ASSERT_TRUE(run(jobs::execute_job(core(), recorded->id)));

  const auto done = job(recorded->id);
  // A 500 with a readable body might have paused the save. Here the reading's own error decides,
  // and since that is not retryable the job runs to its end with one failure noted.
  EXPECT_EQ(done.state, JobState::Done);
  EXPECT_EQ(done.error, "Drive response is too large");
  EXPECT_EQ(options_of(recorded->id).errors,
            (std::vector<std::optional<std::string>>{"Drive response is too large", std::nullopt}));
  ASSERT_EQ(fake.uploads().size(), 1u);
  EXPECT_NE(fake.uploads()[0].content.find("Subject: Two"), std::string::npos);
}

TEST_F(SaveToDriveTest, AtTheNextStartASaveThatPausedForTheDriveRunsAndOneTheUserPausedWaits) {
  ASSERT_NO_FATAL_FAILURE(link());
  const LocalId one = message("m1", "One");
  auto waiting = run(drive::save_messages(core(), account, {one}, kFolder));
  ASSERT_TRUE(waiting);
  fake.script("/api/v1/mail-imports", fake::Response::retry_after(503, "7200"));
  ASSERT_TRUE(run(jobs::execute_job(core(), waiting->id)));
  ASSERT_EQ(job(waiting->id).state, JobState::Paused);
  ASSERT_EQ(job(waiting->id).error, "Drive is temporarily unavailable");
  // Both saves hold the same message and both end up paused, but this one by the user and without
  // an error from the drive.
  auto held = run(drive::save_messages(core(), account, {one}, kFolder));
  ASSERT_TRUE(held);
  ASSERT_TRUE(run(transfers::control_job(core(), held->id, JobState::Paused)));

  // The program stopped before the timed restart; the next start hands both saves to the runner.
  EXPECT_TRUE(jobs::restarts_at_opening(job(waiting->id)));
  // The choice at opening does not tell the two apart; the run does. Below, executing the drive's
  // paused save finishes it, while executing this one returns success and leaves it paused.
  EXPECT_TRUE(jobs::restarts_at_opening(job(held->id)));
  ASSERT_TRUE(run(jobs::execute_job(core(), waiting->id)));
  EXPECT_EQ(job(waiting->id).state, JobState::Done);
  EXPECT_FALSE(job(waiting->id).error);
  EXPECT_EQ(fake.uploads().size(), 1u);
  ASSERT_TRUE(run(jobs::execute_job(core(), held->id)));
  EXPECT_EQ(job(held->id).state, JobState::Paused);
  // Still 1, so the run of the held save ended without sending anything.
  EXPECT_EQ(fake.uploads().size(), 1u);
}

TEST_F(SaveToDriveTest, ASignInThatNoLongerWorksPausesUntilTheDriveIsLinkedAgain) {
  ASSERT_NO_FATAL_FAILURE(link());
  const LocalId one = message("m1", "One");
  auto recorded = run(drive::save_messages(core(), account, {one}, kFolder));
  ASSERT_TRUE(recorded);
  // Two are needed because the first 401 only makes the client fetch a new token and try once
  // more.
  fake.script("/api/v1/mail-imports", fake::Response::json(401, "{}"));
  fake.script("/api/v1/mail-imports", fake::Response::json(401, "{}"));
  ASSERT_TRUE(run(jobs::execute_job(core(), recorded->id)));
  const auto paused = job(recorded->id);
  EXPECT_EQ(paused.state, JobState::Paused);
  EXPECT_EQ(paused.error, "Link Corvane Drive again");
  // A second save that the user paused himself waits for him, whatever sign-in comes.
  auto held = run(drive::save_messages(core(), account, {one}, kFolder));
  ASSERT_TRUE(held);
  ASSERT_TRUE(run(transfers::control_job(core(), held->id, JobState::Paused)));

  spawned.clear();
  // Completing a sign-in looks for saves that paused for want of one, queues them and starts their
  // runners. Clearing `spawned` first leaves just those starts to be seen.
  ASSERT_NO_FATAL_FAILURE(link());
  EXPECT_EQ(job(recorded->id).state, JobState::Queued);
  EXPECT_EQ(job(held->id).state, JobState::Paused);
  // One id: the save the user paused is neither queued nor started by the new sign-in.
  EXPECT_EQ(spawned, std::vector<std::int64_t>{recorded->id.value()});
  ASSERT_TRUE(run(jobs::execute_job(core(), recorded->id)));
  EXPECT_EQ(job(recorded->id).state, JobState::Done);
  EXPECT_EQ(fake.uploads().size(), 1u);
}

TEST_F(SaveToDriveTest, AMessageMovedToAnotherAccountEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(link());
  const LocalId one = message("m1", "One");
  auto recorded = run(drive::save_messages(core(), account, {one}, kFolder));
  ASSERT_TRUE(recorded);
  const LocalId other = LocalId::from_row(add_account("other@corvane.test", AccountKind::Corvane));
  // Moves the row to another account after recording has checked ownership. The message still
  // exists, so the run must compare accounts again; otherwise it would upload one account's mail
  // to another's drive.
  exec_sql("UPDATE messages SET account_id=" + std::to_string(other.value()) +
           " WHERE id=" + std::to_string(one.value()));
  auto ran = run(jobs::execute_job(core(), recorded->id));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "Drive job account changed");
}

// Needs neither core nor server, as reading and writing a job's options are plain functions on
// JSON values.
TEST(DriveOptions, ReadFromObjectsOrArraysAndWrittenWithSortedKeys) {
  namespace json = quillpost_contracts::json;
  // The value() on the parsing step holds because each text is valid JSON; the result handed back
  // is the outcome of reading the options from it.
  const auto read = [](std::string_view text) {
    return drive::decode_drive_options(json::read_json<quillpost_contracts::model::JsonValue>(text).value());
  };
  // By position: ids, folder, completed, duplicates, errors. Writing gives an object whatever form
  // was read, with the ids as strings again.
  auto array = read(R"([["7","9"],"F",1,0,[null,"boom"]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->completed, 1u);
  EXPECT_EQ(array->errors[1], "boom");
  auto written = drive::encode_drive_options(*array);
  ASSERT_TRUE(written);
  EXPECT_EQ(json::to_json_text(*written),
            R"({"completed":1,"duplicates":0,"errors":[null,"boom"],"folder_id":"F","ids":["7","9"]})");
  // One rule broken in each: fewer error slots than ids, a negative count, an id that is no
  // number, a missing key, and a count of 4294967296, one more than 32 bits hold.
  for (const char* bad :
       {R"({"ids":["7"],"folder_id":"F","completed":0,"duplicates":0,"errors":[]})",
        R"({"ids":["7"],"folder_id":"F","completed":-1,"duplicates":0,"errors":[null]})",
        R"({"ids":["x"],"folder_id":"F","completed":0,"duplicates":0,"errors":[null]})",
        R"({"ids":["7"],"folder_id":"F","completed":0,"errors":[null]})",
        R"({"ids":["7"],"folder_id":"F","completed":0,"duplicates":4294967296,"errors":[null]})"}) {
    auto refused = read(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "Invalid Drive job") << bad;
  }
}

}  // namespace
}  // namespace quillpost_core::testing
