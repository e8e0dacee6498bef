// Image requests of the interface, independent of the transport that carries
// them (the window's thumb and card schemes, the loopback HTTP host).
//
// Thumbnails: the handler only parses and queues; three workers answer the
// queue newest request first, each with its own database connection and zip
// cache, so rendering never runs on a transport's threads. At most 400
// requests wait; a request beyond that pushes the oldest waiting one out,
// answered 503. Every request is answered exactly once.
//
// Addresses: /{file id}?s=…&v=… with query keys in any order. "s" above 320
// asks for 1600 pixels. "v" is the content version the page took from the
// file's content id: it plays no part in the lookup, but only a versioned
// address may be cached for good ("immutable"); an address without it is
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
#include "app/state.hpp"
#include "core/thumbs/thumbs.hpp"

namespace pm::app {

inline constexpr std::size_t kThumbQueueCap = 400;
inline constexpr std::uint32_t kThumbSmall = 320;
inline constexpr std::uint32_t kThumbLarge = 1600;

// The file id of a thumb path: every leading and trailing "/" removed, then
// a signed 64-bit decimal ("+" or "-" allowed, nothing else). None otherwise.
std::optional<std::int64_t> parse_thumb_file_id(std::string_view path);
// The size asked by a query: the first piece starting "s=" decides; a
// number above 320 gives 1600, anything else 320.
std::uint32_t parse_thumb_size(std::string_view query);
// Whether the query carries a non-empty "v=" piece.
bool has_content_version(std::string_view query);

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

// "photo-marmix-cards" in the per-user runtime folder ($XDG_RUNTIME_DIR when
// absolute, else the cache folder). Only computes the path.
std::filesystem::path cards_folder();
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

struct MediaWorkerInit {
  std::filesystem::path data_folder;
  std::filesystem::path db_path;
  std::filesystem::path thumb_folder;
  std::shared_ptr<ThumbQueue> queue;
};

// A worker's body: serves requests until the queue is closed.
void media_worker_loop(const MediaWorkerInit& init);

}  // namespace pm::app
