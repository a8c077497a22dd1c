#pragma once
// A stateful stand-in for an Exchange Web Services server on the fake HTTPS kit: one mailbox with its
// distinguished folders, mail folders, message items with change keys, a per-folder change log that
// SyncFolderItems pages through, and the writes of the mail interface (UpdateItem, MoveItem, CopyItem,
// DeleteItem, CreateItem, CreateFolder, UpdateFolder, DeleteFolder). It signs in with Basic (or only
// with NTLMv2), and can be told to answer with throttling or server-busy replies.
//
//   FakeEws ews;                                   // https://localhost:<port>/EWS/Exchange.asmx
//   auto inbox = ews.folder_id("inbox");
//   ews.add_message(inbox, {.subject = "Hello"});
//   ... EwsProvider connected with ews.settings() and ews.credentials() ...

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillpost_contracts/support/account_settings.hpp"
#include "quillpost_test_support/fake_https.hpp"

namespace quillpost_test_support {

class FakeEws {
 public:
  struct Message {
    std::string subject{};
    std::string received = "2024-03-01T09:30:00Z";  // empty: the item carries no DateTimeReceived
    bool read = false;
    bool flagged = false;
    bool draft = false;
    std::vector<std::string> categories{};
    std::string message_id{};
    std::string from = "sender@example.test";
    std::string mime{};
    std::string kind = "Message";  // the item element ("CalendarItem" for a non-message)
    int verb = 0;
    std::string fingerprint{};  // the program's own property, when written
    bool unrenderable = false;  // the server cannot render its metadata (GetItem answers an error)
    bool id_withheld = false;   // FindItem answers it without its ItemId
    // The server refuses a property of the metadata shape for it: GetItem with that shape answers
    // ErrorInvalidPropertyRequest, GetItem of its id alone answers the bare item.
    bool refuses_metadata = false;
    std::map<std::string, std::string> properties{};  // the program's own string properties, by name
    std::map<std::string, std::string> fields{};      // a Task's fields by element name ("DueDate", ...)
    // A Contact's indexed fields: e-mails and phones by key, addresses by key and then by part.
    std::map<std::string, std::string> emails{};
    std::map<std::string, std::string> phones{};
    std::map<std::string, std::map<std::string, std::string>> addresses{};
    // A message's sending properties as written by CreateItem or UpdateItem.
    std::string importance = "Normal";
    bool read_receipt = false;
    bool delivery_receipt = false;
    std::vector<std::string> bcc{};
  };
  struct Item {
    std::string id;
    std::string change_key;
    std::string folder;
    Message message;
  };
  struct Folder {
    std::string id;
    std::string change_key;
    std::string parent;
    std::string name;
    std::string folder_class = "IPF.Note";
    std::string distinguished;    // empty for the user's own folders
    bool deletable = true;        // the Delete member of the folder's EffectiveRights
    bool rights_answered = true;  // false: listings carry no EffectiveRights for it
  };

  FakeEws();
  ~FakeEws();

  std::string url() const;
  quillpost_contracts::support::AccountSettings settings() const;
  quillpost_contracts::support::Credentials credentials() const;

  std::string folder_id(const std::string& distinguished) const;
  std::string add_folder(const std::string& parent, const std::string& name,
                         const std::string& folder_class = "IPF.Note");
  std::string add_message(const std::string& folder, Message message);
  // An appointment whose MIME content (the server's iCalendar rendering) is `ical`.
  std::string add_appointment(const std::string& folder, std::string ical,
                              std::map<std::string, std::string> properties = {});
  // A Task item with these fields (element name to text) and program properties.
  std::string add_task(const std::string& folder, std::map<std::string, std::string> fields,
                       std::map<std::string, std::string> properties = {});
  // A Contact item: its simple fields (element name to text, "DisplayName", "Body", ...), its indexed
  // fields and the program's properties are taken from `contact`.
  std::string add_contact(const std::string& folder, Message contact);
  // An item of a contacts folder that is not a contact.
  std::string add_distribution_list(const std::string& folder, const std::string& name);
  // One person of the directory that ResolveNames searches (by name or address, ignoring ASCII case).
  struct Person {
    std::string name;
    std::string email;
    bool mailbox = true;  // false: the resolution carries no Mailbox
    bool contact = true;  // false: the resolution carries no Contact
    std::string company{};
    std::vector<std::string> phones{};
  };
  void set_directory(std::vector<Person> people);
  // Server-side changes made by another client.
  void set_contact_field(const std::string& id, const std::string& element, const std::string& value);
  void set_read(const std::string& id, bool read);
  // The item's received time, changed on the server (an Update in the folder's change log).
  void set_received(const std::string& id, const std::string& received);
  // The server renders the item's metadata again, without a change in the folder's change log (its
  // trouble was the server's).
  void make_renderable(const std::string& id);
  void set_appointment_text(const std::string& id, std::string ical);
  // Property lines (by name) that the server keeps no field for when it takes an appointment's iCalendar
  // in: an import leaves them out of the rendering it exports later, and so does a later save when
  // `on_save` is set too (an item saved with the program's own copy of its text keeps them otherwise).
  void drop_imported_properties(std::vector<std::string> names, bool on_save = false);
  void remove_item(const std::string& id);
  void remove_folder(const std::string& id);
  // Whether the signed-in user holds the Delete right on the folder.
  void set_folder_deletable(const std::string& id, bool deletable);
  // Listings answer the folder without its EffectiveRights.
  void hide_folder_rights(const std::string& id);

