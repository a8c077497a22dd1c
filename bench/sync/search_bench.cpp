// A whole program for one search, to be timed from outside (GNU time) beside `notmuch search`: opens the
// store an earlier sync left (bench/sync/run.sh) and reads the first page of the message list's search for
// WORDS in every folder (100 rows, newest first, a cursor page without the total, as the list asks for
// it), then exits. It links the store alone and opens it read-only (one connection, no writer, no
// start-up repairs or threads), as a command that only reads the store would.
//
//   quillpost_search_bench DATA_DIR WORDS
//
// Output: one line, search rows=100 more=1 open_ms=3.1 query_ms=4.2, with the figures inside the process.

#include <chrono>
#include <cstdio>

#include "quillpost_store/mail_store.hpp"
#include "quillpost_store/store.hpp"

namespace {

namespace qs = quillpost_store;

double ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quillpost_search_bench DATA_DIR WORDS\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto store = qs::open_store_read_only(argv[1]);
  if (!store) {
    std::fprintf(stderr, "open_store_read_only: %s\n", store.error().debug_string().c_str());
    return 1;
  }
  const auto opened = std::chrono::steady_clock::now();
  qs::message_rows::MessageListQuery q;
  q.virtual_view = "search";
  q.search = argv[2];
  q.sort = "received_desc";
  q.limit = 100;
  auto page = qs::message_rows::query_message_page(*store, q, true, false, std::nullopt);
  if (!page) {
    std::fprintf(stderr, "search: %s\n", page.error().debug_string().c_str());
    return 1;
  }
  const auto done = std::chrono::steady_clock::now();
  std::printf("search rows=%zu more=%d open_ms=%.1f query_ms=%.1f\n", page->rows.size(),
              page->next_cursor ? 1 : 0, ms(start, opened), ms(opened, done));
  return 0;
}
