/*
 * Plays the mail, calendar, contacts, tasks and extras server of one account in memory, so that
 * tests can script its contents and its failures. The scripting methods and the provider
 * operations share one State behind one mutex; an operation built on `run` takes the lock, records
 * its name, answers an injected failure if one is due, and only then touches the data. One
 * sequence counter stamps the changes to messages and items, and a checkpoint is that counter as
 * text: a sync compares the stamps with it and reads deletions from tombstones. Hooks are copied
 * under the lock and called after it is released, so a hook may itself use the provider.
 */
#include "quillpost_test_support/fake_provider.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <expected>
#include <map>
#include <utility>

#include "quillpost_contracts/support/flags_patch.hpp"
#include "quillpost_platform/result.hpp"

namespace quillpost_test_support {

namespace {

using qc::identity::RemoteRef;
using qc::provider::AuthError;
using qc::provider::ProviderError;
// The operation bodies answer in this form, which lets `run` return an injected ProviderError in
// place of the body's own answer.
template <class T>
using Result = std::expected<T, ProviderError>;

// Calendars, address books and task lists live in one map, and their items in another. The kind is
// what stops an operation for one sort from accepting a reference to another.
enum class CollectionKind { calendar, address_book, task_list };

/// The unfolded Subject field of a message's header block, as a server reports it for a message it holds
/// (an IMAP ENVELOPE, RFC 3501 section 7.4.2; the `subject` property of a JMAP Email, RFC 8621).
std::string subject_of(std::string_view raw) {
  // "Subject: Hello\r\n world\r\n" is gathered as " Hello", then " Hello world", and answered as
  // "Hello world".
  std::string subject;
  bool in_subject = false;
  std::size_t at = 0;
  while (at < raw.size()) {
    std::size_t end = raw.find('\n', at);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moved on before the tests below, whose `continue` would otherwise read the same line again.
    // After a last line without a newline it is size + 1, which ends the loop.
    at = end + 1;
    // The blank line ends the header block, so a line in the body that begins with "Subject:" is
    // not taken for the field.
    if (line.empty()) break;
    // A line that starts with a blank continues the field before it. Its leading blank is kept,
    // since unfolding takes away the line break alone; continuations of other fields are passed
    // over.
    if (line.front() == ' ' || line.front() == '\t') {
      if (in_subject) subject.append(line);
      continue;
    }
    // The size is tested first because the comparison reads eight characters.
    in_subject =
        line.size() >= 8 && std::equal(line.begin(), line.begin() + 8, "subject:", [](char a, char b) {
          // Only the message's side is lowered, so the literal it is compared with must stay in
          // lower case. "SUBJECT:" and "Subject:" both match.
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        });
    // Assigned rather than appended: a second Subject field replaces the first.
    if (in_subject) subject.assign(line.substr(8));
  }
  // Blanks are trimmed at the front only; a field that holds nothing but blanks counts as an empty
  // subject.
  const auto first = subject.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : subject.substr(first);
}

// A message with the two stamps that sync_folder compares with a checkpoint: with a newer
// `created_seq` it is reported whole, with only a newer `state_seq` just its flags and keywords
// are.
struct StoredMessage {
  qc::support::RemoteMessage header;
  std::string raw;
  // When the message came into its present folder. A move that keeps the id renews it, so that the
  // target folder reports the message as new.
  std::uint64_t created_seq = 0;
  // When the flags or keywords last changed; a message that has just been stored has the same
  // number here as in `created_seq`.
  std::uint64_t state_seq = 0;
};

// What stays behind when a message or an item leaves its container, so that a sync from an older
// checkpoint can report the removal. One list serves both sorts, since their ids come from one
// counter and differ; entries are not taken out again.
struct Tombstone {
  std::string container_id;  // folder or collection
  std::string remote_id;
  std::uint64_t seq = 0;
};

// Holds no items itself: an Item points back to it through `collection_id`, so listing a
// collection means going through the items of the account.
struct Collection {
  CollectionKind kind = CollectionKind::calendar;
  std::string name;
  bool is_default = false;
};

// One event, contact or task. The operations hand out `text`; `uid` is kept beside it so that an
// import can find an item it already holds without reading the texts again.
struct Item {
  std::string collection_id;
  // Passed in by the caller of add_event and add_contact, but read out of the text by add_task and
  // save_item.
  std::string uid;
  std::string text;
  std::uint64_t created_seq = 0;
  // Serves as the revision too: item_ref writes it as "r" and the number, and save_item compares
  // that with the revision the caller holds.
  std::uint64_t changed_seq = 0;
};

// Shared by the state and the streams that watch_push hands out, so a stream can still read it
// after the provider is gone. It has its own mutex because a stream does not take the provider's.
struct PushQueue {
  std::mutex mutex;
  std::deque<qc::provider::PushNotice> notices;
};

class FakePushStream final : public qc::provider::PushStream {
 public:
  explicit FakePushStream(std::shared_ptr<PushQueue> queue) : queue_(std::move(queue)) {}
  // Takes the oldest notice, or answers an empty optional at once when none is queued; it does not
  // wait for one. Streams of the same provider draw on one queue, so a notice reaches just one of
  // them.
  boost::asio::awaitable<std::expected<std::optional<qc::provider::PushNotice>, ProviderError>> next()
      override {
    std::lock_guard lock(queue_->mutex);
    if (queue_->notices.empty()) co_return std::optional<qc::provider::PushNotice>{};
    auto notice = queue_->notices.front();
    queue_->notices.pop_front();
    co_return std::optional<qc::provider::PushNotice>{notice};
  }

 private:
  std::shared_ptr<PushQueue> queue_;
};

// The counterpart of read_checkpoint: sequence 42 is written as "cp:42".
std::string checkpoint_text(std::uint64_t seq) { return "cp:" + std::to_string(seq); }

// Absent: a full listing (sequence 0). Unreadable: refused.
Result<std::uint64_t> read_checkpoint(const std::optional<std::string>& checkpoint) {
  // No checkpoint and "cp:0" both give 0, yet the syncs tell them apart: they report removals only
  // when a checkpoint was passed.
  if (!checkpoint) return 0;
  std::string_view text = *checkpoint;
  if (!text.starts_with("cp:")) return std::unexpected(ProviderError::protocol("Unreadable checkpoint"));
  text.remove_prefix(3);
  std::uint64_t seq = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
  // The rest must be a number to its last character: "cp:12x" stops at the 'x', "cp:" has no
  // digit, and a value that does not fit 64 bits gives a range error. All three are refused, as is
  // a minus sign, which from_chars does not take for an unsigned type.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::unexpected(ProviderError::protocol("Unreadable checkpoint"));
  }
  return seq;
}

// The value of the first "UID:" content line, or empty.
std::string uid_of(std::string_view text) {
  // Accepts lines ended by "\n" or "\r\n": "UID:abc-1\r\n" gives "abc-1". The prefix must be spelt
  // exactly so, and continuation lines are not joined to the value.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    auto line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("UID:")) return std::string(line.substr(4));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return {};
}

}  // namespace

// What the tests script and the operations change. The helpers in here take no lock themselves:
// their callers hold the provider's mutex, either through `run` or in a scripting method.
struct FakeProvider::State {
  // Goes up with each change to a message or an item and never down, so a number taken from it
  // splits the history into before and after. Making or renaming a folder does not move it.
  std::uint64_t seq = 0;
  // One counter for folders, messages, collections and items alike, so no two of them get the same
  // digits, whatever their letter.
  std::uint64_t next_id = 0;
  // The names of the operations in the order they came, those answered with an injected failure
  // included.
  std::vector<std::string> calls;
  // One entry for each call of fetch_raw_messages_as_they_arrive: the folder ids of the messages
  // asked for, in the order of the request, with an empty string for a message that is not stored.
  std::vector<std::vector<std::string>> fetch_requests;
  // Keeps a share of each buffer that fetch_raw_message handed out, so the bytes stay alive with
  // the provider and a test can look at the very same buffers.
  std::vector<qc::support::SharedBytes> served_raw;
  std::vector<qc::support::SharedBytes> imported_raw;
  // A queue for each operation, used up from the front. The transparent comparison lets `begin`
  // look names up by string_view.
  std::map<std::string, std::deque<ProviderError>, std::less<>> next_failures;
  std::map<std::string, ProviderError, std::less<>> always_failures;
  // A failure due once the operation has succeeded the given number of times more.
  std::map<std::string, std::pair<std::size_t, ProviderError>, std::less<>> later_failures;
  // Stands in for the answer of one move only; the messages are moved all the same.
  std::optional<std::vector<RemoteRef>> next_move_answer;
  // When false, a moved message gets a new id in the target folder; when true, it keeps the id and
  // only its folder changes.
  bool moves_keep_identity = false;
  // Rewrites an imported message before it is compared with the stored ones and stored. It runs
  // while the provider's lock is held, so it must not call the provider.
  std::function<std::string(std::string)> import_transform;
  std::function<std::string(std::string)> event_import_transform;
  // Extends `event_import_transform` to saves that replace an event; a save that creates one
  // stores the text as given.
  bool event_transform_on_save = false;
  bool event_uids_account_wide = false;
  // Added to the sizes that fetch_headers answers and to nothing else: sync_folder and the stored
  // header keep the true size.
  std::int64_t reported_size_delta = 0;
  std::uint32_t reported_unreadable = 0;
  std::function<void(std::string_view)> send_hook;
  std::function<void()> fetch_hook;
  std::function<void()> folder_sync_hook;
  std::function<void()> create_folder_hook;
  std::function<void(std::size_t)> arrival_hook;
  // Reported by sync_events for whichever calendar is synced, unlike the lists in
  // `unreadable_items`, which belong to one collection.
  std::vector<std::string> unreadable_events;
  std::map<std::string, std::vector<std::string>> unreadable_items;  // by collection

