/*
 * Pins down how the key of a cached AI answer is built and how answers are kept under such keys in
 * the database. The key tests need no database; the store tests use the one from JobDatabaseTest
 * with keys written by hand.
 */
#include "core/ai_names/cache.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/hash/hash.hpp"
#include "tests/support/job_db.hpp"

namespace pm::ai_names {
namespace {

using namespace std::string_literals;

TEST(AiCacheKey, CoversEveryPartOfTheRequest) {
  const std::vector<std::uint8_t> sheet{0xFF, 0xD8, 1, 2, 3};
  const std::vector<std::uint8_t> other_sheet{0xFF, 0xD8, 1, 2, 4};
  // The s suffix keeps the closing NUL in the string: 14 visible characters plus the NUL make 15.
  EXPECT_EQ(prompt_version_text(), "pm-ai-names:v1\0"s);
  EXPECT_EQ(prompt_version_text().size(), 15u);

  const auto base = ai_cache_key_of(prompt_version_text(), "prompt", "schema", sheet);
  // The hashed text is the version, the prompt, a NUL, the schema, a NUL and then the sheet's
  // bytes. The NULs keep "prompt" + "schema" apart from "prompts" + "chema", which join to the
  // same letters.
  EXPECT_EQ(base, hash::blake3_hex("pm-ai-names:v1\0prompt\0schema\0\xFF\xD8\x01\x02\x03"s));
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"another prompt version", ai_cache_key_of(prompt_version_text(2), "prompt", "schema", sheet)},
      {"another prompt", ai_cache_key_of(prompt_version_text(), "prompt.", "schema", sheet)},
      {"another schema", ai_cache_key_of(prompt_version_text(), "prompt", "schema2", sheet)},
      {"prompt and schema split elsewhere", ai_cache_key_of(prompt_version_text(), "prompts", "chema", sheet)},
      {"another sheet", ai_cache_key_of(prompt_version_text(), "prompt", "schema", other_sheet)},
  };
  // Starting with base means insert fails if a key equals the base or an earlier case.
  std::set<std::string> seen{base};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.size(), 64u);
    EXPECT_EQ(c.key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(c.key).second);
  }
  EXPECT_EQ(ai_cache_key(sheet), ai_cache_key(sheet));
  EXPECT_NE(ai_cache_key(sheet), ai_cache_key(other_sheet));
}

class AiCacheStoreTest : public test::JobDatabaseTest {};

TEST_F(AiCacheStoreTest, MissThenHitThenReplaced) {
  const std::string key(64, 'a');
  auto miss = cached_ai_answer(db_, key);
  ASSERT_TRUE(miss) << miss.error();
  // The outer result is the database's success, the inner one whether a row was found.
  EXPECT_FALSE(*miss);
  ASSERT_TRUE(store_ai_answer(db_, key, "Birthday"));
  auto hit = cached_ai_answer(db_, key);
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ(**hit, "Birthday");
  ASSERT_TRUE(store_ai_answer(db_, key, "Picnic"));
  hit = cached_ai_answer(db_, key);
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ(**hit, "Picnic");
  auto rows = db_.query_int64("SELECT count(*) FROM ai_name_cache WHERE created_at > 0");
  ASSERT_TRUE(rows && *rows);
  // One row after two stores shows that the second replaced the first.
  EXPECT_EQ(**rows, 1);
  auto other = cached_ai_answer(db_, std::string(64, 'b'));
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(AiCacheStoreTest, DatabaseErrorsAreReturned) {
  ASSERT_TRUE(db_.exec("DROP TABLE ai_name_cache"));
  // A missing table must come back as an error, not pass for a cache miss.
  EXPECT_FALSE(cached_ai_answer(db_, "k"));
  EXPECT_FALSE(store_ai_answer(db_, "k", "Birthday"));
}

}  // namespace
}  // namespace pm::ai_names
