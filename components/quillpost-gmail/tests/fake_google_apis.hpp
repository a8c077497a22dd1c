#pragma once
// A stateful stand-in for the Google Calendar (version 3) and Google Tasks (version 1) web interfaces on the
// fake HTTPS kit. Calendar: a calendar
// list, events per calendar kept as Google keeps them (deleted events stay as "cancelled" entries, listed
// only with "showDeleted", and read by id always; series
// as masters plus their changed instances), paging with a small page size, etags with If-Match (412 on a
// stale one), creation, import by iCalUID, PATCH with the reply form, DELETE (410 once gone), scripted
// faults and a request log. Tasks: task lists and their tasks (deleted ones leave the listing), etags with
// If-Match, POST, PATCH and DELETE. People: the user's contacts, with creation, update and deletion.
// Listings may lag behind creations (`delay_listings`), as People's listings are documented to, while
// reads of one item by its id see it at once; an answer may be lost after the work was done.
//
//   FakeGoogleApis google;
//   google.add_calendar({{"id", "primary"}, {"accessRole", "owner"}, {"summary", "Me"}});
//   google.put_event("primary", {{"id", "e1"}, {"iCalUID", "u1@x"}, ...});
//   auto provider = google.provider(runtime.executor(), state);

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillpost_gmail/provider.hpp"
#include "quillpost_test_support/fake_gmail.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_gmail::fake {

class FakeGoogleApis {
 public:
  FakeGoogleApis();
  ~FakeGoogleApis();

  // A provider of account 1 whose calendar requests reach this fake; `clock` (when given) is its time.
  std::shared_ptr<GmailProvider> provider(boost::asio::any_io_executor executor,
                                          std::shared_ptr<ProviderStateStore> state,
                                          std::shared_ptr<quillpost_platform::Clock> clock = nullptr);

  // --- state
  void add_calendar(nlohmann::json entry);
  // Takes the calendar out of the calendar list (deleted or unsubscribed); its events stay as they were.
  void remove_calendar(const std::string& id);
  // Adds or replaces (by "id") an event as stored; a missing "etag" gets a fresh one.
  void put_event(const std::string& calendar, nlohmann::json event);
  // Appends events whose ids the calendar does not hold yet, without looking for them (for large calendars).
  void add_events(const std::string& calendar, std::vector<nlohmann::json> events);
  // Marks the event cancelled, as Google does on deletion.
  void cancel_event(const std::string& calendar, const std::string& id);
  std::optional<nlohmann::json> event(const std::string& calendar, const std::string& id) const;
  std::vector<nlohmann::json> events(const std::string& calendar) const;
  void set_time_zone(const std::string& calendar, std::optional<nlohmann::json> zone);
  // Entries per page of every listing (Google's own limit is far larger).
  void set_page_size(std::size_t size);

  // --- tasks
  void add_task_list(nlohmann::json list);
  // Deletes the list with its tasks.
  void remove_task_list(const std::string& id);
  // Adds or replaces (by "id") a task; a missing "etag" gets a fresh one.
  void put_task(const std::string& list, nlohmann::json task);
  void remove_task(const std::string& list, const std::string& id);
  std::vector<nlohmann::json> tasks(const std::string& list) const;

  // --- People (the user's contacts)
  // Adds or replaces (by "resourceName") a person; a missing "etag" gets a fresh one.
  void put_person(nlohmann::json person);
  void remove_person(const std::string& resource_name);
  std::vector<nlohmann::json> persons() const;

  // --- faults and observation
  // The next request whose method matches and whose path below "calendar/v3/" starts with the prefix gets
  // `response` instead of being carried out.
  void fail_next(std::string method, std::string path_prefix, fake_https::Response response);
  // The next matching request is carried out, and its answer is cut after the head (the item was made, the
  // client never learns its id).
  void lose_answer_of_next(std::string method, std::string path_prefix);
  // While on, events, tasks and persons made by a creation request leave every listing out (their own
  // reads by id find them) until `catch_up_listings`.
  void delay_listings(bool on);
  void catch_up_listings();
  // "METHOD path?query" of every request below "calendar/v3/" or "tasks/v1/" (tasks requests start "tasks/").
  std::vector<std::string> requests() const;
  std::vector<std::pair<std::string, std::string>> headers_of_last(std::string_view method) const;
  // Bodies of the requests with that method, parsed.
  std::vector<nlohmann::json> bodies(std::string_view method) const;
  void clear_requests();

 private:
  fake_https::Response handle(const fake_https::Request& request);
  fake_https::Response carry_out(const fake_https::Request& request, const std::string& rest,
                                 const std::string& query_text, bool tasks, bool people);
  // The items of a listing without those the listings do not show yet; `key` names their id member.
  std::vector<const nlohmann::json*> listed(const std::vector<nlohmann::json>& all, const char* key) const;
  fake_https::Response handle_people(const fake_https::Request& request, const std::string& rest,
                                     const nlohmann::json& body);
  fake_https::Response handle_tasks(const fake_https::Request& request, const std::vector<std::string>& path,
                                    const nlohmann::json& body);
  std::string next_etag();
  // Gives `person` a new etag, on the person and on its contact source.
  void stamp_person(nlohmann::json& person);

  struct Fault {
    std::string method;
    std::string prefix;
    fake_https::Response response;
    bool carried_out = false;
  };
  struct Seen {
    std::string line;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  mutable std::mutex mutex_;
  FakeGmail gmail_;  // tokens and the Gmail side of the same account
  std::vector<nlohmann::json> calendars_;
  std::map<std::string, std::vector<nlohmann::json>> events_;
  std::map<std::string, std::optional<nlohmann::json>> zones_;
  std::vector<nlohmann::json> task_lists_;
  std::map<std::string, std::vector<nlohmann::json>> tasks_;
  std::vector<nlohmann::json> persons_;
  std::size_t page_size_ = 2;
  int next_id_ = 1;
  int next_etag_ = 1;
  std::deque<Fault> faults_;
  bool delay_listings_ = false;
  std::set<std::string> unlisted_;  // ids ("id" or "resourceName") the listings leave out
  std::vector<Seen> seen_;
  std::unique_ptr<fake_https::FakeHttpsServer> server_;
};

}  // namespace quillpost_gmail::fake
