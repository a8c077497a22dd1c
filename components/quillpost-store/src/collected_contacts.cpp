/*
 * Turns the envelope recipients of a sent message into trimmed, unique entries and remembers them
 * in the store. recipients_of_send builds the list without touching the database;
 * record_recipients then counts each entry in recent_recipients and, when a built-in account
 * exists, adds a contact for an address that no contact holds yet. The first step leaves
 * vcard_blob_hash alone and the second writes it into the contact row, so it has to be filled in
 * between the two calls.
 */
#include "quillpost_store/parts/collected_contacts.hpp"
#include "quillpost_platform/result.hpp"

#include <algorithm>
#include <set>

#include "quillpost_contracts/json/codec.hpp"
#include "quillpost_contracts/provider/account_kind_registry.hpp"
#include "quillpost_store/parts/local_ids.hpp"
#include "raw_sql_internal.hpp"

namespace quillpost_store::collected_contacts {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

// The same address gives the same uid on each call, which lets record_recipients recognise a
// contact it made earlier. The address must already be trimmed and lowercased, since another
// spelling has another digest. Each digest byte becomes two hex digits, so 0xa7 is written as
// "a7".
std::string recipient_uid(std::string_view lowered_address) {
  const auto digest = quillpost_contracts::identity::fingerprint_of(lowered_address);
  static constexpr char digits[] = "0123456789abcdef";
  std::string uid = "recipient-";
  for (auto b : digest.bytes) {
    uid.push_back(digits[b >> 4]);
    uid.push_back(digits[b & 15]);
  }
  uid += "@quillpost.local";
  return uid;
}

std::vector<CollectedRecipient> recipients_of_send(
    std::string_view envelope_from, const std::vector<std::string>& envelope_to,
    const std::vector<quillpost_contracts::model::Address>& draft_addresses) {
  std::vector<CollectedRecipient> out;
  std::set<std::string> seen;
  const std::string sender = ascii_lower(trim(envelope_from));
  for (const auto& raw : envelope_to) {
    std::string email = ascii_lower(trim(raw));
    // Skips blank entries, the sender's own address and repeats; of two spellings that differ only
    // in case or outer blanks the first is kept.
    if (email.empty() || email == sender || !seen.insert(email).second) continue;
    CollectedRecipient r;
    r.name = email;
    for (const auto& address : draft_addresses) {
      if (ascii_lower(trim(address.email)) != email) continue;
      // The first draft address that matches decides, even if it has no name. The entry then keeps
      // the address as its name, which record_recipients reads as "no name known".
      if (address.name && !trim(*address.name).empty()) r.name = *address.name;
      break;
    }
    r.uid = recipient_uid(email);
    r.email = std::move(email);
    out.push_back(std::move(r));
  }
  return out;
}

std::expected<RecordedRecipients, StoreError> record_recipients(std::vector<CollectedRecipient>& recipients,
                                                                Database& db) {
  RecordedRecipients result;
  auto local = QP_TRY(raw_sql(db).query_optional<std::int64_t>(
      "SELECT id FROM accounts WHERE kind IN (SELECT value FROM json_each(?1)) ORDER BY id LIMIT 1",
      quillpost_contracts::provider::store_texts_where(
          &quillpost_contracts::provider::AccountKindBehaviour::built_in)));
  result.local_account_id = local;
  for (auto& r : recipients) {
    // A repeated address raises `uses` and renews the time. A stored name gives way only to a real
    // one, not to a name that merely repeats the address.
    QP_CHECK(raw_sql(db).execute(
        "INSERT INTO recent_recipients(email,name,last_used,uses) VALUES(?1,?2,unixepoch(),1) ON "
        "CONFLICT(email) DO "
        "UPDATE SET last_used=excluded.last_used,uses=uses+1,name=CASE WHEN excluded.name<>excluded.email "
        "THEN "
        "excluded.name ELSE recent_recipients.name END",
        r.email, r.name));
    // Without a built-in account there is nowhere to put a collected contact, but the recent
    // recipient is already recorded.
    if (!local) continue;
    auto known = QP_TRY(raw_sql(db).query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM contacts c,json_each(c.emails_json) e WHERE "
        "lower(json_extract(e.value,'$.value'))=?1)",
        r.email));
    if (known) continue;
    QP_CHECK(
        raw_sql(db).execute("INSERT OR IGNORE INTO addressbooks(account_id,remote_id,name,can_write) "
                            "VALUES(?1,'local-collected-contacts','Collected contacts',1)",
                            *local));
    // Read back by its key, because the insert is ignored when the book already exists.
    auto book = QP_TRY(raw_sql(db).query_value<std::int64_t>(
        "SELECT id FROM addressbooks WHERE account_id=?1 AND remote_id='local-collected-contacts'", *local));
    // Catches a collected contact whose stored address was changed later: it still carries the uid
    // of the old address, so no second contact is made.
    auto has_uid = QP_TRY(raw_sql(db).query_value<bool>(
        "SELECT EXISTS(SELECT 1 FROM contacts WHERE addressbook_id=?1 AND uid=?2)", book, r.uid));
    if (has_uid) continue;
    auto id = QP_TRY(next_local_row_id(db, LocalIdKind::Contact));
    std::string emails = "[{\"label\":\"email\",\"value\":";
    emails += quillpost_contracts::json::to_json_text(r.email);
    emails += "}]";
    QP_CHECK(raw_sql(db).execute(
        "INSERT INTO contacts(id,addressbook_id,remote_id,uid,vcard_blob_hash,display_name,emails_json) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        id, book, std::to_string(id), r.uid,
        BlobParam{std::span<const std::uint8_t>(r.vcard_blob_hash.bytes)}, r.name, emails));
    r.collected = true;
    result.created_contacts.push_back(id);
  }
  return result;
}

}  // namespace quillpost_store::collected_contacts
