# IRX modules for tests, built from C and assembly sources in the repo at build time.
#
# corvane_irx_module(<target> NAME <Name> SOURCES <file.c|file.s>...)
# Compiles the sources with the cross compiler for the R3000 (-march=r3000 -msoft-float -mno-abicalls
# -fno-pic -G0 -nostdlib -ffreestanding), links them with cmake/irx.ld keeping the relocations, gives the
# result the IRX file type and writes "irx/<name>.irx" and "irx/<name>.h" (namespace iop_fixture: the
# bytes as kNameImage, kNamePath, kNameSegmentOffset, kNameRelocations as readelf lists them, and
# kNameSymbols). The header is reachable from <target>, which is built after it.

find_program(CORVANE_MIPSEL_GCC mipsel-linux-gnu-gcc REQUIRED)
find_program(CORVANE_MIPSEL_LD mipsel-linux-gnu-ld REQUIRED)
find_program(CORVANE_MIPSEL_READELF mipsel-linux-gnu-readelf REQUIRED)
find_program(CORVANE_MIPSEL_NM mipsel-linux-gnu-nm REQUIRED)
find_program(CORVANE_PYTHON3 python3 REQUIRED)
set(CORVANE_IRX_MODULE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/irx_module.py")
set(CORVANE_IRX_LINKER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/irx.ld")

function(corvane_irx_module target)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES" ${ARGN})
    string(TOLOWER "${ARG_NAME}" stem)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
    set(irx "${dir}/irx/${stem}.irx")
    set(header "${dir}/irx/${stem}.h")
    set(sources "")
    foreach(source IN LISTS ARG_SOURCES)
        get_filename_component(absolute "${source}" ABSOLUTE)
        list(APPEND sources "${absolute}")
    endforeach()
    add_custom_command(
        OUTPUT "${header}" "${irx}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/irx"
        COMMAND ${CORVANE_PYTHON3} ${CORVANE_IRX_MODULE_SCRIPT}
                --gcc ${CORVANE_MIPSEL_GCC} --ld ${CORVANE_MIPSEL_LD} --readelf ${CORVANE_MIPSEL_READELF}
                --nm ${CORVANE_MIPSEL_NM} --script ${CORVANE_IRX_LINKER_SCRIPT} --irx "${irx}"
                --header "${header}" --name ${ARG_NAME} ${sources}
        DEPENDS ${sources} ${CORVANE_IRX_MODULE_SCRIPT} ${CORVANE_IRX_LINKER_SCRIPT}
        COMMENT "Building the IRX module ${stem}.irx"
        VERBATIM)
    add_custom_target(${target}_irx_${stem} DEPENDS "${header}" "${irx}")
    add_dependencies(${target} ${target}_irx_${stem})
    target_include_directories(${target} PRIVATE "${dir}")
endfunction()