  qc::support::ConnectionProbe probe;
  qc::provider::CapabilitySet capabilities;
  std::optional<std::string> server_host;
  std::optional<std::uint64_t> received_bytes;
  bool tracks_folder_memberships = true;
  bool reconciles = false;
  std::optional<qc::support::ServerIdUpgrade> server_id_upgrade;
  // Set when the body of `connect` runs, so a connect that was answered with an injected failure
  // leaves the former value in place.
  std::optional<qc::support::AccountSettings> last_connect_settings;

  std::map<std::string, qc::support::RemoteFolder> folders;
  // Sorted by id, which the padding in fresh_id makes the order in which the ids were given out.
  // Listings and searches answer in this order.
  std::map<std::string, StoredMessage> messages;
  std::vector<Tombstone> tombstones;
  std::vector<SentMessage> sent;
  bool push_enabled = false;
  std::shared_ptr<PushQueue> push = std::make_shared<PushQueue>();

  std::map<std::string, Collection> collections;
  std::map<std::string, Item> items;
  // While unset, free_busy answers an entry without busy times for each attendee.
  std::optional<std::vector<qc::support::FreeBusy>> free_busy;
  std::vector<qc::support::DirectoryEntry> directory;
  qc::support::OofSettings oof;
  std::string sieve;

  qc::identity::LocalId account_id;

  // Pads the number to six digits: the first id of all, asked for with 'f', is "f000001". Without
  // the zeros "m10" would sort before "m9" in the maps. A number of more than six digits is
  // written in full.
  std::string fresh_id(char prefix) {
    std::string digits = std::to_string(++next_id);
    return std::string(1, prefix) + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits;
  }

  // Messages and folders are named without a revision; item_ref adds one for items.
  RemoteRef ref(std::string id, std::optional<std::string> rev = std::nullopt) const {
    return RemoteRef{account_id, std::move(id), std::move(rev)};
  }

  // Records the call and answers an injected failure, if one is due.
  std::optional<ProviderError> begin(std::string_view operation) {
    // Recorded before the failures are looked at, so call_count includes the calls that failed.
    calls.emplace_back(operation);
    // A standing failure comes first and leaves the queued failures and the countdown below as
    // they are.
    if (auto it = always_failures.find(operation); it != always_failures.end()) return it->second;
    // A queue that has been used up stays in the map, hence the test for an empty one before
    // `front`.
    if (auto it = next_failures.find(operation); it != next_failures.end() && !it->second.empty()) {
      auto error = std::move(it->second.front());
      it->second.pop_front();
      return error;
    }
    if (auto it = later_failures.find(operation); it != later_failures.end()) {
      // With fail_after(operation, 2, error) the count goes 2, 1, 0 over two calls that pass; the
      // third finds 0, fails and removes the entry, so the fourth passes again. A call that
      // already failed above does not count, while one that the body then refuses does.
      if (it->second.first == 0) {
        auto error = std::move(it->second.second);
        later_failures.erase(it);
        return error;
      }
      --it->second.first;
    }
    return std::nullopt;
  }

  // References of another account are refused the way servers refuse foreign items.
  std::optional<ProviderError> check_owned(const RemoteRef& r) const {
    if (r.account_id != account_id) return ProviderError::auth(AuthError::PermissionDenied);
    return std::nullopt;
  }

  // The pointer leads into the map. A std::map entry keeps its address while others come and go,
  // so it holds until this folder is erased.
  Result<qc::support::RemoteFolder*> folder(const RemoteRef& r) {
    if (auto e = check_owned(r)) return std::unexpected(*e);
    auto it = folders.find(r.remote_id);
    if (it == folders.end()) return std::unexpected(ProviderError::not_found());
    return &it->second;
  }

  Result<StoredMessage*> stored(const RemoteRef& r) {
    if (auto e = check_owned(r)) return std::unexpected(*e);
    auto it = messages.find(r.remote_id);
    if (it == messages.end()) return std::unexpected(ProviderError::not_found());
    return &it->second;
  }

  // Every message of the list, or the first error; nothing changes on error.
  Result<std::vector<StoredMessage*>> all_stored(const std::vector<RemoteRef>& refs) {
    // A message named twice in the list appears twice here. The pointers outlast later put_message
    // calls, but not a drop_message of the same message.
    std::vector<StoredMessage*> out;
    for (const auto& r : refs) {
      auto m = stored(r);
      if (!m) return std::unexpected(m.error());
      out.push_back(*m);
    }
    return out;
  }

  // Stores the message under a new id. Reference, folder and size of the given header are
  // overwritten and its other fields kept, which is how a moved or copied message keeps its flags,
  // keywords and subject.
  RemoteRef put_message(const std::string& folder_id, std::string raw, qc::support::RemoteMessage header) {
    auto id = fresh_id('m');
    header.remote = ref(id);
    header.folder = ref(folder_id);
    header.size = raw.size();
    ++seq;
    // Both stamps start equal, so a sync from an earlier checkpoint reports the message once, as
    // new, and not as a flag update.
    messages[id] = StoredMessage{std::move(header), std::move(raw), seq, seq};
    return ref(id);
  }

  // An unknown id is passed over without a trace: no tombstone is made and the sequence stays.
  void drop_message(const std::string& id) {
    auto it = messages.find(id);
    if (it == messages.end()) return;
    // Written before the erase because it takes the folder from the entry.
    tombstones.push_back(Tombstone{it->second.header.folder.remote_id, id, ++seq});
    messages.erase(it);
  }

  // Where several folders have the role, the one with the lowest id, the first made, is taken.
  std::optional<std::string> folder_with_role(qc::model::FolderRole role) const {
    for (const auto& [id, f] : folders) {
      if (f.role == role) return id;
    }
    return std::nullopt;
  }

  // --- collections ---

  Result<Collection*> collection(const RemoteRef& r, CollectionKind kind) {
    if (auto e = check_owned(r)) return std::unexpected(*e);
    auto it = collections.find(r.remote_id);
    // A collection of another kind is answered like a missing one: a calendar given to a contacts
    // operation is "not found".
    if (it == collections.end() || it->second.kind != kind)
      return std::unexpected(ProviderError::not_found());
    return &it->second;
  }

  Result<Item*> item(const RemoteRef& r, CollectionKind kind) {
    if (auto e = check_owned(r)) return std::unexpected(*e);
    auto it = items.find(r.remote_id);
    // An item has no kind of its own; that of its collection decides.
    if (it == items.end() || collections[it->second.collection_id].kind != kind) {
      return std::unexpected(ProviderError::not_found());
    }
    return &it->second;
  }

  // Must be called after a change, not before: the revision is made from the current stamp, so an
  // item last changed at sequence 7 is answered with "r7".
  RemoteRef item_ref(const std::string& id) const {
    return ref(id, "r" + std::to_string(items.at(id).changed_seq));
  }

  // Adds without looking for an item of the same UID; import_item does that before it calls here.
  RemoteRef put_item(const std::string& collection_id, std::string uid, std::string text) {
    auto id = fresh_id('i');
    ++seq;
    items[id] = Item{collection_id, std::move(uid), std::move(text), seq, seq};
    return item_ref(id);
  }

  // Creates (no `existing`) or replaces an item; a stale revision is a conflict.
  Result<RemoteRef> save_item(const RemoteRef& collection_ref, CollectionKind kind, std::string text,
                              const std::optional<RemoteRef>& existing) {
    auto c = collection(collection_ref, kind);
    if (!c) return std::unexpected(c.error());
    if (!existing) {
      // Read in a statement of its own, because the order in which call arguments are evaluated is
      // not fixed and the text could already have been moved away.
      auto uid = uid_of(text);
      return put_item(collection_ref.remote_id, std::move(uid), std::move(text));
    }
    auto i = item(*existing, kind);
    if (!i) return std::unexpected(i.error());
    // Naming a different collection does not move the item there; the save is refused.
    if ((*i)->collection_id != collection_ref.remote_id) return std::unexpected(ProviderError::not_found());
    // An item read at "r7" and since saved by someone else at sequence 9 is now "r9", so a save
    // that still brings "r7" is a conflict. A reference without a revision overwrites whatever is
    // there.
    if (existing->remote_rev && *existing->remote_rev != "r" + std::to_string((*i)->changed_seq)) {
      return std::unexpected(ProviderError::conflict());
    }
    (*i)->text = std::move(text);
    (*i)->uid = uid_of((*i)->text);
    (*i)->changed_seq = ++seq;
    // Built after the new stamp is set, so the caller gets the revision its next save must bring.
    return item_ref(existing->remote_id);
  }

