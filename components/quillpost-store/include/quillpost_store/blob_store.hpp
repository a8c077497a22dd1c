#pragma once
// The store's blobs: content-addressed files under the data directory with their reference counts,
// written, read (whole or up to a limit), released and collected. Messages, attachments, drafts,
// events, contacts and tasks keep their bytes here.
// Each operation opens its own transaction (see write_transaction.hpp).

#include "quillpost_store/parts/blobs.hpp"
