#pragma once
// The store's outbound journal: the account's outbound lock and queue, local operations and their
// payloads, drafts (saving, discarding, managed drafts), queued sends and their attempts, finished sends,
// and the completion of replayed changes.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/collaboration_replay.hpp"
#include "quillpost_store/draft_discard.hpp"
#include "quillpost_store/draft_records.hpp"
#include "quillpost_store/draft_saving.hpp"
#include "quillpost_store/google_task_correction.hpp"
#include "quillpost_store/local_op_payloads.hpp"
#include "quillpost_store/local_op_rows.hpp"
#include "quillpost_store/managed_drafts.hpp"
#include "quillpost_store/outbound_journal.hpp"
#include "quillpost_store/outbound_queue.hpp"
#include "quillpost_store/queued_sends.hpp"
#include "quillpost_store/send_results.hpp"
#include "quillpost_store/submission_attempts.hpp"
#include "quillpost_store/submissions.hpp"
