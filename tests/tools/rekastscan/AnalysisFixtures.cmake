# MIPS programs for the signature, DWARF and analysis-pass tests, cross-built from the sources
# in tests/fixtures/rekastscan-db (never committed as binaries).
find_program(REKAST_MIPSEL_GCC mipsel-linux-gnu-gcc REQUIRED)
find_program(REKAST_MIPSEL_LD mipsel-linux-gnu-ld REQUIRED)
find_program(REKAST_MIPSEL_AR mipsel-linux-gnu-ar REQUIRED)
find_program(REKAST_MIPSEL_STRIP mipsel-linux-gnu-strip REQUIRED)
find_program(REKAST_MIPSEL_READELF mipsel-linux-gnu-readelf REQUIRED)

set(src ${CMAKE_SOURCE_DIR}/tests/fixtures/rekastscan-db)
set(out ${CMAKE_CURRENT_BINARY_DIR}/analysis-fixtures)
set(ee_flags -march=r5900 -msoft-float -fno-pic -mno-abicalls -G0 -nostdlib -static -Wl,-e,_start)
file(MAKE_DIRECTORY ${out})
set(fixtures)

# Our own program linked with C-library members as they are, and the same stripped.
set(libc_members memset.o memcpy.o memchr.o strlen.o strcmp.o strncmp.o strchr.o)
list(TRANSFORM libc_members PREPEND ${out}/ OUTPUT_VARIABLE libc_member_paths)
add_custom_command(
    OUTPUT ${out}/libc_link.elf ${out}/libc_link_stripped.elf
    COMMAND ${REKAST_MIPSEL_AR} x ${REKAST_MIPSEL_LIBC_A} ${libc_members}
    COMMAND ${REKAST_MIPSEL_GCC} -O1 -fno-pic -mno-abicalls -fno-builtin -c ${src}/libc_link.c -o libc_link.o
    COMMAND ${REKAST_MIPSEL_LD} -static -nostdlib -e _start --no-warn-mismatch libc_link.o ${libc_members}
            -o libc_link.elf
    COMMAND ${REKAST_MIPSEL_STRIP} -s libc_link.elf -o libc_link_stripped.elf
    DEPENDS ${src}/libc_link.c ${REKAST_MIPSEL_LIBC_A}
    WORKING_DIRECTORY ${out}
    VERBATIM)
list(APPEND fixtures ${out}/libc_link.elf)

# A signature database generated from those very members.
add_custom_command(
    OUTPUT ${out}/libc-db/symbols.json ${out}/libc-db/tree.json
    COMMAND Python3::Interpreter ${REKAST_SYMBOLDB_GENERATOR} --library libc --out ${out}/libc-db
            --names ${CMAKE_SOURCE_DIR}/tools/rekastscan/symboldb/libc-stub-names.txt
            ${libc_member_paths}
    DEPENDS ${REKAST_SYMBOLDB_GENERATOR} ${out}/libc_link.elf
    VERBATIM)
list(APPEND fixtures ${out}/libc-db/symbols.json)

# Our own program linked with C-library members among which some are byte-identical look-alikes
# of others (scanf of printf, wcscpy of strcpy, ...), with and without symbols.
set(lookalike_members printf.o scanf.o wprintf.o wscanf.o fprintf.o dprintf.o snprintf.o swprintf.o strcpy.o
    wcscpy.o fseek.o fseeko.o stat.o stat64.o abs.o labs.o memset.o memcpy.o strlen.o)
list(TRANSFORM lookalike_members PREPEND lookalike-members/ OUTPUT_VARIABLE lookalike_paths)
add_custom_command(
    OUTPUT ${out}/lookalikes.elf ${out}/lookalikes_stripped.elf
    COMMAND ${CMAKE_COMMAND} -E make_directory lookalike-members
    COMMAND ${CMAKE_COMMAND} -E chdir lookalike-members ${REKAST_MIPSEL_AR} x ${REKAST_MIPSEL_LIBC_A}
            ${lookalike_members}
    COMMAND ${REKAST_MIPSEL_GCC} -O1 -fno-pic -mno-abicalls -fno-builtin -c ${src}/lookalikes.c -o lookalikes.o
    COMMAND ${REKAST_MIPSEL_GCC} -O1 -fno-pic -mno-abicalls -fno-builtin -c ${src}/lookalike_stubs.c
            -o lookalike_stubs.o
    COMMAND ${REKAST_MIPSEL_LD} -static -nostdlib -e _start --no-warn-mismatch lookalikes.o lookalike_stubs.o
            ${lookalike_paths} -o lookalikes.elf
    COMMAND ${REKAST_MIPSEL_STRIP} -s lookalikes.elf -o lookalikes_stripped.elf
    DEPENDS ${src}/lookalikes.c ${src}/lookalike_stubs.c ${REKAST_MIPSEL_LIBC_A}
    WORKING_DIRECTORY ${out}
    VERBATIM)
list(APPEND fixtures ${out}/lookalikes.elf)

# DWARF 4 and DWARF 5 with the symbol table stripped.
foreach(version 4 5)
    add_custom_command(
        OUTPUT ${out}/dwarf${version}.elf ${out}/dwarf${version}_full.elf
        COMMAND ${REKAST_MIPSEL_GCC} ${ee_flags} -O0 -g -gdwarf-${version} ${src}/dwarf_funcs.c
                -o dwarf${version}_full.elf
        COMMAND ${REKAST_MIPSEL_STRIP} -s --keep-section=.debug_* dwarf${version}_full.elf -o dwarf${version}.elf
        DEPENDS ${src}/dwarf_funcs.c
        WORKING_DIRECTORY ${out}
        VERBATIM)
    list(APPEND fixtures ${out}/dwarf${version}.elf)
endforeach()

# The analysis sampler with a GCC switch, with and without symbols.
add_custom_command(
    OUTPUT ${out}/analysis.elf ${out}/analysis_stripped.elf
    COMMAND ${REKAST_MIPSEL_GCC} ${ee_flags} -O1 ${src}/analysis.S ${src}/switch.c -o analysis.elf
    COMMAND ${REKAST_MIPSEL_STRIP} -s analysis.elf -o analysis_stripped.elf
    DEPENDS ${src}/analysis.S ${src}/switch.c
    WORKING_DIRECTORY ${out}
    VERBATIM)
list(APPEND fixtures ${out}/analysis.elf)

# A call chain 20,000 functions deep.
add_custom_command(
    OUTPUT ${out}/call_chain.elf
    COMMAND Python3::Interpreter ${src}/gen_call_chain.py 20000 call_chain.S
    COMMAND ${REKAST_MIPSEL_GCC} ${ee_flags} call_chain.S -o call_chain.elf
    DEPENDS ${src}/gen_call_chain.py
    WORKING_DIRECTORY ${out}
    VERBATIM)
list(APPEND fixtures ${out}/call_chain.elf)

add_custom_target(rekastscan_analysis_fixtures DEPENDS ${fixtures})
set(REKAST_ANALYSIS_FIXTURE_DEFINITIONS
    REKAST_FIXTURES="${out}"
    REKAST_READELF="${REKAST_MIPSEL_READELF}"
    REKAST_BUILTIN_DB="${CMAKE_BINARY_DIR}/tools/rekastscan/symboldb/db")
