// Facts about the running system for the first log line and the
// diagnostics report. Files are read under an injectable root so tests can
// supply their own /etc/os-release.
// Thread safety: every function may run on any thread.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace pm::platform {

// PRETTY_NAME of os-release (under `root`: etc/os-release, else
// usr/lib/os-release) followed by a blank and the kernel release from
// uname(2), for example "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64".
// Either part is left out when it cannot be read; empty when neither can.
// Never fails; the text is valid UTF-8 and trimmed of white space.
std::string os_version_text(const std::filesystem::path& root = "/");

// The value of PRETTY_NAME in the text of an os-release file (shell-like
// quoting undone); empty when absent.
std::string os_release_pretty_name(std::string_view file_text);

// The processor architecture: the machine name from uname(2) ("x86_64",
// "aarch64"); empty when unknown.
std::string machine_arch();

}  // namespace pm::platform
