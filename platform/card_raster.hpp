// Share cards rendered to PNG: the card's SVG text through librsvg, cairo
// and Pango, and the preview file written in the cards folder.
//
// Cards are set in Nunito, compiled into the program (its static 400 and
// 800 weights) and handed to a private fontconfig configuration that holds
// nothing else: system fonts are never consulted, so a card looks the same
// on every machine. The fonts reach fontconfig as sealed in-memory files
// (/proc/self/fd/N), so no font file is written anywhere. The configuration
// is built once per process; each rendering makes a Pango font map on it
// and sets it as its thread's default (librsvg lays out text with the
// thread's default map), resetting the default when it is done.
//
// The SVG is parsed without libxml2's size limits, because a collage photo
// of 8 MiB is a Base64 attribute longer than the parser's default allows.
// It may reference no file: only data: images draw.
// Thread safety: renderings may run on several threads at once; each uses
// its own handle, surface and font map.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/cards/files.hpp"
#include "core/cards/layouts.hpp"

namespace pm::platform {

// The PNG (8-bit RGBA) of `svg` rendered at exactly width × height, the
// document scaled to fill it. Failures: "card template: {}" with the
// parser's message (invalid data), "card size" for a zero or impossible
// size, or the PNG encoder's text.
[[nodiscard]] cards::CardResult<std::string> rasterize_card(std::string_view svg, std::uint32_t width,
                                                            std::uint32_t height);

// The card drawn (render_card_svg, whose refusal is invalid input) and
// rasterised at its canvas size.
[[nodiscard]] cards::CardResult<cards::CardPng> render_card_png(const cards::CardData& card);

// The card rendered and written as a new preview in `folder` (the cards
// folder in the application).
[[nodiscard]] cards::CardResult<cards::CardFile> save_card_to_cards_folder(
    const cards::CardData& card, const std::filesystem::path& folder = cards::cards_folder());

}  // namespace pm::platform
