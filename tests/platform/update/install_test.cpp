/*
 * Runs the update download and install against a local HTTPS server with its own certificate
 * authority and a freshly made signing key. UpdateServer serves the routes, both good and
 * misbehaving; Install adds a folder holding the old program and builds requests that match the
 * server and key. A test sets served_ to the bytes that /new should return, calls install, and
 * then looks at the names left in the folder: the executable, its .previous and its .update. The
 * final test repeats the install with one system call failing at a time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "platform/update/download.hpp"
#include "platform/update/install.hpp"
#include "tests/support/failing_sys.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/images.hpp"
#include "tests/support/release_signing.hpp"
#include "tests/support/temp.hpp"

namespace pm::platform::update {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The old and new programs: scripts that say which they are into a file.
const std::string kOldProgram = "#!/bin/sh\necho old > \"$1\"\n";
// The run of '#' is one long shell comment, so the script still runs while the file grows to
// 200027 bytes. That is long enough for the tests below to flip byte 100000 or cut at 150000
// within the padding.
const std::string kNewProgram = "#!/bin/sh\necho new > \"$1\"\n" + std::string(200'000, '#') + "\n";

// Routes are registered before the server starts. Handlers refer to the fixture's members through
// this, so what they serve can change between requests.
class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing tool shows up here
    // and not as a puzzling download error.
    ASSERT_TRUE(ca_.ok()) << "openssl could not make the test's authority";
    ASSERT_TRUE(key_.ok()) << "minisign could not make a key";
    auto& s = server_.server();
    s.Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"0.9.2","platforms":{}})", "application/json");
    });
    // 1048577 spaces, one byte more than the 1048576 that the fetch test allows.
    s.Get("/big.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string((1u << 20) + 1, ' '), "application/json");
    });
    // Chunked, so no length is announced and the limit can only be noticed while bytes arrive. At
    // offset 1048576 the check is not yet true, so a seventeenth piece of 65536 bytes goes out
    // before the body ends.
    s.Get("/streamed-big.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset > (1u << 20)) return sink.done(), true;
        const std::string piece(64 * 1024, ' ');
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/missing.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/latest.json", "http"));
    });
    s.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.url("/latest.json"));
    });
    s.Get("/stalled.json", [this](const httplib::Request&, httplib::Response& res) {
      // Far longer than the one-second stall limit in transfer(), so the client gives up first.
      server_.stall(10s);
      res.set_content("{}", "application/json");
    });
    s.Get("/new", [this](const httplib::Request&, httplib::Response& res) {
      // Counted on entry, so even a download that later fails would show. Atomic because the
      // handler runs on a server thread while the test reads it.
      ++downloads_;
      res.set_content(served_, "application/octet-stream");
    });
    ASSERT_TRUE(server_.start());
  }

  TransferOptions transfer() const {
    TransferOptions t;
    // Makes the client accept the certificate of the test's own authority.
    t.ca_file = ca_.ca_file();
    t.stall = 1s;
    t.connect = 5s;
    return t;
  }

  test::TestAuthority ca_;
  test::ReleaseKey key_;
  // Built from ca_, so ca_ must stay declared above it.
  test::HttpsServer server_{ca_};
  std::string served_;
  std::atomic<int> downloads_{0};
};

TEST_F(UpdateServer, FetchesOnlyOverCheckedHttps) {
  auto ok = get_text(server_.url("/latest.json"), transfer(), 1u << 20);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_THAT(*ok, HasSubstr("0.9.2"));
  auto redirected = get_text(server_.url("/to-https"), transfer(), 1u << 20);
  EXPECT_TRUE(redirected) << redirected.error();

  TransferOptions untrusted = transfer();
  // Without the authority's file the same server and address must fail the certificate check.
  untrusted.ca_file.reset();
  const struct {
    const char* name;
    std::string url;
    TransferOptions options;
    const char* says;
  } cases[] = {
      {"an http address", server_.url("/latest.json", "http"), transfer(), "only https addresses"},
      {"a redirect to http", server_.url("/to-http"), transfer(), "Protocol \"http\" not supported"},
      {"an unknown authority", server_.url("/latest.json"), untrusted, "certificate"},
      {"an error status", server_.url("/missing.json"), transfer(), "status 404"},
      {"an oversized description", server_.url("/big.json"), transfer(), "larger than 1048576 bytes"},
      {"an oversized description without a length", server_.url("/streamed-big.json"), transfer(),
       "larger than 1048576 bytes"},
      {"a stalled server", server_.url("/stalled.json"), transfer(), "stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is 1048576 bytes, the number that the two oversized rows expect in the message.
    auto r = get_text(c.url, c.options, 1u << 20);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
  }
}

struct Installed {
  std::string executable;
  bool has_update_file = false;
  bool has_previous = false;
};

// Each test gets a new folder with an executable old program, and a download counter at zero.
class Install : public UpdateServer {
 protected:
  std::filesystem::path exe() const { return dir_ / "photo-marmix"; }
  void SetUp() override {
    UpdateServer::SetUp();
    dir_.write("photo-marmix", kOldProgram);
    ::chmod(exe().c_str(), 0755);
  }
  // Describes a valid upgrade from 0.9.1 to 0.9.2; tests then change single fields to provoke one
  // refusal each.
  InstallRequest request(const std::string& signature) const {
    return InstallRequest{.executable = exe(),
                          .url = server_.url("/new"),
                          .signature = signature,
                          .key = *pm::update::parse_public_key(key_.public_base64()),
                          .offered = *pm::update::parse_version("0.9.2"),
                          .running = *pm::update::parse_version("0.9.1"),
                          .transfer = transfer()};
  }
  // Signed as the release of the version request() offers.
  std::string sign(const std::string& bytes, bool legacy) const { return key_.sign(bytes, legacy, kSigned); }
  // Must name the same version as .offered in request(), or the good installs would be refused.
  static constexpr const char* kSigned = "version:0.9.2";
  test::TempDir dir_;
};

TEST_F(Install, AGoodReleaseSwapsInAndRuns) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // Puts the old program back, since the first round left the new one under this name. The
    // second round therefore also has to replace an existing .previous file.
    dir_.write("photo-marmix", kOldProgram);
    served_ = kNewProgram;
    std::optional<std::uint64_t> length;
    // The progress callback reports the bytes of each step, not a running total, so they are
    // summed.
    std::uint64_t received = 0;
    int finished = 0;
    InstallProgress progress{.started = [&](std::optional<std::uint64_t> n) { length = n; },
                             .progress = [&](std::uint64_t n) { received += n; },
                             .finished = [&] { ++finished; }};
    auto r = install(request(sign(kNewProgram, legacy)), progress);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(length, kNewProgram.size());
    EXPECT_EQ(received, kNewProgram.size());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(dir_.read("photo-marmix"), kNewProgram);
    EXPECT_EQ(dir_.read("photo-marmix.previous"), kOldProgram);
    EXPECT_FALSE(dir_.exists("photo-marmix.update"));
    struct stat st {};
    ASSERT_EQ(::stat(exe().c_str(), &st), 0);
    // The mask drops the file type bits. The new file must have the mode 0755 that SetUp gave the
    // old one, or it could not be started.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // A fresh process runs the new program.
    ASSERT_TRUE(test::run_tool({exe().string(), (dir_ / "said").string()}));
    EXPECT_EQ(dir_.read("said"), "new\n");
  }
}

TEST_F(Install, AFailedInstallLeavesTheExecutableAlone) {
  test::ReleaseKey other;
  ASSERT_TRUE(other.ok());
  std::string flipped = kNewProgram;
  // Changes one bit and keeps the length, so only the signature check can notice it.
  flipped[100'000] ^= 0x20;
  const std::string good_sig = sign(kNewProgram, false);
  // Each row breaks one thing and names the text its error must contain. The 1000-byte limit is
  // far below the 200027 bytes served, and /nothing has no route, so it answers with status 404.
  const struct {
    const char* name;
    std::string served;
    std::string signature;
    std::string url;
    std::uint64_t max_bytes;
    const char* says;
  } cases[] = {
      {"a flipped byte", flipped, good_sig, "/new", kMaxReleaseFileBytes, "does not match the file"},
      {"a flipped byte, legacy", flipped, sign(kNewProgram, true), "/new", kMaxReleaseFileBytes,
       "does not match the file"},
      {"a cut file", kNewProgram.substr(0, 150'000), good_sig, "/new", kMaxReleaseFileBytes,
       "does not match the file"},
      {"another key", kNewProgram, other.sign(kNewProgram, false, kSigned), "/new", kMaxReleaseFileBytes, "key id differs"},
      {"a bad signature text", kNewProgram, "not base64!", "/new", kMaxReleaseFileBytes, "not valid base64"},
      {"a file over the limit", kNewProgram, good_sig, "/new", 1000, "larger than 1000 bytes"},
      {"a missing file", kNewProgram, good_sig, "/nothing", kMaxReleaseFileBytes, "status 404"},
      {"a stalled server", kNewProgram, good_sig, "/stalled.json", kMaxReleaseFileBytes, "stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_ = c.served;
    auto req = request(c.signature);
    req.url = server_.url(c.url);
    req.max_bytes = c.max_bytes;
    auto r = install(req, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
    EXPECT_EQ(dir_.read("photo-marmix"), kOldProgram);
    EXPECT_FALSE(dir_.exists("photo-marmix.update"));
    // A .previous file here would mean the old program had been moved aside before the download
    // was accepted.
    EXPECT_FALSE(dir_.exists("photo-marmix.previous"));
  }
}

// A release whose signature does not vouch for the offered, newer version
// is refused before it is downloaded: nothing is fetched or written.
TEST_F(Install, ASignedOlderBuildIsRefusedUnread) {
  served_ = kOldProgram;
  // The signatures come from the right key over the right bytes, so only the version text can
  // cause a refusal. In the second row the signed and offered versions agree on 0.9.0, but that is
  // below the running 0.9.1.
  const struct {
    const char* name;
    std::string signature;
    const char* offered;
    const char* says;
  } cases[] = {
      {"an older build offered as newer", key_.sign(kOldProgram, false, "version:0.9.0"), "0.9.2",
       "signed as version 0.9.0, not the offered 0.9.2"},
      {"an older build offered as itself", key_.sign(kOldProgram, false, "version:0.9.0"), "0.9.0",
       "not newer than the running 0.9.1"},
      {"a signature naming no version", key_.sign(kOldProgram, false, "release"), "0.9.2", "names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(c.signature);
    req.offered = *pm::update::parse_version(c.offered);
    auto r = install(req, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
    // The counter is not reset between rows, so zero here covers the earlier rows too.
    EXPECT_EQ(downloads_.load(), 0);
    EXPECT_EQ(dir_.read("photo-marmix"), kOldProgram);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "only the executable";
  }
}

// Any one failing system call: the executable's name always holds a whole
// program, a reported failure leaves the old one in place and nothing
// beside it, and the old program is never lost.
TEST_F(Install, EveryFailingCallLeavesAWholeProgram) {
  served_ = kNewProgram;
  const std::string signature = sign(kNewProgram, false);
  // Fails call 1, then call 2, and so on. Once n exceeds the number of calls an install makes,
  // nothing fails, hit() stays false, and that clean run must succeed and ends the loop.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Every round starts from the same folder, because an earlier round may have swapped the
    // programs or left files beside them.
    dir_.write("photo-marmix", kOldProgram);
    std::filesystem::remove(dir_ / "photo-marmix.previous");
    std::filesystem::remove(dir_ / "photo-marmix.update");
    test::FailingSys sys(n, EIO);
    auto r = install(request(signature), {}, sys);
    if (!sys.hit()) {
      ASSERT_TRUE(r) << r.error();
      break;
    }
    if (!r) {
      EXPECT_EQ(dir_.read("photo-marmix"), kOldProgram);
      EXPECT_FALSE(dir_.exists("photo-marmix.update"));
    } else {
      EXPECT_EQ(dir_.read("photo-marmix"), kNewProgram);
      // An install may succeed although a call failed. The old program may then still sit under
      // the .update name instead of .previous, and either place counts as kept.
      EXPECT_TRUE(dir_.read("photo-marmix.previous") == kOldProgram || dir_.read("photo-marmix.update") == kOldProgram);
    }
  }
}

}  // namespace
}  // namespace pm::platform::update
