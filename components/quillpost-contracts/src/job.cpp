/*
 * Converts the kinds and states of jobs and their items to and from stored text. Job kinds take
 * their names from the reflected description of the enum and are stored inside double quotes,
 * while the other values use plain words. Reading returns nullopt for unknown text, so callers
 * must handle a row they cannot interpret.
 */
#include "quillpost_contracts/model/job.hpp"

#include <array>

namespace quillpost_contracts::model {
namespace {

// Indexed by the numeric value of JobState, so the order must match the enum.
constexpr std::array<std::string_view, 6> kJobStateTexts = {"queued", "running", "paused",
                                                            "failed", "done",    "cancelled"};

// Indexed by the alternative held in JobItemState's variant, so the order must match the variant's
// alternatives.
constexpr std::array<std::string_view, 8> kItemStateTexts = {
    "pending", "staged", "imported", "verified", "source_deleted", "done", "failed", "skipped"};

}  // namespace

std::string to_store_text(JobKind kind) {
  constexpr auto d = reflect::description_of<JobKind>;
  std::string text = "\"";
  text += reflect::declared_name(d, kind);
  text += '"';
  return text;
}

std::optional<JobKind> job_kind_from_store_text(std::string_view text) {
  // The length test rejects a lone quote, which would otherwise pass as both first and last
  // character.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  auto name = text.substr(1, text.size() - 2);
  constexpr auto d = reflect::description_of<JobKind>;
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    // The cast needs the reflected names to be listed in enumerator order, with values counting up
    // from 0.
    if (d.names[i] == name) return static_cast<JobKind>(i);
  }
  return std::nullopt;
}

std::string_view to_store_text(JobState state) { return kJobStateTexts[static_cast<std::size_t>(state)]; }

std::optional<JobState> job_state_from_store_text(std::string_view text) {
  for (std::size_t i = 0; i < kJobStateTexts.size(); ++i) {
    if (kJobStateTexts[i] == text) return static_cast<JobState>(i);
  }
  return std::nullopt;
}

// Contact has no stored text, so callers must check the result before writing it.
std::optional<std::string_view> to_store_text(ItemKind kind) {
  switch (kind) {
    case ItemKind::Message:
      return "message";
    case ItemKind::Event:
      return "event";
    case ItemKind::Contact:
      break;
  }
  return std::nullopt;
}

std::optional<ItemKind> item_kind_from_store_text(std::string_view text) {
  if (text == "message") return ItemKind::Message;
  if (text == "event") return ItemKind::Event;
  return std::nullopt;
}

// Only Failed and Skipped carry a reason; the other states give an empty view. The result is a
// view, so the text it refers to must outlive it.
std::string_view JobItemState::reason() const {
  if (const auto* f = std::get_if<Failed>(&value)) return f->reason;
  if (const auto* s = std::get_if<Skipped>(&value)) return s->reason;
  return {};
}

std::string_view to_store_text(const JobItemState& state) { return kItemStateTexts[state.value.index()]; }

// The reason is used for "failed" and "skipped" and ignored for the other states. The words must
// match kItemStateTexts, or a state that was written could not be read back.
std::optional<JobItemState> job_item_state_from_store_text(std::string_view text, std::string reason) {
  if (text == "pending") return JobItemState::pending();
  if (text == "staged") return JobItemState::staged();
  if (text == "imported") return JobItemState::imported();
  if (text == "verified") return JobItemState::verified();
  if (text == "source_deleted") return JobItemState::source_deleted();
  if (text == "done") return JobItemState::done();
  if (text == "failed") return JobItemState::failed(std::move(reason));
  if (text == "skipped") return JobItemState::skipped(std::move(reason));
  return std::nullopt;
}

}  // namespace quillpost_contracts::model
