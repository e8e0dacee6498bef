/*
 * Drains the queue oldest first, answering 503 through whatever responder a request carries.
 */
#include "app/jobs/thumb_workers.hpp"

namespace pm::app {

void media_worker_loop(const MediaWorkerInit& init) {
  while (auto request = init.queue->pop_front()) {
    if (request->respond) request->respond(MediaResponse{503, {}, {}});
  }
}

}  // namespace pm::app
