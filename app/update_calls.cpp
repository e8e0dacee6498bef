/*
 * Serves the page's update calls. A check fetches the release text and keeps an offer under a
 * fresh number, the rid; a later call installs the offer of that rid, and close drops it. The
 * offers and the rid counter are shared under mutex_, while install_mutex_ is held for a whole
 * installation. Restart only raises a flag and asks the host to end; restart_if_asked reads that
 * flag afterwards and starts the program again.
 */
#include "app/update_calls.hpp"

#include <fmt/format.h>

#include "app/app_config.hpp"
#include "core/base/log.hpp"
#include "platform/linux/sysinfo.hpp"
#include "platform/update/install.hpp"

namespace pm::app {
namespace {

namespace upd = pm::update;
namespace pu = pm::platform::update;

constexpr std::string_view kProgressEvent = "update-download";
// Progress pieces are merged up to this often: a large download would
// otherwise send the page an event per network read.
constexpr auto kProgressEvery = std::chrono::milliseconds(50);

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// Fails when the path of the running program cannot be found, since an update is installed over
// that path. An architecture of "x86_64" gives the target "linux-x86_64", an empty one
// "linux-unknown".
Result<UpdateSettings> build_update_settings() {
  auto exe = pu::running_executable();
  if (!exe) return fail(std::move(exe.error()));
  const auto& config = app_config();
  const std::string arch = platform::machine_arch();
  return UpdateSettings{.endpoint = std::string(config.update_endpoint),
                        .public_key = std::string(config.update_public_key),
                        .ca_file = std::nullopt,
                        .target = "linux-" + (arch.empty() ? std::string("unknown") : arch),
                        .executable = std::move(*exe)};
}

Updater::Updater(UpdateSettings settings, std::function<Result<void>()> end_host)
    : settings_(std::move(settings)), end_host_(std::move(end_host)) {}

// The options carry the address of stop_, not a copy, so the Updater must outlive every transfer
// that uses them.
pu::TransferOptions Updater::transfer_options() const {
  pu::TransferOptions t;
  t.ca_file = settings_.ca_file;
  t.stall = settings_.stall;
  t.stop = &stop_;
  return t;
}

Result<Json> Updater::check() {
  auto current = upd::parse_version(app_config().version);
  if (!current) return fail(std::move(current.error()));
  auto body = pu::get_text(settings_.endpoint, transfer_options(), upd::kMaxReleaseBytes);
  if (!body) return fail("the update check failed: " + body.error());
  auto offer = upd::judge_release(*body, *current, settings_.target);
  if (!offer) return fail("the update check failed: " + offer.error());
  // No offer is not an error: the page gets null and no rid is used up.
  if (!*offer) return Json();
  Json answer = Json::object();
  {
    // Taken only after the fetch, so a slow network never holds up close, which runs as a
    // synchronous command and needs the same lock.
    std::lock_guard lock(mutex_);
    const std::int64_t rid = next_rid_++;
    answer["rid"] = rid;
    answer["currentVersion"] = std::string(app_config().version);
    answer["version"] = (*offer)->version_text;
    answer["date"] = optional_json((*offer)->pub_date);
    answer["body"] = optional_json((*offer)->notes);
    answer["rawJson"] = (*offer)->raw;
    // Moved last because the answer above still reads the offer. Checking twice stores the same
    // release under two rids, each kept until closed.
    offers_.emplace(rid, std::move(**offer));
  }
  return answer;
}

Result<Json> Updater::download_and_install(App& app, std::int64_t rid) {
  // A second call is refused at once instead of waiting; the lock is released on every return, so
  // a failed installation can be tried again.
  std::unique_lock install(install_mutex_, std::try_to_lock);
  if (!install.owns_lock()) return fail("an update is already being installed");
  upd::Offer offer;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return fail(fmt::format("no update handle {}", rid));
    // A copy, so that closing the rid during the download cannot pull the offer away from the
    // installation.
    offer = it->second;
  }
  auto key = upd::parse_public_key(settings_.public_key);
  if (!key) return fail("the release key of this build cannot be read: " + key.error());
  auto current = upd::parse_version(app_config().version);
  if (!current) return fail(std::move(current.error()));

