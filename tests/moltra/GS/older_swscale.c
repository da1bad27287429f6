/* A stand-in for a scaling library of an older major version: it exports the entry points the capture
   resolves, and a version whose major is one below the one the capture was built for. */

#include <libswscale/version_major.h>

unsigned swscale_version(void) {
    return (unsigned)(LIBSWSCALE_VERSION_MAJOR - 1) << 16;
}

void* sws_getCachedContext(void) {
    return 0;
}

int sws_scale(void) {
    return -1;
}

void sws_freeContext(void) {}
