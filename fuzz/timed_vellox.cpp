// Compiled with vellox renamed to vellox_timed, as the plain copy of the
// library is (fuzz/CMakeLists.txt): the address of that copy's export.
#include "slow_units.h"

fuzz::VelloxFunction fuzz::timed_vellox() { return &vellox; }
