#pragma once
// Shared inside the XML module: libxml2 set-up and the guard that keeps its generic diagnostics quiet.

namespace quillpost_net::xml::detail {

// Initialises libxml2 once per process (its parser tables must not be set up by two threads at once).
void init_libxml();

// While alive, libxml2 messages that do not go through a reader's own handler are dropped on this thread
// instead of reaching stderr; the thread's previous handler is restored afterwards.
class QuietLibxml {
 public:
  QuietLibxml();
  ~QuietLibxml();
  QuietLibxml(const QuietLibxml&) = delete;
  QuietLibxml& operator=(const QuietLibxml&) = delete;

 private:
  void* saved_func_;
  void* saved_ctx_;
};

}  // namespace quillpost_net::xml::detail
