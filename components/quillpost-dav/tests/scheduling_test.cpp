// The scheduling marker that keeps a CalDAV scheduling server from mailing attendees on this client's
// writes, and its removal from texts read back.
#include <gtest/gtest.h>

#include <string>

#include "quillpost_dav/scheduling.hpp"

namespace {

using quillpost_dav::mark_client_scheduling;
using quillpost_dav::unmark_client_scheduling;

std::string event_with(const std::string& people) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:m1\r\nDTSTART:20260105T090000Z\r\n" + people +
         "SUMMARY:Attendee list\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

struct MarkCase {
  const char* what;
  std::string people;  // ORGANIZER/ATTENDEE lines as the user's text holds them
  std::string marked;  // the same lines as written to the server
};

TEST(ClientScheduling, OrganizerAndAttendeesAreMarkedAndTheMarkerComesOffAgain) {
  const MarkCase cases[] = {
      {"plain properties", "ORGANIZER:mailto:ann@example.test\r\nATTENDEE;CN=Bob:mailto:bob@example.test\r\n",
       "ORGANIZER;SCHEDULE-AGENT=CLIENT:mailto:ann@example.test\r\n"
       "ATTENDEE;CN=Bob;SCHEDULE-AGENT=CLIENT:mailto:bob@example.test\r\n"},
      {"lower-case names", "attendee;rsvp=TRUE:mailto:c@example.test\r\n",
       "attendee;rsvp=TRUE;SCHEDULE-AGENT=CLIENT:mailto:c@example.test\r\n"},
      {"quoted parameter with ; and :", "ATTENDEE;CN=\"Doe; J: Jr\":mailto:jd@example.test\r\n",
       "ATTENDEE;CN=\"Doe; J: Jr\";SCHEDULE-AGENT=CLIENT:mailto:jd@example.test\r\n"},
      {"server agent replaced", "ATTENDEE;SCHEDULE-AGENT=SERVER;CN=E:mailto:e@example.test\r\n",
       "ATTENDEE;SCHEDULE-AGENT=CLIENT;CN=E:mailto:e@example.test\r\n"},
      {"folded line unfolded and folded again",
       "ATTENDEE;CN=Frederica With A Long Name;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-AC\r\n TION:mailto:f@"
       "example.test\r\n",
       "ATTENDEE;CN=Frederica With A Long Name;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-\r\n ACTION;SCHEDULE-"
       "AGENT=CLIENT:mailto:f@example.test\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string marked = mark_client_scheduling(event_with(c.people));
    EXPECT_EQ(marked, event_with(c.marked));
    // Marking twice changes nothing more.
    EXPECT_EQ(mark_client_scheduling(marked), marked);
    const std::string unmarked = unmark_client_scheduling(marked);
    if (c.people.find("SCHEDULE-AGENT=SERVER") == std::string::npos &&
        c.people.find("\r\n ") == std::string::npos) {
      EXPECT_EQ(unmarked, event_with(c.people));
    }
    EXPECT_EQ(unmarked.find("SCHEDULE-AGENT"), std::string::npos);
  }
}

TEST(ClientScheduling, FoldedOutputStaysWithinTheLineLimitAndKeepsUtf8Whole) {
  const std::string name(70, 'x');
  const std::string people = "ATTENDEE;CN=\"\xC3\xA9" + name + "\xC3\xA9\":mailto:long@example.test\r\n";
  const std::string marked = mark_client_scheduling(event_with(people));
  std::size_t start = 0;
  while (start < marked.size()) {
    std::size_t end = marked.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 75u);
    // No line starts in the middle of a UTF-8 sequence.
    if (end > start) {
      EXPECT_NE(static_cast<unsigned char>(marked[start]) & 0xC0, 0x80);
    }
    start = end + 2;
  }
  std::string unfolded = marked;
  for (auto at = unfolded.find("\r\n "); at != std::string::npos; at = unfolded.find("\r\n "))
    unfolded.erase(at, 3);
  EXPECT_NE(unfolded.find("CN=\"\xC3\xA9" + name + "\xC3\xA9\";SCHEDULE-AGENT=CLIENT:mailto:long"),
            std::string::npos);
  // The marker comes off again although a fold (here inside its name) splits it.
  EXPECT_EQ(
      unmark_client_scheduling(event_with("ATTENDEE;SCHEDULE-AG\r\n ENT=CLIENT:mailto:f@example.test\r\n")),
      event_with("ATTENDEE:mailto:f@example.test\r\n"));
}

TEST(ClientScheduling, TextsWithoutPeopleOrWithAnotherAgentAreLeftAlone) {
  const std::string cases[] = {
      event_with(""),
      // NONE keeps the server out as well; a description that names attendees is no property.
      event_with("ATTENDEE;SCHEDULE-AGENT=NONE:mailto:g@example.test\r\nDESCRIPTION:ATTENDEE list: h\r\n"),
      // LF line ends and a text without a final line end are kept as they are.
      "BEGIN:VEVENT\nUID:x\nEND:VEVENT",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(mark_client_scheduling(text), text);
    EXPECT_EQ(unmark_client_scheduling(text), text);
  }
  // Only CLIENT comes off; another agent another client set is kept.
  const std::string server_agent = event_with("ATTENDEE;SCHEDULE-AGENT=SERVER:mailto:s@example.test\r\n");
  EXPECT_EQ(unmark_client_scheduling(server_agent), server_agent);
  EXPECT_EQ(mark_client_scheduling("BEGIN:VEVENT\nATTENDEE:mailto:l@example.test\nEND:VEVENT"),
            "BEGIN:VEVENT\nATTENDEE;SCHEDULE-AGENT=CLIENT:mailto:l@example.test\nEND:VEVENT");
}

}  // namespace
