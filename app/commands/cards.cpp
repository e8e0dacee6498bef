/*
 * Draws share cards as PNG files, either as a preview or at a path the caller names. The options
 * are parsed before the state is asked for; the figures are then gathered from the state and
 * handed to the renderer. Saving and sharing run through one routine that puts the path checks
 * ahead of the drawing, so a bad target costs no rendering. Expected refusals return short fixed
 * words for the page, while other failures are logged and returned as text.
 */
#include "app/commands/cards.hpp"

#include <optional>

#include "app/state.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/cards/files.hpp"
#include "core/library/library_target.hpp"
#include "core/library/run.hpp"
#include "core/sources/source.hpp"
#include "platform/card_raster.hpp"

namespace pm::app {
namespace {

// A NUL is refused because system calls end a path there: the file written would not be the one
// that was checked.
bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// Falls back to the stored spelling when the path cannot be resolved, so that the source or
// library is still compared instead of being skipped.
std::string resolved_or_stored(const std::string& path) { return library::canonical_path(path).value_or(path); }

// The folder must lie in no source and not in the library; the command
// connection is held only while they are read.
Result<void> check_target_folder(AppState& s, const std::string& folder) {
  auto db = lock_db(s);
  if (!db) return fail(std::move(db.error()));
  auto sources = load_sources(**db, s.job_id);
  if (!sources) {
    log_line("ERROR", sources.error());
    return fail(std::move(sources.error()));
  }
  // `folder` arrives resolved, so the stored paths must be resolved too. If source /pics is a link
  // to /data/pics, the folder /data/pics/out is caught only because both sides then start with
  // /data/pics.
  for (const auto& src : *sources)
    if (library::path_within(folder, resolved_or_stored(src.path.string()))) return fail("inside_source");
  auto lib = library::library_root(**db, s.job_id);
  if (!lib) return fail(log_io_error(lib.error()));
  // With no library root stored there is nothing to compare, and the folder passes.
  if (*lib && library::path_within(folder, resolved_or_stored(**lib))) return fail("inside_library");
  return {};
}

Result<std::filesystem::path> check_and_save_card(AppState& s, const CardOptions& options,
                                                  std::string_view out_path) {
  const std::string_view trimmed = text::trim_white_space(out_path);
  if (!is_absolute(trimmed)) return fail("not_absolute");
  // The extension is settled before the folder is taken and before the write, so the check for an
  // existing file applies to the final name.
  const std::filesystem::path target = card_target_name(trimmed);
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty()) return fail("no_folder");
  auto folder = library::canonical_path(parent.native());
  if (!folder) return fail("no_folder");
  // The connection lock taken inside ends with this call, so it is not carried into the drawing
  // below.
  if (auto ok = check_target_folder(s, *folder); !ok) return fail(std::move(ok.error()));

