/*
 * Tests the path from a position in a media list to bytes, to a decoded picture and to a pixel
 * difference. Fixtures write small generated files to a temporary folder, build a matching list
 * and open a compare context on it. The tests then check what comes back together with the
 * context's counters, because the counters show whether an answer came from disk, a cache, the
 * side store or a faster copy. The decode budget and the lane gates are shared state: each picture
 * holds a permit on the budget while it lives, and each reader holds a slot. The last tests need
 * no context and check pixel comparison and resizing with differences worked out by hand.
 */
#include "core/analysis/compare_io.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/sources/open.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::analysis {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A failed encode is recorded as a test failure and gives empty bytes, so the calling test goes on
// to its own checks instead of dereferencing an error.
Bytes jpeg_of(std::uint32_t w, std::uint32_t h, std::uint32_t seed, int quality = 90) {
  auto jpeg = image::encode_jpeg(test::photo_like(w, h, seed), quality);
  EXPECT_TRUE(jpeg) << jpeg.error();
  return jpeg ? *jpeg : Bytes{};
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One file of a fixture: written under the folder unless `absent`.
struct File {
  std::string rel;
  Bytes content;
  std::string entry = "";  // a member of the zip `rel` when set
  std::optional<std::int64_t> recorded = std::nullopt;  // size as the scan saw it
  std::optional<std::uint32_t> width = std::nullopt, height = std::nullopt;
  std::string cid = "";  // BLAKE3 of content unless given
};

// Builds the list in the order of `files`, so the index of a File is the position that the read
// and decode calls take; ids start at 1 and differ from positions. Size and digest come from the
// content unless the fixture overrides them, which lets the list disagree with the disk on
// purpose.
MediaList make_list(const std::filesystem::path& root, const std::vector<File>& files) {
  MediaList list;
  for (const File& f : files) {
    Media m;
    m.id = static_cast<std::int64_t>(list.items.size()) + 1;
    m.root = list.texts.intern(root.string());
    m.rel = list.texts.add(f.rel);
    m.entry = list.texts.add(f.entry);
    m.size = f.recorded ? *f.recorded : static_cast<std::int64_t>(f.content.size());
    m.blake3 = list.texts.add(f.cid.empty() ? hash::blake3_hex(std::span<const std::uint8_t>(f.content)) : f.cid);
    m.kind = list.texts.intern("photo");
    m.ext = list.texts.intern("jpg");
    m.width = f.width;
    m.height = f.height;
    list.items.push_back(m);
  }
  return list;
}

// The budget must outlive every picture decoded against it, since a picture gives its reservation
// back when it goes. Tests keep this order by declaring contexts and pictures after the fixture.
struct Fixture {
  test::TempDir dir;
  AnalysisSettings settings;
  // 640 MiB, far above the roughly 1 MiB that a small test picture reserves, so only tests that
  // bring a budget of their own or a huge recorded size meet the limit.
  DecodeBudget budget{640ull << 20};
  MediaList files;

  // Replaces the whole list, so positions start again at 0 with each call. With `write` false the
  // list names files that this call does not create; zip members are never written here, as the
  // archive has to be made by the test.
  void add(const std::vector<File>& fs, bool write = true) {
    for (const File& f : fs)
      if (write && f.entry.empty()) dir.write(f.rel, text_of(f.content));
    files = make_list(dir.path(), fs);
  }
  // Passes no thumbnail folder, so reads through this context render no thumbnails. Without a plan
  // or side store the source files are the place to read from.
  CompareContext context(std::optional<ReadPlan> plan = std::nullopt,
                         std::shared_ptr<const sidestore::SideStore> side = nullptr) {
    return new_compare_context(files, settings, budget, plan, std::move(side), std::nullopt);
  }
};

// Null when the image holds a picture instead of a failure, which makes it the counterpart of
// picture_of.
const CompareFailure* failure_of(const SharedImage& img) { return std::get_if<CompareFailure>(img.get()); }

TEST(DecodeForCompare, HowAJpegEndsIsKept) {
  const Bytes whole = jpeg_of(40, 30, 1);
  // Makes sure the last two bytes are the end marker FF D9, so that cutting two bytes below
  // removes the marker and nothing of the picture data.
  ASSERT_EQ(whole[whole.size() - 2], 0xFF);
  ASSERT_EQ(whole.back(), 0xD9);
  const Bytes cut(whole.begin(), whole.end() - 2);
  Bytes padded = whole;
  const std::string extra = "motion photo data after the end";
  padded.insert(padded.end(), extra.begin(), extra.end());
  const struct {
    const char* name;
    Bytes bytes;
    bool clean;
    std::string tail;
  } cases[] = {
      {"whole", whole, true, ""},
      {"without end marker", cut, false, ""},
      {"with trailing bytes", padded, true, extra},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.add({{"a.jpg", c.bytes}});
    auto ctx = fx.context();
    const SharedImage img = decode_for_compare(ctx, 0);
    const DecodedPicture* pic = picture_of(img);
    // The message is evaluated only if the assertion fails, that is when there is no picture and
    // the failure can be dereferenced.
    ASSERT_NE(pic, nullptr) << failure_of(img)->text;
    EXPECT_EQ(pic->clean_end, c.clean);
    EXPECT_EQ(text_of(pic->tail), c.tail);
    EXPECT_EQ(pic->image.width, 40u);
    EXPECT_EQ(pic->image.height, 30u);
    // The permit covers exactly what the picture says it needs, and nothing else is reserved at
    // this point: the budget's total is the same number.
    EXPECT_EQ(pic->permit.bytes(), pic->need);
    EXPECT_EQ(fx.budget.in_flight(), pic->need);
    EXPECT_EQ(ctx.counts.files_read, 1u);
    // The count is of the whole file, including bytes after the end marker, which are read even
    // though they are no part of the picture.
    EXPECT_EQ(ctx.counts.bytes_read, c.bytes.size());
  }
}

// The reservation belongs to the shared picture, not to the cache entry. Emptying the caches must
// not free budget while someone still uses the pixels, or other decodes could start on memory that
// is still taken.
TEST(DecodeForCompare, ReservationLivesAsLongAsThePicture) {
  Fixture fx;
  fx.add({{"a.jpg", jpeg_of(40, 30, 1)}});
  auto ctx = fx.context();
  SharedImage held = decode_for_compare(ctx, 0);
  ASSERT_NE(picture_of(held), nullptr);
  const std::uint64_t need = picture_of(held)->need;
  clear_cluster_caches(ctx);
  EXPECT_EQ(fx.budget.in_flight(), need);  // the caller still holds it
  held.reset();
  EXPECT_EQ(fx.budget.in_flight(), 0u);
  // The peak stays at one picture after everything is released, which shows that the decode never
  // reserved its share twice.
  EXPECT_EQ(decode_budget_peak(fx.budget), need);
}

TEST(DecodeForCompare, FailuresHaveFixedTextsAndAreCountedEachTime) {
  const struct {
    const char* name;
    File file;
    bool write;
    std::uint64_t max_file_bytes;
    std::string_view text;
    bool too_large;
    std::uint64_t files_read;
  } cases[] = {
      // The recorded size alone rules it out: the file is not even there.
      {"recorded size too large for the budget", {"big.jpg", {}, "", 1000, 20000, 20000}, false, 512u << 20,
       kTooLargeForBudget, true, 0},
      {"over the per-file cap", {"long.jpg", jpeg_of(40, 30, 2)}, true, 100, kFileTooLarge, true, 0},
      {"missing file", {"gone.jpg", jpeg_of(40, 30, 3)}, false, 512u << 20, kCouldNotRead, false, 0},
      {"not a picture", {"text.jpg", bytes_of("just some text, no picture")}, true, 512u << 20, kCouldNotDecode,
       false, 1},
  };
  // Every case gets a fresh fixture, so counters and budget start at zero, and `max_file_bytes` is
  // set before the context is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.settings.max_file_bytes = c.max_file_bytes;
    fx.add({c.file}, c.write);
    auto ctx = fx.context();
    // Asking twice tells the two kinds of counter apart: failure counts follow the requests and
    // reach 2, while `files_read` stays where the first request left it.
    for (std::uint64_t round = 1; round <= 2; ++round) {
      const SharedImage img = decode_for_compare(ctx, 0);
      const CompareFailure* f = failure_of(img);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->text, c.text);
      EXPECT_EQ(f->too_large, c.too_large);
      EXPECT_EQ(ctx.counts.too_large, c.too_large ? round : 0);
      // A failure is counted under one heading only: one that is too large does not also count as
      // a failed decode.
      EXPECT_EQ(ctx.counts.decode_failed, c.too_large ? 0 : round);
      EXPECT_EQ(ctx.counts.files_read, c.files_read);  // the failure is cached, not read again
    }
    EXPECT_EQ(fx.budget.in_flight(), 0u);
  }
}

