#include "core/organize/event_names.hpp"

#include <gtest/gtest.h>

namespace pm::organize {
namespace {

TEST(CleanEventName, TidyCutTrimAndMakeSafe) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"__Summer--Trip__", "Summer Trip"},
      {"My Trip :", "My Trip"},         // the blank left by the colon is trimmed
      {"con", "_con"},                  // a device name stays unusable as a folder
      {"", "_"},
      {"\u3000Tokyo\u3000", "Tokyo"},   // ideographic spaces are White_Space
      {std::string(100, 'x'), std::string(80, 'x')},
      {"a\tb", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_event_name(c.in), c.out);
  }
}

TEST(NameFoldKey, ComposedLowerCasePerCharacter) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Paris", "PARIS", true},
      {"Stra\xc3\x9f" "e", "STRASSE", false},
      {"e\xcc\x81t\xc3\xa9", "\xc3\x89T\xc3\x89", true},  // decomposed and composed é
      {"\xce\xa3\xce\x9f\xce\xa3", "\xcf\x83\xce\xbf\xcf\x83", true},  // ΣΟΣ: no final sigma
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(name_fold_key(c.a) == name_fold_key(c.b), c.equal);
  }
  EXPECT_EQ(name_fold_key("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(format_datetime(*dates::make_date_time(2019, 7, 14, 8, 5, 9)), "2019-07-14 08:05:09");
}

}  // namespace
}  // namespace pm::organize
