/*
 * Writes the summary as one compact JSON object and reads it back through an event-driven parser.
 * The writer is a plain sequence of appends, while the reader is driven by the kFields table, so a
 * new field needs an entry in both, at the same place in the order. While reading, each value
 * first asks whether it lies in skipped content, then place() says which field or class part it
 * fills, and scalar() or open() checks the type and stores it. A class count is gathered in
 * pending_ and moves into the summary when its object or array closes.
 */
#include "core/analysis/summary.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <iterator>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/json_skip.hpp"

namespace pm::analysis {
namespace {

using SaxJson = nlohmann::json;

// Decides which JSON type a field accepts. Counts are written through the member pointer of their
// table entry; flag and real each occur once in the table, so scalar() writes their members
// directly.
enum class FieldKind : std::uint8_t { count, classes, flag, real };

// The member pointer is set for FieldKind::count entries and stays null for the others, so it may
// be followed only after the kind has been checked.
struct Field {
  std::string_view key;
  FieldKind kind;
  std::uint64_t AnalysisSummary::*count = nullptr;
};

// The fields in the order of the JSON form; an array gives its values in
// this order.
constexpr std::array<Field, 28> kFields = {{
    {"files", FieldKind::count, &AnalysisSummary::files},
    {"assets", FieldKind::count, &AnalysisSummary::assets},
    {"live_photos", FieldKind::count, &AnalysisSummary::live_photos},
    {"raw_jpeg", FieldKind::count, &AnalysisSummary::raw_jpeg},
    {"with_sidecars", FieldKind::count, &AnalysisSummary::with_sidecars},
    {"duplicates", FieldKind::count, &AnalysisSummary::duplicates},
    {"hard_links", FieldKind::count, &AnalysisSummary::hard_links},
    {"merged", FieldKind::count, &AnalysisSummary::merged},
    {"auto_bytes", FieldKind::count, &AnalysisSummary::auto_bytes},
    {"classes", FieldKind::classes},
    {"candidate_clusters", FieldKind::count, &AnalysisSummary::candidate_clusters},
    {"hash_pairs", FieldKind::count, &AnalysisSummary::hash_pairs},
    {"burst_links", FieldKind::count, &AnalysisSummary::burst_links},
    {"pixel_checks", FieldKind::count, &AnalysisSummary::pixel_checks},
    {"digest_checks", FieldKind::count, &AnalysisSummary::digest_checks},
    {"stored_checks", FieldKind::count, &AnalysisSummary::stored_checks},
    {"stored_declined", FieldKind::count, &AnalysisSummary::stored_declined},
    {"source_reads", FieldKind::count, &AnalysisSummary::source_reads},
    {"source_read_bytes", FieldKind::count, &AnalysisSummary::source_read_bytes},
    {"side_reads", FieldKind::count, &AnalysisSummary::side_reads},
    {"side_read_bytes", FieldKind::count, &AnalysisSummary::side_read_bytes},
    {"thumbs_rendered", FieldKind::count, &AnalysisSummary::thumbs_rendered},
    {"too_large", FieldKind::count, &AnalysisSummary::too_large},
    {"decode_failed", FieldKind::count, &AnalysisSummary::decode_failed},
    {"decode_peak_bytes", FieldKind::count, &AnalysisSummary::decode_peak_bytes},
    {"resumed_clusters", FieldKind::count, &AnalysisSummary::resumed_clusters},
    {"ledger_complete", FieldKind::flag},
    {"elapsed_secs", FieldKind::real},
}};

// A class count's keys, in the order of its array form.
constexpr std::array<std::string_view, 4> kClassKeys = {"class", "groups", "files", "bytes"};
constexpr std::uint32_t kAllClassKeys = (1u << kClassKeys.size()) - 1;

// One JSON scalar as the event reader hands it over.
struct Scalar {
  // The parser reports integers in two ways, and the difference is kept: negative is an integer
  // written with a minus sign, whole is one without. Counts accept whole alone, while elapsed_secs
  // accepts negative, whole and real.
  enum Type : std::uint8_t { null, boolean, negative, whole, real, text };
  explicit Scalar(Type t) : type(t) {}
  Type type;
  bool flag = false;
  std::uint64_t whole_value = 0;
  double real_value = 0;
  // A view of the parser's string, to be used within the same event and not kept.
  std::string_view text_value;
};

// Reads the summary event by event: a JSON tree would keep only the last
// of two equal keys, and a repeated key must be reported.
class SummaryReader {
 public:
  bool null() { return scalar(Scalar{Scalar::null}); }
  bool boolean(bool v) {
    Scalar x{Scalar::boolean};
    x.flag = v;
    return scalar(x);
  }
  // The value is kept only as a double, because the one field that takes a negative number is a
  // real.
  bool number_integer(std::int64_t v) {
    Scalar x{Scalar::negative};
    x.real_value = static_cast<double>(v);
    return scalar(x);
  }
  bool number_unsigned(std::uint64_t v) {
    Scalar x{Scalar::whole};
    x.whole_value = v;
    x.real_value = static_cast<double>(v);
    return scalar(x);
  }
  // Numbers with a fraction or exponent arrive here, and so do integers too large for 64 bits. A
  // count of 18446744073709551616 is therefore refused as the wrong type instead of wrapping to 0.
  bool number_float(double v, const std::string&) {
    Scalar x{Scalar::real};
    x.real_value = v;
    return scalar(x);
  }
  bool string(std::string& v) {
    Scalar x{Scalar::text};
    x.text_value = v;
    return scalar(x);
  }
  // The event interface requires this method, though JSON text has no binary values.
  bool binary(SaxJson::binary_t&) { return error("the summary holds binary data"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  // Looks the key up in the table of the object being read and notes its index in the frame, where
  // place() finds it when the value arrives. Only summary and class count objects get an object
  // frame, so the else branch is a class count.
  bool key(std::string& k) {
    // Inside a skipped value the top frame still belongs to the object around it, so a nested key
    // must not be matched or marked as seen there.
    if (skip_.skipping()) return true;
    Frame& top = stack_.back();
    int id = -1;
    if (top.level == Level::summary_object) {
      for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].key == k) id = static_cast<int>(i);
      if (id < 0) {
        // The value of an unknown key may be a whole nested object or list; skip_ is told to pass
        // over it, and the key is not marked, so repeating it is no error.
        skip_.skip_next();
        return true;
      }
      if (field_seen_[id]) return error(fmt::format("the key \"{}\" is given twice", kFields[id].key));
      field_seen_[id] = true;
    } else {
      for (std::size_t i = 0; i < kClassKeys.size(); ++i)
        if (kClassKeys[i] == k) id = static_cast<int>(i);
      if (id < 0) {
        skip_.skip_next();
        return true;
      }
      if (class_seen_ & (1u << id))
        return error(fmt::format("a class count gives the key \"{}\" twice", kClassKeys[id]));
      // One bit per key by its place in kClassKeys: "files" is index 2 and sets bit value 4.
      class_seen_ |= 1u << id;
    }
    top.key = id;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Text that is not valid JSON ends up in the same error text as a value the reader refuses, so
  // the caller has one place to look.
  bool parse_error(std::size_t, const std::string&, const SaxJson::exception& e) { return error(e.what()); }

  // Moves the summary out, so it is called once, after a parse that succeeded.
  AnalysisSummary take() { return std::move(out_); }
  const std::string& error_text() const { return error_; }

 private:
  enum class Level : std::uint8_t { summary_object, summary_array, classes, class_object, class_array };
  // One open object or list that is being read. Skipped containers get no frame; skip_ follows
  // those.
  struct Frame {
    Level level;
    int key = -1;            // object: the key whose value comes next
    std::uint32_t index = 0; // array: values met so far
  };
  // Where the next value goes.
  struct Place {
    // For field the id is an index into kFields, for class_part an index into kClassKeys; the
    // other kinds leave it at 0.
    enum What : std::uint8_t { top, field, class_count, class_part, extra_field, extra_part } what;
    int id = 0;
  };

  // Returning false from an event makes the parser stop, so the first error is the one reported.
  bool error(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Finds where the next value belongs. In a list it also advances the index and marks the slot as
  // seen, so it must be called exactly once per value and not for skipped values. The third value
  // of a summary list has index 2 and goes to "live_photos".
  Place place() {
    if (stack_.empty()) return {Place::top};
    Frame& top = stack_.back();
    switch (top.level) {
      case Level::summary_object:
        return {Place::field, top.key};
      case Level::summary_array: {
        const std::uint32_t i = top.index++;
        if (i >= kFields.size()) return {Place::extra_field};
        field_seen_[i] = true;
        return {Place::field, static_cast<int>(i)};
      }
      case Level::classes:
        return {Place::class_count};
      case Level::class_object:
        return {Place::class_part, top.key};
      case Level::class_array: {
        const std::uint32_t i = top.index++;
        if (i >= kClassKeys.size()) return {Place::extra_part};
        // Marking the bit here lets close() check both forms alike: a list of three values leaves
        // bit 3 unset and is reported as having no "bytes".
        class_seen_ |= 1u << i;
        return {Place::class_part, static_cast<int>(i)};
      }
    }
    return {Place::top};
  }

  // Turns a place into a message saying what was expected there. It always returns false, so
  // callers can return its result straight from the event.
  bool wrong_type(const Place& p) {
    switch (p.what) {
      case Place::top:
        return error("the summary is not a JSON object or array");
      case Place::field: {
        const Field& f = kFields[static_cast<std::size_t>(p.id)];
        switch (f.kind) {
          case FieldKind::count:
            return error(fmt::format("\"{}\" is not a non-negative integer", f.key));
          case FieldKind::classes:
            return error("\"classes\" is not a list");
          case FieldKind::flag:
            return error(fmt::format("\"{}\" is not true or false", f.key));
          case FieldKind::real:
            return error(fmt::format("\"{}\" is not a number", f.key));
        }
        break;
      }
      case Place::class_count:
        return error("a class count is not an object or a list");
      case Place::class_part:
        // Part 0 is the class word, the one text among the four; the remaining parts are counts.
        if (p.id == 0) return error("\"class\" of a class count is not a class word");
        return error(fmt::format("\"{}\" of a class count is not a non-negative integer",
                                 kClassKeys[static_cast<std::size_t>(p.id)]));
      case Place::extra_field:
        return error(fmt::format("the summary list has more than {} values", kFields.size()));
      case Place::extra_part:
        return error("a class count list has more than four values");
    }
    return false;
  }

  // Stores a single value. A type that does not fit leaves its branch without returning and
  // reaches wrong_type() at the end, which also covers a scalar where a list or object belongs.
  bool scalar(const Scalar& v) {
    // This comes before place(), since a skipped value must not advance a list index.
    if (skip_.scalar()) return true;
    const Place p = place();
    if (p.what == Place::field) {
      const Field& f = kFields[static_cast<std::size_t>(p.id)];
      switch (f.kind) {
        case FieldKind::count:
          if (v.type != Scalar::whole) break;
          out_.*f.count = v.whole_value;
          return true;
        case FieldKind::flag:
          if (v.type != Scalar::boolean) break;
          out_.ledger_complete = v.flag;
          return true;
        case FieldKind::real:
          if (v.type != Scalar::whole && v.type != Scalar::negative && v.type != Scalar::real) break;
          // Every number event fills real_value, so an elapsed time written as 3 is read as 3.0.
          out_.elapsed_secs = v.real_value;
          return true;
        case FieldKind::classes:
          break;
      }
    } else if (p.what == Place::class_part) {
      // The word is translated at once, because the text does not outlive the event. A text that
      // is no class word gets its own message; a value of another type falls through to
      // wrong_type().
      if (p.id == 0 && v.type == Scalar::text) {
        const auto cls = parse_analysis_class(v.text_value);
        if (!cls) return error("a class count names an unknown class");
        pending_.cls = *cls;
        return true;
      }
      // Parts 1, 2 and 3 are groups, files and bytes, in the order of kClassKeys.
      if (p.id > 0 && v.type == Scalar::whole) {
        (p.id == 1 ? pending_.groups : p.id == 2 ? pending_.files : pending_.bytes) = v.whole_value;
        return true;
      }
    }
    return wrong_type(p);
  }

  // Accepts a container in three places: the summary itself and a class count, each as object or
  // list, and "classes" as a list only. Anywhere else it is a wrong type.
  bool open(bool object) {
    if (skip_.open()) return true;
    const Place p = place();
    if (p.what == Place::top) {
      stack_.push_back({object ? Level::summary_object : Level::summary_array});
      return true;
    }
    if (p.what == Place::field && kFields[static_cast<std::size_t>(p.id)].kind == FieldKind::classes && !object) {
      stack_.push_back({Level::classes});
      return true;
    }
    if (p.what == Place::class_count) {
      // Both the values and the seen bits start afresh, so a part missing from this class count
      // cannot be covered by the one before it.
      pending_ = ClassCount{};
      class_seen_ = 0;
      stack_.push_back({object ? Level::class_object : Level::class_array});
      return true;
    }
    return wrong_type(p);
  }

  // Leaving the summary or the "classes" list only drops the frame. Leaving a class count checks
  // that all four parts came and then files it under its class.
  bool close() {
    if (skip_.close()) return true;
    const Level level = stack_.back().level;
    stack_.pop_back();
    if (level != Level::class_object && level != Level::class_array) return true;
    for (std::size_t i = 0; i < kClassKeys.size(); ++i)
      if (!(class_seen_ & (1u << i))) return error(fmt::format("a class count has no \"{}\"", kClassKeys[i]));
    // The class decides the slot, not the position in the list, so the entries may come in any
    // order and missing classes keep their zero totals.
    const auto slot = static_cast<std::size_t>(pending_.cls);
    // A repeated class can be detected only at the close, as the "class" key may come after the
    // other three.
    if (class_filled_[slot])
      return error(fmt::format("the class \"{}\" is counted twice", analysis_class_word(pending_.cls)));
    class_filled_[slot] = true;
    out_.classes[slot] = pending_;
    return true;
  }

  std::vector<Frame> stack_;
  JsonSkip skip_;
  // Marks fields for the whole summary, so a second use of a key is noticed however far apart the
  // two are.
  std::array<bool, kFields.size()> field_seen_{};
  std::array<bool, kAnalysisClassCount> class_filled_{};
  ClassCount pending_;
  std::uint32_t class_seen_ = 0;
  AnalysisSummary out_;
  std::string error_;
};

}  // namespace

std::string write_analysis_summary(const AnalysisSummary& s) {
  // Written by hand: every key is fixed ASCII, and the one real must keep
  // its fraction part whatever the JSON library would print.
  std::string out;
  // Each call ends with a comma, so something must follow the last one; the closing format call
  // for ledger_complete and elapsed_secs does.
  auto put = [&](const char* key, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "\"{}\":{},", key, v); };
  out += '{';
  put("files", s.files);
  put("assets", s.assets);
  put("live_photos", s.live_photos);
  put("raw_jpeg", s.raw_jpeg);
  put("with_sidecars", s.with_sidecars);
  put("duplicates", s.duplicates);
  put("hard_links", s.hard_links);
  put("merged", s.merged);
  put("auto_bytes", s.auto_bytes);
  out += "\"classes\":[";
  for (std::size_t i = 0; i < s.classes.size(); ++i) {
    // The word comes from the position, so the list is in class order
    // even if an entry's own class were set wrongly.
    const ClassCount& c = s.classes[i];
    // Doubled braces print as single ones, and the leading argument puts a comma before every
    // entry but the first.
    fmt::format_to(std::back_inserter(out), R"({}{{"class":"{}","groups":{},"files":{},"bytes":{}}})",
                   i ? "," : "", analysis_class_word(static_cast<AnalysisClass>(i)), c.groups, c.files, c.bytes);
  }
  out += "],";
  put("candidate_clusters", s.candidate_clusters);
  put("hash_pairs", s.hash_pairs);
  put("burst_links", s.burst_links);
  put("pixel_checks", s.pixel_checks);
  put("digest_checks", s.digest_checks);
  put("stored_checks", s.stored_checks);
  put("stored_declined", s.stored_declined);
  put("source_reads", s.source_reads);
  put("source_read_bytes", s.source_read_bytes);
  put("side_reads", s.side_reads);
  put("side_read_bytes", s.side_read_bytes);
  put("thumbs_rendered", s.thumbs_rendered);
  put("too_large", s.too_large);
  put("decode_failed", s.decode_failed);
  put("decode_peak_bytes", s.decode_peak_bytes);
  put("resumed_clusters", s.resumed_clusters);
  fmt::format_to(std::back_inserter(out), "\"ledger_complete\":{},\"elapsed_secs\":{}}}", s.ledger_complete,
                 json_real(s.elapsed_secs));
  return out;
}

// The parse can fail in two ways: an event returns false and leaves its text in the reader, or the
// library throws. Both become an error with the same prefix, and a partly filled summary is not
// returned.
Result<AnalysisSummary> read_analysis_summary(std::string_view json) {
  SummaryReader reader;
  bool ok = false;
  try {
    ok = SaxJson::sax_parse(json.begin(), json.end(), &reader);
  } catch (const SaxJson::exception& e) {
    return fail(fmt::format("analysis summary: {}", e.what()));
  }
  if (!ok) return fail(fmt::format("analysis summary: {}", reader.error_text()));
  return reader.take();
}

}  // namespace pm::analysis
