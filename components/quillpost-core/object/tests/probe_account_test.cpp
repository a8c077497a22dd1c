// Account discovery: the presets answered without network work, and how the four discovery branches'
// answers are weighed, with scripted branches whose answers arrive at given times of a manual clock.

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quillpost_core/object/views/probe_account.hpp"
#include "quillpost_platform/manual_clock.hpp"
#include "quillpost_platform/runtime.hpp"

namespace quillpost_core::views {
namespace {

using namespace std::chrono_literals;
using quillpost_contracts::model::AccountKind;

ProbeResult imap_result(const std::string& host) {
  ProbeResult r;
  r.kind = AccountKind::Imap;
  r.settings.kind = AccountKind::Imap;
  r.settings.endpoints = {{"imap_url", "imaps://" + host + ":993"}};
  return r;
}

// Carries no endpoints. Tests recognise this answer by its Corvane kind alone, which the other
// scripted answers never have.
ProbeResult jmap_result() {
  ProbeResult r;
  r.kind = AccountKind::Corvane;
  r.settings.kind = AccountKind::Corvane;
  return r;
}

/// One scripted branch: its answer after `delay` of clock time, or never (none).
template <class T>
struct Script {
  // A default-constructed Script has no delay, so a branch that a test leaves unscripted behaves
  // as one that never answers, not as one that answers "nothing" at once.
  std::optional<std::chrono::seconds> delay;
  // Value-initialised, so without a scripted answer it is false for the Google check and an empty
  // optional for the others.
  T answer{};
};

// Lets a test fix both the content and the arrival order of the answers. Each override passes its
// own script to answer(), which waits on the shared manual clock, so time passes for a branch only
// when the fixture advances that clock. The address arguments are ignored, so whatever a test
// learns about address handling comes from the probe itself.
class ScriptedBranches final : public DiscoveryBranches {
 public:
  explicit ScriptedBranches(quillpost_platform::ManualClock& clock) : clock_(clock) {}

  Script<std::optional<ProbeResult>> jmap_script, exchange_script, servers_script;
  Script<bool> google_script;
  // Counts branches that were started, not those that answered. It runs on across probes that use
  // the same object, so a test needing a count for one probe has to install a new object.
  int calls = 0;

  boost::asio::awaitable<std::optional<ProbeResult>> jmap(std::string, std::string) override {
    co_return co_await answer(jmap_script);
  }
  boost::asio::awaitable<bool> google_hosted(std::string) override {
    co_return co_await answer(google_script);
  }
  boost::asio::awaitable<std::optional<ProbeResult>> exchange(std::string, std::string) override {
    co_return co_await answer(exchange_script);
  }
  boost::asio::awaitable<std::optional<ProbeResult>> mail_servers(std::string, std::string) override {
    co_return co_await answer(servers_script);
  }

 private:
  // The script is taken by value, so the coroutine keeps its own copy across the sleep. Rewriting
  // a script field for a later probe cannot change a branch that is already waiting.
  template <class T>
  boost::asio::awaitable<T> answer(Script<T> script) {
    // Counted before the sleep, so a branch stopped while it waits is still included.
    ++calls;
    // A branch that never answers sleeps past any deadline.
    auto slept = co_await clock_.sleep_for(script.delay.value_or(std::chrono::hours(24)));
    (void)slept;
    // The outcome of the sleep is not looked at. The scripted answer is given whenever the
    // coroutine is resumed normally.
    co_return script.answer;
  }
  quillpost_platform::ManualClock& clock_;
};

// Carries the result out through a pointer, since the spawn is detached and would drop a returned
// value. The address and the branches are owned by the coroutine frame, while clock and out point
// at objects that the caller keeps.
boost::asio::awaitable<void> probe_into(std::string email, std::shared_ptr<DiscoveryBranches> branches,
                                        quillpost_platform::Clock* clock,
                                        std::optional<std::expected<ProbeResult, CoreError>>* out) {
  *out = co_await probe_account(std::move(email), std::move(branches), clock);
}

class ProbeAccountTest : public ::testing::Test {
 protected:
  /// Runs the probe, moving the clock on one second at a time (after the sleepers of that moment have
  /// settled) until it answers.
  std::expected<ProbeResult, CoreError> probe(const std::string& email) {
    // Two levels with different meanings: an empty optional says the probe has not finished, while
    // a filled one holds either settings or the probe's error. This keeps "no answer yet" apart
    // from a reported failure.
    std::optional<std::expected<ProbeResult, CoreError>> out;
    boost::asio::co_spawn(runtime.executor(), probe_into(email, branches, &clock, &out),
                          boost::asio::detached);
    // At most 30 advances of one second, comfortably more than the 12-second end of a probe, so a
    // probe that hangs fails the test instead of looping for ever.
    for (int second = 0; second < 30 && !out; ++second) {
      // Has to come before the advance. A branch that had not yet reached its sleep would start
      // its delay at the later time, and the order the scripts prescribe, such as 1s before 2s,
      // could be lost.
      runtime.block_on(settle());
      // Leaves before the clock moves again, so a preset answered in the first round costs no
      // clock time.
      if (out) break;
      clock.advance(1s);
    }
    // Serves two cases: an answer released by the very last advance can still arrive, and after an
    // earlier answer the stopped branches get turns to unwind before the test reads calls or
    // sleeper_count().
    runtime.block_on(settle());
    EXPECT_TRUE(out.has_value());
    // EXPECT_TRUE does not stop the function, so the empty case must still return something. A
    // substitute error then makes the calling test fail normally instead of dereferencing an empty
    // optional.
    return out ? *out : std::unexpected(protocol_error("probe did not answer"));
  }

