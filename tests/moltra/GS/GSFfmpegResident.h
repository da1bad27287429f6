#pragma once

// Keeps Debian's FFmpeg libraries loaded for the whole test program. The capture opens and closes them
// around every recording; without a resident reference each close unloads them with their dependencies,
// and the leak checker would count what those libraries' own start-up code allocated as leaks.

#include <dlfcn.h>

extern "C" {
#include <libavcodec/version_major.h>
#include <libavformat/version_major.h>
#include <libavutil/version.h>
#include <libswresample/version_major.h>
#include <libswscale/version_major.h>
}

#include "common/SharedLibrary.h"

namespace gs_test {

inline void keepFfmpegResident() {
    static const bool loaded = [] {
        const std::pair<const char*, int> libraries[] = {{"avutil", LIBAVUTIL_VERSION_MAJOR},
                                                         {"avcodec", LIBAVCODEC_VERSION_MAJOR},
                                                         {"avformat", LIBAVFORMAT_VERSION_MAJOR},
                                                         {"swscale", LIBSWSCALE_VERSION_MAJOR},
                                                         {"swresample", LIBSWRESAMPLE_VERSION_MAJOR}};
        for (const auto& [name, major] : libraries)
            dlopen(SharedLibrary::GetVersionedFilename(name, major).c_str(), RTLD_NOW | RTLD_GLOBAL);
        return true;
    }();
    (void)loaded;
}

}  // namespace gs_test
