#include "app/transport/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>


namespace pm::app {
namespace {

void answer(LineWriter& out, const Json& id, const Result<Json>& reply) {
  Json line = Json::object();
  line["id"] = id;
  if (reply) line["ok"] = *reply;
  else line["err"] = reply.error();
  out.write_line(line);
}

struct Request {
  Json id;
  std::string cmd;
  Json args;
  std::vector<std::string> repeated_keys;  // inside `args`
};

// Splits one request line into a call, or the error to answer with.
Result<Request> parse_request(const std::string& line, Json& id) {
  auto request = parse_json(line);
  if (!request) return fail("invalid JSON: " + request.error());
  if (!request->is_object()) return fail("invalid request: not a JSON object");
  if (auto it = request->find("id"); it != request->end()) id = *it;
  const auto cmd = request->find("cmd");
  if (cmd == request->end() || !cmd->is_string())
    return fail("invalid request: \"cmd\" must be a string");
  Json args = Json::object();
  std::vector<std::string> repeated;
  if (auto it = request->find("args"); it != request->end() && !it->is_null()) {
    if (!it->is_object()) return fail("invalid request: \"args\" must be an object");
    args = *it;
    repeated = repeated_json_keys(line, "/args");
  }
  return Request{id, cmd->get<std::string>(), std::move(args), std::move(repeated)};
}

// Reads lines from `fd`; a line over the limit is reported as such and
// skipped to its end without being kept.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line (without its line feed); false at end of input. `too_long`
  // is set for a line over kMaxRequestBytes (its text is dropped).
  bool next(std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    while (true) {
      const std::size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        if (!too_long) line.append(buf_, pos_, lf - pos_);
        pos_ = lf + 1;
        if (line.size() > kMaxRequestBytes) {
          too_long = true;
          line.clear();
        }
        return true;
      }
      if (!too_long) line.append(buf_, pos_, std::string::npos);
      buf_.clear();
      pos_ = 0;
      if (line.size() > kMaxRequestBytes) {
        too_long = true;
        line.clear();
      }
      if (eof_) return !line.empty() || too_long;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.assign(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

void LineWriter::write_line(const Json& value) {
  std::string text = dump_json(value);
  text += '\n';
  std::lock_guard lock(mutex_);
  if (gone_) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gone_ = true;  // the reader left; nobody is there to tell
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LineWriter::emit(std::string_view name, const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(name);
  line["payload"] = payload;
  write_line(line);
}

int serve_stdio(int in_fd, LineWriter& out, Bridge& bridge) {
  Dispatcher& dispatcher = bridge.dispatcher();
  auto refuse = [&](Json id, std::string text) {
    auto task = [&out, id, text] { answer(out, id, fail(text)); };
    if (!dispatcher.post_sync(task)) task();
  };
  LineReader reader(in_fd);
  std::string line;
  bool too_long = false;
  while (reader.next(line, too_long)) {
    if (too_long) {
      refuse(Json(), "invalid request: line longer than 16 MiB");
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json id;
    auto request = parse_request(line, id);
    if (!request) {
      refuse(std::move(id), std::move(request.error()));
      continue;
    }
    dispatcher.invoke(std::move(request->cmd),
                      Payload{std::move(request->args), false, std::move(request->repeated_keys)},
                      [&out, id = std::move(request->id)](Result<Json> reply) { answer(out, id, reply); });
  }
  // End of input: answer what was read, then stop the jobs and join.
  bridge.shutdown();
  return 0;
}

}  // namespace pm::app
