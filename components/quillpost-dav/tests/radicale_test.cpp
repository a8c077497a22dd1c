// The CalDAV provider against a real Radicale on loopback (TLS with the test CA, Basic authentication from a
// plain htpasswd file), started on a free port by the fixture. What the provider writes is checked by
// reading Radicale's collections directly; "another client" writes straight to Radicale over HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillpost_dav/caldav_provider.hpp"
#include "quillpost_dav/resources.hpp"
#include "quillpost_net/http/http_client.hpp"
#include "quillpost_platform/base64.hpp"
#include "quillpost_platform/runtime.hpp"
#include "quillpost_test_support/fake_https.hpp"
#include "quillpost_test_support/radicale_relay.hpp"
#include "quillpost_test_support/radicale_suite.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace support = quillpost_contracts::support;
namespace http = quillpost_net::http;
using quillpost_contracts::identity::LocalId;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::ProviderErrorKind;
using quillpost_dav::CalDavProvider;
using quillpost_test_support::radicale::RadicaleSuite;

const LocalId kAccount = LocalId::from_row(3);

const std::string kSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T090000Z\r\n"
    "DTEND:20260105T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Weekly "
    "planning\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

const std::string kMovedOccurrence =
    "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260112T090000Z\r\n"
    "DTSTART:20260112T140000Z\r\nDTEND:20260112T150000Z\r\nSUMMARY:Weekly planning (moved)\r\nEND:VEVENT\r\n";

std::string with_occurrence(std::string calendar) {
  calendar.insert(calendar.rfind("END:VCALENDAR"), kMovedOccurrence);
  return calendar;
}

std::string single_event(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260201T090000Z\r\nDTEND:20260201T100000Z\r\nSUMMARY:" +
         summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A text of `bytes` letters as the folded value of one property line (`name` and its colon first).
std::string folded(const std::string& name, std::size_t bytes) {
  std::string out = name + ":";
  std::size_t on_line = out.size();
  for (std::size_t i = 0; i < bytes; ++i) {
    if (on_line == 74) {
      out += "\r\n ";
      on_line = 1;
    }
    out += static_cast<char>('a' + i % 26);
    ++on_line;
  }
  return out + "\r\n";
}

// An appointment whose description holds `bytes` letters, as long minutes or pasted mail make them.
std::string large_event(const std::string& uid, std::size_t bytes) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260201T090000Z\r\nDTEND:20260201T100000Z\r\n"
         "SUMMARY:Minutes\r\n" +
         folded("DESCRIPTION", bytes) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The members a case writes into a collection's folder, removed when the case ends, so that the suite's later
// cases find the collection as it was, whatever this one ends with.
class WrittenMembers {
 public:
  explicit WrittenMembers(std::filesystem::path dir) : dir_(std::move(dir)) {}
  WrittenMembers(const WrittenMembers&) = delete;
  WrittenMembers& operator=(const WrittenMembers&) = delete;
  ~WrittenMembers() {
    for (const auto& name : names_) std::filesystem::remove(dir_ / name);
  }
  void write(const std::string& name, const std::string& text) {
    names_.push_back(name);
    quillpost_test_support::radicale::write_file(dir_ / name, text);
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::string> names_;
};

class RadicaleTest : public RadicaleSuite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(radicale_started());
    auto connected = connect(provider, "secret");
    ASSERT_TRUE(connected.has_value()) << connected.error().display_text();
    auto client = http::HttpClient::create(rt.executor(), {});
    ASSERT_TRUE(client.has_value());
    other = *client;
  }

  std::expected<support::ConnectionProbe, quillpost_contracts::provider::ProviderError> connect(
      CalDavProvider& p, const std::string& password) {
    support::AccountSettings settings;
    settings.kind = quillpost_contracts::model::AccountKind::CalDav;
    settings.endpoints[std::string(support::kEndpointCaldavUrl)] = server_->url("/");
    return rt.block_on(p.connect(support::Credentials::password("alice", password), settings));
  }

  // Another client of the same account, straight to Radicale.
  http::HttpResponse raw(const std::string& method, const std::string& path, std::string body = {},
                         std::string content_type = "text/calendar") {
    auto r = quillpost_test_support::radicale::send_as_alice(*other, rt, method, server_->url(path),
                                                             std::move(body), content_type);
    EXPECT_TRUE(r.has_value());
    return r.value_or(http::HttpResponse{});
  }

  RemoteRef collection(const std::string& name) {
    return {kAccount, server_->url("/alice/" + name + "/"), std::nullopt};
  }

  quillpost_platform::Runtime rt;
  CalDavProvider provider{kAccount};
  std::shared_ptr<http::HttpClient> other;
};

