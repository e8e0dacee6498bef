/*
 * Clears two capabilities from the calling process by reading its sets, masking bits and writing
 * them back.
 */
#include "tests/support/capabilities.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace pm::test {

void drop_dac_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 spreads the capability bits over two 32-bit words, hence two elements.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) _exit(90);
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  if (::syscall(SYS_capset, &header, data) != 0) _exit(91);
}

}  // namespace pm::test
