// Installing a signed release over the running executable, and restarting.
//
// The release is downloaded into a new file beside the executable
// ("<name>.update", inside the executable's folder, which is the install's
// writable root), its minisign signature is checked, and it is synced before
// renameat2(RENAME_EXCHANGE) swaps it with the executable in one step: at
// every instant the executable's name holds a whole program, the old or the
// new. The old one is then kept as "<name>.previous". Until the swap a
// failure removes the new file and leaves the executable untouched.
// Thread safety: one install at a time per executable (the caller's rule).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/update/minisign.hpp"
#include "core/update/version.hpp"
#include "platform/update/download.hpp"

namespace pm::platform::update {

inline constexpr std::uint64_t kMaxReleaseFileBytes = 512ull << 20;

// Progress of one download, in the update service's three events.
struct InstallProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;  // the download ended; checking and swapping follow
};

struct InstallRequest {
  std::filesystem::path executable;  // absolute, resolved at start-up
  std::string url;
  std::string signature;  // base64 of the .minisig text
  pm::update::PublicKey key;
  pm::update::Version offered;  // the version the release description offers
  pm::update::Version running;  // the version of the executable it replaces
  TransferOptions transfer;
  std::uint64_t max_bytes = kMaxReleaseFileBytes;
};

// Downloads, checks and installs (see the file comment). A signature whose
// signed version is not `offered`, or not newer than `running`, is refused
// before anything is written. On failure the executable is byte-identical to
// before and no "<name>.update" is left.
[[nodiscard]] Result<void> install(const InstallRequest& request, const InstallProgress& progress,
                                   io::Sys& sys = io::posix_sys());

// The absolute path of the running executable (/proc/self/exe resolved).
[[nodiscard]] Result<std::filesystem::path> running_executable();

// Replaces this process with `executable` run with `argv`, after closing
// every descriptor above standard error. Returns only on failure, saying why.
[[nodiscard]] Result<void> exec_again(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace pm::platform::update
