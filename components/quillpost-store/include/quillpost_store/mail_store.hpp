#pragma once
// The store's mail: message rows and records, the message list and its queries, server mail deltas
// and their staging, downloads and bodies, flags, new-mail notices, permanent deletion, pictures, the
// content budget, Local Folders mail, and the links that name a message or an event to open.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/body_commit.hpp"
#include "quillpost_store/parts/content_cache.hpp"
#include "quillpost_store/parts/flag_changes.hpp"
#include "quillpost_store/parts/item_links.hpp"
#include "quillpost_store/parts/local_mail.hpp"
#include "quillpost_store/parts/local_storage.hpp"
#include "quillpost_store/parts/mail_action_reads.hpp"
#include "quillpost_store/parts/mail_delta.hpp"
#include "quillpost_store/parts/mail_download.hpp"
#include "quillpost_store/parts/mail_sync_reads.hpp"
#include "quillpost_store/parts/message_images.hpp"
#include "quillpost_store/parts/message_insertion.hpp"
#include "quillpost_store/parts/message_list.hpp"
#include "quillpost_store/parts/message_queries.hpp"
#include "quillpost_store/parts/message_record.hpp"
#include "quillpost_store/parts/message_rows.hpp"
#include "quillpost_store/parts/new_mail.hpp"
#include "quillpost_store/parts/permanent_deletion.hpp"
#include "quillpost_store/parts/search_text.hpp"
