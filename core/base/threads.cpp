#include "core/base/threads.hpp"

#include <pthread.h>

#include "core/base/text.hpp"

namespace pm {

void set_current_thread_name(std::string_view name) {
  // Linux keeps 16 bytes with the terminating NUL.
  std::string cut(name.substr(0, text::floor_char_boundary(name, 15)));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

ThreadPool::ThreadPool(std::string name, std::size_t threads, std::size_t queue_capacity)
    : size_(threads ? threads : 1), queue_(queue_capacity) {
  workers_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i)
    workers_.push_back(start_named_thread(name + "-" + std::to_string(i),
                                          [this](std::stop_token) { run(stop_.get_token()); }));
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::submit(Task task) { return queue_.send(std::move(task)); }

void ThreadPool::cancel() {
  // Workers skip every task still queued once this is set: a cancelled pool
  // runs nothing further, and a task busy now sees its token.
  stop_.request_stop();
}

void ThreadPool::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  queue_.close();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

void ThreadPool::run(std::stop_token stop) {
  while (auto task = queue_.receive()) {
    if (stop.stop_requested()) continue;  // cancelled: drain without running
    (*task)(stop);
  }
}

}  // namespace pm
