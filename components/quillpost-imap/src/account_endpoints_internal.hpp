#pragma once
// The incoming and outgoing servers of an account's stored settings, read as the connection component
// reads them for every account that sends over SMTP.

#include "quillpost_connection/account_endpoints.hpp"

namespace quillpost_imap::detail {

using quillpost_connection::account_endpoints;
using quillpost_connection::AccountEndpoints;

}  // namespace quillpost_imap::detail
