#include "moltra/GS/GSPerfCounters.h"

GSPerfCounters GSGlobalPerfCounters;