TEST_F(RadicaleTest, ConnectsAndListsWhatTheAccountHolds) {
  auto calendars = rt.block_on(provider.list_calendars());
  ASSERT_TRUE(calendars.has_value()) << calendars.error().display_text();
  std::vector<std::string> names;
  for (const auto& c : *calendars) {
    names.push_back(c.name);
    EXPECT_TRUE(c.can_write);
  }
  // In byte order of their addresses; the task list and the address book of the same account are not
  // offered, nor is anything but calendars.
  EXPECT_EQ(names, (std::vector<std::string>{"Shared", "Work"}));
  EXPECT_TRUE((*calendars)[0].is_default);
  EXPECT_EQ(provider.kind(), quillpost_contracts::model::AccountKind::CalDav);
  EXPECT_EQ(provider.calendar(), &provider);
  EXPECT_EQ(provider.mail(), nullptr);
  EXPECT_EQ(provider.contacts(), nullptr);
  EXPECT_EQ(provider.tasks(), nullptr);
  EXPECT_EQ(provider.extras(), nullptr);
  EXPECT_EQ(provider.received_bytes(), std::nullopt);
  auto caps = rt.block_on(provider.capabilities());
  const quillpost_contracts::provider::CapabilitySet& c = caps;
  const std::vector<std::pair<const char*, bool>> offered{
      {"calendar", c.calendar},
      {"calendar_ical_native", c.calendar_ical_native},
      {"mail", c.mail},
      {"mail_import", c.mail_import},
      {"mail_push", c.mail_push},
      {"server_threads", c.server_threads},
      {"server_search", c.server_search},
      {"freebusy", c.freebusy},
      {"scheduling", c.scheduling},
      {"tasks", c.tasks},
      {"contacts", c.contacts},
      {"directory_search", c.directory_search},
      {"oauth", c.oauth},
  };
  for (const auto& [name, value] : offered)
    EXPECT_EQ(value, std::string_view(name).starts_with("calendar")) << name;

  // A wrong password: refused by the server, and the provider is no longer connected.
  auto wrong = connect(provider, "wrong");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display_text(), "Sign in required");
  auto after = rt.block_on(provider.list_calendars());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display_text(), "Sign in required");
}

TEST_F(RadicaleTest, EventsAreCreatedEditedAndDeletedOnTheServer) {
  auto created = rt.block_on(provider.save_event(collection("work"), kSeries, std::nullopt, false));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  auto path = created->remote_id.substr(server_->url("").size());
  auto stored = raw("GET", path);
  ASSERT_EQ(stored.status, 200);
  EXPECT_NE(stored.body.find("UID:series-1"), std::string::npos);
  EXPECT_NE(stored.body.find("RRULE:FREQ=WEEKLY;COUNT=4"), std::string::npos);
  EXPECT_EQ(stored.headers.first("ETag"), created->remote_rev);

  // Saving the same creation again (a replay after a lost answer) finds it stored and succeeds.
  auto again = rt.block_on(provider.save_event(collection("work"), kSeries, std::nullopt, false));
  ASSERT_TRUE(again.has_value()) << again.error().display_text();
  EXPECT_EQ(again->remote_id, created->remote_id);

  // One occurrence moved: the series gains an overriding instance.
  auto one = rt.block_on(provider.save_event(collection("work"), with_occurrence(kSeries), *created, false));
  ASSERT_TRUE(one.has_value()) << one.error().display_text();
  EXPECT_NE(one->remote_rev, created->remote_rev);
  stored = raw("GET", path);
  EXPECT_NE(stored.body.find("RECURRENCE-ID:20260112T090000Z"), std::string::npos);
  EXPECT_NE(stored.body.find("Weekly planning (moved)"), std::string::npos);

  // The whole series renamed, the moved occurrence kept.
  std::string renamed = with_occurrence(kSeries);
  renamed.replace(renamed.find("SUMMARY:Weekly planning\r\n"), 25, "SUMMARY:Team planning\r\n");
  auto series = rt.block_on(provider.save_event(collection("work"), renamed, *one, false));
  ASSERT_TRUE(series.has_value()) << series.error().display_text();
  stored = raw("GET", path);
  EXPECT_NE(stored.body.find("SUMMARY:Team planning"), std::string::npos);
  EXPECT_NE(stored.body.find("RECURRENCE-ID:20260112T090000Z"), std::string::npos);

  // A save against a revision that is no longer current is a conflict, and changes nothing.
  auto stale = rt.block_on(provider.save_event(collection("work"), kSeries, *one, false));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_NE(raw("GET", path).body.find("SUMMARY:Team planning"), std::string::npos);

  auto fetched = rt.block_on(provider.fetch_event(*series));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(*fetched, raw("GET", path).body);
  // A read that names an older revision is told the event changed.
  auto outdated = rt.block_on(provider.fetch_event(*one));
  ASSERT_FALSE(outdated.has_value());
  EXPECT_EQ(outdated.error().kind(), ProviderErrorKind::Conflict);

  auto stale_delete = rt.block_on(provider.delete_event(*one, false));
  ASSERT_FALSE(stale_delete.has_value());
  EXPECT_EQ(stale_delete.error().kind(), ProviderErrorKind::Conflict);
  auto removed = rt.block_on(provider.delete_event(*series, false));
  ASSERT_TRUE(removed.has_value()) << removed.error().display_text();
  EXPECT_EQ(raw("GET", path).status, 404);
  // Removing what is already gone is done.
  EXPECT_TRUE(rt.block_on(provider.delete_event(*series, false)).has_value());
}