  // Each post puts this coroutine back in the executor's queue, giving work that is already queued
  // a turn. Fifty rounds allow for chains of several steps, where one resumed task makes the next
  // one ready.
  static boost::asio::awaitable<void> settle() {
    // Lets the branch tasks reach their sleeps (or deliver) before the clock moves.
    for (int i = 0; i < 50; ++i)
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  quillpost_platform::Runtime runtime{quillpost_platform::Runtime::Options{1, 4}};
  // Not reset between probes within one test. Script delays are relative to the moment a branch
  // goes to sleep, so a second probe still sees its answers after the scripted number of seconds.
  quillpost_platform::ManualClock clock;
  // Declared after clock because its initialiser takes a reference to it. Members are destroyed in
  // reverse order, so this pointer is also released before the clock goes. Held as the concrete
  // type so that tests can write the scripts and read the count.
  std::shared_ptr<ScriptedBranches> branches = std::make_shared<ScriptedBranches>(clock);
};

TEST_F(ProbeAccountTest, PresetsNeedNoDiscovery) {
  // The domain is matched without regard to letter case, but the address is handed back with its
  // case as typed. Only the surrounding spaces are removed.
  auto icloud = probe("  Someone@ICLOUD.COM ");
  ASSERT_TRUE(icloud) << icloud.error().message;
  EXPECT_EQ(icloud->kind, AccountKind::Imap);
  EXPECT_EQ(icloud->needs, std::vector<std::string>{"app_password"});
  EXPECT_EQ(icloud->suggested_username, "Someone@ICLOUD.COM");
  auto gmail = probe("  someone@Gmail.com");
  ASSERT_TRUE(gmail) << gmail.error().message;
  EXPECT_EQ(gmail->kind, AccountKind::Gmail);
  EXPECT_EQ(gmail->settings.email, "someone@Gmail.com");
  EXPECT_EQ(gmail->settings.display_name, "someone@Gmail.com");
  EXPECT_EQ(gmail->suggested_username, "someone@Gmail.com");
  EXPECT_EQ(gmail->needs, std::vector<std::string>{"oauth"});
  EXPECT_EQ(gmail->settings.colour, "#0078D4");
  // Covers both probes above, as they share one branches object. A preset that merely won against
  // discovery would leave a count above zero.
  EXPECT_EQ(branches->calls, 0);
}

TEST(IsIcloudAddress, JudgesTheTextAfterTheFirstAtSign) {
  const std::pair<std::string_view, bool> cases[] = {
      {"  someone@ICLOUD.com\t", true},        {"someone@me.com", true}, {"someone@Mac.Com", true},
      {"someone@icloud.com.evil.test", false}, {"someone", false},       {"a@icloud.com@evil.test", false},
      {"a@evil.test@icloud.com", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_icloud_address(address), expected) << address;
}

TEST(IcloudMailSettings, AcceptsEveryAddressOfTheFormAndNothingElse) {
  const struct {
    std::string email;
    std::optional<std::string> accepted;  // the address the settings carry
  } cases[] = {
      {"  someone@icloud.com\t", "someone@icloud.com"},
      {"\u00a0someone@icloud.com\u3000", "someone@icloud.com"},
      {"j\u00f6rg@me.com", "j\u00f6rg@me.com"},
      {"a@" + std::string(70, 'b') + ".example", "a@" + std::string(70, 'b') + ".example"},
      {std::string(309, 'c') + "@icloud.com", std::string(309, 'c') + "@icloud.com"},  // 320 bytes
      {std::string(310, 'c') + "@icloud.com", std::nullopt},
      {"some one@icloud.com", std::nullopt},
      {"some\u00a0one@icloud.com", std::nullopt},
      {"some\u0085one@icloud.com", std::nullopt},
      {"some\u2028one@icloud.com", std::nullopt},
      {"@icloud.com", std::nullopt},
      {"someone@icloud", std::nullopt},
      {"someone@icloud..com", std::nullopt},
      {"someone@icloud.com.", std::nullopt},
      {"someone@-icloud.com", std::nullopt},
      {"someone@icloud-.com", std::nullopt},
      {"someone@i_cloud.com", std::nullopt},
      {"someone@b\u00fccher.example", std::nullopt},
      {"a@b@icloud.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto settings = icloud_mail_settings(c.email);
    if (!c.accepted) {
      ASSERT_FALSE(settings) << c.email;
      // Compares the complete error, so all refusals must look the same, whichever rule the
      // address broke.
      EXPECT_EQ(settings.error(), protocol_error("Enter a valid iCloud Mail email address")) << c.email;
      continue;
    }
    ASSERT_TRUE(settings) << c.email;
    // The trimmed address must appear in both places, the settings and the suggested user name.
    // Checking only one would miss an untrimmed copy in the other.
    EXPECT_EQ(settings->settings.email, *c.accepted);
    EXPECT_EQ(settings->suggested_username, *c.accepted);
    EXPECT_EQ(settings->settings.endpoints.size(), 2u);
    EXPECT_EQ(settings->needs, std::vector<std::string>{"app_password"});
  }
}

// Google says yes at 1s and a mail server is found at 2s, yet the JMAP answer at 3s is the one
// returned. Neither earlier answer may therefore end the probe while JMAP is still open. The
// Exchange branch has no script and stays asleep throughout.
TEST_F(ProbeAccountTest, AJmapAnswerWinsEvenAfterGoogleHosting) {
  branches->google_script = {1s, true};
  branches->jmap_script = {3s, jmap_result()};
  branches->servers_script = {2s, imap_result("mail.example.org")};
  auto result = probe("me@example.org");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->kind, AccountKind::Corvane);
}

// The Exchange answer at 1s is only a candidate: Google's yes at 2s outranks it, and JMAP
// finishing empty at 3s removes the one source that could still win. The mail server branch never
// answers.
TEST_F(ProbeAccountTest, GoogleHostingIsPreferredToAnEarlierServerAnswer) {
  branches->exchange_script = {1s, imap_result("exchange.example.org")};
  branches->google_script = {2s, true};
  branches->jmap_script = {3s, std::nullopt};
  auto result = probe("me@example.org");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->kind, AccountKind::Gmail);
  // The Google check yields only a bool, so the address in these settings must have been filled in
  // from the one being probed.
  EXPECT_EQ(result->settings.email, "me@example.org");
}

// Between Exchange and mail servers the arrival time decides: servers answer at 1s, Exchange at
// 2s. The choice becomes final only when JMAP has come back empty at 3s and Google has said no at
// 4s, since either could have overruled it.
TEST_F(ProbeAccountTest, TheFirstServerAnswerIsTakenOnceJmapAndGoogleHaveFinished) {
  branches->servers_script = {1s, imap_result("first.example.org")};
  branches->exchange_script = {2s, imap_result("second.example.org")};
  branches->jmap_script = {3s, std::nullopt};
  branches->google_script = {4s, false};
  auto result = probe("me@example.org");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->settings.endpoints.at("imap_url"), "imaps://first.example.org:993");
}

// The iCloud preset takes any address of the right form, trimmed; white space or a control character
// anywhere in it, Unicode's included, refuses it.
TEST(IcloudMailSettings, AddressForms) {
  struct Case {
    std::string email;
    bool accepted;
  };
  // The long accepted case has a domain of 259 characters: four labels of 63, three dots between
  // them, and ".com". It passes because the whole address, 262 bytes, stays below the 320-byte
  // limit, and the domain has no smaller limit of its own.
  const Case cases[] = {
      {"  jo@icloud.com ", true},
      {"jo@mail.example.org", true},
      {"jo@" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(63, 'd') + ".com",
       true},
      {"jo\u00a0x@icloud.com", false},  // a no-break space inside
      {"jo\u0085@icloud.com", false},   // a control character of the Latin-1 block
      {"jo x@icloud.com", false},
      {"jo@icloud", false},
      {"@icloud.com", false},
      {"jo@-icloud.com", false},
      {"jo@icloud..com", false},
      {std::string(311, 'j') + "@icloud.com", false},  // 322 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    auto result = icloud_mail_settings(c.email);
    EXPECT_EQ(result.has_value(), c.accepted);
    // Tests result again because the EXPECT above does not stop the loop. Should a bad address be
    // accepted, error() must not be called on a result that holds a value.
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), protocol_error("Enter a valid iCloud Mail email address"));
    }
  }
}