  // The revision in the reference is not compared, so an old one deletes the item as well. The
  // tombstone takes the collection id from the entry and therefore comes before the erase.
  Result<void> delete_item(const RemoteRef& r, CollectionKind kind) {
    auto i = item(r, kind);
    if (!i) return std::unexpected(i.error());
    tombstones.push_back(Tombstone{(*i)->collection_id, r.remote_id, ++seq});
    items.erase(r.remote_id);
    return {};
  }

  // An import answers whether the collection held an item of the UID before it.
  Result<qc::support::ImportOutcome> import_outcome(const RemoteRef& collection_ref, CollectionKind kind,
                                                    std::string text, const std::string& uid,
                                                    std::string_view mismatch) {
    // Must be asked before import_item runs: afterwards the collection holds the UID in either
    // case, and the two outcomes could no longer be told apart.
    const bool held = std::ranges::any_of(items, [&](const auto& entry) {
      return entry.second.collection_id == collection_ref.remote_id && entry.second.uid == uid;
    });
    auto made = QP_TRY(import_item(collection_ref, kind, std::move(text), uid, mismatch));
    return held ? qc::support::ImportOutcome::already_present(std::move(made))
                : qc::support::ImportOutcome::imported(std::move(made));
  }

  Result<RemoteRef> import_item(const RemoteRef& collection_ref, CollectionKind kind, std::string text,
                                const std::string& uid, std::string_view mismatch) {
    auto c = collection(collection_ref, kind);
    if (!c) return std::unexpected(c.error());
    // The UID the caller names must be the one in the text; `mismatch` is the message for this
    // refusal, worded by the calendar or contacts operation.
    if (uid_of(text) != uid) return std::unexpected(ProviderError::protocol(std::string(mismatch)));
    // Repeating an import is harmless: the item already there is answered with its current
    // revision, its text stays, and the new text is dropped.
    for (const auto& [id, i] : items) {
      if (i.collection_id == collection_ref.remote_id && i.uid == uid) return item_ref(id);
    }
    return put_item(collection_ref.remote_id, uid, std::move(text));
  }

  // Carries ids rather than contents; the sync operations look the items up while the same lock is
  // still held, so the ids are still good.
  struct ItemChanges {
    std::vector<std::string> created;
    std::vector<std::string> updated;
    std::vector<std::string> removed;
    std::string checkpoint;
  };

  Result<ItemChanges> item_changes(const RemoteRef& collection_ref, CollectionKind kind,
                                   const std::optional<std::string>& checkpoint) {
    auto c = collection(collection_ref, kind);
    if (!c) return std::unexpected(c.error());
    auto since = read_checkpoint(checkpoint);
    if (!since) return std::unexpected(since.error());
    ItemChanges out;
    for (const auto& [id, i] : items) {
      if (i.collection_id != collection_ref.remote_id) continue;
      // From "cp:5", an item created at 6 and changed at 8 is created, one created at 3 and
      // changed at 8 is updated, and one created at 3 and changed at 4 is left out. An item thus
      // stands in one of the two lists at most.
      if (i.created_seq > *since) {
        out.created.push_back(id);
      } else if (i.changed_seq > *since) {
        out.updated.push_back(id);
      }
    }
    // A first listing has no earlier state from which something could be missing, so old
    // tombstones are not mentioned in it.
    if (checkpoint) {
      for (const auto& t : tombstones) {
        if (t.container_id == collection_ref.remote_id && t.seq > *since) out.removed.push_back(t.remote_id);
      }
    }
    // The counter of the whole account, not of this collection. Changes elsewhere only raise it,
    // so nothing of this collection can fall between two checkpoints.
    out.checkpoint = checkpoint_text(seq);
    return out;
  }
};

// Runs `body` on the state under the provider's lock after recording the call and applying any
// injected failure. No coroutine suspends while the lock is held: the bodies never await.
template <class F>
static auto run(std::mutex& mutex, FakeProvider::State& state, std::string_view operation, F&& body)
    -> decltype(body(state)) {
  // A std::mutex cannot be taken twice by one thread, so a body, and any transform it calls, must
  // not use the provider's methods that lock it.
  std::lock_guard lock(mutex);
  // Answered before the body runs: an injected failure leaves messages, folders and items as they
  // were, though the call is recorded.
  if (auto failure = state.begin(operation)) return std::unexpected(std::move(*failure));
  return body(state);
}

// The account id goes into the state as well, where the helpers use it to build references and to
// refuse those of other accounts.
FakeProvider::FakeProvider(Options options) : options_(options), state_(std::make_unique<State>()) {
  state_->account_id = options.account_id;
}
FakeProvider::~FakeProvider() = default;

std::shared_ptr<FakeProvider> FakeProvider::create(Options options) {
  return std::make_shared<FakeProvider>(options);
}

// --- scripting -------------------------------------------------------------------------------

std::vector<std::string> FakeProvider::calls() const {
  // Answers a copy, so the list a test is looking at does not change while operations go on.
  std::lock_guard lock(mutex_);
  return state_->calls;
}

std::vector<std::vector<std::string>> FakeProvider::fetch_requests() const {
  std::lock_guard lock(mutex_);
  return state_->fetch_requests;
}

std::vector<qc::support::SharedBytes> FakeProvider::served_raw() const {
  std::lock_guard lock(mutex_);
  return state_->served_raw;
}

std::vector<qc::support::SharedBytes> FakeProvider::imported_raw() const {
  std::lock_guard lock(mutex_);
  return state_->imported_raw;
}

// The name must be the one the operation records, such as "sync_folder"; one that was not
// recorded, a misspelt one included, counts 0. The count starts again after clear_calls.
std::size_t FakeProvider::call_count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(state_->calls.begin(), state_->calls.end(), operation));
}

// Forgets the names only; the fetch requests and the served and imported buffers are kept.
void FakeProvider::clear_calls() {
  std::lock_guard lock(mutex_);
  state_->calls.clear();
}

// Failures for one operation queue up: two calls of this make its next two calls fail, in the
// order given.
void FakeProvider::fail_next(std::string_view operation, ProviderError error) {
  std::lock_guard lock(mutex_);
  state_->next_failures[std::string(operation)].push_back(std::move(error));
}

// An operation has one countdown, so a second call replaces both the number and the error. With 0
// successes the next call fails.
void FakeProvider::fail_after(std::string_view operation, std::size_t successes, ProviderError error) {
  std::lock_guard lock(mutex_);
  state_->later_failures.insert_or_assign(std::string(operation),
                                          std::make_pair(successes, std::move(error)));
}

// Lasts until clear_failures; a second call for the same operation replaces the error.
void FakeProvider::fail_always(std::string_view operation, ProviderError error) {
  std::lock_guard lock(mutex_);
  state_->always_failures.insert_or_assign(std::string(operation), std::move(error));
}

// As with the other hooks, an empty function takes the hook away, since it is tested before it is
// called.
void FakeProvider::set_send_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  state_->send_hook = std::move(hook);
}

void FakeProvider::set_arrival_hook(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  state_->arrival_hook = std::move(hook);
}

void FakeProvider::set_folder_sync_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  state_->folder_sync_hook = std::move(hook);
}

void FakeProvider::set_create_folder_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  state_->create_folder_hook = std::move(hook);
}

void FakeProvider::set_fetch_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  state_->fetch_hook = std::move(hook);
}

// Stays in place until a move succeeds: one that fails, injected or real, does not use it up.
void FakeProvider::answer_next_move_with(std::vector<RemoteRef> answer) {
  std::lock_guard lock(mutex_);
  state_->next_move_answer = std::move(answer);
}

void FakeProvider::set_moves_keep_identity(bool keep) {
  std::lock_guard lock(mutex_);
  state_->moves_keep_identity = keep;
}

void FakeProvider::set_import_transform(std::function<std::string(std::string)> transform) {
  std::lock_guard lock(mutex_);
  state_->import_transform = std::move(transform);
}

void FakeProvider::set_event_uids_account_wide(bool account_wide) {
  std::lock_guard lock(mutex_);
  state_->event_uids_account_wide = account_wide;
}

// `on_save` is set anew with each call, so leaving out the flag's earlier value does not keep it.
void FakeProvider::set_event_import_transform(std::function<std::string(std::string)> transform,
                                              bool on_save) {
  std::lock_guard lock(mutex_);
  state_->event_import_transform = std::move(transform);
  state_->event_transform_on_save = on_save;
}

void FakeProvider::report_sizes_off_by(std::int64_t delta) {
  std::lock_guard lock(mutex_);
  state_->reported_size_delta = delta;
}

void FakeProvider::report_unreadable(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  state_->reported_unreadable = count;
}

// Takes back the failures of all three sorts; hooks, transforms and a scripted move answer remain.
void FakeProvider::clear_failures() {
  std::lock_guard lock(mutex_);
  state_->next_failures.clear();
  state_->always_failures.clear();
  state_->later_failures.clear();
}

void FakeProvider::set_probe(qc::support::ConnectionProbe probe) {
  std::lock_guard lock(mutex_);
  state_->probe = std::move(probe);
}

