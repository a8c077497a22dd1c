#pragma once
// The store's mail: message rows and records, the message list and its queries, server mail deltas
// and their staging, downloads and bodies, flags, new-mail notices, permanent deletion, pictures, the
// content budget and Local Folders mail.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/body_commit.hpp"
#include "quillpost_store/content_cache.hpp"
#include "quillpost_store/flag_changes.hpp"
#include "quillpost_store/local_mail.hpp"
#include "quillpost_store/local_storage.hpp"
#include "quillpost_store/mail_action_reads.hpp"
#include "quillpost_store/mail_delta.hpp"
#include "quillpost_store/mail_download.hpp"
#include "quillpost_store/mail_sync_reads.hpp"
#include "quillpost_store/message_images.hpp"
#include "quillpost_store/message_insertion.hpp"
#include "quillpost_store/message_list.hpp"
#include "quillpost_store/message_queries.hpp"
#include "quillpost_store/message_record.hpp"
#include "quillpost_store/message_rows.hpp"
#include "quillpost_store/new_mail.hpp"
#include "quillpost_store/permanent_deletion.hpp"
#include "quillpost_store/search_text.hpp"
#include "quillpost_store/server_matches.hpp"
