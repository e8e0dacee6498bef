// Helper of bench/update_download_vs_curl.sh, two modes:
//   update_download_bench serve FILE CERT KEY
//     serves FILE at https://127.0.0.1:PORT/release.bin; prints the port on
//     one line, serves until standard input ends.
//   update_download_bench install URL SIGNATURE PUBKEY CA DIR
//     the update's download, signature check and swap over DIR/photo-marmix
//     (SIGNATURE and PUBKEY are the .minisig and .pub files; the signature's
//     trusted comment is "version:1.0.0", taken as newer than 0.0.0). Prints
//     "install SECONDS BYTES downloaded-at SECONDS" (the download's end).
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <string>

#include "core/update/minisign.hpp"
#include "core/update/version.hpp"
#include "platform/update/install.hpp"

namespace {

// Plays either end of an update download: an HTTPS server on the loopback address, or the client
// that installs from a URL and times it. Both modes are picked in main and report failures through
// this function, which ends the process with status 1, so callers go on as if the checked value
// were good. The server prints its port before it starts answering, which lets a caller build the
// URL for the install mode.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update_download_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(std::string("cannot read ") + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The encoded length from sodium counts a terminating zero, which the resize drops: 3 bytes need 5
// places and leave 4 characters.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

int serve(const char* file, const char* cert, const char* key) {
  httplib::SSLServer svr(cert, key);
  if (!svr.is_valid()) die("bad certificate or key");
  const std::string path = file;
  svr.Get("/release.bin", [&](const httplib::Request&, httplib::Response& res) {
    // The content provider runs after this handler has returned, so it shares ownership of the
    // stream. Each request opens its own, so parallel downloads do not move each other's read
    // position.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    in->seekg(0, std::ios::end);
    const auto size = static_cast<std::size_t>(in->tellg());
    in->seekg(0);
    res.set_content_provider(size, "application/octet-stream",
                             [in](std::size_t, std::size_t length, httplib::DataSink& sink) {
                               // At most 256 KiB goes out per call, and the server calls again for
                               // the rest: 600,000 bytes leave as 262,144, 262,144 and 75,712.
                               std::string buf(std::min<std::size_t>(length, 256 * 1024), '\0');
                               in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                               return sink.write(buf.data(), static_cast<std::size_t>(in->gcount()));
                             });
  });
  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("cannot bind");
  std::printf("%d\n", port);
  // Output to a pipe is buffered, so without the flush a waiting script would not see the port
  // while the server runs.
  std::fflush(stdout);
  // listen_after_bind blocks this thread, so another one waits on standard input; its end or a
  // read error stops the server and lets serve return.
  std::thread([&svr] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    svr.stop();
  }).detach();
  svr.listen_after_bind();
  return 0;
}

int install(const char* url, const char* sig, const char* pub, const char* ca, const char* dir) {
  auto key = pm::update::parse_public_key(base64(slurp(pub)));
  if (!key) die(key.error());
  pm::platform::update::InstallRequest request{.executable = std::filesystem::path(dir) / "photo-marmix",
                                               .url = url,
                                               .signature = base64(slurp(sig)),
                                               .key = *key,
                                               .offered = *pm::update::parse_version("1.0.0"),
                                               .running = *pm::update::parse_version("0.0.0"),
                                               .transfer = {}};
  request.transfer.ca_file = ca;
  std::uint64_t bytes = 0;
  pm::platform::update::InstallProgress progress;
  // The callback gets increments, not a running total, hence the sum.
  progress.progress = [&](std::uint64_t n) { bytes += n; };
  // The key and signature are already read and parsed here, so the time covers only the install
  // call.
  const auto start = std::chrono::steady_clock::now();
  double downloaded_s = 0;
  // Called from within install, so the gap between this time and the total is the work done after
  // the download.
  progress.finished = [&] {
    downloaded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto r = pm::platform::update::install(request, progress);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) die(r.error());
  std::printf("install %.3f %llu downloaded-at %.3f\n", s, static_cast<unsigned long long>(bytes), downloaded_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], argv[4]);
  if (mode == "install" && argc == 7) return install(argv[2], argv[3], argv[4], argv[5], argv[6]);
  die("usage: serve FILE CERT KEY | install URL SIGNATURE PUBKEY CA DIR");
}