void FakeProvider::set_capabilities(qc::provider::CapabilitySet capabilities) {
  std::lock_guard lock(mutex_);
  state_->capabilities = capabilities;
}

void FakeProvider::set_server_host(std::optional<std::string> host) {
  std::lock_guard lock(mutex_);
  state_->server_host = std::move(host);
}

void FakeProvider::set_received_bytes(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  state_->received_bytes = bytes;
}

void FakeProvider::set_tracks_folder_memberships(bool tracks) {
  std::lock_guard lock(mutex_);
  state_->tracks_folder_memberships = tracks;
}

void FakeProvider::set_reconciles(bool reconciles) {
  std::lock_guard lock(mutex_);
  state_->reconciles = reconciles;
}

void FakeProvider::set_server_id_upgrade(std::optional<qc::support::ServerIdUpgrade> upgrade) {
  std::lock_guard lock(mutex_);
  state_->server_id_upgrade = std::move(upgrade);
}

std::optional<qc::support::AccountSettings> FakeProvider::last_connect_settings() const {
  std::lock_guard lock(mutex_);
  return state_->last_connect_settings;
}

// Made from the options alone, without the lock and without looking whether such an id exists, so
// a test can also name something the server does not hold.
RemoteRef FakeProvider::ref(std::string remote_id, std::optional<std::string> rev) const {
  return RemoteRef{options_.account_id, std::move(remote_id), std::move(rev)};
}

// Like the other scripting methods this does not go through `run`: it is not recorded and no
// injected failure stops it. Unlike create_folder it accepts a path that is already taken.
RemoteRef FakeProvider::add_folder(std::string name, std::optional<qc::model::FolderRole> role,
                                   std::optional<RemoteRef> parent) {
  std::lock_guard lock(mutex_);
  auto& s = *state_;
  auto id = s.fresh_id('f');
  qc::support::RemoteFolder f;
  f.remote = s.ref(id);
  f.full_path = name;
  // "Work" under a folder with the path "Inbox" gets "Inbox/Work". When the parent is not known
  // the path stays the bare name, though the parent reference is kept.
  if (parent) {
    if (auto it = s.folders.find(parent->remote_id); it != s.folders.end()) {
      f.full_path = it->second.full_path + "/" + name;
    }
  }
  // Moved from last, since the paths above are built from it.
  f.name = std::move(name);
  f.parent = std::move(parent);
  f.role = role;
  s.folders[id] = std::move(f);
  return s.ref(id);
}

void FakeProvider::set_folder_subscribed(const RemoteRef& folder, bool subscribed) {
  std::lock_guard lock(mutex_);
  if (auto it = state_->folders.find(folder.remote_id); it != state_->folders.end())
    it->second.is_subscribed = subscribed;
}

RemoteRef FakeProvider::add_message(const RemoteRef& folder, std::string raw,
                                    qc::support::RemoteMessage header) {
  std::lock_guard lock(mutex_);
  return state_->put_message(folder.remote_id, std::move(raw), std::move(header));
}

// Leaves a tombstone, so the next sync from an earlier checkpoint sees the message as one that
// another client removed.
void FakeProvider::remove_message(const RemoteRef& message) {
  std::lock_guard lock(mutex_);
  state_->drop_message(message.remote_id);
}

std::optional<qc::support::RemoteMessage> FakeProvider::message(const RemoteRef& message) const {
  std::lock_guard lock(mutex_);
  auto it = state_->messages.find(message.remote_id);
  if (it == state_->messages.end()) return std::nullopt;
  return it->second.header;
}

std::vector<std::string> FakeProvider::messages_in(const RemoteRef& folder) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, m] : state_->messages) {
    if (m.header.folder.remote_id == folder.remote_id) out.push_back(id);
  }
  return out;
}

std::vector<FakeProvider::SentMessage> FakeProvider::sent() const {
  std::lock_guard lock(mutex_);
  return state_->sent;
}

void FakeProvider::enable_push(bool enabled) {
  std::lock_guard lock(mutex_);
  state_->push_enabled = enabled;
}

void FakeProvider::queue_push_notice() {
  std::shared_ptr<PushQueue> queue;
  {
    // The pointer is taken under the provider's lock, which is released before the queue's own is
    // taken, so the two are not held together here.
    std::lock_guard lock(mutex_);
    queue = state_->push;
  }
  std::lock_guard lock(queue->mutex);
  // Does not ask whether push is enabled: a notice queued before watch_push waits for the first
  // stream that reads.
  queue->notices.push_back({});
}

RemoteRef FakeProvider::add_calendar(std::string name, bool is_default) {
  std::lock_guard lock(mutex_);
  auto id = state_->fresh_id('c');
  state_->collections[id] = Collection{CollectionKind::calendar, std::move(name), is_default};
  return state_->ref(id);
}

RemoteRef FakeProvider::add_event(const RemoteRef& calendar, std::string uid, std::string ical) {
  std::lock_guard lock(mutex_);
  return state_->put_item(calendar.remote_id, std::move(uid), std::move(ical));
}

void FakeProvider::report_unreadable_event(std::string remote_id) {
  std::lock_guard lock(mutex_);
  state_->unreadable_events.push_back(std::move(remote_id));
}

void FakeProvider::report_unreadable_item(const RemoteRef& collection, std::string remote_id) {
  std::lock_guard lock(mutex_);
  state_->unreadable_items[collection.remote_id].push_back(std::move(remote_id));
}

RemoteRef FakeProvider::add_address_book(std::string name, bool is_default) {
  std::lock_guard lock(mutex_);
  auto id = state_->fresh_id('a');
  state_->collections[id] = Collection{CollectionKind::address_book, std::move(name), is_default};
  return state_->ref(id);
}

RemoteRef FakeProvider::add_contact(const RemoteRef& address_book, std::string uid, std::string vcard) {
  std::lock_guard lock(mutex_);
  return state_->put_item(address_book.remote_id, std::move(uid), std::move(vcard));
}

RemoteRef FakeProvider::add_task_list(std::string name) {
  std::lock_guard lock(mutex_);
  auto id = state_->fresh_id('t');
  state_->collections[id] = Collection{CollectionKind::task_list, std::move(name), false};
  return state_->ref(id);
}

RemoteRef FakeProvider::add_task(const RemoteRef& task_list, std::string vtodo) {
  std::lock_guard lock(mutex_);
  // Tasks come without a separate UID, so it is read from the text, and in its own statement
  // because the text is moved in the next.
  auto uid = uid_of(vtodo);
  return state_->put_item(task_list.remote_id, std::move(uid), std::move(vtodo));
}

std::optional<std::string> FakeProvider::item_text(const RemoteRef& item) const {
  std::lock_guard lock(mutex_);
  auto it = state_->items.find(item.remote_id);
  if (it == state_->items.end()) return std::nullopt;
  return it->second.text;
}

void FakeProvider::set_free_busy(std::vector<qc::support::FreeBusy> answer) {
  std::lock_guard lock(mutex_);
  state_->free_busy = std::move(answer);
}

void FakeProvider::set_directory(std::vector<qc::support::DirectoryEntry> entries) {
  std::lock_guard lock(mutex_);
  state_->directory = std::move(entries);
}

// --- AccountProvider ---------------------------------------------------------------------------

qc::model::AccountKind FakeProvider::kind() const { return options_.kind; }

boost::asio::awaitable<std::optional<std::string>> FakeProvider::server_host() {
  std::lock_guard lock(mutex_);
  // Recorded directly rather than through `begin`: this answer has no place for an error, so
  // failures injected under this name are not looked at.
  state_->calls.emplace_back("server_host");
  co_return state_->server_host;
}

std::optional<std::uint64_t> FakeProvider::received_bytes() const {
  std::lock_guard lock(mutex_);
  return state_->received_bytes;
}

FakeProvider::Future<qc::support::ConnectionProbe> FakeProvider::connect(
    qc::support::Credentials, qc::support::AccountSettings settings) {
  co_return run(mutex_, *state_, "connect", [&](State& s) -> Result<qc::support::ConnectionProbe> {
    s.last_connect_settings = std::move(settings);
    return s.probe;
  });
}

boost::asio::awaitable<qc::provider::CapabilitySet> FakeProvider::capabilities() {
  std::lock_guard lock(mutex_);
  state_->calls.emplace_back("capabilities");
  co_return state_->capabilities;
}

// One object plays each service that the options switch on; a null pointer says that the account
// does not have the service.
qc::provider::MailProvider* FakeProvider::mail() { return options_.mail ? this : nullptr; }
qc::provider::CalendarProvider* FakeProvider::calendar() { return options_.calendar ? this : nullptr; }
qc::provider::ContactsProvider* FakeProvider::contacts() { return options_.contacts ? this : nullptr; }
qc::provider::TasksProvider* FakeProvider::tasks() { return options_.tasks ? this : nullptr; }
qc::provider::ExtrasProvider* FakeProvider::extras() { return options_.extras ? this : nullptr; }

// --- MailProvider ------------------------------------------------------------------------------

FakeProvider::Future<std::vector<qc::support::RemoteFolder>> FakeProvider::list_folders() {
  co_return run(mutex_, *state_, "list_folders",
                [&](State& s) -> Result<std::vector<qc::support::RemoteFolder>> {
                  std::vector<qc::support::RemoteFolder> out;
                  for (const auto& [id, f] : s.folders) out.push_back(f);
                  return out;
                });
}