TEST(DecodeForCompare, ADecodedPictureTooLargeForHalfTheBudgetIsRefusedUnreserved) {
  Fixture fx;
  const Bytes jpeg = jpeg_of(200, 100, 4);
  fx.add({{"a.jpg", jpeg}});  // no recorded size: the decoder's header decides
  // The decode needs 2 * 200 * 100 * 3 + 1 MiB = 1168576 bytes. The budget is twice that less 2,
  // so its half is 1168575, one byte short.
  DecodeBudget small(2 * (2 * 200 * 100 * 3 + (1u << 20)) - 2);
  auto ctx = new_compare_context(fx.files, fx.settings, small, std::nullopt, nullptr, std::nullopt);
  const SharedImage img = decode_for_compare(ctx, 0);
  ASSERT_NE(failure_of(img), nullptr);
  EXPECT_EQ(failure_of(img)->text, kTooLargeForBudget);
  EXPECT_EQ(ctx.counts.too_large, 1u);
  // A peak of zero shows that the refusal came before any reservation, not after one that was
  // handed back.
  EXPECT_EQ(decode_budget_peak(small), 0u);
}

TEST(ReadCompareBytes, OnlyBytesWithinTheCacheCapAreKept) {
  const struct {
    const char* name;
    std::size_t size;
    std::uint64_t reads;
    std::uint64_t cached;
  } cases[] = {
      {"small file read once", 1000, 1, 1000},
      {"30 MiB read again", 30u << 20, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.add({{"a.bin", Bytes(c.size, 0x5A)}});
    auto ctx = fx.context();
    for (int i = 0; i < 2; ++i) {
      auto got = read_compare_bytes(ctx, 0);
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ((*got)->size(), c.size);
    }
    EXPECT_EQ(ctx.counts.files_read, c.reads);
    // A request answered from the cache adds nothing: the small file counts 1000 bytes for two
    // requests, the large one 60 MiB.
    EXPECT_EQ(ctx.counts.bytes_read, c.reads * c.size);
    EXPECT_EQ(ctx.bytes_total, c.cached);
    // Forgetting the file has to take its size off the total as well, otherwise the cache would
    // seem full with nothing in it. For the uncached file it must leave the total at 0 and not go
    // below.
    forget_file(ctx, 0);
    EXPECT_EQ(ctx.bytes_total, 0u);
  }
}

// A file that grew gives one byte more than recorded: 3001 for a record of 3000. The extra byte is
// enough for a caller to notice the change without reading the rest, and a shorter file simply
// gives what it has.
TEST(ReadMediaBytes, ReadingStopsOneBytePastTheRecordedSize) {
  const std::string content(5000, 'p');
  const std::string zeros(1u << 20, '\0');
  // A deflated member that says it is a terabyte: only the cap may decide
  // what is allocated.
  test::ZipEntry liar = test::zip_entry("liar.jpg", "small", true);
  // Only the declared size is changed; the deflated data still holds the few bytes of "small".
  liar.size = 1ull << 40;
  const std::string archive = test::make_zip({
      test::zip_entry("same.jpg", content, true),
      test::zip_entry("grown.jpg", content, false),
      test::zip_entry("huge.jpg", zeros, true),
      liar,
  });
  const struct {
    const char* name;
    std::string entry;  // "" for the plain file
    std::int64_t recorded;
    std::size_t got;    // bytes returned; 0 for a refusal
    std::string error;  // refusal text
  } cases[] = {
      {"plain file as recorded", "", 5000, 5000, ""},
      {"plain file grown since the scan", "", 3000, 3001, ""},
      {"plain file shrunk since the scan", "", 8000, 5000, ""},
      {"member as recorded", "same.jpg", 5000, 5000, ""},
      {"member grown since the scan", "grown.jpg", 100, 101, ""},
      {"member grown over the cap", "huge.jpg", 100, 0, "1048576 bytes is over the per-file cap"},
      {"member declaring a terabyte", "liar.jpg", 5, 0, "1099511627776 bytes is over the per-file cap"},
      {"recorded size over the cap", "", 70000, 0, "70000 bytes is over the per-file cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.dir.write("plain.jpg", content);
    fx.dir.write("album.zip", archive);
    // The content is left empty here, so the listed digest is that of no bytes at all. The reads
    // below succeed nevertheless: read_media_bytes does not compare digests.
    fx.add({{c.entry.empty() ? "plain.jpg" : "album.zip", {}, c.entry, c.recorded}}, false);
    auto ctx = fx.context();
    // This counter is not part of the context, so the test keeps its value from before the call
    // and compares against that.
    const std::uint64_t before = srcio::source_bytes_read();
    // The cap is 65536 bytes. It applies to the recorded size as well, so a record of 70000 is
    // refused although the file has only 5000.
    auto got = read_media_bytes(ctx, fx.files[0], 65536);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->size(), c.got);
      // Checks that the bytes are the beginning of the content, so a read that stops early may not
      // skip or reorder anything.
      EXPECT_EQ(text_of(*got), content.substr(0, c.got));
      EXPECT_EQ(ctx.counts.files_read, 1u);
      EXPECT_EQ(ctx.counts.bytes_read, c.got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ReadFailure::too_large);
      EXPECT_EQ(got.error().text, c.error);
      EXPECT_EQ(ctx.counts.files_read, 0u);
      // A refusal comes before any source byte is read, whether the size was found in the list or
      // in the archive's own entry.
      EXPECT_EQ(srcio::source_bytes_read(), before);
    }
  }
}

