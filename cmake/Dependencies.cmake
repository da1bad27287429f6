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
corvane_pkg(glfw glfw3)
corvane_pkg(imgui imgui)
corvane_pkg(gl gl)
corvane_pkg(portaudio portaudio-2.0)
corvane_pkg(alsa alsa)
corvane_pkg(jack jack)
corvane_pkg(xcb xcb)
corvane_pkg(xcb_randr xcb-randr)
corvane_pkg(evdev libevdev)
corvane_pkg(zstd libzstd)
corvane_pkg(lzma liblzma)
# The Direct3D 12 layer of the Linux build: libvkd3d with its utilities, and the Vulkan loader its DXGI stand-in
# asks for the GPU's name.
pkg_check_modules(PC_d3d12 REQUIRED IMPORTED_TARGET GLOBAL libvkd3d libvkd3d-utils vulkan)
add_library(deps::d3d12 ALIAS PkgConfig::PC_d3d12)

# The video capture is built against FFmpeg's headers but links none of its libraries: they are opened
# by file name when a recording starts.
pkg_check_modules(PC_ffmpeg REQUIRED libavcodec libavformat libavutil libswscale libswresample)
add_library(deps::ffmpeg_headers INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::ffmpeg_headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${PC_ffmpeg_INCLUDE_DIRS}")

find_package(nlohmann_json 3 REQUIRED)
add_library(deps::json ALIAS nlohmann_json::nlohmann_json)

# Debian's libdwarf ships no pkg-config file.
find_path(DWARF_INCLUDE_DIR libdwarf/libdwarf.h REQUIRED)
find_library(DWARF_LIBRARY dwarf REQUIRED)
add_library(deps::dwarf INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::dwarf PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${DWARF_INCLUDE_DIR}"
                                             INTERFACE_LINK_LIBRARIES "${DWARF_LIBRARY}")

# Xbyak, the x86-64 assembler of the software renderer's code generators (header-only). Encoding errors go
# to the assembler's per-thread error state instead of exceptions.
find_path(XBYAK_INCLUDE_DIR xbyak/xbyak.h REQUIRED)
add_library(deps::xbyak INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::xbyak PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${XBYAK_INCLUDE_DIR}"
                                             INTERFACE_COMPILE_DEFINITIONS XBYAK_NO_EXCEPTION)

# Build-time generators (signature database, fixtures).
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(CORVANE_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
include(NameLists)
