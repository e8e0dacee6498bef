// A finished library written directly, as its build leaves it: the files,
// then bagit.txt, manifest-sha256.txt, manifest-blake3.txt and manifest.csv
// listing them. For the backup tests, which need no build to run.
#pragma once
#include <filesystem>
#include <map>
#include <string>

namespace pm::test {

// Relative path ('/'-separated) to bytes.
using LibraryFiles = std::map<std::string, std::string>;

std::string sha256_hex(std::string_view bytes);

// Writes `files` and the manifests into `library` (made when missing).
void write_finished_library(const std::filesystem::path& library, const LibraryFiles& files);

// Camera-like contents: `count` files of `size` bytes each under "YYYY/MM".
LibraryFiles sample_library(int count, std::size_t size = 3000);

}  // namespace pm::test
