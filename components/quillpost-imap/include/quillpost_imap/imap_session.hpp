#pragma once
// One IMAP client connection: tagged commands over a MailStream, with an explicit state.
//
// A session belongs to one task at a time; dropping it closes the connection (without LOGOUT), or,
// for a session lent by an account's pool, hands it back there when it is still fit for another
// operation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillpost_connection/transport.hpp"
#include "quillpost_contracts/provider/provider_error.hpp"
#include "quillpost_imap/imap_connection_params.hpp"
#include "quillpost_imap/quirks.hpp"
#include "quillpost_imap/wire/command.hpp"
#include "quillpost_imap/wire/response.hpp"

namespace quillpost_imap {

enum class SessionState : std::uint8_t { NotAuthenticated, Authenticated, Selected, Logout, Broken };

/// How a command failed to produce a tagged answer.
enum class ClientFailure : std::uint8_t {
  TimedOut,    // the command's limit passed first
  Io,          // a read or write failed, or the server closed the connection
  Unreadable,  // the server's bytes are not an IMAP response
  NotSent,     // the command could not be written safely (CR, LF or NUL in an argument)
  Ended,       // the server said BYE during the command and closed the connection before answering it
};

/// Offered each untagged response of a command as it arrives; answers true when it has taken what it needs,
/// so that the session does not hold the response until the tagged answer.
using UntaggedTaker = std::function<bool(const wire::Response&)>;

/// The tagged answer of a command and the untagged responses that came before it.
struct CommandResult {
  wire::StatusResponse status;
  std::vector<wire::Response> untagged;
  /// The tag the command went out with.
  std::string tag;
};

/// A failure of the IMAP client as the mail operations see it: no tagged answer, or a tagged NO/BAD.
struct ImapFailure {
  std::optional<ClientFailure> client;         // set when no tagged answer came
  std::optional<wire::StatusResponse> answer;  // the tagged NO or BAD otherwise
};

/// A tagged NO whose text (letters upper-cased) holds "[NOPERM]" is `Auth` permission denied; every
/// other failure is `Network` "IMAP operation failed; check the account connection and retry".
quillpost_contracts::provider::ProviderError map_imap_error(const ImapFailure& failure);

class ImapSession;

/// The mailbox a session has selected: its name as the SELECT sent it and the UIDVALIDITY the SELECT gave,
/// which stays that folder's for as long as it stays selected (RFC 3501 section 2.3.1.1).
struct SelectedMailbox {
  std::string name;
  std::uint32_t uidvalidity = 0;
};

/// Where a lent session goes when its borrower drops it (the account's session pool).
class SessionHome {
 public:
  virtual ~SessionHome() = default;
  /// Receives a session that is signed in, not broken and not in the middle of a command.
  virtual void take_back(ImapSession session, std::uint64_t generation) = 0;
};

class ImapSession {
 public:
  /// Starts a client on `stream`; its tag counter starts at zero.
  /// Deadlines run on `clock` (null: the system clock).
  explicit ImapSession(quillpost_connection::MailStream stream, Quirks quirks = {},
                       quillpost_platform::Clock* clock = nullptr);
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  /// A lent session that is still fit for another operation goes back to its home; any other closes.
  ~ImapSession();

  /// Sends `command` with the next tag and waits up to `limit` for its tagged answer, collecting the
  /// untagged responses before it, except those `take` (when given) takes as they come. The responses held
  /// for one command may take at most the limits' max_untagged_per_command once read; a server that sends
  /// more fails the command as Unreadable. Literals wait for the server's continuation request. A failure
  /// leaves the session Broken (its connection is closed).
  boost::asio::awaitable<std::expected<CommandResult, ClientFailure>> run(wire::Command command,
                                                                          std::chrono::milliseconds limit,
                                                                          UntaggedTaker take = nullptr);