  auto card = gather_card_inputs(s, options);
  if (!card) return fail(std::move(card.error()));
  auto png = platform::render_card_png(*card);
  if (!png) return fail(log_io_error(png.error().text));
  auto saved = cards::save_card_png(png->png, target);
  if (!saved) {
    // An existing file is an expected answer and is not logged; other write failures are.
    if (saved.error().kind == cards::CardErrorKind::kAlreadyExists) return fail("exists");
    return fail(log_io_error(saved.error().text));
  }
  // The card is on disk by now, so failing to get this lock does not fail the save; the path is
  // then just not listed.
  if (auto list = s.revealable.lock()) (*list)->push_back(*saved);
  return *saved;
}

Result<cards::CardFile> render_preview(AppState& s, const CardOptions& options) {
  auto card = gather_card_inputs(s, options);
  if (!card) return fail(std::move(card.error()));
  auto file = platform::save_card_to_cards_folder(*card);
  if (!file) {
    log_line("ERROR", file.error().text);
    return fail(std::move(file.error().text));
  }
  return *file;
}

// `state` is borrowed from the call and not owned.
struct Request {
  CardOptions options;
  AppState* state = nullptr;
};

Result<Request> read_request(Call& c) {
  auto options = read_card_options(c.args());
  if (!options) return fail(std::move(options.error()));
  auto st = c.state();
  if (!st) return fail(std::move(st.error()));
  return Request{std::move(*options), *st};
}

Result<Json> render_card(Call& c) {
  auto req = read_request(c);
  if (!req) return fail(std::move(req.error()));
  auto file = render_preview(*req->state, req->options);
  if (!file) return fail(std::move(file.error()));
  const std::string path = file->path.string();
  // The page names the preview by its last component; a name it could not
  // read back is no answer.
  if (!text::is_valid_utf8(path)) return fail("the preview path is not valid UTF-8: " + text::lossy_utf8(path));
  return Json{{"path", path},
              {"width", file->width},
              {"height", file->height},
              {"collage_drawn", file->collage_drawn}};
}

Result<Json> copy_card(Call& c) {
  auto req = read_request(c);
  if (!req) return fail(std::move(req.error()));
  // The preview is drawn first, so a bad option or a failed rendering is reported as such, and
  // "not_supported" is reached only after a successful one.
  auto file = render_preview(*req->state, req->options);
  if (!file) return fail(std::move(file.error()));
  return fail("not_supported");
}

struct SaveRequest {
  Request request;
  std::string out_path;
};

// The reading order decides which error is returned when several things are wrong: options, then
// `outPath`, then the state.
Result<SaveRequest> read_save_request(Call& c) {
  auto options = read_card_options(c.args());
  if (!options) return fail(std::move(options.error()));
  auto out_path = c.args().text("outPath");
  if (!out_path) return fail(std::move(out_path.error()));
  auto st = c.state();
  if (!st) return fail(std::move(st.error()));
  return SaveRequest{Request{std::move(*options), *st}, std::move(*out_path)};
}

Result<Json> save_card(Call& c) {
  auto req = read_save_request(c);
  if (!req) return fail(std::move(req.error()));
  auto saved = check_and_save_card(*req->request.state, req->request.options, req->out_path);
  if (!saved) return fail(std::move(saved.error()));
  // The reply is JSON and needs valid UTF-8, so bytes that are not are replaced in this text only;
  // the file keeps its real name.
  return Json(text::lossy_utf8(saved->string()));
}

Result<Json> share_card(Call& c) {
  auto req = read_save_request(c);
  if (!req) return fail(std::move(req.error()));
  auto saved = check_and_save_card(*req->request.state, req->request.options, req->out_path);
  if (!saved) return fail(std::move(saved.error()));
  // Runs after the save has listed the path as revealable. If showing fails, the command reports
  // an error although the card has been written and stays.
  if (auto shown = c.app().reveal(saved->string()); !shown) {
    log_line("ERROR", shown.error());
    return fail(std::move(shown.error()));
  }
  return Json(text::lossy_utf8(saved->string()));
}

}  // namespace

std::string card_target_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Looks at the last component only, so a dot in a folder name does not count: "/x.png/card"
  // becomes "/x.png/card.png".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "a.PNG" is kept, "a.jpg" becomes "a.jpg.png", and ".png" becomes ".png.png" because its dot is
  // at position 0.
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = name.substr(dot + 1);
    // Setting bit 0x20 turns an ASCII capital into its small letter, so one comparison covers both
    // cases.
    if (ext.size() == 3 && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'n' && (ext[2] | 0x20) == 'g')
      return std::string(path);
  }
  return std::string(path) + ".png";
}

Result<CardOptions> read_card_options(const Args& args) {
  CardOptions o;
  auto kind = args.word("kind", {"receipt", "certificate", "life_map"});
  if (!kind) return fail(std::move(kind.error()));
  o.kind = *kind == "receipt"       ? cards::CardKind::kReceipt
           : *kind == "certificate" ? cards::CardKind::kCertificate
                                    : cards::CardKind::kLifeMap;
  auto size = args.word("size", {"portrait", "wide"});
  if (!size) return fail(std::move(size.error()));
  o.size = *size == "portrait" ? cards::CardSize::kPortrait : cards::CardSize::kWide;
  auto plans = args.opt_text_list("planIds");
  if (!plans) return fail(std::move(plans.error()));
  // An absent list leaves the option at its default; only a malformed one is an error.
  if (*plans) o.plan_ids = std::move(**plans);
  auto year = args.opt_int32("year");
  if (!year) return fail(std::move(year.error()));
  o.year = *year;
  auto ids = args.opt_int64_list("collageFileIds");
  if (!ids) return fail(std::move(ids.error()));
  if (*ids) o.collage_file_ids = std::move(**ids);
  return o;
}

void register_card_commands(CommandTable& table) {
  table.add("render_card", Mode::async, render_card);
  table.add("copy_card", Mode::async, copy_card);
  table.add("save_card", Mode::async, save_card);
  table.add("share_card", Mode::async, share_card);
}

}  // namespace pm::app
