// Compiled (not run) by Windows cross compilers: the layout table's static_asserts hold for that target.
#include "interface/layout_table.h"

#if !defined(_WIN32)
#error "built for Windows targets only"
#endif
