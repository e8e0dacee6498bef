/*
 * Checks how the operating system's description is built: first the parsing of PRETTY_NAME from
 * os-release text, then its joining with the kernel release. The parser gets the file's contents
 * directly, while os_version_text gets a root folder and finds the file beneath it.
 */
#include "platform/linux/sysinfo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "tests/support/temp.hpp"

namespace pm::platform {
namespace {

TEST(OsRelease, PrettyNameIsUnquoted) {
  const struct {
    const char* name;
    const char* file;
    const char* pretty;
  } cases[] = {
      {"double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"bare", "PRETTY_NAME=Arch\n", "Arch"},
      {"escapes inside double quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n", "A \"quoted\" $name"},
      {"crlf and blanks", "  PRETTY_NAME=\"Alpine\"  \r\n", "Alpine"},
      {"not the first key that merely ends alike", "XPRETTY_NAME=no\nPRETTY_NAME=yes\n", "yes"},
      {"missing", "NAME=Debian\n", ""},
      {"invalid UTF-8 replaced", "PRETTY_NAME=\"Os \xff\"\n", "Os \xef\xbf\xbd"},
      {"empty", "", ""},
  };
  // A missing key and an empty file both give an empty string, not an error. The lone byte 0xff
  // comes back as EF BF BD, the UTF-8 form of U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_release_pretty_name(c.file), c.pretty);
  }
}

TEST(OsVersionText, JoinsTheNameAndTheKernelRelease) {
  // The expected release is asked of the running kernel, so the test holds on any machine.
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  const std::string release = u.release;

  test::TempDir etc;
  etc.write("etc/os-release", "PRETTY_NAME=\"Test OS 1\"\n");
  EXPECT_EQ(os_version_text(etc.path()), "Test OS 1 " + release);

  // Only the usr/lib copy exists here, which forces the fallback from etc/os-release.
  test::TempDir usr;
  usr.write("usr/lib/os-release", "PRETTY_NAME=\"Fallback OS\"\n");
  EXPECT_EQ(os_version_text(usr.path()), "Fallback OS " + release);

  test::TempDir none;
  EXPECT_EQ(os_version_text(none.path()), release) << "a missing file leaves the release alone";

  EXPECT_FALSE(machine_arch().empty());
}

}  // namespace
}  // namespace pm::platform
