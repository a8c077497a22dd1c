#include "quillpost_ical/component.hpp"

#include <gtest/gtest.h>

namespace {

using quillpost_ical::protocol::Component;
using quillpost_ical::protocol::Parameter;
using quillpost_ical::protocol::Property;
using quillpost_ical::protocol::property_line;
using quillpost_ical::protocol::read_component;
using quillpost_ical::protocol::write_component;

TEST(ContentLineWriter, SortsParametersQuotesAndEscapesText) {
  const struct {
    Property property;
    std::string line;
  } cases[] = {
      {{"SUMMARY", {{"LANGUAGE", "en"}}, "a, b; c\\d\ne"}, "SUMMARY;LANGUAGE=en:a\\, b\\; c\\\\d\\ne"},
      {{"ATTENDEE", {{"ROLE", "CHAIR"}, {"CN", "Doe: J"}, {"RSVP", std::nullopt}}, "mailto:j@x"},
       "ATTENDEE;CN=\"Doe: J\";ROLE=CHAIR;RSVP:mailto:j@x"},
      {{"ATTENDEE",
        {{"CN", "\"Already; quoted\""}, {"DELEGATED-TO", "\"mailto:a\",\"mailto:b\""}},
        "mailto:x"},
       "ATTENDEE;CN=\"Already; quoted\";DELEGATED-TO=\"mailto:a\",\"mailto:b\":mailto:x"},
      {{"RRULE", {}, "FREQ=WEEKLY;BYDAY=MO,TU"}, "RRULE:FREQ=WEEKLY;BYDAY=MO,TU"},
      // A stray double quote cannot stand inside a parameter value: the value is quoted whole without it.
      {{"X-A", {{"X-P", "a\"b"}, {"X-Q", "c:\"d\""}}, "v"}, "X-A;X-P=\"ab\";X-Q=\"c:d\":v"},
      {{"X-CORVANE-MEET-ROOM", {}, "r;1"}, "X-CORVANE-MEET-ROOM:r\\;1"},
  };
  for (const auto& c : cases) EXPECT_EQ(property_line(c.property), c.line);
}

TEST(ContentLineReader, ReadsWhatItWritesAndRefusesBadLines) {
  const std::string text =
      "begin:vcalendar\r\nBEGIN:VEVENT\r\nsummary;language=de:Gr\xC3\xBC\xC3\x9F"
      "e\\, Welt\r\n"
      "DESCRIPTION:" +
      std::string(100, 'x') +
      "\r\nATTENDEE;CN=\"A; B\";RSVP:mailto:a@b\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  auto component = read_component(text);
  ASSERT_TRUE(component) << component.error();
  ASSERT_EQ(component->components.size(), 1U);
  const auto& event = component->components[0];
  EXPECT_EQ(event.properties[0], (Property{"SUMMARY",
                                           {{"LANGUAGE", "de"}},
                                           "Gr\xC3\xBC\xC3\x9F"
                                           "e, Welt"}));
  EXPECT_EQ(event.properties[2].parameters,
            (std::vector<Parameter>{{"CN", "\"A; B\""}, {"RSVP", std::nullopt}}));
  const std::string written = write_component(*component);
  for (std::size_t start = 0; start < written.size();) {
    const auto end = written.find("\r\n", start);
    EXPECT_LE(end - start, 75U);
    start = end + 2;
  }
  auto again = read_component(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *component);

  for (std::string_view bad : {"BEGIN:VCALENDAR\r\nNO COLON\r\nEND:VCALENDAR\r\n",
                               "BEGIN:VCALENDAR\r\nX;P=\"open:v\r\nEND:VCALENDAR\r\n",
                               "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
                               "BEGIN:VCALENDAR\r\nX:a\x01"
                               "b\r\nEND:VCALENDAR\r\n",
                               "X:1\r\n"}) {
    EXPECT_FALSE(read_component(bad)) << bad;
  }
}

}  // namespace
