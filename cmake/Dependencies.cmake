# Every installed dependency, found once and named deps::<name> for the units.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

function(corvane_pkg name module)
    pkg_check_modules(PC_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(deps::${name} ALIAS PkgConfig::PC_${name})
endfunction()

add_library(deps::fmt ALIAS fmt::fmt)
corvane_pkg(png libpng)
corvane_pkg(jpeg libjpeg)
corvane_pkg(webp libwebp)
corvane_pkg(xxhash libxxhash)
corvane_pkg(cpuinfo libcpuinfo)
corvane_pkg(zlib zlib)

if(CORVANE_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
include(NameLists)
