// Card files: the rendered PNG of a card put in a file. Previews go to the
// per-user cards folder, which the `card` scheme serves to the page; a card
// the user saves goes to the path they chose.
//
// The cards folder is the previews' only writable root. It is made 0700; an
// existing one is taken only when it is a real folder (not a link) owned by
// this user, so another user cannot plant a folder there to read or swap
// the previews. Preview names are "card-{pid}-{ns}-{n}.png": the process,
// the render time and a per-process counter; a name that is taken (or whose
// partial file is left over) costs only the next counter value, so a new
// preview never replaces an older one. Nothing here deletes a preview.
//
// Errors carry a kind beside their text: callers show the text and look at
// the kind only to tell an existing target apart.
// Thread safety: every function may run on any thread at once; they share
// only the name counter (atomic) and the folder, where the exclusive create
// and the rename without replacing keep two writers off one file.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/fs/roots.hpp"

namespace pm::cards {

enum class CardErrorKind { kInvalidInput, kInvalidData, kNotFound, kAlreadyExists, kOther };

struct CardError {
  CardErrorKind kind = CardErrorKind::kOther;
  std::string text;
};

template <class T>
using CardResult = std::expected<T, CardError>;

inline std::unexpected<CardError> card_fail(CardErrorKind kind, std::string text) {
  return std::unexpected(CardError{kind, std::move(text)});
}

// A rendered card: the PNG file's bytes and the figures of its drawing.
struct CardPng {
  std::string png;
  std::uint64_t collage_drawn = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A preview written to the cards folder.
struct CardFile {
  std::filesystem::path path;
  std::uint64_t collage_drawn = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::string_view kCardsFolderName = "photo-marmix-cards";

// "photo-marmix-cards" in the per-user runtime folder ($XDG_RUNTIME_DIR when
// absolute, else $XDG_CACHE_HOME when absolute, else HOME/.cache). Only
// computes the path.
std::filesystem::path cards_folder();

// The roots of `folder` as the cards folder: made (mode 0700, with missing
// parents) when absent, else taken only as a real folder owned by this
// user, its group and other bits cleared. Refuses a link ("cards folder is
// a link: {}"), something else at the path ("cards folder is not a folder:
// {}") and another user's folder ("cards folder is not ours: {}"); the
// roots' own refusals come with their texts.
[[nodiscard]] Result<WritableRoots> open_cards_folder(const std::filesystem::path& folder,
                                                      io::Sys& sys = io::posix_sys());

// "card-{pid}-{ns}-{counter}.png".
std::string card_file_name(pid_t pid, std::uint64_t ns, std::uint64_t counter);

// Writes `card` as a new preview in `folder` (cards_folder() in the
// application) and answers its path (the folder in canonical form). Bytes
// that are not a PNG are refused ("not a PNG", invalid input).
[[nodiscard]] CardResult<CardFile> write_card_preview(const CardPng& card,
                                                      const std::filesystem::path& folder,
                                                      io::Sys& sys = io::posix_sys());

// Writes `png` to `target`, a path the user chose, through its partial file
// and never over anything: "not a PNG" (invalid input), "no folder in the
// path" (invalid input), "no such folder: {}" with the parent (not found),
// "already exists: {}" with the target (already exists, also when the name
// is taken between the check and the final move). The parent becomes the
// only writable root, so "/" and mount points are refused with the roots'
// text. Answers the written path, its folder in canonical form.
[[nodiscard]] CardResult<std::filesystem::path> save_card_png(std::string_view png,
                                                              const std::filesystem::path& target,
                                                              io::Sys& sys = io::posix_sys());

}  // namespace pm::cards
