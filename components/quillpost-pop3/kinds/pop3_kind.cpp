// The POP3 account kind: one inbox read over POP3, sent over SMTP.
// Compiled into the program's registry of account kinds (see components/README.md).

#include "quillpost_contracts/provider/account_kind_behaviour.hpp"
#include "quillpost_contracts/support/account_settings.hpp"

namespace quillpost_pop3 {

quillpost_contracts::provider::AccountKindBehaviour pop3_account_kind();

quillpost_contracts::provider::AccountKindBehaviour pop3_account_kind() {
  quillpost_contracts::provider::AccountKindBehaviour kind;
  namespace support = quillpost_contracts::support;
  kind.kind = quillpost_contracts::model::AccountKind::Pop3;
  kind.store_text = "pop3";
  kind.name = "Pop3";
  kind.host_keys = {support::kEndpointPop3Host, support::kEndpointSmtpHost};
  kind.plain_endpoints = {{support::kEndpointPop3Url, "pop3"}, {support::kEndpointSmtpUrl, "smtp"}};
  kind.transfers_mail = false;
  kind.read_only_mail_source = true;
  kind.drafts_kept_locally = true;
  // The page neither writes from nor files the messages of a POP3 inbox.
  kind.writes_mail = false;
  kind.files_mail = false;
  kind.replays_flag_changes = false;
  return kind;
}

}  // namespace quillpost_pop3
