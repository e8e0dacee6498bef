/*
 * Turns the stored rows of `analysis_work` back into cluster work that a resumed run can use
 * instead of comparing again. Row bytes pass through two steps: a strict streaming read of the
 * JSON into a `StoredOut`, then `take_over`, which turns ledger words into outcomes and yields a
 * `StoredWork`. The reader keeps one stack frame per open container; for a value, `want()` tells
 * what may stand there and leaves its place in `at_`, and a `store` overload writes by that place.
 * A refusal in either step skips the row, while a database error ends the resume.
 */
#include "core/analysis/resume.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>
#include <utility>

#include "core/base/json_skip.hpp"
#include "core/db/connection.hpp"

namespace pm::analysis {
namespace {

using SaxJson = nlohmann::json;

// The stored document is read event by event rather than into a JSON tree:
// a tree keeps only the last of two equal keys and turns every number into
// one kind, and both must be seen here to refuse what the writer never
// makes. Each level of the document is one entry on a small stack.
enum class Level : std::uint8_t { root, members, member, draft, ledger, entry, merged, counts };

// What the value at the current place must be.
enum class Want : std::uint8_t {
  nothing,  // no value belongs here: wrong size or after the end
  root,
  members,
  member,
  draft,
  ledger,
  entry,
  merged,
  counts,
  position,      // non-negative integer
  opt_position,  // non-negative integer or null
  class_word,
  outcome_word,
  text,
  opt_text,  // text or null
};

// These numbers serve three uses at once: index into the name table below, bit number in
// `Frame::seen`, and value of `Frame::key`. An enum and its table must therefore keep the same
// order; swapping two names in one of them alone would store values in the wrong field.
enum RootKey : int { kRootM, kRootD, kRootR, kRootC, kRootKeys };
enum DraftKey : int { kDraftA, kDraftF, kDraftV, kDraftT, kDraftM, kDraftX };
// Bits 0, 1 and 2, so 7. The bits of t, m and x stay out because those keys may be absent.
constexpr std::uint32_t kDraftRequired = (1u << kDraftA) | (1u << kDraftF) | (1u << kDraftV);

constexpr std::array<std::string_view, kRootKeys> kRootNames = {"m", "d", "r", "c"};
constexpr std::array<std::string_view, 6> kDraftNames = {"a", "f", "v", "t", "m", "x"};

// Pairs a JSON key with a pointer to its field in `Counts`, so that one table both recognises the
// key and tells where its number goes.
struct Counter {
  std::string_view name;
  std::uint64_t Counts::*field;
};
// The position in this table is the counter's bit in `Frame::seen`. Adding a counter makes it
// required: rows stored without it no longer read back, and their clusters are compared again.
constexpr std::array<Counter, 11> kCounters = {{
    {"pixel_checks", &Counts::pixel_checks},
    {"digest_checks", &Counts::digest_checks},
    {"stored_checks", &Counts::stored_checks},
    {"stored_declined", &Counts::stored_declined},
    {"too_large", &Counts::too_large},
    {"decode_failed", &Counts::decode_failed},
    {"files_read", &Counts::files_read},
    {"bytes_read", &Counts::bytes_read},
    {"side_reads", &Counts::side_reads},
    {"side_bytes", &Counts::side_bytes},
    {"thumbs", &Counts::thumbs},
}};
// Eleven counters give 2^11 - 1 = 2047, the value `seen` has once all of them were met.
constexpr std::uint32_t kAllCounters = (1u << kCounters.size()) - 1;

template <std::size_t N>
int key_id(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<int>(i);
  return -1;
}

int counter_id(std::string_view key) {
  for (std::size_t i = 0; i < kCounters.size(); ++i)
    if (kCounters[i].name == key) return static_cast<int>(i);
  return -1;
}

// Every callback answers whether parsing goes on; the first false ends it
// and the document is refused.
class StoredOutReader {
 public:
  // A null is taken only for t, m and x, whose optionals start out empty, so there is nothing to
  // store. The key was already marked in `key()`, so a null followed by a real value under the
  // same key is still refused.
  bool null() {
    if (skip_.scalar()) return true;
    const Want w = want();
    return w == Want::opt_position || w == Want::opt_text;  // left absent
  }
  bool boolean(bool) { return skip_.scalar(); }
  // Only negative integers arrive here.
  bool number_integer(std::int64_t) { return skip_.scalar(); }
  // The parser reports non-negative integers here with all 64 bits intact. That matters for t and
  // m, which hold the bits of a double: 1.0 is stored as 4607182418800017408, far above 2^53, and
  // would not survive in general if read as a floating-point number.
  bool number_unsigned(std::uint64_t v) {
    if (skip_.scalar()) return true;
    const Want w = want();
    if (w != Want::position && w != Want::opt_position) return false;
    store(v);
    return true;
  }
  // A fraction, an exponent, or an integer too large for 64 bits.
  bool number_float(double, const std::string&) { return skip_.scalar(); }
  bool string(std::string& s) {
    if (skip_.scalar()) return true;
    // `want()` is evaluated before `store` is entered, so `at_` is already set for this string. A
    // string where a number or a container belongs ends in the default case of `store` and is
    // refused.
    return store(want(), s);
  }
  bool binary(SaxJson::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (skip_.open()) return true;
    switch (want()) {
      case Want::root:
        return push(Level::root);
      // No element is created for a draft: it is the third value of a member, whose entry in
      // `out_.m` was added when the member's array opened.
      case Want::draft:
        return push(Level::draft);
      case Want::counts:
        return push(Level::counts);
      default:
        return false;
    }
  }
  bool key(std::string& k) {
    if (skip_.skipping()) return true;
    Frame& top = stack_.back();
    int id = -1;
    switch (top.level) {
      case Level::root:
        id = key_id(kRootNames, k);
        break;
      case Level::draft:
        id = key_id(kDraftNames, k);
        break;
      case Level::counts:
        id = counter_id(k);
        break;
      default:
        return false;
    }
    if (id < 0) {
      // An unknown key is passed over together with its whole value, however deeply nested. It is
      // not marked in `seen`, so repeating it does no harm.
      skip_.skip_next();
      return true;
    }
    // Example: "c" has id 3, so its bit is 8. The first "c" sets it, and a second one finds it set
    // and ends the parse.
    const std::uint32_t bit = 1u << id;
    if (top.seen & bit) return false;
    top.seen |= bit;
    top.key = id;
    return true;
  }
  bool end_object() {
    if (skip_.close()) return true;
    const Frame& top = stack_.back();
    switch (top.level) {
      case Level::root:
        if (top.seen != (1u << kRootKeys) - 1) return false;
        break;
      case Level::draft:
        // Only the required bits are compared, so optional keys do not disturb the test. Keys a,
        // f, v and x give 39, and 39 & 7 is 7: accepted. Keys a, f and t give 11, and 11 & 7 is 3:
        // refused.
        if ((top.seen & kDraftRequired) != kDraftRequired) return false;
        break;
      case Level::counts:
        if (top.seen != kAllCounters) return false;
        break;
      default:
        return false;
    }
    return pop();
  }
  bool start_array(std::size_t) {
    if (skip_.open()) return true;
    switch (want()) {
      case Want::members:
        return push(Level::members);
      case Want::member:
        // The element is added at the opening bracket because the stores that follow write to
        // `back()`. If the array later proves wrong, the half-filled element is lost with the
        // whole document.
        out_.m.emplace_back();
        return push(Level::member);
      case Want::ledger:
        return push(Level::ledger);
      case Want::entry:
        out_.d.emplace_back();
        return push(Level::entry);
      case Want::merged:
        return push(Level::merged);
      default:
        return false;
    }
  }
  bool end_array() {
    if (skip_.close()) return true;
    const Frame& top = stack_.back();
    // This catches arrays that are too short; a value too many was already refused when `want()`
    // answered `nothing`. The outer lists, members, ledger and merged, may have any length,
    // including zero.
    if (top.level == Level::member && top.index != 3) return false;
    if (top.level == Level::entry && top.index != 4) return false;
    return pop();
  }
  bool parse_error(std::size_t, const std::string&, const SaxJson::exception&) { return false; }