FakeProvider::Future<qc::support::RemoteFolder> FakeProvider::create_folder(std::optional<RemoteRef> parent,
                                                                            std::string name) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied so that it can run without the lock. A hook can then add the same folder just before
    // this request is judged, which makes it a conflict.
    hook = state_->create_folder_hook;
  }
  // Runs before the call is recorded and before failures are looked at, so a create that is made
  // to fail runs it too.
  if (hook) hook();
  co_return run(mutex_, *state_, "create_folder", [&](State& s) -> Result<qc::support::RemoteFolder> {
    if (name.empty()) return std::unexpected(ProviderError::protocol("Folder name is empty"));
    std::string path = name;
    if (parent) {
      auto p = s.folder(*parent);
      if (!p) return std::unexpected(p.error());
      path = (*p)->full_path + "/" + name;
    }
    // The comparison is by whole path, so "Work" can exist both at the top and under "Inbox".
    for (const auto& [id, f] : s.folders) {
      if (f.full_path == path) return std::unexpected(ProviderError::conflict());
    }
    auto id = s.fresh_id('f');
    qc::support::RemoteFolder f;
    f.remote = s.ref(id);
    f.name = std::move(name);
    f.full_path = std::move(path);
    f.parent = std::move(parent);
    // Stored as a copy, since the same record is also the answer.
    s.folders[id] = f;
    return f;
  });
}

FakeProvider::Future<std::optional<qc::support::RemoteFolder>> FakeProvider::rename_folder(
    RemoteRef folder, std::string new_name) {
  co_return run(mutex_, *state_, "rename_folder",
                [&](State& s) -> Result<std::optional<qc::support::RemoteFolder>> {
                  if (new_name.empty())
                    return std::unexpected(ProviderError::protocol("Folder name is empty"));
                  auto f = s.folder(folder);
                  if (!f) return std::unexpected(f.error());
                  std::string old_path = (*f)->full_path;
                  // Cuts the old name off the end of the path: "Inbox/Work" has 10 characters,
                  // less the 4 of "Work" leaves "Inbox/", and the new name makes "Inbox/Jobs".
                  // This relies on the path ending with the name, which both ways of making a
                  // folder see to.
                  std::string new_path = old_path.substr(0, old_path.size() - (*f)->name.size()) + new_name;
                  // Moves the folders below along: "Inbox/Work/Old" becomes "Inbox/Jobs/Old". The
                  // slash in the test keeps "Inbox/Workshop" out. Ids do not change, so messages
                  // need no update.
                  for (auto& [id, other] : s.folders) {
                    if (other.full_path.starts_with(old_path + "/"))
                      other.full_path = new_path + other.full_path.substr(old_path.size());
                  }
                  (*f)->name = std::move(new_name);
                  (*f)->full_path = std::move(new_path);
                  return std::optional<qc::support::RemoteFolder>(**f);
                });
}

FakeProvider::Future<void> FakeProvider::delete_folder(RemoteRef folder) {
  co_return run(mutex_, *state_, "delete_folder", [&](State& s) -> Result<void> {
    auto f = s.folder(folder);
    if (!f) return std::unexpected(f.error());
    std::string path = (*f)->full_path;
    // Collected first, because erasing entries while walking the map would invalidate the walk.
    // The folders below are found by their path.
    std::vector<std::string> doomed;
    for (const auto& [id, other] : s.folders) {
      if (other.full_path == path || other.full_path.starts_with(path + "/")) doomed.push_back(id);
    }
    for (const auto& id : doomed) {
      // Collected for the same reason: drop_message erases from the map that is being read.
      std::vector<std::string> held;
      for (const auto& [mid, m] : s.messages) {
        if (m.header.folder.remote_id == id) held.push_back(mid);
      }
      for (const auto& mid : held) s.drop_message(mid);
      s.folders.erase(id);
    }
    return {};
  });
}

bool FakeProvider::tracks_folder_memberships() const {
  std::lock_guard lock(mutex_);
  return state_->tracks_folder_memberships;
}

std::optional<qc::support::ServerIdUpgrade> FakeProvider::server_id_upgrade(
    const std::vector<qc::support::RemoteFolder>&) const {
  std::lock_guard lock(mutex_);
  return state_->server_id_upgrade;
}

// The window is not used: a sync looks at the messages of the folder whatever their age.
FakeProvider::Future<qc::support::MailChanges> FakeProvider::sync_folder(
    RemoteRef folder, std::optional<std::string> checkpoint, qc::model::SyncWindow) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = state_->folder_sync_hook;
  }
  // Runs before the listing is taken, so what the hook adds or removes is part of this answer.
  if (hook) hook();
  co_return run(mutex_, *state_, "sync_folder", [&](State& s) -> Result<qc::support::MailChanges> {
    auto f = s.folder(folder);
    if (!f) return std::unexpected(f.error());
    auto since = read_checkpoint(checkpoint);
    if (!since) return std::unexpected(since.error());
    qc::support::MailChanges out;
    for (const auto& [id, m] : s.messages) {
      if (m.header.folder.remote_id != folder.remote_id) continue;
      // From "cp:5", a message stored at 6 and flagged at 8 is sent whole with its current flags;
      // one stored at 3 and flagged at 8 gives a flag update; one untouched since 5 gives nothing.
      if (m.created_seq > *since) {
        out.messages.push_back(m.header);
      } else if (m.state_seq > *since) {
        out.flag_updates.push_back(
            qc::support::RemoteMessageUpdate{m.header.remote, m.header.keywords, m.header.flags});
      }
    }
    // Without a checkpoint the answer is the full listing and names no removals.
    if (checkpoint) {
      for (const auto& t : s.tombstones) {
        if (t.container_id == folder.remote_id && t.seq > *since) out.removed.push_back(t.remote_id);
      }
    }
    out.checkpoint = checkpoint_text(s.seq);
    out.unreadable = s.reported_unreadable;
    return out;
  });
}

FakeProvider::Future<std::vector<qc::support::RemoteMessage>> FakeProvider::fetch_headers(
    RemoteRef folder, std::vector<RemoteRef> messages) {
  co_return run(mutex_, *state_, "fetch_headers",
                [&](State& s) -> Result<std::vector<qc::support::RemoteMessage>> {
                  auto f = s.folder(folder);
                  if (!f) return std::unexpected(f.error());
                  std::vector<qc::support::RemoteMessage> out;
                  for (const auto& r : messages) {
                    if (auto e = s.check_owned(r)) return std::unexpected(*e);
                    auto it = s.messages.find(r.remote_id);
                    // A message that is gone or lies in another folder is left out rather than
                    // refused, so the answer can be shorter than the request. A reference of
                    // another account does fail the call.
                    if (it != s.messages.end() && it->second.header.folder.remote_id == folder.remote_id) {
                      out.push_back(it->second.header);
                      // Changes the copy in the answer. A negative delta wraps round in the
                      // unsigned type and still subtracts: with -10 a size of 100 is reported as
                      // 90.
                      out.back().size += static_cast<std::uint64_t>(s.reported_size_delta);
                    }
                  }
                  return out;
                });
}

FakeProvider::Future<std::optional<std::vector<qc::support::ReconciledMessage>>>
FakeProvider::reconcile_batch(std::vector<RemoteRef> folders, std::vector<std::string> remote_ids) {
  using Answer = std::optional<std::vector<qc::support::ReconciledMessage>>;
  co_return run(mutex_, *state_, "reconcile_batch", [&](State& s) -> Result<Answer> {
    // An empty optional says that this server cannot reconcile, which differs from an empty list
    // of records.
    if (!s.reconciles) return Answer{};
    std::vector<qc::support::ReconciledMessage> out;
    // Gives one record for each id asked for, in the same order. An id that is unknown, or not in
    // the named folders, has a record without messages.
    for (const auto& id : remote_ids) {
      qc::support::ReconciledMessage record;
      record.remote_id = id;
      auto it = s.messages.find(id);
      if (it != s.messages.end()) {
        for (const auto& folder : folders) {
          if (it->second.header.folder.remote_id == folder.remote_id)
            record.messages.push_back(it->second.header);
        }
      }
      out.push_back(std::move(record));
    }
    return Answer{std::move(out)};
  });
}

FakeProvider::Future<quillpost_contracts::support::SharedBytes> FakeProvider::fetch_raw_message(
    RemoteRef message) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = state_->fetch_hook;
  }
  if (hook) hook();
  co_return run(mutex_, *state_, "fetch_raw_message",
                [&](State& s) -> Result<quillpost_contracts::support::SharedBytes> {
                  auto m = s.stored(message);
                  if (!m) return std::unexpected(m.error());
                  // A new buffer for each fetch. The list and the caller share it, and it is apart
                  // from the stored text.
                  return s.served_raw.emplace_back(std::make_shared<const std::string>((*m)->raw));
                });
}

