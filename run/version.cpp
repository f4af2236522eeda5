// The version of the shared library.
#include "slitbeam/run.h"

#ifndef SLITBEAM_VERSION
#define SLITBEAM_VERSION "unknown"
#endif

const char* slitbeam::version() {
    return SLITBEAM_VERSION;
}