// The sources judge the address themselves: one whose domain the Google check refuses (no dot) still
// reaches the others, and the Google check answers no without asking; the Google check trims the address,
// so white space after it is asked about; without an at sign nothing is asked at all.
TEST_F(ProbeAccountTest, EachSourceJudgesTheAddressItself) {
  struct Case {
    const char* email;
    bool found;
    AccountKind kind = AccountKind::Imap;
    // Three is the count without the Google check: JMAP, Exchange and mail servers. A case that
    // also reaches Google overrides it with 4.
    int calls = 3;
  };
  const Case cases[] = {
      {"me@intranet", true}, {"me@example.org ", true, AccountKind::Gmail, 4}, {"me.example.org", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    // A new object per case sets calls back to zero, so the counts below belong to one address
    // only.
    branches = std::make_shared<ScriptedBranches>(clock);
    branches->jmap_script = {1s, std::nullopt};
    branches->google_script = {1s, true};
    branches->exchange_script = {1s, std::nullopt};
    branches->servers_script = {2s, imap_result("mail.example.org")};
    auto result = probe(c.email);
    ASSERT_EQ(result.has_value(), c.found) << (result ? "" : result.error().message);
    if (c.found) {
      EXPECT_EQ(result->kind, c.kind);
      EXPECT_EQ(branches->calls, c.calls);
    } else {
      EXPECT_EQ(branches->calls, 0);
    }
  }
}

TEST_F(ProbeAccountTest, NothingFoundOrTheDeadlineIsDiscoveryNotFound) {
  // One expected value serves both endings, so a caller cannot tell "nothing found" from "ran out
  // of time" by the error.
  const CoreError expected = core_error(
      "DiscoveryNotFound",
      "Account settings could not be detected. Enter the incoming and outgoing server hostnames below.",
      true);
  // All four branches come back empty by 2s, which ends the probe without any need for the
  // deadline.
  branches->jmap_script = {1s, std::nullopt};
  branches->google_script = {1s, false};
  branches->exchange_script = {2s, std::nullopt};
  branches->servers_script = {2s, std::nullopt};
  auto none = probe("me@example.org");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), expected);

  // Branches that never answer: the 12 seconds end the probe.
  branches->jmap_script = {std::nullopt, std::nullopt};
  // Google and Exchange keep their scripts from the first half and still finish empty. Only JMAP
  // and the mail servers are left sleeping, and they alone hold the probe open.
  branches->servers_script = {std::nullopt, std::nullopt};
  auto late = probe("me@example.org");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), expected);
  // The two silent branches sleep for 24 hours of clock time, far beyond what probe() advances. A
  // count of zero therefore cannot come from sleeps that ran out.
  EXPECT_EQ(clock.sleeper_count(), 0u);  // every branch was stopped
}

}  // namespace
}  // namespace quillpost_core::views

