/*
 * Checks that a shared library is opened at run time and its functions looked up by name, with the
 * result being either the addresses or one message that says what is missing.
 */
#include "core/base/shared_library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pm {
namespace {

using ::testing::HasSubstr;

TEST(SharedLibrary, OpensAndResolvesOrSaysWhatIsMissing) {
  const struct {
    const char* name;
    const char* file;
    std::vector<const char*> functions;
    // Only fragments are compared, because the tail of a failed load comes from the system's
    // loader.
    std::vector<const char*> says;  // empty: it opens
  } cases[] = {
      {"every function found", "libc.so.6", {"getpid", "strlen"}, {}},
      {"no such library", "libpm-no-such-codec.so.1", {"getpid"},
       {"cannot load libpm-no-such-codec.so.1: ", "libpm-no-such-codec.so.1: cannot open shared object file"}},
      {"a function the library lacks", "libc.so.6", {"getpid", "heif_context_alloc"},
       {"cannot load libc.so.6: it has no function heif_context_alloc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = open_shared_library(c.file, c.functions);
    if (c.says.empty()) {
      ASSERT_TRUE(found) << found.error();
      // The size must be settled before the calls below index into the result.
      ASSERT_EQ(found->size(), c.functions.size());
      // In the order asked for, and callable.
      EXPECT_EQ(reinterpret_cast<pid_t (*)()>((*found)[0])(), ::getpid());
      // The cast must match the real signature of the second name in the row, so reordering
      // functions in the table means reordering these calls too.
      EXPECT_EQ(reinterpret_cast<std::size_t (*)(const char*)>((*found)[1])("four"), 4u);
      continue;
    }
    ASSERT_FALSE(found);
    for (const char* text : c.says) EXPECT_THAT(found.error(), HasSubstr(text));
  }
}

}  // namespace
}  // namespace pm
