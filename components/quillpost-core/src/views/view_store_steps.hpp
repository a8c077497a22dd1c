#pragma once
// The store operations of the mail views and mail actions, under the names their code calls them by.

#include "quillpost_store/account_changes.hpp"
#include "quillpost_store/local_mail.hpp"

namespace quillpost_core::view_steps {

using quillpost_store::load_message_record;
using quillpost_store::move_local_messages;
using quillpost_store::purge_local_messages;
using quillpost_store::release_failed_send;
using quillpost_store::accounts::active_profile_members;

}  // namespace quillpost_core::view_steps