FakeProvider::Future<void> FakeProvider::fetch_raw_messages_as_they_arrive(std::vector<RemoteRef> messages,
                                                                           RawMessageArrival arrived) {
  std::function<void()> hook;
  std::function<void(std::size_t)> arrival;
  {
    std::lock_guard lock(mutex_);
    // Noted at the time of the request, so a message that the hook below moves or removes is still
    // listed under its earlier folder.
    auto& folders = state_->fetch_requests.emplace_back();
    for (const auto& message : messages) {
      const auto it = state_->messages.find(message.remote_id);
      folders.push_back(it == state_->messages.end() ? std::string() : it->second.header.folder.remote_id);
    }
    hook = state_->fetch_hook;
    arrival = state_->arrival_hook;
  }
  if (hook) hook();
  if (arrival) {
    // Puts the arrival hook in front of the caller's function, with the same index. The caller's
    // function is moved into the new one before that takes its place.
    arrived = [arrival = std::move(arrival), arrived = std::move(arrived)](
                  std::size_t i,
                  std::expected<quillpost_contracts::support::SharedBytes, ProviderError> answer) {
      arrival(i);
      arrived(i, std::move(answer));
    };
  }
  // The inherited method does the fetching; this override adds the record of the request and the
  // hooks.
  co_return co_await MailProvider::fetch_raw_messages_as_they_arrive(std::move(messages), std::move(arrived));
}

FakeProvider::Future<quillpost_contracts::support::SharedBytes> FakeProvider::fetch_message_part(
    RemoteRef, std::string) {
  co_return run(mutex_, *state_, "fetch_message_part",
                [&](State&) -> Result<quillpost_contracts::support::SharedBytes> {
                  // A fixed refusal, yet the call is recorded, so a test can see that it was
                  // tried.
                  return std::unexpected(ProviderError::unsupported("Message parts"));
                });
}

FakeProvider::Future<std::unique_ptr<qc::provider::PushStream>> FakeProvider::watch_push(
    std::vector<RemoteRef>) {
  co_return run(mutex_, *state_, "watch_push",
                [&](State& s) -> Result<std::unique_ptr<qc::provider::PushStream>> {
                  // The watched folders are not used. A stream gets the state's queue, so it also
                  // reads notices queued before it was opened.
                  if (!s.push_enabled) return std::unexpected(ProviderError::unsupported("Push"));
                  return std::make_unique<FakePushStream>(s.push);
                });
}

FakeProvider::Future<void> FakeProvider::set_flags(std::vector<RemoteRef> messages,
                                                   qc::support::FlagsPatch patch) {
  co_return run(mutex_, *state_, "set_flags", [&](State& s) -> Result<void> {
    // The messages are looked up before any is changed: one that is unknown or foreign leaves the
    // whole batch as it was.
    auto all = s.all_stored(messages);
    if (!all) return std::unexpected(all.error());
    // The whole batch shares one number. Only `state_seq` takes it, so a sync reports flag updates
    // and not new messages. It goes up even when the patch changes nothing.
    ++s.seq;
    for (auto* m : *all) {
      m->header.flags = qc::support::apply(patch, m->header.flags);
      m->state_seq = s.seq;
    }
    return {};
  });
}

FakeProvider::Future<void> FakeProvider::set_keywords(std::vector<RemoteRef> messages,
                                                      std::vector<std::string> add,
                                                      std::vector<std::string> remove) {
  co_return run(mutex_, *state_, "set_keywords", [&](State& s) -> Result<void> {
    auto all = s.all_stored(messages);
    if (!all) return std::unexpected(all.error());
    ++s.seq;
    for (auto* m : *all) {
      auto& kw = m->header.keywords;
      // Additions come before removals, so a keyword named in both lists ends up removed. One
      // already present is not added twice.
      for (const auto& k : add) {
        if (std::find(kw.begin(), kw.end(), k) == kw.end()) kw.push_back(k);
      }
      std::erase_if(kw, [&](const std::string& k) {
        return std::find(remove.begin(), remove.end(), k) != remove.end();
      });
      m->state_seq = s.seq;
    }
    return {};
  });
}

FakeProvider::Future<std::vector<RemoteRef>> FakeProvider::move_messages(std::vector<RemoteRef> messages,
                                                                         RemoteRef target) {
  co_return run(mutex_, *state_, "move_messages", [&](State& s) -> Result<std::vector<RemoteRef>> {
    auto t = s.folder(target);
    if (!t) return std::unexpected(t.error());
    // Fetched to refuse the whole move before anything changes. The loop looks the ids up again,
    // since it erases entries and these pointers could go stale.
    auto all = s.all_stored(messages);
    if (!all) return std::unexpected(all.error());
    std::vector<RemoteRef> out;
    for (const auto& r : messages) {
      auto it = s.messages.find(r.remote_id);
      if (it == s.messages.end()) continue;  // named twice in the list: already moved
      auto& m = it->second;
      // Already in the target: answered as it is, without a new stamp or a tombstone.
      if (m.header.folder.remote_id == target.remote_id) {
        out.push_back(m.header.remote);
        continue;
      }
      if (s.moves_keep_identity) {
        // The old folder gets a tombstone and the message a later stamp in the new one, so both
        // folders report the move. The tombstone must be written while the header still names the
        // old folder.
        s.tombstones.push_back(Tombstone{m.header.folder.remote_id, r.remote_id, ++s.seq});
        m.header.folder = s.ref(target.remote_id);
        m.created_seq = m.state_seq = ++s.seq;
        out.push_back(m.header.remote);
        continue;
      }
      // Copied out because drop_message erases the entry that `m` refers to. The message then
      // comes back under a new id with its old flags and text.
      auto header = m.header;
      auto raw = m.raw;
      s.drop_message(r.remote_id);
      out.push_back(s.put_message(target.remote_id, std::move(raw), std::move(header)));
    }
    // Swapped in at the end, so the messages have really moved whatever the caller is told, and
    // the next move answers truthfully again.
    if (s.next_move_answer) {
      out = std::move(*s.next_move_answer);
      s.next_move_answer.reset();
    }
    return out;
  });
}

FakeProvider::Future<std::vector<RemoteRef>> FakeProvider::copy_messages(std::vector<RemoteRef> messages,
                                                                         RemoteRef target) {
  co_return run(mutex_, *state_, "copy_messages", [&](State& s) -> Result<std::vector<RemoteRef>> {
    auto t = s.folder(target);
    if (!t) return std::unexpected(t.error());
    auto all = s.all_stored(messages);
    if (!all) return std::unexpected(all.error());
    std::vector<RemoteRef> out;
    // The pointers stay good although put_message adds to the same map. A message named twice is
    // copied twice.
    for (auto* m : *all) {
      auto header = m->header;
      auto raw = m->raw;
      out.push_back(s.put_message(target.remote_id, std::move(raw), std::move(header)));
    }
    return out;
  });
}

FakeProvider::Future<void> FakeProvider::delete_messages(std::vector<RemoteRef> messages, bool permanent) {
  co_return run(mutex_, *state_, "delete_messages", [&](State& s) -> Result<void> {
    auto all = s.all_stored(messages);
    if (!all) return std::unexpected(all.error());
    auto trash = s.folder_with_role(qc::model::FolderRole::Trash);
    for (const auto& r : messages) {
      auto it = s.messages.find(r.remote_id);
      if (it == s.messages.end()) continue;  // named twice in the list: already gone
      auto& m = it->second;
      // Gone for good when asked for, when the account has no trash folder, or when the message is
      // already in it. Otherwise it goes to the trash under a new id, even when moves keep their
      // identity.
      if (permanent || !trash || m.header.folder.remote_id == *trash) {
        s.drop_message(r.remote_id);
      } else {
        auto header = m.header;
        auto raw = m.raw;
        s.drop_message(r.remote_id);
        s.put_message(*trash, std::move(raw), std::move(header));
      }
    }
    return {};
  });
}

FakeProvider::Future<RemoteRef> FakeProvider::save_draft(RemoteRef folder, std::string raw,
                                                         std::optional<RemoteRef> replaces) {
  co_return run(mutex_, *state_, "save_draft", [&](State& s) -> Result<RemoteRef> {
    auto f = s.folder(folder);
    if (!f) return std::unexpected(f.error());
    // The earlier draft goes before the new one is stored, both under one lock, so no sync sees
    // the two together. A draft that no longer exists is passed over, while one of another account
    // fails the save.
    if (replaces) {
      if (auto e = s.check_owned(*replaces)) return std::unexpected(*e);
      s.drop_message(replaces->remote_id);
    }
    qc::support::RemoteMessage header;
    header.flags.draft = true;
    header.flags.seen = true;
    return s.put_message(folder.remote_id, std::move(raw), std::move(header));
  });
}

