/* The interface headers are plain C: this file only has to compile (C99, pedantic, warnings as errors). */
#include "interface/filter_interface.h"

static PluginEntryProc entryProcType;
static FilterRecord record;
static AboutRecord about;

int TmInterfaceCompilesAsC(void) {
    (void)entryProcType;
    (void)about;
    record.inputRate = TM_FIXED_ONE;
    return (int)(TM_FOUR_CHAR('s', 'r', 'g', 'h') == 0x73726768u) + (int)sizeof(record);
}