  StoredOut take() { return std::move(out_); }

 private:
  struct Frame {
    Level level;
    int key = -1;            // object: the key whose value comes next
    std::uint32_t index = 0; // array: values met so far
    std::uint32_t seen = 0;  // object: keys met so far
  };

  bool push(Level level) {
    stack_.push_back(Frame{level});
    return true;
  }
  bool pop() {
    stack_.pop_back();
    // The stack is empty both before the root object and after it. This flag tells the two apart,
    // so that `want()` does not ask for a second root.
    done_ = stack_.empty();
    return true;
  }

  // What the next value must be; an array's place is used up by asking.
  Want want() {
    if (stack_.empty()) return done_ ? Want::nothing : Want::root;
    Frame& top = stack_.back();
    // In an object the place is the key just read. The two fixed-length arrays below replace it
    // with the value's index.
    at_ = top.key;
    switch (top.level) {
      case Level::root:
        return top.key == kRootM   ? Want::members
               : top.key == kRootD ? Want::ledger
               : top.key == kRootR ? Want::merged
                                   : Want::counts;
      case Level::members:
        return Want::member;
      case Level::ledger:
        return Want::entry;
      case Level::merged:
        return Want::position;
      case Level::counts:
        return Want::position;
      case Level::member: {
        static constexpr Want kMember[] = {Want::class_word, Want::position, Want::draft};
        // For a member of class word, 7 and a draft, the calls give places 0, 1 and 2: the word
        // goes to `cls`, 7 to `keeper`, and the object opens the draft. `index` then stands at 3,
        // which `end_array` requires.
        at_ = static_cast<int>(top.index++);
        return at_ < 3 ? kMember[at_] : Want::nothing;
      }
      case Level::entry: {
        static constexpr Want kEntry[] = {Want::position, Want::outcome_word, Want::position, Want::text};
        at_ = static_cast<int>(top.index++);
        return at_ < 4 ? kEntry[at_] : Want::nothing;
      }
      case Level::draft:
        switch (top.key) {
          case kDraftA:
          case kDraftF:
            return Want::position;
          case kDraftV:
            return Want::class_word;
          case kDraftT:
          case kDraftM:
            return Want::opt_position;
          default:
            return Want::opt_text;
        }
    }
    return Want::nothing;
  }

