/*
 * Lets the writers of one store directory in one at a time. A thread looks up the gate of its
 * directory, queues there under a growing number in the foreground or background lane, and sleeps
 * until its number is at the front of the lane being served and no ticket is out. Giving the
 * ticket back wakes the sleepers. Registry and gate each have their own mutex, and a failed
 * allocation poisons the one concerned, so that later callers get a conflict error instead of a
 * broken order.
 */
#include "quillpost_store/parts/writer_gate.hpp"

#include <limits>
#include <map>
#include <new>

namespace quillpost_store {

namespace {

thread_local bool background_writer_mark = false;

// The registry: directory -> weak gate. Keys are normalised component by component.
struct Registry {
  std::mutex mutex;
  bool poisoned = false;
  // Weak references let a gate die with its last user; the dead entry is swept out at a later
  // lookup.
  std::map<std::filesystem::path, std::weak_ptr<WriterGate>> gates;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// "a/./b/" and "a/b" give the same key, but a leading "." stays and ".." is not resolved, so "./a"
// and "a" get separate gates.
std::filesystem::path registry_key(const std::filesystem::path& directory) {
  std::filesystem::path key;
  bool first = true;
  for (const auto& component : directory) {
    const auto& text = component.native();
    if (text.empty()) continue;           // trailing separator
    if (text == "." && !first) continue;  // interior "." components
    key /= component;
    first = false;
  }
  return key;
}

}  // namespace

// ---- ticket -----------------------------------------------------------------------------------

WriterTicket& WriterTicket::operator=(WriterTicket&& other) noexcept {
  if (this != &other) {
    // The ticket held so far must go back first, or its gate would stay held.
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void WriterTicket::release() {
  if (gate_) {
    // The local pointer keeps the gate alive through the call, and the emptied member makes a
    // second release do nothing.
    auto gate = std::move(gate_);
    gate_.reset();
    gate->release_ticket();
  }
}

// ---- gate -------------------------------------------------------------------------------------

std::shared_ptr<WriterGate> WriterGate::create() { return std::shared_ptr<WriterGate>(new WriterGate()); }

bool WriterGate::serve_background() const {
  if (!foreground_.empty()) {
    return !background_.empty() && foreground_streak_ >= foreground_burst;
  }
  return !background_.empty();
}

std::expected<WriterTicket, StoreError> WriterGate::acquire() {
  const bool background = background_writer_mark;
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(StoreError::conflict("Writer queue unavailable"));

  ++blocked_on_capacity_;
  // Both lanes share the capacity; the ticket holder has already left its lane and is not counted.
  while (foreground_.size() + background_.size() >= capacity) {
    wake_.wait(lock);
    if (poisoned_) {
      --blocked_on_capacity_;
      return std::unexpected(StoreError::conflict("Writer queue unavailable"));
    }
  }
  --blocked_on_capacity_;

  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(StoreError::conflict("Writer sequence exhausted"));
  }
  const std::uint64_t number = next_ticket_++;
  try {
    (background ? background_ : foreground_).push_back(number);
  } catch (const std::bad_alloc&) {
    // The queue may be half-updated; nobody can rely on the order any more.
    poisoned_ = true;
    wake_.notify_all();
    return std::unexpected(StoreError::conflict("Writer queue unavailable"));
  }

  for (;;) {
    const bool use_background = serve_background();
    auto& lane = use_background ? background_ : foreground_;
    // The caller's number stays queued until it is served, so the chosen lane is not empty here.
    if (!held_ && lane.front() == number) {
      held_ = true;
      lane.pop_front();
      if (use_background) {
        foreground_streak_ = 0;
      } else if (foreground_streak_ != std::numeric_limits<std::uint8_t>::max()) {
        // Were the burst 2, two full lanes would be served F, F, B, F, F, B. The count stops at
        // 255 because wrapping to 0 would make the background lane wait again.
        ++foreground_streak_;
      }
      return WriterTicket(shared_from_this());
    }
    wake_.wait(lock);
    if (poisoned_) return std::unexpected(StoreError::conflict("Writer queue unavailable"));
  }
}

void WriterGate::release_ticket() {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  held_ = false;
  // Lane fronts and threads waiting for room share one condition, so waking a single thread could
  // pick one that cannot go on.
  wake_.notify_all();
}

WriterGate::Snapshot WriterGate::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{foreground_.size(), background_.size(), blocked_on_capacity_, held_,
                  foreground_streak_, next_ticket_};
}

void WriterGate::poison_for_testing() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
  wake_.notify_all();
}

void WriterGate::set_next_ticket_for_testing(std::uint64_t next) {
  std::lock_guard lock(mutex_);
  next_ticket_ = next;
}

// ---- registry ---------------------------------------------------------------------------------

std::expected<std::shared_ptr<WriterGate>, StoreError> writer_gate_for(
    const std::filesystem::path& directory) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.poisoned) return std::unexpected(StoreError::conflict("Writer registry unavailable"));
  try {
    std::erase_if(reg.gates, [](const auto& entry) { return entry.second.expired(); });
    auto key = registry_key(directory);
    auto found = reg.gates.find(key);
    if (found != reg.gates.end()) {
      // The last user can drop the gate without holding this mutex, so an entry that passed the
      // sweep may still be dead here.
      if (auto gate = found->second.lock()) return gate;
    }
    auto gate = WriterGate::create();
    reg.gates.insert_or_assign(std::move(key), gate);
    return gate;
  } catch (const std::bad_alloc&) {
    reg.poisoned = true;
    return std::unexpected(StoreError::conflict("Writer registry unavailable"));
  }
}

void set_writer_registry_poisoned_for_testing(bool poisoned) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.poisoned = poisoned;
}

bool is_background_writer() { return background_writer_mark; }

// Keeping the earlier mark lets scopes nest: the inner one ends without clearing the outer one.
detail::BackgroundWriterScope::BackgroundWriterScope() : previous_(background_writer_mark) {
  background_writer_mark = true;
}

detail::BackgroundWriterScope::~BackgroundWriterScope() { background_writer_mark = previous_; }

}  // namespace quillpost_store
