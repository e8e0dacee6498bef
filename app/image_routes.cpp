/*
 * Splits a picture path into its first segment and the rest, and hands the rest to the thumbnail
 * or the card handler.
 */
#include "app/image_routes.hpp"

#include "app/schemes.hpp"

namespace pm::app {
namespace {

// The rest of `path` after `prefix` when `prefix` is a whole first segment.
std::optional<std::string_view> below(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  // Keeps a longer first segment out: "/thumbs" leaves "s" and gives none, while "/thumb" leaves
  // an empty rest and matches.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

}  // namespace

bool is_image_path(std::string_view path) { return below(path, "/thumb") || below(path, "/card"); }

void serve_image(App& app, std::string_view path, std::string_view query,
                 std::function<void(MediaResponse)> respond) {
  if (auto rest = below(path, "/thumb")) return thumb_protocol_handler(app, *rest, query, std::move(respond));
  if (auto rest = below(path, "/card")) return respond(card_protocol_handler(*rest, cards_folder()));
  respond(card_response(404));
}

}  // namespace pm::app
