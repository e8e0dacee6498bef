// The thumbnail workers: three threads, "thumb-0" to "thumb-2", that serve
// queued thumb-scheme requests. Until thumbnail rendering exists each worker
// answers every request 503 (unavailable), so the page retries later.
#pragma once
#include <filesystem>
#include <memory>

#include "app/state.hpp"

namespace pm::app {

struct MediaWorkerInit {
  std::filesystem::path data_folder;
  std::filesystem::path db_path;
  std::filesystem::path thumb_folder;
  std::shared_ptr<ThumbQueue> queue;
};

// A worker's body: serves requests until the queue is closed.
void media_worker_loop(const MediaWorkerInit& init);

}  // namespace pm::app
