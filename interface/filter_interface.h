/* Everything of the filter plug-in interface in one include. */
#ifndef TM_INTERFACE_FILTER_INTERFACE_H
#define TM_INTERFACE_FILTER_INTERFACE_H

#include "interface/descriptors.h"
#include "interface/filter_record.h"
#include "interface/plugin_types.h"
#include "interface/suites.h"

#endif
