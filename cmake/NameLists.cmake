# Name lists shared by both programs: one name per line in names/*.txt.
#
# corvane_name_list(<target> <list file>...)
# Generates, at build time, "names/<stem>.inc" for each list: the names as C++ string literals, one per
# line with a trailing comma, to be included into an initializer:
#     constexpr std::string_view kStubNames[] = {
#     #include "names/stub_names.inc"
#     };
# The include is reachable from <target> and from whatever links it.
#
# Run as a script (cmake -DLIST=<in> -DOUT=<out> -P NameLists.cmake) it writes one such include.

if(CMAKE_SCRIPT_MODE_FILE)
    file(STRINGS "${LIST}" lines)
    set(body "// Generated from ${LIST}; edit that file, not this one.\n")
    foreach(line IN LISTS lines)
        string(STRIP "${line}" name)
        if(name STREQUAL "")
            continue()
        endif()
        if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
            message(FATAL_ERROR "${LIST}: '${name}' is not an identifier")
        endif()
        string(APPEND body "\"${name}\",\n")
    endforeach()
    file(WRITE "${OUT}.tmp" "${body}")
    file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUT}.tmp")
    return()
endif()

set(CORVANE_NAME_LIST_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(corvane_name_list target)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
    foreach(list IN LISTS ARGN)
        get_filename_component(path "${list}" ABSOLUTE)
        get_filename_component(stem "${list}" NAME_WE)
        set(out "${dir}/names/${stem}.inc")
        add_custom_command(
            OUTPUT "${out}"
            COMMAND ${CMAKE_COMMAND} -DLIST=${path} -DOUT=${out} -P ${CORVANE_NAME_LIST_SCRIPT}
            DEPENDS "${path}" "${CORVANE_NAME_LIST_SCRIPT}"
            COMMENT "Generating names/${stem}.inc"
            VERBATIM)
        target_sources(${target} PRIVATE "${out}")
    endforeach()
    target_include_directories(${target} PUBLIC "${dir}")
endfunction()
