// Camera clock detection on one busy album: 50,000 camera shots from 50
// bodies and 200,000 phone shots over a year, all sharing one context, so
// every camera shot's two-day window holds about 2,200 phone shots.
//   clock_bench [CAMERA_SHOTS PHONE_SHOTS]
// Prints the time to index the phones and detect every body, the bodies
// that got an offset, and the peak RSS growth.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_job.hpp"
#include "core/repair/clock.hpp"

namespace {

using pm::bench::status_kib;

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t camera_shots = argc == 3 ? std::atoll(argv[1]) : 50'000;
  const std::int64_t phone_shots = argc == 3 ? std::atoll(argv[2]) : 200'000;
  constexpr int kBodies = 50;
  constexpr std::int64_t kYear = 365 * 86'400;
  constexpr std::int64_t kStart = 1'577'836'800;  // 2020-01-01
  constexpr std::uint64_t kAlbum = 0x9e3779b97f4a7c15ull;

  std::mt19937_64 rng(29);
  std::uniform_int_distribution<std::int64_t> when(0, kYear - 1);
  std::uniform_int_distribution<std::int64_t> jitter(-40, 40);
  auto shot = [&](std::int64_t t) {
    pm::repair::Shot s;
    s.time = t;
    s.keys[0] = kAlbum;
    s.key_count = 1;
    return s;
  };

  pm::repair::ClockShots shots;
  for (int b = 0; b < kBodies; ++b) {
    shots.bodies.push_back(pm::repair::CameraBody{"body" + std::to_string(b), "Make", "Model " + std::to_string(b),
                                                  std::nullopt, camera_shots / kBodies, {}});
  }
  // Every fourth camera shot has a phone shot taken alongside it, offset by
  // its body's clock error; the rest of the phone shots fall anywhere.
  std::int64_t phones_left = phone_shots;
  for (std::int64_t i = 0; i < camera_shots; ++i) {
    auto& body = shots.bodies[static_cast<std::size_t>(i % kBodies)];
    const std::int64_t error = (i % kBodies - kBodies / 2) * 600;
    const std::int64_t t = kStart + when(rng);
    body.shots.push_back(shot(t));
    if (i % 4 == 0 && phones_left > 0) {
      shots.phone.push_back(shot(t + error + jitter(rng)));
      --phones_left;
    }
  }
  for (; phones_left > 0; --phones_left) shots.phone.push_back(shot(kStart + when(rng)));

  const std::int64_t hwm0 = std::max(status_kib("VmHWM"), status_kib("VmRSS"));
  const auto t0 = std::chrono::steady_clock::now();
  const auto index = pm::repair::index_phone_shots(shots.phone);
  int found = 0;
  for (const auto& body : shots.bodies)
    if (pm::repair::detect_clock_offset(body.shots, index)) ++found;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{} camera shots, {} phone shots, {} bodies: {:.2f} s, {} offsets proposed; peak RSS growth {:.1f} MiB\n",
             camera_shots, phone_shots, kBodies, secs, found,
             static_cast<double>(status_kib("VmHWM") - hwm0) / 1024.0);
  return 0;
}
