#include "quillpost_desktop/context_thread.hpp"

#include <pthread.h>

namespace quillpost_desktop {

namespace {

struct Job {
  const std::function<void()>* work;
};

void* run_job(void* job) {
  (*static_cast<Job*>(job)->work)();
  return nullptr;
}

}  // namespace

bool run_on_own_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread{};
  Job job{&work};
  const bool created = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                       pthread_create(&thread, &attributes, &run_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace quillpost_desktop
