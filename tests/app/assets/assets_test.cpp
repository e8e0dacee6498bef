/*
 * Builds packed asset tables byte by byte in memory, parses them and checks what comes back: the
 * asset for a request path, its decompressed body, or the reason a damaged table was refused. The
 * helpers write the layout themselves, so a change to the format must be made here too. Body
 * offsets count from the first byte of the table, so the index size has to be known before the
 * rows are complete. The later tests need no table and compare content types, settings, granted
 * platform calls and navigation verdicts with expected values.
 */
#include "app/assets/assets.hpp"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "core/update/minisign.hpp"

namespace pm::app::assets {
namespace {

using ::testing::HasSubstr;

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  // n carries the buffer's capacity in and the compressed length out; without the resize below,
  // the unused zero bytes would become part of the body.
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// Appends the low bytes of v, lowest first: put(t, 3, 4) adds 03 00 00 00. Higher bytes are
// dropped without notice, so a path must stay below 65536 characters and a type below 256.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Row {
  std::string path, type;
  std::uint32_t size, offset, len;
};

// The count is a parameter of its own, and sizes, offsets and lengths are written as given, so a
// test can describe a table that contradicts its bytes.
std::string table(const std::vector<Row>& rows, const std::string& bodies, std::uint32_t count) {
  std::string t = "PMAT";
  put(t, count, 4);
  for (const auto& r : rows) {
    put(t, r.path.size(), 2);
    t += r.path;
    put(t, r.type.size(), 1);
    t += r.type;
    put(t, r.size, 4);
    put(t, r.offset, 4);
    put(t, r.len, 4);
  }
  return t + bodies;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Must follow table() field by field: 8 bytes of magic and count, then per row a 2-byte length,
// the path, a 1-byte length, the type and three 4-byte numbers. One row with path "/a" and type
// "t" gives 8 + 2 + 2 + 1 + 1 + 12 = 26.
std::size_t index_size(const std::vector<Row>& rows) {
  std::size_t n = 8;
  for (const auto& r : rows) n += 2 + r.path.size() + 1 + r.type.size() + 12;
  return n;
}

TEST(AssetTable, SharedBodiesLookupAndDecompress) {
  const std::string page = "<!doctype html><title>x</title>";
  const std::string svg = std::string(500, 'a') + "<svg/>";
  const std::string page_z = brotli(page), svg_z = brotli(svg);
  // The offsets start at 0 because they depend on the index size, which needs just the paths and
  // types. The rows are not in path order, so the lookups also cover an unsorted table.
  std::vector<Row> rows = {{"/logo.svg", "image/svg+xml", static_cast<std::uint32_t>(svg.size()), 0,
                            static_cast<std::uint32_t>(svg_z.size())},
                           {"/index.html", "text/html", static_cast<std::uint32_t>(page.size()), 0,
                            static_cast<std::uint32_t>(page_z.size())},
                           {"/favicon.svg", "image/svg+xml", static_cast<std::uint32_t>(svg.size()), 0,
                            static_cast<std::uint32_t>(svg_z.size())}};
  const auto base = static_cast<std::uint32_t>(index_size(rows));
  rows[0].offset = rows[2].offset = base;
  rows[1].offset = base + static_cast<std::uint32_t>(svg_z.size());
  const std::string bytes = table(rows, svg_z + page_z, 3);
  auto t = Table::parse(bytes_of(bytes));
  ASSERT_TRUE(t) << t.error();

  // A null body means that no asset may be found. The root path maps to the index page, while a
  // trailing slash, capitals, a missing leading slash or a mere prefix finds nothing.
  const struct {
    const char* request;
    const char* type;
    const std::string* body;
  } cases[] = {
      {"/", "text/html", &page},
      {"/index.html", "text/html", &page},
      {"/logo.svg", "image/svg+xml", &svg},
      {"/favicon.svg", "image/svg+xml", &svg},
      {"/index.html/", nullptr, nullptr},
      {"/INDEX.HTML", nullptr, nullptr},
      {"index.html", nullptr, nullptr},
      {"/logo.sv", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Asset* a = t->find(lookup_path(c.request));
    if (!c.body) {
      EXPECT_EQ(a, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->content_type, c.type);
    auto body = decompress(*a);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, *c.body);
  }
}

TEST(AssetTable, DamagedTablesSayWhy) {
  const std::string body = brotli("hello");
  const auto one = [&](Row r, std::uint32_t count = 1, std::string extra = "") {
    return table({r}, body + extra, count);
  };
  // The first byte after a one-row index, 26 here; the numbers in the row don't matter, as they
  // take 12 bytes whatever they hold.
  const std::uint32_t base = static_cast<std::uint32_t>(index_size({{"/a", "t", 0, 0, 0}}));
  const std::uint32_t len = static_cast<std::uint32_t>(body.size());
  // The offset 0xfffffff0 plus the length 16 is 2^32, which wraps to 0 in 32 bits, so a bounds
  // check on a 32-bit sum would let it through. The path without a slash is one byte shorter,
  // hence base - 1 for its body. The repeated path has empty bodies, so the duplicate is what gets
  // reported.
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty", "", "bad magic"},
      {"wrong magic", "PMAX" + std::string(4, '\0'), "bad magic"},
      {"no count", "PMAT\x01", "cut short"},
      {"count beyond the bytes", one({"/a", "t", 5, base, len}, 0xffffffu), "entry count exceeds"},
      {"index cut short", one({"/a", "t", 5, base, len}, 2), "index cut short"},
      {"body past the end", one({"/a", "t", 5, base, len + 1}), "body outside"},
      {"offset past the end", one({"/a", "t", 5, 0xfffffff0u, 16}), "body outside"},
      {"path without a slash", one({"a", "t", 5, base - 1, len}), "leading /"},
      {"same path twice",
       table({{"/a", "t", 5, 0, 0}, {"/a", "t", 5, 0, 0}}, "", 2), "duplicate path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Table::parse(bytes_of(c.bytes));
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error(), HasSubstr(c.says));
  }
}

TEST(AssetTable, BodiesThatDoNotMatchTheirSizeFail) {
  const std::string text = "a body of some length";
  const std::string z = brotli(text);
  const auto span = bytes_of(z);
  // The text has 21 bytes, so the first two rows claim 20 and 22 for an intact body, and the third
  // keeps the right size but loses the last two compressed bytes.
  const struct {
    const char* name;
    std::uint32_t size;
    std::span<const std::uint8_t> body;
  } cases[] = {
      {"recorded size too small", static_cast<std::uint32_t>(text.size() - 1), span},
      {"recorded size too large", static_cast<std::uint32_t>(text.size() + 1), span},
      {"body cut short", static_cast<std::uint32_t>(text.size()), span.first(span.size() - 2)},
      {"not brotli", 4, bytes_of(std::string("\xff\xff\xff\xff"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Asset a{"/x", "text/plain", c.size, c.body};
    auto r = decompress(a);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("damaged body"));
  }
}

TEST(AssetTable, ContentTypes) {
  // The ending after the last dot decides, so "/x.js.map" is not taken for a script; an unknown or
  // missing ending falls back to the general byte type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},       {"/assets/index-x.js", "text/javascript"},
      {"/assets/index-x.css", "text/css"}, {"/logo.svg", "image/svg+xml"},
      {"/sfx/tick.mp3", "audio/mpeg"},    {"/x.woff2", "font/woff2"},
      {"/noext", "application/octet-stream"}, {"/x.js.map", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace pm::app::assets

namespace pm::app {
namespace {

TEST(AppConfig, WindowAndGrantedPlatformCalls) {
  const auto& c = app_config();
  EXPECT_EQ(c.identifier, "net.veldane.photomarmix");
  EXPECT_EQ(c.version, "0.9.1");
  EXPECT_EQ(c.window.title, "Photo Marmix");
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1100, 720));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(860, 560));
  // Names must match exactly: a trailing space or capitals lose the grant, and granting one call
  // of a plugin does not grant its others.
  const std::pair<const char*, bool> calls[] = {
      {"plugin:dialog|open", true},      {"plugin:dialog|save", true},     {"plugin:app|version", true},
      {"plugin:dialog|message", false},  {"plugin:dialog|ask", false},     {"plugin:process|exit", false},
      {"plugin:opener|open_url", false}, {"plugin:window|set_title", false}, {"plugin:dialog|open ", false},
      {"PLUGIN:dialog|open", false},
      {"plugin:updater|check", true},    {"plugin:updater|download_and_install", true},
      {"plugin:resources|close", true},  {"plugin:process|restart", true},
  };
  for (const auto& [name, allowed] : calls) EXPECT_EQ(platform_call_allowed(name), allowed) << name;
  EXPECT_TRUE(is_platform_call("plugin:anything"));
  EXPECT_FALSE(is_platform_call("list_sources"));
  // The update service's settings: an https endpoint and the 152 characters
  // of base64 that decode to a minisign public key file.
  EXPECT_TRUE(c.update_endpoint.starts_with("https://"));
  EXPECT_TRUE(c.update_endpoint.ends_with("/releases/latest.json"));
  EXPECT_EQ(c.update_public_key.size(), 152u);
  auto key = update::parse_public_key(c.update_public_key);
  EXPECT_TRUE(key) << key.error();
}

TEST(Navigation, OnlyTheAppOriginLoadsInTheWindow) {
  using V = NavigationVerdict;
  const struct {
    const char* uri;
    bool new_window, gesture;
    V verdict;
  } cases[] = {
      {"app://localhost/index.html", false, false, V::allow},
      {"app://localhost/index.html#review", false, true, V::allow},
      {"app://localhost", false, false, V::allow},
      {"app://localhost/index.html", true, true, V::refuse},
      {"app://localhost.evil.example/", false, false, V::refuse},
      {"app://localhost@evil.example/", false, false, V::refuse},
      {"app://other/", false, false, V::refuse},
      {"https://example.com/", false, true, V::refuse},
      {"https://example.com/", true, false, V::refuse},
      {"https://example.com/", true, true, V::open_outside},
      {"HTTP://example.com/", true, true, V::open_outside},
      {"mailto:a@example.com", true, true, V::open_outside},
      {"tel:+100", true, true, V::open_outside},
      {"https://", true, true, V::refuse},
      {"file:///etc/passwd", true, true, V::refuse},
      {"javascript:alert(1)", true, true, V::refuse},
      {"data:text/html,x", false, true, V::refuse},
      {"about:blank", false, false, V::refuse},
      {"", false, false, V::refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_navigation(c.uri, c.new_window, c.gesture), c.verdict)
        << c.uri << " new_window=" << c.new_window << " gesture=" << c.gesture;
}

}  // namespace
}  // namespace pm::app
