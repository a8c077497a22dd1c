// The core's escaping of TEXT values and HTML text, and the instant a local time names in a zone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <date/tz.h>

#include "quillpost_core/calendars/calendar/local_times.hpp"
#include "quillpost_core/object/text_values.hpp"

namespace quillpost_core {
namespace {

TEST(TextValues, TextValuesAndHtmlText) {
  struct Case {
    std::string text;
    std::string value;  // escape_text_value
    std::string html;   // escape_html_text
  };
  const std::vector<Case> cases = {
      {"\\;,\r\n", "\\\\\\;\\,\\n", "\\;,\r<br>"},
      {"plain words", "plain words", "plain words"},
      {"a < b & \"c\"\n", "a < b & \"c\"\\n", "a &lt; b &amp; &quot;c&quot;<br>"},
      // An entity in the text is text: its ampersand is escaped again.
      {"&amp; it's: 1>0", "&amp\\; it's: 1>0", "&amp;amp; it's: 1&gt;0"},
      {"line\r\nnext", "line\\nnext", "line\r<br>next"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_text_value(c.text), c.value) << c.text;
    EXPECT_EQ(escape_html_text(c.text), c.html) << c.text;
  }
}

TEST(LocalTimes, RepeatedTimesTakeTheLaterInstantAndSkippedOnesNone) {
  using namespace std::chrono_literals;
  const date::time_zone& berlin = *date::locate_zone("Europe/Berlin");
  const auto local = [](int y, unsigned m, unsigned d, std::chrono::seconds time) {
    return date::local_seconds{date::local_days{date::year{y} / m / d} + time};
  };
  const auto utc = [](int y, unsigned m, unsigned d, std::chrono::seconds time) {
    return std::chrono::sys_seconds{date::sys_days{date::year{y} / m / d} + time};
  };
  // Winter time: one hour ahead of UTC.
  EXPECT_EQ(recurrence_options::local_to_zoned_latest(local(2024, 1, 15, 9h), berlin), utc(2024, 1, 15, 8h));
  // 27 October 2024: 02:30 happens twice; the second time is 01:30 UTC.
  EXPECT_EQ(recurrence_options::local_to_zoned_latest(local(2024, 10, 27, 2h + 30min), berlin),
            utc(2024, 10, 27, 1h + 30min));
  // 31 March 2024: the clocks go from 02:00 to 03:00.
  EXPECT_EQ(recurrence_options::local_to_zoned_latest(local(2024, 3, 31, 2h + 30min), berlin), std::nullopt);
  EXPECT_EQ(recurrence_options::local_to_zoned_latest(local(2024, 3, 31, 3h), berlin), utc(2024, 3, 31, 1h));
}

}  // namespace
}  // namespace quillpost_core
