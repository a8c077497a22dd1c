/*
 * Finds, makes and attaches meeting links. A request text is split into words and searched for
 * https links: a single distinct one is kept, several are an error, and with none the lower-cased
 * text decides by phrase and request word whether a new link is made. A new link gets a random
 * room from the caller's fill function and the same host by which a link is recognised as the
 * service's own. Attaching reads the event, makes a link only if it has none, and saves a draft of
 * the event that carries it.
 */
#include "quillpost_core/calendars/calendar/meet.hpp"

#include <sys/random.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillpost_core/calendars/calendar/calendar_service.hpp"
#include "quillpost_net/url/url.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

#ifndef QP_MEET_HOST
#error "QP_MEET_HOST names the meeting service's host; the core's build sets it"
#endif

namespace quillpost_core::meet {

namespace {

namespace model = quillpost_contracts::model;

constexpr std::size_t kRoomBytes = 16;
constexpr std::size_t kMaxCandidateBytes = 2048;

constexpr std::array<std::string_view, 7> kMeetingPhrases = {
    "meetinglink", "meeting link", "vergaderlink", "videolink", "video link", "corvane meet", "meet-link"};
// The trailing space joins a negation to the phrase right after it: "no " and "videolink" are
// looked up as "no videolink".
constexpr std::array<std::string_view, 6> kNegations = {"geen ",    "zonder ", "no ",
                                                        "without ", "don't ",  "niet "};
// The space after "with" keeps "without" from counting as a request.
constexpr std::array<std::string_view, 8> kRequestWords = {"maak",     "genereer", "voeg", "create",
                                                           "generate", "add",      "met ", "with "};
constexpr std::string_view kTrimmedAtEnd = "!\"'),.:;>?]";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The words of a text split at Unicode white space; bytes that are not UTF-8 belong to words.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // At least one byte is consumed even where the sequence length is zero, or the loop would
    // never end.
    const std::size_t length =
        std::max<std::size_t>(quillpost_platform::unicode::utf8_sequence_length(text, i), 1);
    const auto decoded = quillpost_platform::unicode::decode_utf8(text.substr(i, length));
    const bool space = decoded && quillpost_platform::unicode::is_white_space(decoded->front());
    if (space) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + length;
    }
    i += length;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

// An acceptable link written in one word: from its first "https://" to the end of the word, without the
// punctuation that closes a sentence or a bracket.
std::optional<std::string> link_in_word(std::string_view word) {
  const auto at = word.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view candidate = word.substr(at);
  // A word ending in "room)." loses both the full stop and the bracket; only the end is trimmed,
  // so the same characters inside the link stay.
  while (!candidate.empty() && kTrimmedAtEnd.find(candidate.back()) != std::string_view::npos)
    candidate.remove_suffix(1);
  if (candidate.size() > kMaxCandidateBytes || candidate.find('\0') != std::string_view::npos)
    return std::nullopt;
  auto parsed = quillpost_net::url::parse(candidate);
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty() ||
      parsed->has_credentials())
    return std::nullopt;
  return std::string(candidate);
}

// The room a parsed link names on the meeting service, if it names one.
std::optional<std::string> room_of(const quillpost_net::url::Url& url) {
  if (!url.host || *url.host != meet_host()) return std::nullopt;
  const std::string_view path = url.path;
  if (path.size() != 1 + 2 * kRoomBytes || path.front() != '/') return std::nullopt;
  const std::string_view digits = path.substr(1);
  // Digits of either case pass and are returned as written, though new_meet_link writes only lower
  // case.
  if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) return std::nullopt;
  return std::string(digits);
}

std::string unicode_lower(std::string_view text) {
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // would turn "I" into a dotless letter that no phrase contains.
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool contains_any(std::string_view text, std::span<const std::string_view> entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](std::string_view entry) { return text.find(entry) != std::string_view::npos; });
}

// Whether the words ask for a meeting link: a phrase, not negated, with a request word anywhere.
bool asks_for_link(std::string_view request) {
  const std::string lower = unicode_lower(request);
  // One negated phrase refuses the whole request, even if another phrase in it stands without a
  // negation.
  for (std::string_view negation : kNegations) {
    for (std::string_view phrase : kMeetingPhrases) {
      if (lower.find(std::string(negation) + std::string(phrase)) != std::string::npos) return false;
    }
  }
  return contains_any(lower, kMeetingPhrases) && contains_any(lower, kRequestWords);
}

}  // namespace