TEST(ReadCompareBytes, SideStoreIsReadFirstAndCounted) {
  Fixture fx;
  const Bytes jpeg = jpeg_of(40, 30, 5);
  const std::string cid = hash::blake3_hex(std::span<const std::uint8_t>(jpeg));
  auto roots = new_writable_roots(fx.dir / "data");
  ASSERT_TRUE(roots) << roots.error();
  const auto db_path = fx.dir / "data" / "jobs.db";
  {
    // The inner block ends the writer's life before the store is opened for reading. The same
    // number, 3, is given to both calls.
    auto writer = sidestore::create_side_store(*roots, db_path, 3);
    ASSERT_TRUE(writer);
    // The store is keyed by the digest of the content, the same one that make_list puts in the
    // list, and that is how the read below finds these bytes.
    writer->put(*hash::digest_from_hex(cid), jpeg);
  }
  auto store = sidestore::open_side_store(sidestore::side_folder(db_path), 3);
  ASSERT_TRUE(store);
  auto side = std::make_shared<const sidestore::SideStore>(std::move(*store));

  // The source itself is gone: only the side store can answer.
  fx.add({{"gone.jpg", jpeg}}, false);
  LaneGate disk(1), side_gate(1);
  LaneGate* gates[] = {&disk, &side_gate};
  const std::uint32_t lanes[] = {0};
  const std::uint32_t sources[] = {0};
  // The plan's last number is the index of the side store's gate within `gates`. The file itself
  // is on lane 0 and is its own source.
  auto ctx = fx.context(ReadPlan{gates, lanes, sources, 1}, side);
  auto got = read_compare_bytes(ctx, 0);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(**got, jpeg);
  EXPECT_EQ(ctx.counts.side_reads, 1u);
  EXPECT_EQ(ctx.counts.side_bytes, jpeg.size());
  EXPECT_EQ(ctx.counts.files_read, 0u);
  // The slot on the side gate is back as soon as the read returns; holding it longer would block
  // the next side read, as this gate has just one.
  EXPECT_EQ(side_gate.in_flight(), 0u);
  EXPECT_NE(picture_of(decode_for_compare(ctx, 0)), nullptr);
  const Counts counts = finish_compare_context(ctx);
  EXPECT_EQ(counts.side_reads, 1u);
  // Only the test's own pointer is left after finishing, although `ctx` is still in scope.
  EXPECT_EQ(side.use_count(), 1);  // the context let go of the store
}