// An edit of an appointment that another client removed meanwhile is refused by the server's condition and
// then found gone: not found. Nothing is written in its place.
TEST_F(RadicaleTest, AnEditOfAnAppointmentRemovedMeanwhileIsNotFound) {
  auto created = rt.block_on(
      provider.save_event(collection("work"), single_event("removed-1", "Review"), std::nullopt, false));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  const auto path = created->remote_id.substr(server_->url("").size());
  ASSERT_EQ(raw("DELETE", path).status / 100, 2);
  auto edited = rt.block_on(
      provider.save_event(collection("work"), single_event("removed-1", "Review moved"), *created, false));
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error().kind(), ProviderErrorKind::NotFound) << edited.error().display_text();
  EXPECT_EQ(raw("GET", path).status, 404);
}

TEST_F(RadicaleTest, AnAppointmentWithAttendeesIsStoredForClientSideScheduling) {
  const std::string meeting =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillpost//Test//EN\r\nBEGIN:VEVENT\r\nUID:meet-1\r\n"
      "DTSTAMP:20260101T000000Z\r\nDTSTART:20260301T090000Z\r\nDTEND:20260301T100000Z\r\nSUMMARY:Review\r\n"
      "ORGANIZER;CN=Alice:mailto:alice@example.test\r\n"
      "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.test\r\n"
      "ATTENDEE;CN=Carol;SCHEDULE-AGENT=SERVER:mailto:carol@example.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto created = rt.block_on(provider.save_event(collection("work"), meeting, std::nullopt, false));
  ASSERT_TRUE(created.has_value()) << created.error().display_text();
  auto path = created->remote_id.substr(server_->url("").size());
  auto stored = raw("GET", path);
  ASSERT_EQ(stored.status, 200);
  // Every party of the stored resource tells the server to leave the scheduling to the client.
  std::string unfolded = stored.body;
  for (auto at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n "))
    unfolded.erase(at, 3);
  int parties = 0;
  for (std::size_t at = 0; (at = unfolded.find("\r\n", at)) != std::string::npos; at += 2) {
    auto line = unfolded.substr(at + 2, unfolded.find("\r\n", at + 2) - at - 2);
    if (line.starts_with("ORGANIZER") || line.starts_with("ATTENDEE")) {
      ++parties;
      EXPECT_NE(line.find("SCHEDULE-AGENT=CLIENT"), std::string::npos) << line;
      EXPECT_EQ(line.find("SCHEDULE-AGENT=SERVER"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(parties, 3);

  // The program reads its appointment back without the marker.
  auto synced = rt.block_on(provider.sync_events(collection("work"), std::nullopt, {}));
  ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
  ASSERT_EQ(synced->created.size(), 1u);
  EXPECT_EQ(synced->created[0].ical.find("SCHEDULE-AGENT=CLIENT"), std::string::npos);
  EXPECT_NE(synced->created[0].ical.find("mailto:bob@example.test"), std::string::npos);
  auto fetched = rt.block_on(provider.fetch_event(*created));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->find("SCHEDULE-AGENT=CLIENT"), std::string::npos);

  // A replacement keeps the marker; the removal succeeds with its no-reply header.
  std::string moved = meeting;
  moved.replace(moved.find("SUMMARY:Review"), 14, "SUMMARY:Moved");
  auto replaced = rt.block_on(provider.save_event(collection("work"), moved, *created, false));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display_text();
  EXPECT_NE(raw("GET", path).body.find("SCHEDULE-AGENT=CLIENT"), std::string::npos);
  ASSERT_TRUE(rt.block_on(provider.delete_event(*replaced, false)).has_value());
  EXPECT_EQ(raw("GET", path).status, 404);
}

TEST_F(RadicaleTest, AnotherClientsChangesAreSeenOnTheNextSync) {
  auto first = rt.block_on(provider.sync_events(collection("shared"), std::nullopt, {}));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  EXPECT_TRUE(first->created.empty());

  ASSERT_EQ(raw("PUT", "/alice/shared/from-phone.ics", single_event("phone-1", "Dentist")).status, 201);
  auto added = rt.block_on(provider.sync_events(collection("shared"), first->checkpoint, {}));
  ASSERT_TRUE(added.has_value()) << added.error().display_text();
  ASSERT_EQ(added->created.size(), 1u);
  EXPECT_EQ(added->created[0].uid, "phone-1");
  EXPECT_EQ(added->created[0].remote.remote_id, server_->url("/alice/shared/from-phone.ics"));
  EXPECT_NE(added->created[0].ical.find("SUMMARY:Dentist"), std::string::npos);

  auto quiet = rt.block_on(provider.sync_events(collection("shared"), added->checkpoint, {}));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->created.empty() && quiet->updated.empty() && quiet->removed.empty());
  EXPECT_EQ(quiet->checkpoint, added->checkpoint);

  ASSERT_EQ(raw("PUT", "/alice/shared/from-phone.ics", single_event("phone-1", "Dentist at 10")).status, 201);
  auto changed = rt.block_on(provider.sync_events(collection("shared"), added->checkpoint, {}));
  ASSERT_TRUE(changed.has_value());
  ASSERT_EQ(changed->updated.size(), 1u);
  EXPECT_TRUE(changed->created.empty());
  EXPECT_NE(changed->updated[0].ical.find("SUMMARY:Dentist at 10"), std::string::npos);

  ASSERT_EQ(raw("DELETE", "/alice/shared/from-phone.ics").status, 200);
  auto gone = rt.block_on(provider.sync_events(collection("shared"), changed->checkpoint, {}));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->removed, std::vector<std::string>{server_->url("/alice/shared/from-phone.ics")});
}

// A first sync of a calendar of a hundred appointments reads them all; each text is what a GET of the
// resource gives, byte for byte (line ends, escaped characters), under its tag.
TEST_F(RadicaleTest, AFirstSyncReadsWhatEachResourceHolds) {
  std::vector<std::string> paths;
  for (int i = 0; i < 110; ++i) {
    paths.push_back("/alice/shared/many-" + std::to_string(i) + ".ics");
    const std::string summary = i % 7 == 0 ? "Review <draft> & notes" : "Meeting " + std::to_string(i);
    ASSERT_EQ(raw("PUT", paths.back(), single_event("many-" + std::to_string(i), summary)).status, 201);
  }
  auto first = rt.block_on(provider.sync_events(collection("shared"), std::nullopt, {}));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  ASSERT_EQ(first->created.size(), paths.size());
  std::map<std::string, const support::RemoteEvent*> by_address;
  for (const auto& event : first->created) by_address[event.remote.remote_id] = &event;
  for (const auto& path : paths) {
    const auto got = by_address.find(server_->url(path));
    ASSERT_NE(got, by_address.end()) << path;
    const auto direct = raw("GET", path);
    EXPECT_EQ(got->second->ical, direct.body) << path;
    EXPECT_EQ(got->second->remote.remote_rev, std::string(direct.headers.first("ETag").value_or(""))) << path;
  }
  auto quiet = rt.block_on(provider.sync_events(collection("shared"), first->checkpoint, {}));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->created.empty() && quiet->updated.empty() && quiet->removed.empty());
  for (const auto& path : paths) EXPECT_EQ(raw("DELETE", path).status, 200);
}

// A run after another client's changes lists the calendar's tags and reads only what is new or changed;
// a run over an unchanged calendar answers the checkpoint it was given, byte for byte, and fetches nothing.
TEST_F(RadicaleTest, RunsListTheTagsAndReadOnlyWhatMoved) {
  auto first = rt.block_on(provider.sync_events(collection("shared"), std::nullopt, {}));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  EXPECT_EQ(first->checkpoint.find("sync_token"), std::string::npos);

  ASSERT_EQ(raw("PUT", "/alice/shared/tags-a.ics", single_event("tags-a", "First")).status, 201);
  ASSERT_EQ(raw("PUT", "/alice/shared/tags-b.ics", single_event("tags-b", "Second")).status, 201);
  auto added = rt.block_on(provider.sync_events(collection("shared"), first->checkpoint, {}));
  ASSERT_TRUE(added.has_value()) << added.error().display_text();
  ASSERT_EQ(added->created.size(), 2u);

  ASSERT_EQ(raw("DELETE", "/alice/shared/tags-a.ics").status, 200);
  ASSERT_EQ(raw("PUT", "/alice/shared/tags-b.ics", single_event("tags-b", "Second moved")).status / 100, 2);
  auto changed = rt.block_on(provider.sync_events(collection("shared"), added->checkpoint, {}));
  ASSERT_TRUE(changed.has_value()) << changed.error().display_text();
  EXPECT_EQ(changed->removed, std::vector<std::string>{server_->url("/alice/shared/tags-a.ics")});
  EXPECT_TRUE(changed->created.empty());
  ASSERT_EQ(changed->updated.size(), 1u);
  EXPECT_EQ(changed->updated[0].uid, "tags-b");

  auto quiet = rt.block_on(provider.sync_events(collection("shared"), changed->checkpoint, {}));
  ASSERT_TRUE(quiet.has_value()) << quiet.error().display_text();
  EXPECT_TRUE(quiet->created.empty() && quiet->updated.empty() && quiet->removed.empty());
  EXPECT_EQ(quiet->checkpoint, changed->checkpoint);
  raw("DELETE", "/alice/shared/tags-b.ics");
}

// An edit that reached the server but whose answer was lost (a cut connection, a stopped program) is sent
// again with the tag it was made against, which the server no longer has: finding its own text stored, the
// write is done, with the stored tag. Only other content on the server is a conflict.
TEST_F(RadicaleTest, AnEditWhoseAnswerWasLostIsDoneWhenSentAgain) {
  quillpost_test_support::radicale::RadicaleRelay relay(*server_);
  CalDavProvider cut{kAccount};
  {
    support::AccountSettings settings;
    settings.kind = quillpost_contracts::model::AccountKind::CalDav;
    settings.endpoints[std::string(support::kEndpointCaldavUrl)] = relay.url("/");
    auto connected = rt.block_on(cut.connect(support::Credentials::password("alice", "secret"), settings));
    ASSERT_TRUE(connected.has_value()) << connected.error().display_text();
  }
  using Saved = std::expected<RemoteRef, quillpost_contracts::provider::ProviderError>;
  struct Kind {
    const char* name;
    std::string collection;
    std::string created, edited, theirs;
    std::function<Saved(const RemoteRef&, const std::string&, const std::optional<RemoteRef>&)> save;
  };
  const std::vector<Kind> kinds{
      {"event", "work", single_event("lost-1", "Review"), single_event("lost-1", "Review moved"),
       single_event("lost-1", "Review cancelled"),
       [&](const RemoteRef& c, const std::string& text, const std::optional<RemoteRef>& existing) {
         return rt.block_on(cut.save_event(c, text, existing, false));
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const RemoteRef place{kAccount, relay.url("/alice/" + kind.collection + "/"), std::nullopt};
    auto created = kind.save(place, kind.created, std::nullopt);
    ASSERT_TRUE(created.has_value()) << created.error().display_text();
    const auto path = created->remote_id.substr(relay.url("").size());

    relay.lose_answers("PUT");
    auto lost = kind.save(place, kind.edited, *created);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind(), ProviderErrorKind::Network) << lost.error().display_text();
    const auto stored = raw("GET", path);
    ASSERT_EQ(stored.status, 200);
    const std::string stored_tag(stored.headers.first("ETag").value_or(""));
    ASSERT_NE(stored_tag, created->remote_rev) << "the edit did not reach the server";

    // The repeat names the tag of before the edit.
    auto again = kind.save(place, kind.edited, *created);
    ASSERT_TRUE(again.has_value()) << again.error().display_text();
    EXPECT_EQ(again->remote_id, created->remote_id);
    EXPECT_EQ(again->remote_rev, stored_tag);
    EXPECT_EQ(raw("GET", path).body, stored.body);

    // Another client's change meanwhile is a conflict, and stays.
    ASSERT_EQ(raw("PUT", path, kind.theirs, "text/calendar").status / 100, 2);
    const auto theirs = raw("GET", path);
    auto refused = kind.save(place, kind.edited, *again);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Conflict);
    EXPECT_EQ(raw("GET", path).body, theirs.body);
    EXPECT_EQ(raw("DELETE", path).status, 200);
  }
  EXPECT_EQ(relay.lost(), kinds.size());
}

// Resources of a few hundred kilobytes, twenty of them, arrive; a resource over the limit of one answer
// fails the run with that limit, and nothing of the run is answered.
TEST_F(RadicaleTest, LargeResourcesArriveAndOneOverTheLimitFailsTheRun) {
  WrittenMembers written(server_->collection_dir("shared"));
  for (int i = 0; i < 20; ++i)
    written.write("big-" + std::to_string(i) + ".ics", large_event("big-" + std::to_string(i), 300 * 1024));

  auto synced = rt.block_on(provider.sync_events(collection("shared"), std::nullopt, {}));
  ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
  std::vector<std::string> uids;
  for (const auto& item : synced->created) uids.push_back(item.uid);
  std::ranges::sort(uids);
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("big-" + std::to_string(i));
  std::ranges::sort(expected);
  EXPECT_EQ(uids, expected);

  written.write("huge.ics", large_event("huge", 5 * 1024 * 1024));
  auto refused = rt.block_on(provider.sync_events(collection("shared"), synced->checkpoint, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display_text(), "Message exceeds the limit of 4194304 bytes");
}

// A collection whose new texts pass what one run may read arrives over several runs: each stops before the
// text that would pass the bound, names the members it left, and hands on a checkpoint from which the next
// run reads the rest; none is read twice or counted as removed.
TEST_F(RadicaleTest, ACollectionLargerThanOneRunArrivesOverSeveralRuns) {
  constexpr std::uint64_t kRunLimit = 100 * 1024;
  CalDavProvider bounded{kAccount};
  ASSERT_TRUE(connect(bounded, "secret").has_value());
  bounded.limit_synchronization_reads(kRunLimit);
  WrittenMembers written(server_->collection_dir("shared"));
  std::vector<std::string> expected;
  for (int i = 0; i < 9; ++i) {
    expected.push_back("many-" + std::to_string(i));
    written.write(expected.back() + ".ics", large_event(expected.back(), 40 * 1024));
  }
  std::vector<std::string> read;
  std::optional<std::string> checkpoint;
  int runs = 0;
  for (bool more = true; more && runs < 20; ++runs) {
    auto synced = rt.block_on(bounded.sync_events(collection("shared"), checkpoint, {}));
    ASSERT_TRUE(synced.has_value()) << synced.error().display_text();
    std::uint64_t bytes = 0;
    for (const auto* list : {&synced->created, &synced->updated}) {
      for (const auto& item : *list) {
        read.push_back(item.uid);
        bytes += item.ical.size();
      }
    }
    EXPECT_GT(bytes, 0u);
    EXPECT_LE(bytes, kRunLimit);
    EXPECT_TRUE(synced->removed.empty());
    if (runs == 0) {
      EXPECT_EQ(synced->deferred.size() + read.size(), expected.size());
    }
    checkpoint = synced->checkpoint;
    more = !synced->deferred.empty();
  }
  EXPECT_GT(runs, 2);
  std::ranges::sort(read);
  std::ranges::sort(expected);
  EXPECT_EQ(read, expected);
  // Once all is read, a run reads nothing more.
  auto synced = rt.block_on(bounded.sync_events(collection("shared"), checkpoint, {}));
  ASSERT_TRUE(synced.has_value());
  EXPECT_TRUE(synced->created.empty() && synced->updated.empty() && synced->deferred.empty());
}

}  // namespace