FakeProvider::Future<qc::support::SendReceipt> FakeProvider::send_message(std::string raw,
                                                                          qc::support::SmtpEnvelope envelope,
                                                                          bool keep_in_sent) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = state_->send_hook;
  }
  // Runs before the call is recorded or judged, so it sees a state in which nothing has been sent
  // yet, and it runs for a send that then fails.
  if (hook) hook("connected");
  co_return run(mutex_, *state_, "send_message", [&](State& s) -> Result<qc::support::SendReceipt> {
    if (envelope.to.empty()) return std::unexpected(ProviderError::protocol("No recipients"));
    qc::support::SendReceipt receipt;
    if (keep_in_sent) {
      // Without a Sent folder the message is still sent, and the receipt names no stored copy.
      if (auto sent_folder = s.folder_with_role(qc::model::FolderRole::Sent)) {
        qc::support::RemoteMessage header;
        header.flags.seen = true;
        // `raw` is passed as a copy here because it is moved into the list of sent messages below.
        receipt.remote = s.put_message(*sent_folder, raw, std::move(header));
      }
    }
    s.sent.push_back(SentMessage{std::move(raw), std::move(envelope), keep_in_sent});
    return receipt;
  });
}

FakeProvider::Future<std::vector<RemoteRef>> FakeProvider::search(qc::support::SearchQuery query) {
  co_return run(mutex_, *state_, "search", [&](State& s) -> Result<std::vector<RemoteRef>> {
    std::vector<RemoteRef> out;
    std::uint32_t skipped = 0;
    for (const auto& [id, m] : s.messages) {
      // No folders in the query means that every folder is searched.
      if (!query.folders.empty() && std::find(query.folders.begin(), query.folders.end(),
                                              m.header.folder.remote_id) == query.folders.end()) {
        continue;
      }
      // A text of blanks alone matches each message. Otherwise it must occur, in the same upper
      // and lower case, in the subject or anywhere in the raw message.
      bool blank = query.text.find_first_not_of(" \t") == std::string::npos;
      if (!blank && m.header.subject.find(query.text) == std::string::npos &&
          m.raw.find(query.text) == std::string::npos) {
        continue;
      }
      // Counts matches, not messages: with offset 2 and limit 3 the first two matches are passed
      // over and the next three answered.
      if (skipped < query.offset) {
        ++skipped;
        continue;
      }
      if (out.size() >= query.limit) break;
      out.push_back(m.header.remote);
    }
    return out;
  });
}

FakeProvider::Future<qc::support::MessageState> FakeProvider::refresh_message_state(RemoteRef message) {
  co_return run(mutex_, *state_, "refresh_message_state", [&](State& s) -> Result<qc::support::MessageState> {
    auto m = s.stored(message);
    if (!m) return std::unexpected(m.error());
    qc::support::MessageState state;
    // A copy of its own, which is not entered among the served buffers.
    state.raw = std::make_shared<const std::string>((*m)->raw);
    state.received_at = (*m)->header.received_at;
    state.flags = (*m)->header.flags;
    state.keywords = (*m)->header.keywords;
    state.folders.push_back((*m)->header.folder);
    return state;
  });
}

FakeProvider::Future<std::vector<RemoteRef>> FakeProvider::locate_message(RemoteRef message) {
  co_return run(mutex_, *state_, "locate_message", [&](State& s) -> Result<std::vector<RemoteRef>> {
    const auto* m = QP_TRY(s.stored(message));
    // A message lies in exactly one folder here, so the list has one entry.
    return std::vector<RemoteRef>{m->header.folder};
  });
}

FakeProvider::Future<qc::support::ImportOutcome> FakeProvider::import_message(
    RemoteRef folder, qc::support::MessageImport item) {
  co_return run(mutex_, *state_, "import_message", [&](State& s) -> Result<qc::support::ImportOutcome> {
    auto f = s.folder(folder);
    if (!f) return std::unexpected(f.error());
    if (!item.fingerprint_matches()) {
      return std::unexpected(ProviderError::protocol("Import fingerprint does not match the MIME bytes"));
    }
    // Keeps the buffer as the caller gave it, before any transform; an import refused above is not
    // noted.
    s.imported_raw.push_back(item.raw);
    std::string raw(item.bytes());
    // Must come before the search for a duplicate: the stored messages are in rewritten form, so
    // the untouched bytes of a second import would not match them.
    if (s.import_transform) raw = s.import_transform(std::move(raw));
    for (const auto& [id, m] : s.messages) {
      // The same message is one with the same bytes in the same folder. It keeps its own flags and
      // keywords; those of the import are dropped.
      if (m.header.folder.remote_id == folder.remote_id && m.raw == raw) {
        return qc::support::ImportOutcome::already_present(m.header.remote);
      }
    }
    qc::support::RemoteMessage header;
    header.received_at = item.meta.received_at;
    header.flags = item.meta.flags;
    header.keywords = std::move(item.meta.keywords);
    // Taken from the text as stored, after the transform, and before that text is moved away.
    header.subject = subject_of(raw);
    return qc::support::ImportOutcome::imported(
        s.put_message(folder.remote_id, std::move(raw), std::move(header)));
  });
}

// --- CalendarProvider --------------------------------------------------------------------------

FakeProvider::Future<std::vector<qc::support::RemoteCalendar>> FakeProvider::list_calendars() {
  co_return run(mutex_, *state_, "list_calendars",
                [&](State& s) -> Result<std::vector<qc::support::RemoteCalendar>> {
                  std::vector<qc::support::RemoteCalendar> out;
                  for (const auto& [id, c] : s.collections) {
                    if (c.kind != CollectionKind::calendar) continue;
                    out.push_back(qc::support::RemoteCalendar{c.name, "#3366CC", s.ref(id), c.is_default,
                                                              true, false, std::nullopt});
                  }
                  return out;
                });
}

FakeProvider::Future<qc::support::EventChanges> FakeProvider::sync_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, qc::support::DateRange) {
  co_return run(mutex_, *state_, "sync_events", [&](State& s) -> Result<qc::support::EventChanges> {
    auto changes = s.item_changes(calendar, CollectionKind::calendar, checkpoint);
    if (!changes) return std::unexpected(changes.error());
    qc::support::EventChanges out;
    // The ids were read from this map under the same lock, so the lookups find their entries. The
    // date range is not used.
    for (const auto& id : changes->created)
      out.created.push_back({s.item_ref(id), s.items[id].uid, s.items[id].text});
    for (const auto& id : changes->updated)
      out.updated.push_back({s.item_ref(id), s.items[id].uid, s.items[id].text});
    out.removed = std::move(changes->removed);
    out.checkpoint = std::move(changes->checkpoint);
    out.unreadable = s.unreadable_events;
    return out;
  });
}

FakeProvider::Future<std::string> FakeProvider::fetch_event(RemoteRef event) {
  co_return run(mutex_, *state_, "fetch_event", [&](State& s) -> Result<std::string> {
    auto i = s.item(event, CollectionKind::calendar);
    if (!i) return std::unexpected(i.error());
    return (*i)->text;
  });
}

FakeProvider::Future<RemoteRef> FakeProvider::save_event(RemoteRef calendar, std::string ical,
                                                         std::optional<RemoteRef> existing, bool) {
  co_return run(mutex_, *state_, "save_event", [&](State& s) -> Result<RemoteRef> {
    if (existing && s.event_transform_on_save && s.event_import_transform)
      ical = s.event_import_transform(std::move(ical));
    return s.save_item(calendar, CollectionKind::calendar, std::move(ical), existing);
  });
}

FakeProvider::Future<void> FakeProvider::delete_event(RemoteRef event, bool) {
  co_return run(mutex_, *state_, "delete_event",
                [&](State& s) -> Result<void> { return s.delete_item(event, CollectionKind::calendar); });
}

FakeProvider::Future<void> FakeProvider::respond_to_invitation(RemoteRef event, qc::model::PartStat,
                                                               std::optional<std::string>) {
  co_return run(mutex_, *state_, "respond_to_invitation", [&](State& s) -> Result<void> {
    // Only checks that the event exists; the answer is not kept and the event stays as it was.
    auto i = s.item(event, CollectionKind::calendar);
    if (!i) return std::unexpected(i.error());
    return {};
  });
}

FakeProvider::Future<std::vector<qc::support::FreeBusy>> FakeProvider::free_busy(
    std::vector<std::string> attendees, qc::support::DateRange) {
  co_return run(mutex_, *state_, "free_busy", [&](State& s) -> Result<std::vector<qc::support::FreeBusy>> {
    // A scripted answer is given whoever is asked about; otherwise each attendee comes back with
    // no busy times.
    if (s.free_busy) return *s.free_busy;
    std::vector<qc::support::FreeBusy> out;
    for (auto& a : attendees) out.push_back(qc::support::FreeBusy{std::move(a), {}});
    return out;
  });
}

FakeProvider::Future<std::string> FakeProvider::export_event(RemoteRef event) {
  co_return run(mutex_, *state_, "export_event", [&](State& s) -> Result<std::string> {
    auto i = s.item(event, CollectionKind::calendar);
    if (!i) return std::unexpected(i.error());
    return (*i)->text;
  });
}

FakeProvider::Future<qc::support::ImportOutcome> FakeProvider::import_event(RemoteRef calendar,
                                                                            std::string ical,
                                                                            std::string uid) {
  co_return run(mutex_, *state_, "import_event", [&](State& s) -> Result<qc::support::ImportOutcome> {
    // Rewritten before the UID is compared, so a transform that changes the UID gets the import
    // refused.
    if (s.event_import_transform) ical = s.event_import_transform(std::move(ical));
    if (s.event_uids_account_wide) {
      // Plays a server on which a UID may occur once in the account: a holder in another
      // collection is a conflict. One in the same calendar passes on to import_outcome, which
      // answers it as already present.
      for (const auto& [id, i] : s.items) {
        if (i.uid == uid && i.collection_id != calendar.remote_id)
          return std::unexpected(ProviderError::conflict());
      }
    }
    return s.import_outcome(calendar, CollectionKind::calendar, std::move(ical), uid,
                            "Calendar import UID does not match its resource");
  });
}

