# IOP programs for tests and benchmarks, assembled from sources in the repo at build time.
#
# corvane_iop_image(<target> SOURCE <file.s> BASE <address> NAME <Name>)
# Assembles the file for the R3000 (little-endian, mipsel-linux-gnu-as -march=r3000 -EL), links it at BASE
# and generates "iop/<stem>.h" with the flat image as kNameWords, kNameBase and every label in
# kNameSymbols (namespace iop_fixture); the linked ELF stays beside it as "iop/<stem>.elf". The header is
# reachable from <target>, which is built after it.

find_program(CORVANE_MIPSEL_AS mipsel-linux-gnu-as REQUIRED)
find_program(CORVANE_MIPSEL_LD mipsel-linux-gnu-ld REQUIRED)
find_program(CORVANE_MIPSEL_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
find_program(CORVANE_MIPSEL_NM mipsel-linux-gnu-nm REQUIRED)
find_program(CORVANE_PYTHON3 python3 REQUIRED)
set(CORVANE_IOP_IMAGE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/iop_image.py")

function(corvane_iop_image target)
    cmake_parse_arguments(ARG "" "SOURCE;BASE;NAME" "" ${ARGN})
    get_filename_component(source "${ARG_SOURCE}" ABSOLUTE)
    get_filename_component(stem "${ARG_SOURCE}" NAME_WE)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
    set(header "${dir}/iop/${stem}.h")
    set(elf "${dir}/iop/${stem}.elf")
    add_custom_command(
        OUTPUT "${header}" "${elf}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/iop"
        COMMAND ${CORVANE_PYTHON3} ${CORVANE_IOP_IMAGE_SCRIPT}
                --as ${CORVANE_MIPSEL_AS} --ld ${CORVANE_MIPSEL_LD} --objcopy ${CORVANE_MIPSEL_OBJCOPY}
                --nm ${CORVANE_MIPSEL_NM} --base ${ARG_BASE} --source "${source}" --elf "${elf}"
                --header "${header}" --name ${ARG_NAME}
        DEPENDS "${source}" ${CORVANE_IOP_IMAGE_SCRIPT}
        COMMENT "Assembling the IOP program ${stem}.s"
        VERBATIM)
    add_custom_target(${target}_${stem} DEPENDS "${header}" "${elf}")
    add_dependencies(${target} ${target}_${stem})
    target_include_directories(${target} PRIVATE "${dir}")
endfunction()