namespace quillpost_core::views {
namespace {

/// Answers the Exchange check from a fixed answer and records the URLs it was asked about.
class ExchangeCheck final : public DiscoveryBranches {
 public:
  explicit ExchangeCheck(bool answers) : answers_(answers) {}
  boost::asio::awaitable<std::optional<ProbeResult>> jmap(std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<bool> google_hosted(std::string) override { co_return false; }
  boost::asio::awaitable<std::optional<ProbeResult>> exchange(std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ProbeResult>> mail_servers(std::string, std::string) override {
    co_return std::nullopt;
  }
  // The only override here whose answer varies. The URL is recorded before the answer is given, so
  // asked also lists endpoints that then fail the check.
  boost::asio::awaitable<bool> exchange_endpoint_answers(std::string url) override {
    asked.push_back(std::move(url));
    co_return answers_;
  }
  std::vector<std::string> asked;

 private:
  bool answers_;
};

TEST(ProbeExchange, TypedUrlsAreCheckedBeforeAnyRequest) {
  quillpost_platform::Runtime runtime;
  const std::string refused = "The EWS URL did not answer as a secure Exchange endpoint.";
  // Each entry breaks one rule: plain http, a path in the wrong letter case, a query, a fragment,
  // a user name and password, another path, and text that is no URL.
  for (const char* url :
       {"http://mail.example.org/EWS/Exchange.asmx", "https://mail.example.org/ews/exchange.asmx",
        "https://mail.example.org/EWS/Exchange.asmx?x=1", "https://mail.example.org/EWS/Exchange.asmx#f",
        "https://jo:pw@mail.example.org/EWS/Exchange.asmx", "https://mail.example.org/owa", "not a url"}) {
    SCOPED_TRACE(url);
    // Set to answer yes, so the refusal can only come from examining the URL. The empty asked list
    // below confirms that the endpoint was never tried.
    auto check = std::make_shared<ExchangeCheck>(true);
    auto found = runtime.block_on(probe_exchange("jo@example.org", url, check));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code.name(), "Protocol");
    EXPECT_EQ(found.error().message, refused);
    EXPECT_TRUE(check->asked.empty());
  }
  // The opposite case: the URL has the right form but the endpoint does not confirm it. The
  // message is the same as for a malformed URL.
  auto silent = std::make_shared<ExchangeCheck>(false);
  auto no = runtime.block_on(
      probe_exchange("jo@example.org", "https://mail.example.org/EWS/Exchange.asmx", silent));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message, refused);
}

TEST(ProbeExchange, AnAnsweringUrlGivesExchangeSettingsAsTyped) {
  quillpost_platform::Runtime runtime;
  auto check = std::make_shared<ExchangeCheck>(true);
  auto found = runtime.block_on(
      probe_exchange(" jo@example.org", "https://Mail.Example.org:443/EWS/Exchange.asmx", check));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, AccountKind::ExchangeEws);
  EXPECT_EQ(found->settings.email, " jo@example.org");
  EXPECT_EQ(found->settings.colour, "#0078D4");
  EXPECT_EQ(found->settings.endpoints.at("ews_url"), "https://Mail.Example.org:443/EWS/Exchange.asmx");
  EXPECT_EQ(found->suggested_username, " jo@example.org");
  EXPECT_EQ(found->needs, std::vector<std::string>{"password"});
  EXPECT_EQ(check->asked, std::vector<std::string>{"https://mail.example.org/EWS/Exchange.asmx"});
}

}  // namespace
}  // namespace quillpost_core::views

