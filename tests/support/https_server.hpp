// A loopback HTTPS server for update tests, with a certificate authority the
// test makes itself (openssl), so a client trusts it only through that CA
// file and nothing reaches the internet. Header-only: only the test programs
// that link cpp-httplib include it.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm::test {

// A CA and a server certificate for 127.0.0.1 signed by it.
class TestAuthority {
 public:
  TestAuthority() {
    const auto d = [&](const char* n) { return (dir_ / n).string(); };
    dir_.write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    ok_ = run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", d("ca.key"), "-out", d("ca.pem"), "-days", "2", "-subj", "/CN=Update Test CA"}) &&
          run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    d("server.key"), "-out", d("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
          run_tool({"openssl", "x509", "-req", "-in", d("server.csr"), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
                    "-CAcreateserial", "-out", d("server.pem"), "-days", "2", "-extfile", d("ext.cnf")});
  }
  bool ok() const { return ok_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// Routes are added on server() before start(); stopped when destroyed.
class HttpsServer {
 public:
  explicit HttpsServer(const TestAuthority& ca) : svr_(ca.cert_file().c_str(), ca.key_file().c_str()) {}
  ~HttpsServer() {
    closing_.store(true);
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& server() { return svr_; }
  // Starts serving on a free loopback port; false when it could not bind.
  bool start() {
    if (!svr_.is_valid()) return false;
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    for (int i = 0; i < 2500 && !svr_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return svr_.is_running();
  }
  std::string url(std::string_view path, std::string_view scheme = "https") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // For a handler that stalls: true once the server is going away.
  bool closing() const { return closing_.load(); }
  // Sleeps up to `most`, ending early when the server goes away.
  void stall(std::chrono::milliseconds most) const {
    const auto until = std::chrono::steady_clock::now() + most;
    while (!closing() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

 private:
  httplib::SSLServer svr_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> closing_{false};
};

}  // namespace pm::test