  auto emit = [&](std::string_view event, Json data) {
    app.emit(kProgressEvent, Json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
  };
  std::uint64_t pending = 0;
  auto last = std::chrono::steady_clock::now();
  // Sends the bytes gathered since the last event and restarts the interval. With pieces of 1000
  // bytes arriving 20, 40 and 60 ms after the last event, the first two only add up and the third
  // sends a chunkLength of 3000.
  auto flush = [&] {
    if (pending == 0) return;
    emit("Progress", Json{{"chunkLength", pending}});
    pending = 0;
    last = std::chrono::steady_clock::now();
  };
  pu::InstallProgress progress{
      .started = [&](std::optional<std::uint64_t> length) {
        emit("Started", Json{{"contentLength", length ? Json(*length) : Json()}});
      },
      .progress = [&](std::uint64_t chunk) {
        pending += chunk;
        if (std::chrono::steady_clock::now() - last >= kProgressEvery) flush();
      },
      .finished = [&] {
        // Sends what is still held back from the last interval, so the chunk lengths add up to the
        // full count before "Finished".
        flush();
        emit("Finished", Json::object());
      }};
  pu::InstallRequest request{.executable = settings_.executable,
                             .url = offer.url,
                             .signature = offer.signature,
                             .key = *key,
                             .offered = offer.version,
                             .running = *current,
                             .transfer = transfer_options()};
  auto installed = pu::install(request, progress);
  if (!installed) {
    log_line("ERROR", "update: " + installed.error());
    return fail(std::move(installed.error()));
  }
  log_line("INFO", fmt::format("update: version {} installed over {}", offer.version_text,
                               settings_.executable.string()));
  return Json();
}

// An unknown or already closed rid is no error: erasing it changes nothing.
Result<Json> Updater::close(std::int64_t rid) {
  std::lock_guard lock(mutex_);
  offers_.erase(rid);
  return Json();
}

Result<Json> Updater::restart() {
  if (!end_host_) return fail("this host cannot restart");
  // Set before the host is asked to end, so the flag is already up whenever the ending host reads
  // it. If the host refuses, it is taken back, or a later ordinary exit would restart the program.
  restart_.store(true);
  if (auto ended = end_host_(); !ended) {
    restart_.store(false);
    return fail(std::move(ended.error()));
  }
  return Json();
}

// Must list the same names as add_update_calls registers.
bool is_update_call(std::string_view name) {
  return name == "plugin:updater|check" || name == "plugin:updater|download_and_install" ||
         name == "plugin:resources|close" || name == "plugin:process|restart";
}

// Each body holds a share of the updater, keeping it alive as long as the table. The two calls
// that use the network are asynchronous, so they don't block the command thread.
void add_update_calls(CommandTable& table, std::shared_ptr<Updater> updater) {
  table.add("plugin:updater|check", Mode::async, [updater](Call&) { return updater->check(); });
  table.add("plugin:updater|download_and_install", Mode::async, [updater](Call& c) -> Result<Json> {
    auto rid = c.args().int64("rid");
    if (!rid) return fail(std::move(rid.error()));
    return updater->download_and_install(c.app(), *rid);
  });
  table.add("plugin:resources|close", Mode::sync, [updater](Call& c) -> Result<Json> {
    auto rid = c.args().int64("rid");
    if (!rid) return fail(std::move(rid.error()));
    return updater->close(*rid);
  });
  table.add("plugin:process|restart", Mode::sync, [updater](Call&) { return updater->restart(); });
}

void restart_if_asked(const Updater& updater, int argc, char** argv) {
  if (!updater.restart_requested()) return;
  std::vector<std::string> args(argv, argv + argc);
  log_line("INFO", fmt::format("restarting {}", updater.settings().executable.string()));
  // A successful exec replaces this process and does not return, so reaching the next line means
  // failure and the error is read without a test.
  auto r = pu::exec_again(updater.settings().executable, args);
  // Descriptors are closed by now: stderr is all that is left to say it on.
  std::fprintf(stderr, "%s\n", r.error().c_str());
}

}  // namespace pm::app