namespace quillpost_core::views {
namespace {

/// A JMAP branch with a fixed answer; records the address it was given.
class WorkspaceBranch final : public DiscoveryBranches {
 public:
  explicit WorkspaceBranch(std::optional<ProbeResult> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::optional<ProbeResult>> jmap(std::string address, std::string) override {
    // Holds only the latest address, so a test must read it before the next probe with the same
    // branch.
    asked = address;
    co_return answer_;
  }
  boost::asio::awaitable<bool> google_hosted(std::string) override { co_return false; }
  boost::asio::awaitable<std::optional<ProbeResult>> exchange(std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ProbeResult>> mail_servers(std::string, std::string) override {
    co_return std::nullopt;
  }
  std::string asked;

 private:
  std::optional<ProbeResult> answer_;
};

TEST(ProbeWorkspace, JmapAloneWithPasswordSignIn) {
  quillpost_platform::Runtime runtime;
  // The real clock is enough here, as the branches answer without sleeping and the test never has
  // to wait for time to pass.
  auto& clock = quillpost_platform::SystemClock::instance();
  ProbeResult hit;
  hit.kind = AccountKind::Corvane;
  hit.settings.kind = AccountKind::Corvane;
  hit.settings.email = "jo@example.org";
  hit.needs = {"password", "oauth"};
  // The branch stores its own copy of hit, so changing hit.needs further down affects only
  // branches built after that.
  auto branch = std::make_shared<WorkspaceBranch>(hit);
  auto found = runtime.block_on(probe_workspace("  jo@example.org ", branch, &clock));
  ASSERT_TRUE(found);
  EXPECT_EQ(branch->asked, "jo@example.org");
  // The branch's answer leaves this field unset, so the probe must have supplied it.
  EXPECT_EQ(found->suggested_username, "jo@example.org");
  EXPECT_EQ(found->needs, (std::vector<std::string>{"password", "oauth"}));
  // White space beyond ASCII is removed too: a no-break space and an ideographic space.
  ASSERT_TRUE(runtime.block_on(probe_workspace("\u00a0jo@example.org\u3000", branch, &clock)));
  EXPECT_EQ(branch->asked, "jo@example.org");

  // Without "password" among the needs, a server that was found is still refused as Unsupported.
  // With both entries, as above, it is accepted and the list is passed on unchanged.
  hit.needs = {"oauth"};
  auto oauth_only =
      runtime.block_on(probe_workspace("jo@example.org", std::make_shared<WorkspaceBranch>(hit), &clock));
  ASSERT_FALSE(oauth_only);
  EXPECT_EQ(oauth_only.error().code.name(), "Unsupported");
  EXPECT_EQ(
      oauth_only.error().message,
      "Not supported: Deze Workspace-server vereist OAuth-aanmelding. Quillpost ondersteunt hier alleen een "
      "wachtwoord of app-wachtwoord.");

  auto none = runtime.block_on(
      probe_workspace("jo@example.org", std::make_shared<WorkspaceBranch>(std::nullopt), &clock));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "Not supported: Het Workspace JMAP-adres is niet automatisch gevonden. Controleer je "
            "e-mailadres, probeer "
            "opnieuw of stel de server handmatig in.");
  EXPECT_FALSE(none.error().retryable);
}

}  // namespace
}  // namespace quillpost_core::views

namespace quillpost_core::views {
namespace {

/// Branches that answer at once: the race's JMAP source finds settings (while `jmap` alone would not), mail
/// servers are found too, Google is never asked to the end.
class RaceJmap final : public DiscoveryBranches {
 public:
  // Returns nothing on purpose, so a Corvane result can only have come through jmap_answer().
  boost::asio::awaitable<std::optional<ProbeResult>> jmap(std::string, std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<ProbeResult>> jmap_answer(std::string, std::string) override {
    co_return jmap_result();
  }
  boost::asio::awaitable<bool> google_hosted(std::string) override {
    // An hour of real time: if the probe waited for this check, it could end only by its own
    // deadline.
    auto slept = co_await quillpost_platform::SystemClock::instance().sleep_for(std::chrono::hours(1));
    (void)slept;
    co_return true;
  }
  // This and the mail server answer are ready at once with kind Imap, so the kind in the result
  // shows that JMAP was preferred to them.
  boost::asio::awaitable<std::optional<ProbeResult>> exchange(std::string, std::string) override {
    co_return imap_result("exchange.example.org");
  }
  boost::asio::awaitable<std::optional<ProbeResult>> mail_servers(std::string, std::string) override {
    co_return imap_result("imap.example.org");
  }
};

TEST(ProbeAccountJmapRace, TheRacesJmapAnswerEndsTheProbeAtOnce) {
  quillpost_platform::Runtime runtime;
  auto& clock = quillpost_platform::SystemClock::instance();
  // Measured in real time, because this probe runs on the system clock. The 10-second bound lies
  // below the 12-second end, so a probe that was held until its deadline would fail the check even
  // though it returned the right settings.
  const auto started = std::chrono::steady_clock::now();
  auto found = runtime.block_on(probe_account("jo@example.org", std::make_shared<RaceJmap>(), &clock));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->kind, AccountKind::Corvane);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10))
      << "not held back until the Google check or the 12 s end";
}

}  // namespace
}  // namespace quillpost_core::views
