// Image requests of the interface, independent of the transport that carries
// them (the window's thumb and card schemes, the loopback HTTP host).
//
// Thumbnails: the handler only parses and queues; three workers answer the
// queue newest request first, each with its own database connection and zip
// cache, so rendering never runs on a transport's threads. At most 400
// requests wait; a request beyond that pushes the oldest waiting one out,
// answered 503. Every request is answered exactly once.
//
// Addresses: see app/image_address.hpp. Only a versioned thumb address may
// be cached for good ("immutable"); an address without a version is
// answered "no-cache", so a rescanned file never shows an old picture.
//
// Cards: /card-…png names a file of the cards folder, read on the calling
// thread.
// Thread safety: every function may be called from any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/image_address.hpp"
#include "app/state.hpp"
#include "core/cards/files.hpp"
#include "core/thumbs/thumbs.hpp"

namespace pm::app {

inline constexpr std::size_t kThumbQueueCap = 400;

// The response of a status with the headers of the image schemes. `body`
// is the JPEG for 200, the JSON for 415, else empty.
MediaResponse media_response(int status, std::string body = {});
// The same for a card (PNG on 200).
MediaResponse card_response(int status, std::string body = {});

// Queues a thumb request or answers it at once (404 for a bad path, 503
// before start-up registered the state). `respond` runs exactly once, on
// this thread or a worker's.
void thumb_protocol_handler(App& app, std::string_view path, std::string_view query,
                            std::function<void(MediaResponse)> respond);

// The cards folder belongs to the card files (core/cards/files).
using cards::cards_folder;
// Answers a card request from `folder` (cards_folder() in the application).
MediaResponse card_protocol_handler(std::string_view path, const std::filesystem::path& folder);

// Queue operations with the cap and the newest-first order.
// Appends `r`; answers 503 to every request pushed out by the cap.
void enqueue_thumb_request(ThumbQueue& queue, MediaRequest r, std::size_t cap = kThumbQueueCap);
// Waits for a request and takes the newest; none once the queue is closed
// and empty.
std::optional<MediaRequest> take_newest(ThumbQueue& queue);

// Rendering with the platform decoder and the shared decode budget.
thumbs::RenderContext thumbs_render_context();

// A worker's own copies of what it needs from the state.
struct MediaWorkerInit {
  WritableRoots db_roots;
  std::filesystem::path db_path;
  WritableRoots thumb_roots;
  std::shared_ptr<ThumbQueue> queue;
};
MediaWorkerInit media_worker_init(const AppState& s);

// A worker's body: serves requests until the queue is closed.
void media_worker_loop(const MediaWorkerInit& init);

}  // namespace pm::app
