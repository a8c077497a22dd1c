#pragma once
// The store's outbound journal: the account's outbound lock and queue, local operations and their
// payloads, drafts (saving, discarding, managed drafts), queued sends and their attempts, finished sends,
// and the completion of replayed changes.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/collaboration_replay.hpp"
#include "quillpost_store/parts/draft_discard.hpp"
#include "quillpost_store/parts/draft_records.hpp"
#include "quillpost_store/parts/draft_saving.hpp"
#include "quillpost_store/parts/google_task_correction.hpp"
#include "quillpost_store/parts/local_op_payloads.hpp"
#include "quillpost_store/parts/local_op_rows.hpp"
#include "quillpost_store/parts/lock_file.hpp"
#include "quillpost_store/parts/managed_drafts.hpp"
#include "quillpost_store/parts/outbound_journal.hpp"
#include "quillpost_store/parts/outbound_queue.hpp"
#include "quillpost_store/parts/queued_sends.hpp"
#include "quillpost_store/parts/send_results.hpp"
#include "quillpost_store/parts/submission_attempts.hpp"
#include "quillpost_store/parts/submissions.hpp"