std::string_view meet_host() { return QP_MEET_HOST; }

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it is called
// until the span is full. On false the span may be partly filled and must not be used.
bool system_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::expected<model::MeetLink, CoreError> new_meet_link(const RandomFill& fill) {
  std::array<std::uint8_t, kRoomBytes> bytes{};
  if (!fill(bytes)) return std::unexpected(protocol_error(kRandomSourceFailed));
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string room;
  room.reserve(2 * kRoomBytes);
  for (const std::uint8_t byte : bytes) {
    room.push_back(kDigits[byte >> 4]);
    room.push_back(kDigits[byte & 0x0F]);
  }
  std::string url = "https://" + std::string(meet_host()) + "/" + room;
  return model::MeetLink{model::MeetProvider::Corvane, std::move(url), std::move(room)};
}

std::expected<std::optional<model::MeetLink>, CoreError> wants_meeting_link(std::string_view request,
                                                                            const RandomFill& fill) {
  std::vector<std::string> kept;
  for (std::string_view word : words_of(request)) {
    auto link = link_in_word(word);
    // The same link written twice counts once, and since trimming comes first, "room." and "room"
    // are the same link here.
    if (link && std::find(kept.begin(), kept.end(), *link) == kept.end()) kept.push_back(std::move(*link));
  }
  if (kept.size() > 1) return std::unexpected(protocol_error(kSeveralLinks));
  if (kept.size() == 1) {
    auto parsed = quillpost_net::url::parse(kept.front());
    if (!parsed) return std::unexpected(protocol_error(kCheckLink));
    auto room = room_of(*parsed);
    const auto provider = room ? model::MeetProvider::Corvane : model::MeetProvider::Other;
    return std::optional<model::MeetLink>(
        model::MeetLink{provider, std::move(kept.front()), std::move(room)});
  }
  // An empty optional is a success that means no link was asked for.
  if (!asks_for_link(request)) return std::optional<model::MeetLink>();
  auto created = QP_TRY(new_meet_link(fill));
  return std::optional<model::MeetLink>(std::move(created));
}

boost::asio::awaitable<std::expected<model::MeetLink, CoreError>> add_meet_link(
    Core core, quillpost_contracts::identity::LocalId id, RandomFill fill) {
  QP_CO_LET(auto detail, calendar::get_event(core, id));
  const model::Event& stored = detail.event;
  if (stored.meet) {
    // A second call for the same event returns the stored link and writes nothing, so its room
    // stays the same.
    if (stored.meet->provider == model::MeetProvider::Corvane) co_return *stored.meet;
    co_return std::unexpected(protocol_error(kOtherLinkPresent));
  }
  auto link = QP_CO_TRY(new_meet_link(fill));

  // The draft starts out blank, so each stored field the event should keep is copied over; one
  // left out here would reach upsert_event at its default. Only the description, the location and
  // the link can differ from what was read.
  calendar::EventDraft draft;
  draft.id = id;
  draft.calendar_id = stored.calendar_id;
  draft.expected_revision = detail.revision;
  draft.uid = stored.uid;
  draft.title = stored.title;
  draft.description = stored.description;
  if (!draft.description.empty()) draft.description += "\n\n";
  draft.description += kJoinText;
  draft.description += link.url;
  // A place the event already has is kept; the link fills the location only when it is empty.
  draft.location = stored.location.empty() ? link.url : stored.location;
  draft.start = stored.start;
  draft.end = stored.end;
  draft.all_day = stored.all_day;
  draft.tz = stored.tz;
  draft.recurrence = stored.recurrence;
  draft.recurrence_id = stored.recurrence_id;
  draft.organizer = stored.organizer;
  draft.attendees = stored.attendees;
  draft.reminders = stored.reminders;
  draft.status = stored.status;
  draft.transparency = stored.transparency;
  // Copied, not moved, because the link is also the result returned after the save.
  draft.meet = link;
  draft.attachments = stored.attachments;
  QP_CO_AWAIT_CHECK(calendar::upsert_event(core, std::move(draft), false));
  co_return std::move(link);
}

}  // namespace quillpost_core::meet
