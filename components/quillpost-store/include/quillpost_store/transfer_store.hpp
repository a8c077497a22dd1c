#pragma once
// The store's transfers: the job rows of every kind, the journal and plan of mail transfers, and the
// journal of calendar transfers.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/event_transfers.hpp"
#include "quillpost_store/parts/job_rows.hpp"
#include "quillpost_store/parts/transfer_journal.hpp"
#include "quillpost_store/parts/transfer_plan.hpp"
