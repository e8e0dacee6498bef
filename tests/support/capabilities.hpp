// Tests run as root, which reads every folder. A forked child (a death
// test) that drops the two capabilities allowing it is bound by mode bits
// again, so a folder of mode 0 is unreadable there.
#pragma once

namespace pm::test {

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this process; ends it
// with code 90 or 91 when the system refuses. Only for forked children.
void drop_dac_capabilities();

}  // namespace pm::test
