#include "core/organize/event_names.hpp"

#include <gtest/gtest.h>

namespace pm::organize {
namespace {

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