// --- ContactsProvider --------------------------------------------------------------------------

FakeProvider::Future<std::vector<qc::support::RemoteAddressBook>> FakeProvider::list_address_books() {
  co_return run(mutex_, *state_, "list_address_books",
                [&](State& s) -> Result<std::vector<qc::support::RemoteAddressBook>> {
                  std::vector<qc::support::RemoteAddressBook> out;
                  for (const auto& [id, c] : s.collections) {
                    if (c.kind != CollectionKind::address_book) continue;
                    out.push_back(qc::support::RemoteAddressBook{c.name, s.ref(id), c.is_default, true,
                                                                 qc::model::AddressBookKind::Personal});
                  }
                  return out;
                });
}

FakeProvider::Future<qc::support::ContactChanges> FakeProvider::sync_contacts(
    RemoteRef address_book, std::optional<std::string> checkpoint) {
  co_return run(mutex_, *state_, "sync_contacts", [&](State& s) -> Result<qc::support::ContactChanges> {
    auto changes = s.item_changes(address_book, CollectionKind::address_book, checkpoint);
    if (!changes) return std::unexpected(changes.error());
    qc::support::ContactChanges out;
    for (const auto& id : changes->created)
      out.created.push_back({s.item_ref(id), s.items[id].uid, s.items[id].text});
    for (const auto& id : changes->updated)
      out.updated.push_back({s.item_ref(id), s.items[id].uid, s.items[id].text});
    out.removed = std::move(changes->removed);
    out.checkpoint = std::move(changes->checkpoint);
    // A book for which nothing was scripted gets an empty list from the lookup.
    out.unreadable = s.unreadable_items[address_book.remote_id];
    return out;
  });
}

FakeProvider::Future<std::string> FakeProvider::fetch_contact(RemoteRef contact) {
  co_return run(mutex_, *state_, "fetch_contact", [&](State& s) -> Result<std::string> {
    auto i = s.item(contact, CollectionKind::address_book);
    if (!i) return std::unexpected(i.error());
    return (*i)->text;
  });
}

FakeProvider::Future<RemoteRef> FakeProvider::save_contact(RemoteRef address_book, std::string vcard,
                                                           std::optional<RemoteRef> existing) {
  co_return run(mutex_, *state_, "save_contact", [&](State& s) -> Result<RemoteRef> {
    return s.save_item(address_book, CollectionKind::address_book, std::move(vcard), existing);
  });
}

FakeProvider::Future<void> FakeProvider::delete_contact(RemoteRef contact) {
  co_return run(mutex_, *state_, "delete_contact", [&](State& s) -> Result<void> {
    return s.delete_item(contact, CollectionKind::address_book);
  });
}

FakeProvider::Future<std::vector<qc::support::DirectoryEntry>> FakeProvider::search_directory(
    std::string query, std::uint32_t max_entries) {
  co_return run(mutex_, *state_, "search_directory",
                [&](State& s) -> Result<std::vector<qc::support::DirectoryEntry>> {
                  std::vector<qc::support::DirectoryEntry> out;
                  // Answers in the order the test gave the entries. The query must occur in the
                  // display name in the same case, an empty query fits every entry, and a maximum
                  // of 0 gives none.
                  for (const auto& e : s.directory) {
                    if (out.size() >= max_entries) break;
                    if (e.display_name.find(query) != std::string::npos) out.push_back(e);
                  }
                  return out;
                });
}

FakeProvider::Future<std::string> FakeProvider::export_contact(RemoteRef contact) {
  co_return run(mutex_, *state_, "export_contact", [&](State& s) -> Result<std::string> {
    auto i = s.item(contact, CollectionKind::address_book);
    if (!i) return std::unexpected(i.error());
    return (*i)->text;
  });
}

FakeProvider::Future<qc::support::ImportOutcome> FakeProvider::import_contact(RemoteRef address_book,
                                                                              std::string vcard,
                                                                              std::string uid) {
  co_return run(mutex_, *state_, "import_contact", [&](State& s) -> Result<qc::support::ImportOutcome> {
    // The UID must match the one in the card, and a card the book already holds is answered as
    // present without being changed.
    return s.import_outcome(address_book, CollectionKind::address_book, std::move(vcard), uid,
                            "Contact import UID does not match its resource");
  });
}

// --- TasksProvider -----------------------------------------------------------------------------

FakeProvider::Future<std::vector<qc::support::RemoteTaskList>> FakeProvider::list_task_lists() {
  co_return run(mutex_, *state_, "list_task_lists",
                [&](State& s) -> Result<std::vector<qc::support::RemoteTaskList>> {
                  std::vector<qc::support::RemoteTaskList> out;
                  for (const auto& [id, c] : s.collections) {
                    if (c.kind != CollectionKind::task_list) continue;
                    out.push_back(qc::support::RemoteTaskList{s.ref(id), c.name, "#3366CC", true});
                  }
                  return out;
                });
}

FakeProvider::Future<qc::support::TaskChanges> FakeProvider::sync_tasks(
    RemoteRef task_list, std::optional<std::string> checkpoint) {
  co_return run(mutex_, *state_, "sync_tasks", [&](State& s) -> Result<qc::support::TaskChanges> {
    auto changes = s.item_changes(task_list, CollectionKind::task_list, checkpoint);
    if (!changes) return std::unexpected(changes.error());
    qc::support::TaskChanges out;
    // Unlike events and contacts, tasks are answered without a separate UID.
    for (const auto& id : changes->created) out.created.push_back({s.item_ref(id), s.items[id].text});
    for (const auto& id : changes->updated) out.updated.push_back({s.item_ref(id), s.items[id].text});
    out.removed = std::move(changes->removed);
    out.checkpoint = std::move(changes->checkpoint);
    out.unreadable = s.unreadable_items[task_list.remote_id];
    return out;
  });
}

FakeProvider::Future<std::string> FakeProvider::fetch_task(RemoteRef task) {
  co_return run(mutex_, *state_, "fetch_task", [&](State& s) -> Result<std::string> {
    auto i = s.item(task, CollectionKind::task_list);
    if (!i) return std::unexpected(i.error());
    return (*i)->text;
  });
}

FakeProvider::Future<RemoteRef> FakeProvider::create_task(RemoteRef task_list, std::string vtodo) {
  co_return run(mutex_, *state_, "create_task", [&](State& s) -> Result<RemoteRef> {
    // Without an existing item this adds a task even if the list already has one of the same UID.
    return s.save_item(task_list, CollectionKind::task_list, std::move(vtodo), std::nullopt);
  });
}

FakeProvider::Future<RemoteRef> FakeProvider::update_task(RemoteRef task_list, std::string vtodo,
                                                          RemoteRef task) {
  co_return run(mutex_, *state_, "update_task", [&](State& s) -> Result<RemoteRef> {
    // Passing the task as the existing item brings in the revision rule: a stale revision is a
    // conflict, and a task from another list is not found.
    return s.save_item(task_list, CollectionKind::task_list, std::move(vtodo),
                       std::optional<RemoteRef>(task));
  });
}

FakeProvider::Future<void> FakeProvider::delete_task(RemoteRef task) {
  co_return run(mutex_, *state_, "delete_task",
                [&](State& s) -> Result<void> { return s.delete_item(task, CollectionKind::task_list); });
}

// --- ExtrasProvider ----------------------------------------------------------------------------

FakeProvider::Future<qc::support::OofSettings> FakeProvider::get_automatic_replies() {
  co_return run(mutex_, *state_, "get_automatic_replies",
                [&](State& s) -> Result<qc::support::OofSettings> { return s.oof; });
}

FakeProvider::Future<void> FakeProvider::set_automatic_replies(qc::support::OofSettings settings) {
  co_return run(mutex_, *state_, "set_automatic_replies", [&](State& s) -> Result<void> {
    s.oof = std::move(settings);
    return {};
  });
}

FakeProvider::Future<std::string> FakeProvider::get_sieve_rules() {
  co_return run(mutex_, *state_, "get_sieve_rules", [&](State& s) -> Result<std::string> { return s.sieve; });
}

FakeProvider::Future<void> FakeProvider::set_sieve_rules(std::string rules) {
  co_return run(mutex_, *state_, "set_sieve_rules", [&](State& s) -> Result<void> {
    // Kept as text and not checked; get_sieve_rules answers it unchanged.
    s.sieve = std::move(rules);
    return {};
  });
}

FakeProvider::Future<std::string> FakeProvider::create_meeting_link(qc::support::MeetingDetails) {
  co_return run(mutex_, *state_, "create_meeting_link", [&](State&) -> Result<std::string> {
    // A fixed refusal; the call is recorded, and an injected failure would come in its place.
    return std::unexpected(ProviderError::unsupported("Meeting links"));
  });
}

}  // namespace quillpost_test_support