// A plan may name another file as the source for the same content. The copy is used only if its
// bytes hash to the listed digest; if it differs or is missing, the read falls back to the
// original.
TEST(ReadCompareBytes, AFastCopyStandsInOnlyWhenItsDigestMatches) {
  const Bytes original = bytes_of("the photo's own bytes");
  const struct {
    const char* name;
    Bytes copy;
    bool original_there;
    bool from_copy;
    std::uint64_t reads;
  } cases[] = {
      {"matching copy, slow original never read", original, false, true, 1},
      {"copy differs, original read", bytes_of("something else entirely"), true, false, 2},
      {"copy missing, original read", {}, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    if (c.original_there) fx.dir.write("slow/a.jpg", text_of(original));
    if (!c.copy.empty()) fx.dir.write("fast/a.jpg", text_of(c.copy));
    // Both entries carry the original's size and digest, whatever the copy really holds, so the
    // list cannot reveal the difference and only the bytes can.
    fx.add({{"slow/a.jpg", original},
            {"fast/a.jpg", c.copy, "", static_cast<std::int64_t>(original.size()), std::nullopt, std::nullopt,
             hash::blake3_hex(std::span<const std::uint8_t>(original))}},
           false);
    LaneGate slow(1), fast(2), side(1);
    LaneGate* gates[] = {&slow, &fast, &side};
    const std::uint32_t lanes[] = {0, 1};
    // Both files are to be read from position 1, the copy on the fast lane.
    const std::uint32_t sources[] = {1, 1};
    auto ctx = fx.context(ReadPlan{gates, lanes, sources, 2});
    auto got = read_compare_bytes(ctx, 0);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(**got, original);
    EXPECT_EQ(ctx.counts.files_read, c.reads);
    // Slots are returned on both lanes, also after a fall back from one to the other.
    EXPECT_EQ(slow.in_flight() + fast.in_flight(), 0u);
  }
}

TEST(ReadCompareBytes, TheThumbnailIsRenderedOnTheWayOnce) {
  Fixture fx;
  fx.add({{"a.jpg", jpeg_of(400, 300, 8)}, {"b.jpg", bytes_of("no picture")}});
  auto roots = new_writable_roots(fx.dir / "thumbs");
  ASSERT_TRUE(roots) << roots.error();
  auto ctx = new_compare_context(fx.files, fx.settings, fx.budget, std::nullopt, nullptr, *roots);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(read_compare_bytes(ctx, 0));
    ASSERT_TRUE(read_compare_bytes(ctx, 1));  // a thumbnail that fails is no read failure
    // Drops the cached bytes so that the second round reads both files again: 2 files x 2 rounds
    // make the 4 reads below. The thumbnail is on disk and survives this.
    clear_cluster_caches(ctx);
  }
  EXPECT_EQ(ctx.counts.files_read, 4u);
  EXPECT_EQ(ctx.counts.thumbs, 1u);  // the second round found it in the cache
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fx.dir / "thumbs"))
    entries += e.is_regular_file() && e.path().string().ends_with("-320.jpg");
  EXPECT_EQ(entries, 1u);
}