  // An integer at the place `want()` just gave.
  void store(std::uint64_t v) {
    switch (stack_.back().level) {
      case Level::member:
        out_.m.back().keeper = v;
        break;
      case Level::entry:
        (at_ == 0 ? out_.d.back().file : out_.d.back().target) = v;
        break;
      case Level::merged:
        out_.r.push_back(v);
        break;
      case Level::counts:
        out_.c.*kCounters[static_cast<std::size_t>(at_)].field = v;
        break;
      case Level::draft: {
        StoredDraft& d = out_.m.back().draft;
        if (at_ == kDraftA) d.a = v;
        if (at_ == kDraftF) d.f = v;
        if (at_ == kDraftT) d.t = v;
        if (at_ == kDraftM) d.m = v;
        break;
      }
      default:
        break;
    }
  }

  bool store(Want w, std::string& s) {
    switch (w) {
      case Want::class_word: {
        const auto cls = parse_analysis_class(s);
        if (!cls) return false;
        // A class word occurs in two places: as the first value of the member array and as v
        // inside its draft. The level on top of the stack decides which of the two is written.
        StoredMember& member = out_.m.back();
        (stack_.back().level == Level::member ? member.cls : member.draft.v) = *cls;
        return true;
      }
      case Want::outcome_word:
        // The parser allows its string argument to be moved from, so the texts are taken over
        // without a copy.
        out_.d.back().outcome = std::move(s);
        return true;
      case Want::text:
        out_.d.back().reason = std::move(s);
        return true;
      case Want::opt_text:
        out_.m.back().draft.x = std::move(s);
        return true;
      default:
        return false;
    }
  }

  std::vector<Frame> stack_;
  int at_ = -1;  // the key or array place of the value being read
  bool done_ = false;
  JsonSkip skip_;
  StoredOut out_;
};

// The ledger words become outcomes; one word outside the seven refuses the
// whole cluster, since its verdicts would be incomplete without it.
std::optional<StoredWork> take_over(StoredOut&& stored) {
  StoredWork work;
  work.d.reserve(stored.d.size());
  for (StoredLedgerEntry& e : stored.d) {
    const auto outcome = db::parse_ledger_outcome(e.outcome);
    if (!outcome) return std::nullopt;
    work.d.push_back(StoredDecision{e.file, *outcome, e.target, std::move(e.reason)});
  }
  work.m = std::move(stored.m);
  work.r = std::move(stored.r);
  work.c = stored.c;
  return work;
}

}  // namespace

std::optional<StoredOut> parse_stored_out(std::string_view json) {
  StoredOutReader reader;
  bool ok = false;
  try {
    // A callback that returns false, malformed text and content after the root object all make
    // this return false. What the reader had gathered until then is never taken.
    ok = SaxJson::sax_parse(json.begin(), json.end(), &reader);
  } catch (const SaxJson::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return reader.take();
}

Result<std::map<std::int64_t, StoredWork>> resume_analysis_work(db::JobDatabase& db, std::int64_t job_id,
                                                                std::string_view fingerprint) {
  auto drop = db.prepare("DELETE FROM analysis_work WHERE job_id=?1 AND fingerprint<>?2");
  if (!drop) return fail(fmt::format("dropping stored cluster work of earlier runs: {}", drop.error()));
  drop->bind(1, job_id).bind_text(2, fingerprint);
  if (auto dropped = drop->run(); !dropped)
    return fail(fmt::format("dropping stored cluster work of earlier runs: {}", dropped.error()));

  auto read = db.prepare("SELECT cluster, work FROM analysis_work WHERE job_id=?1 AND fingerprint=?2");
  if (!read) return fail(fmt::format("reading stored cluster work: {}", read.error()));
  read->bind(1, job_id).bind_text(2, fingerprint);
  std::map<std::int64_t, StoredWork> out;
  // An empty result from this callback means the row is dealt with or skipped and the walk goes
  // on; an error ends it. Hence a column of the wrong type returns `fail`, and an unreadable
  // document returns `{}`.
  auto walked = read->for_each_row([&](db::Statement& row) -> Result<void> {
    auto cluster = row.strict_int64(0);
    if (!cluster) return fail(std::move(cluster.error()));
    auto bytes = row.strict_blob(1);
    if (!bytes) return fail(std::move(bytes.error()));
    auto stored = parse_stored_out(*bytes);
    if (!stored) return {};
    auto work = take_over(std::move(*stored));
    if (!work) return {};
    out.insert_or_assign(*cluster, std::move(*work));
    return {};
  });
  if (!walked) return fail(fmt::format("reading stored cluster work: {}", walked.error()));
  return out;
}

}  // namespace pm::analysis
