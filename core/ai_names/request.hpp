// One request to the AI client: the contact sheet and a fixed prompt go in
// as one JSON message on standard input, the client's JSON event stream
// comes back, and the answer is read from its last result event and checked.
// The client runs in a fresh scratch folder that is removed whatever the
// outcome. The prompt and the answer schema are fixed texts, and the answer
// cache hashes exactly them.
// Thread safety: a request blocks its caller until the client has ended;
// requests share nothing.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_names/locate.hpp"
#include "core/ai_names/runner.hpp"
#include "core/base/cancel.hpp"

namespace pm::ai_names {

// How to reach the client.
struct AiClient {
  std::filesystem::path path;  // the client's executable file
  std::chrono::nanoseconds timeout = std::chrono::seconds(90);
  // Starts the process (borrowed; outlives the request). Required.
  ProcessLauncher* launcher = nullptr;
  // The per-user folder of scratch folders (ai_scratch_home_path() in the
  // application).
  std::filesystem::path scratch_home;
};

// Failure texts are clipped to this many characters, then "…" appended.
inline constexpr std::size_t kClipChars = 300;

// The prompt: the same text for every request.
const std::string& build_ai_prompt();
// The answer schema, compact JSON with members in key order.
const std::string& ai_answer_schema();
// The 20 arguments of a request, in order.
std::vector<std::string> ai_client_arguments();

// The child's whole standard input: the image block, then the prompt, as one
// compact JSON line with members in key order, ending with a line feed.
std::string build_ai_input(std::string_view jpeg);

// The first 300 characters of `text` (valid UTF-8), with "…" when cut.
std::string clip_text(std::string_view text);

// The outcome of a finished run: the answer after the checks, or the error
// the stream, the exit code and the texts say. Pure.
[[nodiscard]] AiResult<std::string> read_ai_outcome(const AiClientOutput& output);

// Runs the client once on `jpeg` (see the file comment). Refuses a client
// path that is not a usable client file with cli_missing "not an executable
// file: {path}"; a scratch folder that cannot be made gives cli_failed.
[[nodiscard]] AiResult<std::string> ask_ai_client(const AiClient& client, std::string_view jpeg,
                                                  const CancelFlag* cancel);

}  // namespace pm::ai_names
