// Pictures for image tests: synthetic photos made in code, files written
// with the system's image tools (ImageMagick, cwebp, heif-enc), byte
// builders for JPEG segments.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/image/image.hpp"

namespace pm::test {

using Bytes = std::vector<std::uint8_t>;

// A photo-like RGB picture: smooth gradients, a few shapes and sensor-like
// noise, all from `seed`.
image::Image photo_like(std::uint32_t width, std::uint32_t height, std::uint32_t seed);
// A picture of flat colour blocks (few colours, so palette formats keep it
// exactly).
image::Image blocks(std::uint32_t width, std::uint32_t height);

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& bytes);
// Binary PPM (RGB8) or PGM (grey 8).
void write_pnm(const std::filesystem::path& path, const image::Image& img);

// Runs a program found on PATH with these arguments, output discarded.
// True when it exited with status 0.
bool run_tool(const std::vector<std::string>& argv);

// Inserts an APP1 EXIF segment holding one orientation tag right after the
// start-of-image marker of a JPEG.
Bytes with_exif_orientation(const Bytes& jpeg, std::uint16_t orientation);
// A TIFF-structured EXIF block with one orientation tag.
Bytes exif_block(std::uint16_t orientation, bool little_endian = true);

}  // namespace pm::test