// Whether thread `tid` of this process sleeps in the kernel now (state S in
// its stat line), as a thread blocked on a lock or condition does.
bool thread_asleep(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/stat", tid));
  std::string stat;
  std::getline(in, stat);
  // The thread name stands in brackets and may itself hold spaces or brackets, so the search is
  // for the last one. In "12 (a) b) S 1" the state is two characters after it. An unreadable file
  // gives an empty line and thus false.
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

TEST(LaneGate, AFullLaneMakesTheNextReaderWait) {
  LaneGate gate(2);
  LaneGate::Slot a = gate.take(), b = gate.take();
  std::atomic<bool> in{false};
  std::atomic<pid_t> tid{0};
  std::jthread third([&] {
    // The id is published before take(), since a blocked thread could no longer do it. Until then
    // it is 0, and the loop below does not look up a state.
    tid = ::gettid();
    LaneGate::Slot c = gate.take();
    in = true;
  });
  // The third reader either got in (the fault) or went to sleep in take():
  // wait for one of the two, not for a time a loaded machine may overrun.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!in.load() && !(tid.load() != 0 && thread_asleep(tid.load())) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // An ASSERT would be wrong here: returning would destroy `third` first, and its join would wait
  // for a slot that `a` and `b` still hold.
  EXPECT_FALSE(in.load());
  EXPECT_EQ(gate.in_flight(), 2u);
  a.release();
  third.join();
  EXPECT_TRUE(in.load());
  // The third reader's slot went back when its lambda ended, so only `b` is left.
  EXPECT_EQ(gate.in_flight(), 1u);
}

TEST(DecodeForCompare, AWaitingDecodeHandsTheKeeperBackAndTakesItAgain) {
  Fixture fx;
  fx.add({{"keeper.jpg", jpeg_of(64, 48, 6)}, {"candidate.jpg", jpeg_of(64, 48, 7)}});
  const std::uint64_t need = 2 * 64 * 48 * 3 + (1u << 20);
  // Room for exactly three pictures of 2 * 64 * 48 * 3 + 1 MiB = 1067008 bytes. The keeper takes
  // one share and the other worker two, so the candidate has to wait.
  DecodeBudget budget(3 * need);
  auto ctx = new_compare_context(fx.files, fx.settings, budget, std::nullopt, nullptr, std::nullopt);
  SharedImage keeper = decode_for_compare(ctx, 0);
  ASSERT_NE(picture_of(keeper), nullptr);
  ctx.last_decode = CompareContext::LastDecode{0, keeper};
  // The test lets go of its own reference, because the keeper's share can return to the budget
  // only when nobody holds the picture any more.
  keeper.reset();
  // Another worker holds two decodes' worth: the candidate cannot start
  // until that comes back, and waits without the keeper's share.
  DecodePermit other = acquire_decode_permit(budget, 2 * need);
  std::uint64_t while_waiting = 0;
  std::jthread releaser([&] {
    // Gives the main thread time to reach its wait before the budget is sampled. The sample is a
    // plain variable; the test reads it only after the join.
    std::this_thread::sleep_for(50ms);
    while_waiting = budget.in_flight();
    other.release();
  });
  const SharedImage candidate = decode_for_compare(ctx, 1);
  releaser.join();
  ASSERT_NE(picture_of(candidate), nullptr);
  ASSERT_TRUE(ctx.last_decode);
  EXPECT_EQ(ctx.last_decode->file, 0u);
  const DecodedPicture* again = picture_of(ctx.last_decode->image);
  ASSERT_NE(again, nullptr);
  // Two shares are the other worker's alone. Had the keeper kept its reservation during the wait,
  // this would be three.
  EXPECT_EQ(while_waiting, 2 * need);
  EXPECT_EQ(again->permit.bytes(), need);
  // Keeper and candidate, one share each, now that the other worker's permit is released.
  EXPECT_EQ(budget.in_flight(), 2 * need);
  EXPECT_EQ(ctx.counts.files_read, 2u);  // the keeper's bytes came from the cache
  EXPECT_TRUE(ctx.images.count(1));
  // The keeper that was decoded again lives in `last_decode` only, while the candidate is in the
  // image cache.
  EXPECT_FALSE(ctx.images.count(0));
  finish_compare_context(ctx);
}

// Sets every sample, alpha included, to `value`. Samples of two bytes are copied in the machine's
// own byte order, and `value` must fit in 8 bits for the one-byte types.
image::Image filled(image::ColorType type, std::uint32_t w, std::uint32_t h, std::uint16_t value) {
  image::Image img = image::Image::make(type, w, h);
  const unsigned sb = image::sample_bytes(type);
  for (std::size_t i = 0; i < img.size_bytes(); i += sb) {
    if (sb == 1) img.data[i] = static_cast<std::uint8_t>(value);
    else std::memcpy(&img.data[i], &value, 2);
  }
  return img;
}

// `sample` is the channel within the pixel, from 0, and must be below the type's channel count;
// nothing here checks it.
void set_sample(image::Image& img, std::uint32_t x, std::uint32_t y, unsigned sample, std::uint16_t v) {
  const unsigned sb = image::sample_bytes(img.type);
  std::uint8_t* p = img.row(y) + std::size_t{x} * image::bytes_per_pixel(img.type) + sample * sb;
  if (sb == 1) *p = static_cast<std::uint8_t>(v);
  else std::memcpy(p, &v, 2);
}

TEST(ComparePixels, TilesAndMeansOnTheEightBitScale) {
  using image::ColorType;
  // `want` is empty where the pictures cannot be compared at all. Otherwise `tile` is the mean
  // difference of the worst 16 x 16 tile and `mean` that of the whole picture.
  struct Case {
    const char* name;
    image::Image a, b;
    std::optional<PixelDifference> want;
  };
  std::vector<Case> cases;
  cases.push_back({"equal", test::photo_like(40, 30, 9), test::photo_like(40, 30, 9), PixelDifference{0, 0}});
  {
    image::Image b = filled(ColorType::kRgb8, 32, 32, 100);
    // 164 against 100 differs by 64 in one sample. The tile has 256 pixels of 3 samples, which
    // gives 64 / 768, and the picture has 1024 pixels, which gives 64 / 3072.
    set_sample(b, 5, 5, 1, 164);
    cases.push_back({"one sample of one pixel", filled(ColorType::kRgb8, 32, 32, 100), std::move(b),
                     PixelDifference{64.0 / (256 * 3), 64.0 / (1024 * 3)}});
  }
  {
    // The last tile is 4 x 2 pixels: its mean is over those 8 pixels only.
    image::Image b = filled(ColorType::kGrey8, 20, 18, 10);
    set_sample(b, 19, 17, 0, 90);
    cases.push_back({"corner tile narrower and lower", filled(ColorType::kGrey8, 20, 18, 10), std::move(b),
                     PixelDifference{80.0 / 8, 80.0 / 360}});
  }
  cases.push_back({"different size", filled(ColorType::kRgb8, 32, 32, 1), filled(ColorType::kRgb8, 32, 31, 1),
                   std::nullopt});
  cases.push_back({"grey against the same RGB", filled(ColorType::kGrey8, 17, 17, 77),
                   filled(ColorType::kRgb8, 17, 17, 77), PixelDifference{0, 0}});
  {
    // RGB against RGBA: the missing alpha is opaque, so alpha 155 differs by 100.
    cases.push_back({"RGB against RGBA", filled(ColorType::kRgb8, 16, 16, 155),
                     filled(ColorType::kRgba8, 16, 16, 155), PixelDifference{25, 25}});
  }
  // 8 bits widen to 16 by a factor of 257, so 200 matches 51400 exactly and no rounding difference
  // may appear.
  cases.push_back({"8 bits against the same 16 bits", filled(ColorType::kRgb8, 24, 20, 200),
                   filled(ColorType::kRgb16, 24, 20, 200 * 257), PixelDifference{0, 0}});
  {
    image::Image b = filled(ColorType::kRgb16, 16, 16, 200 * 257);
    set_sample(b, 0, 0, 2, 200 * 257 + 1028);  // 4 on the 8-bit scale, one sample of 1024
    cases.push_back({"8 bits against 16 bits, one sample off", filled(ColorType::kRgb8, 16, 16, 200), std::move(b),
                     PixelDifference{4.0 / 1024, 4.0 / 1024}});
  }
  {
    image::Image b = filled(ColorType::kGrey16, 16, 16, 1000);
    // 2570 / 257 is 10 on the 8-bit scale, and three samples of it make the 30 that is divided by
    // 256 pixels x 4 samples.
    set_sample(b, 3, 3, 0, 1000 + 2570);  // grey counts in three of four RGBA samples
    cases.push_back({"16 bits both", filled(ColorType::kGrey16, 16, 16, 1000), std::move(b),
                     PixelDifference{30.0 / 1024, 30.0 / 1024}});
  }
  // With no pixels there is nothing to divide by; the result must be a plain zero, not a missing
  // value or NaN.
  cases.push_back({"empty pictures", filled(ColorType::kRgb8, 0, 0, 0), filled(ColorType::kRgb8, 0, 0, 0),
                   PixelDifference{0, 0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = compare_pixels(c.a, c.b);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->tile, c.want->tile);
    EXPECT_DOUBLE_EQ(got->mean, c.want->mean);
    const auto back = compare_pixels(c.b, c.a);  // symmetric
    EXPECT_DOUBLE_EQ(back->tile, got->tile);
  }
}

TEST(ResizeTo, GivesExactlyTheSizeAskedFor) {
  const image::Image big = test::photo_like(400, 300, 11);
  const image::Image small = resize_to(big, 200, 150);
  EXPECT_EQ(small.width, 200u);
  EXPECT_EQ(small.height, 150u);
  EXPECT_FALSE(compare_pixels(big, small));
  // Resizing the same picture twice must give the same pixels, so a result does not depend on
  // which run made it.
  const auto same = compare_pixels(resize_to(big, 200, 150), small);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->tile, 0);
  // Not keeping the aspect ratio: exactly the size asked for.
  const image::Image odd = resize_to(big, 333, 7);
  EXPECT_EQ(odd.width, 333u);
  EXPECT_EQ(odd.height, 7u);
  // A flat colour has to stay exactly 42 up to the borders; a filter whose weights do not sum to
  // one would show here.
  const image::Image flat = resize_to(filled(image::ColorType::kRgb8, 97, 61, 42), 13, 11);
  EXPECT_EQ(compare_pixels(flat, filled(image::ColorType::kRgb8, 13, 11, 42))->tile, 0);
}

}  // namespace
}  // namespace pm::analysis
