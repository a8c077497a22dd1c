/*
 * Keeps the signed-in Exchange session and provides the protocol steps that operations share:
 * sending a body, checking its one response, and writing or reading the tokens that let a sync
 * resume. connect builds a session through open_session without holding the lock, then publishes
 * it as a shared pointer to const. Operations take their own copy with acquire_session and can
 * finish with it even when a later connect replaces it. Item sync replies are read event by event
 * instead of as a tree. Decoders check the type of each token member they use.
 */
#include "quillpost_ews/provider.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "quillpost_contracts/json/date_time.hpp"
#include "quillpost_contracts/json/limited_parse.hpp"
#include "quillpost_ews/messages.hpp"
#include "quillpost_net/xml/xml_reader.hpp"
#include "quillpost_platform/result.hpp"
#include "quillpost_platform/unicode.hpp"

namespace quillpost_ews {

namespace asio = boost::asio;
using quillpost_contracts::identity::RemoteRef;
using quillpost_contracts::provider::AuthError;
using quillpost_contracts::provider::ProviderError;
using quillpost_contracts::provider::ProviderErrorKind;

namespace provider {

// One fixed set for Exchange accounts, used both by capabilities and by the probe that connect
// returns, so the two cannot disagree. It depends on nothing the server says.
quillpost_contracts::provider::CapabilitySet ews_capabilities() {
  quillpost_contracts::provider::CapabilitySet set;
  set.mail = true;
  set.mail_import = true;
  set.server_search = true;
  set.arbitrary_keywords = true;
  set.folder_hierarchy = true;
  set.move_within_account = true;
  set.drafts_on_server = true;
  set.sent_on_server = true;
  set.vacation_response = true;
  set.calendar = true;
  set.freebusy = true;
  set.scheduling = true;
  set.tasks = true;
  set.contacts = true;
  set.directory_search = true;
  return set;
}

// Parses a reply and returns its one response message if that reports success. The element name is
// built from the operation, so "GetFolder" looks for "GetFolderResponseMessage", and a reply to
// some other operation fails the count below.
Result<xml::XmlElement> check_operation_response(std::string_view reply, std::string_view operation) {
  auto envelope = QP_TRY(xml::parse_soap_response(reply));
  const std::string message_name = std::string(operation) + "ResponseMessage";
  auto messages = xml::collect_descendants(envelope, message_name);
  if (messages.size() != 1) {
    return std::unexpected(ProviderError::protocol(fmt::format("Expected one EWS {} response", operation)));
  }
  const xml::XmlElement& message = *messages.front();
  const xml::XmlElement* code = xml::find_child(message, "ResponseCode");
  // A name lookup with several matches is answered with a warning, but its matches are the wanted
  // result. Only this exact combination of operation, class and code skips the check of the
  // response code.
  const bool several_names = operation == "ResolveNames" && message.attribute("ResponseClass") == "Warning" &&
                             code != nullptr && code->text == "ErrorNameResolutionMultipleResults";
  if (!several_names) {
    QP_CHECK(xml::check_response_code(message));
  }
  // Returned as a copy, because message lies inside envelope, which ends with this function.
  return message;
}

// Sends one operation and returns its checked response message. The body is the bare operation
// element; the envelope is added here. The session is taken as a shared pointer, which keeps its
// transport alive while the request is under way.
asio::awaitable<Result<xml::XmlElement>> execute_operation(SessionPtr session, std::string_view operation,
                                                           std::string body) {
  // The copy lives in the coroutine and is still valid after the send has been awaited, whatever
  // becomes of the caller's text.
  std::string name(operation);
  QP_CO_LET(auto reply, transport::send_with_retries(session->transport, xml::soap_envelope(body)));
  co_return check_operation_response(reply, name);
}

namespace {

// The JSON value of a token, or a discarded value when it is not JSON or names a member of its outer
// object twice (which would make the token ambiguous).
nlohmann::json parse_token(std::string_view text) {
  // The parser by itself would accept a repeated name and keep one of the values, so the callback
  // watches the names as they are read.
  bool duplicate = false;
  int depth = 0;
  std::set<std::string> keys;
  auto watch = [&](int level, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::object_start ||
        event == nlohmann::json::parse_event_t::array_start) {
      ++depth;
    } else if (event == nlohmann::json::parse_event_t::object_end ||
               event == nlohmann::json::parse_event_t::array_end) {
      --depth;
    } else if (event == nlohmann::json::parse_event_t::key && depth == 1 && level == 1) {
      if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // True keeps the parsed value; the callback only observes.
    return true;
  };
  auto json = quillpost_contracts::json::parse_limited_or_discarded(text, watch);
  // The duplicate is reported in the same form as a syntax error, so the callers need a single
  // test for both.
  if (duplicate) return nlohmann::json(nlohmann::json::value_t::discarded);
  return json;
}

}  // namespace

// Writes the object form that decode_checkpoint reads. Counters of zero and an empty retry list
// are left out, so a plain checkpoint is just {"folder":"F","state":"S"}, and decoding leaves the
// absent members at their initial values.
Result<std::string> encode_checkpoint(const Checkpoint& checkpoint) {
  try {
    nlohmann::ordered_json json;
    json["folder"] = checkpoint.folder;
    json["state"] = checkpoint.state;
    if (checkpoint.requests != 0) json["requests"] = checkpoint.requests;
    if (checkpoint.changes != 0) json["changes"] = checkpoint.changes;
    if (!checkpoint.retry.empty()) json["retry"] = checkpoint.retry;
    return json.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(ProviderError::protocol("Could not encode EWS checkpoint"));
  }
}

// Reads a sync token in either of two forms: an array such as ["F","S"], or an object with named
// members. The folder and the state must be there as strings in both forms, while the other
// members exist only in the object form.
Result<Checkpoint> decode_checkpoint(std::string_view token) {
  const auto invalid = std::unexpected(ProviderError::protocol("Invalid EWS sync checkpoint"));
  auto json = parse_token(token);
  if (json.is_discarded()) return invalid;
  Checkpoint checkpoint;
  if (json.is_array()) {
    // The array form has exactly two entries, folder first.
    if (json.size() != 2 || !json[0].is_string() || !json[1].is_string()) return invalid;
    checkpoint.folder = json[0].get<std::string>();
    checkpoint.state = json[1].get<std::string>();
    return checkpoint;
  }
  if (!json.is_object()) return invalid;
  auto folder = json.find("folder");
  auto state = json.find("state");
  if (folder == json.end() || state == json.end() || !folder->is_string() || !state->is_string())
    return invalid;
  checkpoint.folder = folder->get<std::string>();
  checkpoint.state = state->get<std::string>();
  // The walk's own members, as this provider writes them; in any other form they are skipped like every
  // member a token may carry besides the folder and the state.
  if (auto requests = json.find("requests"); requests != json.end() && requests->is_number_unsigned() &&
                                             requests->get<std::uint64_t>() <= 0xffffffffULL) {
    checkpoint.requests = static_cast<std::uint32_t>(requests->get<std::uint64_t>());
  }
  if (auto changes = json.find("changes"); changes != json.end() && changes->is_number_unsigned()) {
    checkpoint.changes = changes->get<std::uint64_t>();
  }
  // The list is taken whole or not at all: one empty or non-text id drops it entirely, and the
  // rest of the checkpoint still stands.
  if (auto retry = json.find("retry");
      retry != json.end() && retry->is_array() && std::ranges::all_of(*retry, [](const nlohmann::json& id) {
        return id.is_string() && !id.get_ref<const std::string&>().empty();
      })) {
    for (const auto& id : *retry) checkpoint.retry.push_back(id.get<std::string>());
  }
  return checkpoint;
}

// Writes the four members that decode_bounded_checkpoint requires, so none may be left out even
// when empty.
Result<std::string> encode_bounded_checkpoint(const BoundedCheckpoint& checkpoint) {
  try {
    nlohmann::ordered_json json;
    json["folder"] = checkpoint.folder;
    json["days"] = checkpoint.days;
    json["cutoff"] = quillpost_contracts::json::format_date_time(checkpoint.cutoff);
    json["token"] = checkpoint.token;
    return json.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(ProviderError::protocol("Invalid bounded Exchange checkpoint"));
  }
}

// Writes a compact array such as ["F",50] for folder F at offset 50.
Result<std::string> encode_migration_cursor(std::string_view folder_id, std::uint64_t offset) {
  // dump would throw on text that is not UTF-8, and no handler surrounds it here, so the id is
  // checked beforehand.
  if (!quillpost_platform::unicode::is_utf8(folder_id) || offset > 0xffffffffULL)
    return std::unexpected(ProviderError::protocol("Invalid migration cursor"));
  return nlohmann::json::array({folder_id, offset}).dump();
}

// Reads the token of a sync that is limited to a span of days, as an array of four in the order
// folder, days, cutoff, token or as an object with those names. Every defect gives the same
// conflict error, unlike the protocol error of decode_checkpoint.
Result<BoundedCheckpoint> decode_bounded_checkpoint(std::string_view text) {
  const auto unusable = std::unexpected(ProviderError::conflict());
  auto json = parse_token(text);
  if (json.is_discarded()) return unusable;
  // These point into json, so both forms can share the type checks below.
  const nlohmann::json* folder = nullptr;
  const nlohmann::json* days = nullptr;
  const nlohmann::json* cutoff = nullptr;
  const nlohmann::json* token = nullptr;
  if (json.is_array()) {
    if (json.size() != 4) return unusable;
    folder = &json[0];
    days = &json[1];
    cutoff = &json[2];
    token = &json[3];
  } else if (json.is_object()) {
    const auto member = [&](const char* name) -> const nlohmann::json* {
      auto found = json.find(name);
      return found == json.end() ? nullptr : &*found;
    };
    folder = member("folder");
    days = member("days");
    cutoff = member("cutoff");
    token = member("token");
    if (folder == nullptr || days == nullptr || cutoff == nullptr || token == nullptr) return unusable;
  } else {
    return unusable;
  }
  if (!folder->is_string() || !days->is_number_unsigned() || !cutoff->is_string() || !token->is_string()) {
    return unusable;
  }
  // Keeps the cast to 16 bits exact: 65535 is the largest value taken, and 65536 would otherwise
  // become 0.
  if (days->get<std::uint64_t>() > 0xffff) return unusable;
  auto when = quillpost_contracts::json::parse_date_time(cutoff->get<std::string>());
  if (!when) return unusable;
  return BoundedCheckpoint{folder->get<std::string>(), static_cast<std::uint16_t>(days->get<std::uint64_t>()),
                           *when, token->get<std::string>()};
}

// Builds the request for one page of changes in a folder. The shape goes in as finished markup and
// is not escaped, so it must come from a builder such as message_metadata_shape; the folder id and
// the state are plain text and are escaped here.
std::string sync_folder_items_request(std::string_view folder_id, std::string_view state,
                                      std::string_view shape) {
  // Without a state the element is left out altogether, which asks Exchange to start the folder
  // from the beginning.
  std::string state_element = state.empty()
                                  ? std::string()
                                  : fmt::format("<m:SyncState>{}</m:SyncState>", xml::escape_xml_text(state));
  return xml::soap_envelope(
      fmt::format("<m:SyncFolderItems><m:ItemShape>{}</m:ItemShape><m:SyncFolderId><t:FolderId "
                  "Id=\"{}\"/></m:SyncFolderId>{}"
                  "<m:MaxChangesReturned>512</m:MaxChangesReturned></m:SyncFolderItems>",
                  shape, xml::escape_xml_text(folder_id), state_element));
}

// Reads one page of changes in a single pass. A start element opens a change, an ItemId fills it
// and the matching end element stores it, while the text of three named elements is collected on
// the side. The page is returned only after the whole document has been read and its code, state
// and last-page mark have been checked, so an error never delivers part of a page.
Result<SyncPage> read_sync_changes(std::string_view reply) {
  namespace net = quillpost_net::xml;
  auto reader = net::XmlReader::create(reply, net::ReaderLimits{xml::kMaxReplyElements, xml::kMaxReplyDepth});
  const auto unreadable = std::unexpected(ProviderError::protocol("Invalid EWS item sync XML"));
  if (!reader) return unreadable;
  SyncPage page;
  // The change now open, if any. An ItemId outside a change is ignored.
  std::optional<ItemChange> current;
  std::string state;
  std::string last;
  std::string code;
  // Points to the text being collected, or is null when text is to be skipped.
  std::string* capture = nullptr;
  for (;;) {
    auto event = reader->next();
    if (!event) {
      // The reader takes a tag's attributes with the tag: one that cannot be read or unescaped is told
      // apart from a body that is no XML.
      const auto kind = event.error().kind;
      if (kind == net::XmlErrorKind::InvalidAttribute || kind == net::XmlErrorKind::InvalidAttributeValue)
        return std::unexpected(ProviderError::protocol("Invalid EWS item attribute"));
      return unreadable;
    }
    if (event->kind == net::XmlEventKind::EndOfDocument) break;
    const std::string_view name = event->local_name;
    if (event->kind == net::XmlEventKind::StartElement) {
      if (event->self_closing) {
        if (name == "ItemId" && current) {
          // Both fields are reset first, so that a second ItemId in the same change replaces the
          // earlier one whole and never mixes its id with an older change key.
          current->id.clear();
          current->change_key.reset();
          for (const auto& attribute : event->attributes) {
            if (attribute.local_name == "Id") current->id = attribute.value;
            if (attribute.local_name == "ChangeKey") current->change_key = attribute.value;
          }
        }
        // The end event of a self-closing element follows at once; it must not close a change.
        auto end = reader->next();
        if (!end) return unreadable;
        continue;
      }
      // These three are treated alike: each reports an item that exists, with its id and perhaps a
      // change key. What changed in it is not kept.
      if (name == "Create" || name == "Update" || name == "ReadFlagChange") {
        current = ItemChange{};
      } else if (name == "Delete") {
        current = ItemChange{.deleted = true, .id = {}, .change_key = std::nullopt};
      } else if (name == "SyncState") {
        capture = &state;
      } else if (name == "IncludesLastItemInRange") {
        capture = &last;
      } else if (name == "ResponseCode") {
        capture = &code;
      }
    } else if (event->kind == net::XmlEventKind::EndElement) {
      if (name == "Create" || name == "Update" || name == "ReadFlagChange" || name == "Delete") {
        if (!current) return std::unexpected(ProviderError::protocol("Invalid EWS item change"));
        // A change without an id cannot be applied, and dropping it would lose it once the new
        // state is stored, so the whole page fails.
        if (current->id.empty()) return std::unexpected(ProviderError::protocol("EWS item change has no id"));
        // A deleted item has no revision left to refer to.
        if (current->deleted) current->change_key.reset();
        page.changes.push_back(std::move(*current));
        current.reset();
      }
      // Any end element stops the collecting, so whitespace between elements does not get into the
      // three texts.
      capture = nullptr;
    } else if (event->kind == net::XmlEventKind::Text && capture != nullptr && !event->cdata) {
      // CDATA sections are not part of these three texts.
      *capture += event->text;
    }
  }
  // An absent code leaves the text empty and fails here too, reported as "missing response".
  if (code != "NoError") {
    return std::unexpected(ProviderError::protocol(fmt::format(
        "EWS SyncFolderItems failed: {}", code.empty() ? std::string("missing response") : code)));
  }
  // Without a state the next request could not continue from here, and without a clear last-page
  // mark the caller could not know whether to ask again.
  if (state.empty() || (last != "true" && last != "false")) {
    return std::unexpected(ProviderError::protocol("Incomplete EWS item sync response"));
  }
  page.state = std::move(state);
  page.last = last == "true";
  return page;
}

}  // namespace provider

// ---------------------------------------------------------------------------------------------
// Provider object and session

namespace {

std::string describe_error(const ProviderError& error) { return error.display_text(); }

}  // namespace

EwsProvider::EwsProvider(quillpost_contracts::identity::LocalId account,
                         quillpost_net::http::HttpClientOptions http, provider::SyncLimits limits)
    : account_(account), http_(std::move(http)), limits_(limits) {
  // Until on_skipped_item installs another reporter, left-out items are written to standard error.
  report_skipped_ = [](const provider::SkippedItem& skipped) {
    std::fprintf(stderr, "quillpost-ews: left out item %s of folder %s: %s\n", skipped.id.c_str(),
                 skipped.folder.c_str(), describe_error(skipped.error).c_str());
  };
}

void EwsProvider::on_skipped_item(std::function<void(const provider::SkippedItem&)> report) {
  report_skipped_ = std::move(report);
}

quillpost_contracts::model::AccountKind EwsProvider::kind() const {
  return quillpost_contracts::model::AccountKind::ExchangeEws;
}

// The guard that the folder operations run before they use a reference. It compares the account
// and refuses an empty id but does not ask the server whether the item exists.
bool EwsProvider::owns(const RemoteRef& ref) const {
  return ref.account_id == account_ && !ref.remote_id.empty();
}

// Hands out the current session, or a sign-in error when there is none. The returned pointer
// shares ownership, so an operation keeps a working session across its awaits while connect clears
// or replaces the stored one.
std::expected<std::shared_ptr<const provider::EwsSession>, ProviderError> EwsProvider::acquire_session()
    const {
  // A shared lock lets several operations fetch the session at once; only connect needs the mutex
  // exclusively.
  std::shared_lock lock(session_mutex_);
  if (!session_) return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  return session_;
}

asio::awaitable<std::optional<std::string>> EwsProvider::server_host() {
  auto session = acquire_session();
  if (!session) co_return std::nullopt;
  co_return transport::endpoint_host((*session)->transport);
}

std::optional<std::uint64_t> EwsProvider::received_bytes() const {
  // Does not wait: if connect holds the lock at this moment, the answer is simply unknown.
  std::shared_lock lock(session_mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !session_) return std::nullopt;
  // Relaxed order is enough, as the counter is read by itself and no other data depends on it.
  return session_->transport.received_bytes->load(std::memory_order_relaxed);
}

asio::awaitable<quillpost_contracts::provider::CapabilitySet> EwsProvider::capabilities() {
  co_return provider::ews_capabilities();
}

// Builds a complete session without touching the provider's stored one. The settings are checked
// first, then the transport is made, and then each distinguished folder is looked up on the
// server. A failure at any step returns an error, so a session with missing folder ids never gets
// out.
asio::awaitable<provider::Result<std::shared_ptr<const provider::EwsSession>>> EwsProvider::open_session(
    quillpost_contracts::support::Credentials credentials,
    quillpost_contracts::support::AccountSettings settings) {
  if (settings.kind != quillpost_contracts::model::AccountKind::ExchangeEws) {
    co_return std::unexpected(ProviderError::protocol("Expected an Exchange EWS account"));
  }
  const auto* password = credentials.if_password();
  // Only password credentials work here; any other kind is answered as if the user still had to
  // sign in.
  if (password == nullptr) co_return std::unexpected(ProviderError::auth(AuthError::SignInRequired));
  const std::string* url = settings.endpoint(quillpost_contracts::support::kEndpointEwsUrl);
  if (url == nullptr) co_return std::unexpected(ProviderError::protocol("EWS server URL is missing"));
  auto executor = co_await asio::this_coro::executor;
  auto made =
      QP_CO_TRY(transport::validate_ews_url(*url, password->username, password->password, executor, http_));
  auto session = std::make_shared<provider::EwsSession>();
  session->transport = std::move(made);
  session->mailbox = settings.email;
  session->account_colour = settings.colour;
  // One request per folder, sent one after another. These are also the first calls with the new
  // transport, so a refused sign-in or a wrong address shows up here.
  for (std::string_view name : provider::DISTINGUISHED_FOLDERS) {
    QP_CO_LET(
        auto message,
        provider::execute_operation(
            session, "GetFolder",
            fmt::format(
                "<m:GetFolder><m:FolderShape><t:BaseShape>IdOnly</t:BaseShape></m:FolderShape><m:FolderIds>{}"
                "</m:FolderIds></m:GetFolder>",
                xml::distinguished_folder_id_xml(name, session->mailbox))));
    auto ids = xml::collect_descendants(message, "FolderId");
    // Exactly one FolderId is expected; none or several give an empty optional and fail the test
    // below.
    auto id = ids.size() == 1 ? ids.front()->attribute("Id") : std::nullopt;
    if (!id || id->empty()) {
      co_return std::unexpected(ProviderError::protocol("Exchange did not return a mailbox folder ID"));
    }
    // Folder operations look these names up later, for example "deleteditems" and "msgfolderroot"
    // when deleting.
    session->distinguished_folders.emplace(std::string(name), std::string(*id));
  }
  // From here on the session is const, so operations that share it can read its folder map without
  // a lock.
  co_return std::shared_ptr<const provider::EwsSession>(std::move(session));
}

// Replaces the stored session with a new one and returns the account's capabilities together with
// one default identity taken from the settings.
quillpost_contracts::provider::ProviderFuture<quillpost_contracts::support::ConnectionProbe>
EwsProvider::connect(quillpost_contracts::support::Credentials credentials,
                     quillpost_contracts::support::AccountSettings settings) {
  {
    std::lock_guard lock(session_mutex_);
    // The old session goes before the new one is tried. Until the attempt succeeds, and after it
    // fails, acquire_session answers that a sign-in is required.
    session_.reset();
  }
  // Copied now because settings is moved into open_session below.
  std::string name = settings.display_name;
  std::string email = settings.email;
  // The mutex is not held here: the sign-in awaits the network, and a lock kept across it would
  // block the other users of the session.
  QP_CO_LET(auto session, open_session(std::move(credentials), std::move(settings)));
  {
    std::lock_guard lock(session_mutex_);
    session_ = std::move(session);
  }
  quillpost_contracts::support::ConnectionProbe probe;
  probe.capabilities = provider::ews_capabilities();
  quillpost_contracts::model::Identity identity;
  identity.name = std::move(name);
  identity.email = std::move(email);
  identity.is_default = true;
  probe.identities.push_back(std::move(identity));
  co_return probe;
}

std::shared_ptr<quillpost_contracts::provider::AccountProvider> make_ews_provider(
    std::shared_ptr<const quillpost_contracts::support::AccountSettings> /*settings*/,
    std::optional<quillpost_contracts::identity::LocalId> account) {
  // The settings are not used, since connect receives its own. Without an account id the provider
  // gets a default LocalId, and owns then compares references with that value.
  return std::make_shared<EwsProvider>(account.value_or(quillpost_contracts::identity::LocalId{}));
}

}  // namespace quillpost_ews
