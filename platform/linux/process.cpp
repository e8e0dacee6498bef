#include "platform/linux/process.hpp"

namespace pm::platform {

namespace {
class PosixLauncher final : public ai_names::ProcessLauncher {
 public:
  std::expected<ai_names::ChildProcess, int> start(const ai_names::LaunchRequest&) override {
    return std::unexpected(ENOSYS);
  }
  std::expected<std::optional<int>, int> exit_code(pid_t) override {
    return std::unexpected(ENOSYS);
  }
  void kill_group(pid_t) override {}
  void reap(pid_t) override {}
};
}  // namespace

ai_names::ProcessLauncher& posix_process_launcher() {
  static PosixLauncher launcher;
  return launcher;
}

}  // namespace pm::platform