  std::optional<Item> item(const std::string& id) const;
  std::vector<Item> items_in(const std::string& folder) const;
  std::optional<Folder> folder(const std::string& id) const;
  // Every folder, in the order they were made.
  std::vector<Folder> folders() const;
  // Messages sent, by CreateItem or by SendItem of a saved draft, with their sending properties.
  struct Sent {
    std::string mime{};
    std::vector<std::string> bcc;
    bool saved = false;
    std::string importance = "Normal";
    bool read_receipt = false;
    bool delivery_receipt = false;
    std::string draft{};  // the id of the draft SendItem sent; empty for CreateItem
  };
  std::vector<Sent> sent() const;
  // The mailbox's automatic replies as the server holds them.
  struct Oof {
    std::string state = "Disabled";
    std::string start{};
    std::string end{};
    std::string message{};
  };
  Oof oof() const;
  void set_oof(Oof oof);
  // Operation names of every request, in order.
  std::vector<std::string> operations() const;
  // The body of the last request of that operation (empty when none was made).
  std::string last_request(const std::string& operation) const;
  // Answers to meeting invitations: the response element, the answered item and change key, the comment.
  struct InvitationAnswer {
    std::string element;
    std::string item;
    std::string change_key;
    std::optional<std::string> comment;
  };
  std::vector<InvitationAnswer> invitation_answers() const;
  // The busy times the server reports for an address (times as the server writes them).
  struct BusyTime {
    std::string start;
    std::string end;
    std::string busy_type = "Busy";
  };
  void set_availability(const std::string& address, std::vector<BusyTime> times);
  // The occurrences of series that requests have addressed (by their position in the pattern).
  struct Occurrence {
    std::string id;
    std::string master;
    int index = 0;
    std::string change_key;
    bool deleted = false;
    std::string changes;  // the Updates of the last UpdateItem written to it
  };
  std::vector<Occurrence> occurrences() const;
  // Addresses of every availability request, one list per request.
  std::vector<std::vector<std::string>> availability_requests() const;

  // Controls.
  void set_password(std::string password);
  // Sign-in by NTLMv2 only (no Basic): the handshake must run on one connection, the answer is checked
  // against the password, and a connection signed in stays signed in.
  void offer_ntlm_only(bool only);
  // NTLM handshakes that succeeded.
  int ntlm_sign_ins() const;
  // The next `count` requests get ErrorServerBusy with BackOffMilliseconds `back_off`.
  void busy_for(int count, std::uint64_t back_off);
  // The next `count` requests get HTTP 503 with this Retry-After value.
  void unavailable_for(int count, std::string retry_after);
  // The next `count` requests have their connection reset before any answer.
  void reset_next(int count);
  // The next request of `operation` is carried out, but its connection is reset before the answer.
  void lose_answer_of(std::string operation);
  // The next request of `operation` is carried out, but answered with these response messages (the
  // content of the operation's ResponseMessages) in place of its own: an answer Exchange's reference does
  // not describe, for the readers' checks.
  void answer_next_with(std::string operation, std::string response_messages);
  // Requests of `operation` are carried out but their answers wait until `release_held` (one call, every
  // answer held so far and later ones until `hold_answers_of` is called again).
  void hold_answers_of(std::string operation);
  void release_held();
  // Answers waiting now.
  std::size_t held_answers() const;
  // The next MoveItem requests after `count` succeed fail with ErrorMoveCopyFailed.
  void fail_moves_after(int count);
  // Items returned per SyncFolderItems page at most (never more than asked).
  void set_page_size(std::size_t size);
  // From now on every SyncFolderItems of the folder brings `per_page` new items of the folder's kind
  // (messages, contacts, tasks or appointments) with a new SyncState and IncludesLastItemInRange false: its
  // changes never end.
  void make_changes_endless(const std::string& folder, std::size_t per_page);
  // SyncFolderItems of the folder with the message metadata shape answers ErrorInvalidPropertyRequest.
  void refuse_metadata_in_sync(const std::string& folder);
  // Items returned per FindItem page at most (never more than asked).
  void set_find_page_size(std::size_t size);
  // Items are answered without their ChangeKey (the schema leaves it optional).
  void hide_change_keys(bool hidden);

  fake_https::FakeHttpsServer& server() { return server_; }

 private:
  fake_https::Response handle(const fake_https::Request& request);
  fake_https::Response answer(const fake_https::Request& request);
  // With NTLM only: the answer that refuses or continues the sign-in, or none when the request may pass.
  std::optional<fake_https::Response> ntlm_sign_in(const fake_https::Request& request);
  std::string add_item_of_kind(const std::string& folder, Message message, const char* prefix);
  struct State;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unique_ptr<State> state_;
  fake_https::FakeHttpsServer server_;
};

}  // namespace quillpost_test_support
