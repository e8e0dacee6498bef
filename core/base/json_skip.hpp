// Passing over the value of an unknown key in an event-by-event JSON
// reader (nlohmann's SAX interface). Strict readers of our stored records
// ignore keys they do not know, whatever the value's shape, without
// building it; nesting is counted, not recursed into.
// Thread safety: belongs to its reader.
#pragma once
#include <cstddef>

namespace pm {

class JsonSkip {
 public:
  // The key just read is unknown: its value is to be passed over.
  void skip_next() { next_ = true; }
  // Inside a skipped value no key is the reader's.
  bool skipping() const { return depth_ > 0; }

  // For a scalar event: true when it belongs to a skipped value.
  bool scalar() {
    if (depth_ > 0) return true;
    if (!next_) return false;
    next_ = false;
    return true;
  }
  // For a start of an object or array.
  bool open() {
    if (depth_ > 0) {
      ++depth_;
      return true;
    }
    if (!next_) return false;
    next_ = false;
    depth_ = 1;
    return true;
  }
  // For an end of an object or array.
  bool close() {
    if (depth_ == 0) return false;
    --depth_;
    return true;
  }

 private:
  bool next_ = false;
  std::size_t depth_ = 0;
};

}  // namespace pm