  /// Sends `commands` one after the other without waiting for the answers of those before (pipelining;
  /// a synchronising literal still waits for its continuation request) and answers each command's
  /// outcome, in order. `limit` covers the whole run. A server may carry out such commands at the same
  /// time, so untagged responses are only told apart by what they carry (a UID, an ESEARCH tag); each
  /// is handed to the oldest command still waiting. When the server answers a command before its
  /// literal, the literal is not sent. A command left without a tagged answer (and every later one)
  /// fails with the reason, and the session is Broken.
  boost::asio::awaitable<std::vector<std::expected<CommandResult, ClientFailure>>> run_all(
      std::vector<wire::Command> commands, std::chrono::milliseconds limit);

  /// CAPABILITY within `limit`: the names the server lists (untagged CAPABILITY responses and a
  /// CAPABILITY code of the tagged OK). Errors as map_imap_error, and `Network` "IMAP capability check
  /// timed out" when the limit passes.
  boost::asio::awaitable<
      std::expected<std::vector<std::string>, quillpost_contracts::provider::ProviderError>>
  capability(std::chrono::milliseconds limit);
  /// The names the server announced with the sign-in (untagged CAPABILITY responses and a CAPABILITY code
  /// of LOGIN's tagged OK, RFC 3501 section 6.2.3); empty when it announced none.
  const std::vector<std::string>& signed_in_capabilities() const;
  void set_signed_in_capabilities(std::vector<std::string> names);

  /// LOGOUT within `limit`; the outcome is ignored and the connection is closed afterwards.
  boost::asio::awaitable<void> logout(std::chrono::milliseconds limit);

  SessionState state() const;
  /// Any state but Selected also forgets the selected mailbox.
  void set_state(SessionState state);
  /// Records the mailbox a SELECT just selected (the state becomes Selected).
  void set_selected_mailbox(SelectedMailbox mailbox);
  /// The mailbox selected now; none outside the Selected state, or when the selection was not recorded.
  const std::optional<SelectedMailbox>& selected_mailbox() const;
  /// Whether the server sent anything since the last command (or run of commands) went out.
  bool heard_back() const;
  bool is_tls() const;
  /// The strand the session's connection runs on.
  boost::asio::any_io_executor executor() const;
  /// Ends the client and hands back its stream; bytes read ahead are discarded.
  quillpost_connection::MailStream release_stream() &&;

  /// Lends the session: dropping it later hands it to `home` (with `generation`) when it is signed in
  /// (Authenticated or Selected) and no command of it was left unfinished.
  void lend_from(std::weak_ptr<SessionHome> home, std::uint64_t generation);
  /// Whether another operation may use the session: signed in and no command left unfinished.
  bool reusable() const;

  struct Impl;

 private:
  explicit ImapSession(std::unique_ptr<Impl> impl);
  void go_home();
  boost::asio::awaitable<std::vector<std::expected<CommandResult, ClientFailure>>> run_commands(
      std::vector<wire::Command> commands, std::chrono::milliseconds limit, UntaggedTaker take);

  std::unique_ptr<Impl> impl_;
};

/// What the IMAP clients of this process have done so far: signed-in sessions and commands sent. For
/// benchmarks and diagnostics; never reset.
struct ImapTraffic {
  std::uint64_t sessions = 0;
  std::uint64_t commands = 0;
};
ImapTraffic imap_traffic();
/// How many times this process's IMAP clients have sent, and finished, a command that may change a
/// mailbox (anything but the commands that only read, such as SELECT, LIST, STATUS, SEARCH and a FETCH
/// without a body or with BODY.PEEK). A folder state read from the server stays current for this client
/// only while the count has not moved.
std::uint64_t imap_mailbox_changes();

/// Opens the IMAP server's connection, secures it (implicit TLS, STARTTLS or none) and signs in with
/// LOGIN. The SMTP fields of `params` are not read.
/// Errors: those of connect_tcp and negotiate_tls unchanged; `Network` "IMAP STARTTLS timed out",
/// "IMAP STARTTLS is unavailable", "IMAP sign-in timed out", "IMAP sign-in could not be completed. Check
/// server and network settings."; `Auth` sign-in required when LOGIN is answered NO.
boost::asio::awaitable<std::expected<ImapSession, quillpost_contracts::provider::ProviderError>>
establish_session(ImapConnectionParams params, quillpost_connection::TrustAnchors anchors,
                  ImapLimits limits = {}, Quirks quirks = {});

}  // namespace quillpost_imap
