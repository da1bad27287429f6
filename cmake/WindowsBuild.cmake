# The Windows build: the units the Direct3D devices need, cross-built with mingw-w64, and the Windows test
# programs and benchmarks that 'make test' and 'make bench' run under Wine.

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    message(FATAL_ERROR "CORVANE_WINDOWS needs the mingw-w64 toolchain (the 'windows' preset)")
endif()

find_package(Threads REQUIRED)

# Every definition the Windows headers are read with. With g++ the widl-made headers return structures from
# COM methods the wrong way unless they declare the hidden result pointer themselves. The C library's printf
# family is mingw-w64's C99 one (%zu, %lld), not the system's.
add_compile_definitions(WIDL_EXPLICIT_AGGREGATE_RETURNS NOMINMAX WIN32_LEAN_AND_MEAN __USE_MINGW_ANSI_STDIO=1)

# {fmt} header-only: a staging folder that holds nothing but a link to Debian's fmt/ headers, so that no other
# Linux header can be found through it.
set(CORVANE_STAGING_INCLUDE ${CMAKE_BINARY_DIR}/staging/include)
file(MAKE_DIRECTORY ${CORVANE_STAGING_INCLUDE})
file(CREATE_LINK /usr/include/fmt ${CORVANE_STAGING_INCLUDE}/fmt SYMBOLIC)
add_library(deps::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${CORVANE_STAGING_INCLUDE}
                                           INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

# The Linux libraries the units name: empty here, since the sources that use them are Linux-only.
foreach(name imgui cpuinfo xbyak xxhash png jpeg webp xcb xcb_randr zstd lzma ffmpeg_headers)
    add_library(deps::${name} INTERFACE IMPORTED GLOBAL)
endforeach()

# The Direct3D 11 device's system libraries.
add_library(deps::d3d11 INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::d3d11 PROPERTIES
    INTERFACE_LINK_LIBRARIES "d3d11;dxgi;d3dcompiler_47;dxguid;uuid;user32;gdi32;advapi32")
# The Direct3D 12 layer's: the runtime, DXGI, the HLSL compiler and the VERSION functions.
add_library(deps::d3d12 INTERFACE IMPORTED GLOBAL)
set_target_properties(deps::d3d12 PROPERTIES INTERFACE_LINK_LIBRARIES "d3d12;dxgi;d3dcompiler_47;dxguid;uuid;version")

# GoogleTest from Debian's sources (the packaged libraries are Linux objects).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

foreach(unit common ext/mqgs platform/imgui platform/d3d12 moltra/GS moltra/GS/Renderers/DX12)
    add_subdirectory(${unit})
endforeach()
add_subdirectory(tests/windows)
add_subdirectory(bench/windows)
