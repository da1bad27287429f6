# The Vulkan device's entry-point table, generated from its list.
#
# corvane_vulkan_entry_points(<target> <list file>)
# Generates, at build time, "moltra/GS/Renderers/Vulkan/VKEntryPoints.h" below the build's generated folder: one
# global function pointer per listed function (named as the function, null until loaded) and the table
# Vulkan::kEntryPoints of {name, address of that pointer, level, required} in list order. The list has one line
# per function, "<module|instance|device> <required|optional> <name>"; '#' starts a comment. The header is
# included by VKLoader.h after the table's record types, and is reachable from <target> and what links it.
#
# Run as a script (cmake -DLIST=<in> -DOUT=<out> -P VulkanEntryPoints.cmake) it writes the header.

if(CMAKE_SCRIPT_MODE_FILE)
    cmake_policy(VERSION 3.25)
    file(STRINGS "${LIST}" lines)
    set(pointers "")
    set(rows "")
    set(seen "")
    set(count 0)
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "#.*$" "" line "${line}")
        string(STRIP "${line}" line)
        if(line STREQUAL "")
            continue()
        endif()
        if(NOT line MATCHES "^(module|instance|device)[ \t]+(required|optional)[ \t]+(vk[A-Za-z0-9_]+)$")
            message(FATAL_ERROR "${LIST}: '${line}' is not '<module|instance|device> <required|optional> <name>'")
        endif()
        set(level "${CMAKE_MATCH_1}")
        set(need "${CMAKE_MATCH_2}")
        set(name "${CMAKE_MATCH_3}")
        if(name IN_LIST seen)
            message(FATAL_ERROR "${LIST}: ${name} is listed twice")
        endif()
        list(APPEND seen "${name}")
        string(SUBSTRING "${level}" 0 1 first)
        string(TOUPPER "${first}" first)
        string(SUBSTRING "${level}" 1 -1 rest)
        if(need STREQUAL "required")
            set(required true)
        else()
            set(required false)
        endif()
        string(APPEND pointers "inline PFN_${name} ${name} = nullptr;\n")
        string(APPEND rows "    {\"${name}\", &${name}, EntryPointLevel::${first}${rest}, ${required}},\n")
        math(EXPR count "${count} + 1")
    endforeach()
    set(body "// Generated from ${LIST}; edit that list, not this file.\n#pragma once\n\n")
    string(APPEND body "${pointers}\n")
    string(APPEND body "namespace Vulkan {\n\ninline constexpr EntryPointInfo kEntryPoints[${count}] = {\n${rows}};\n\n")
    string(APPEND body "}  // namespace Vulkan\n")
    file(WRITE "${OUT}.tmp" "${body}")
    file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${OUT}.tmp")
    return()
endif()

set(CORVANE_VULKAN_ENTRY_POINTS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(corvane_vulkan_entry_points target list)
    get_filename_component(path "${list}" ABSOLUTE)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
    set(out "${dir}/moltra/GS/Renderers/Vulkan/VKEntryPoints.h")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/moltra/GS/Renderers/Vulkan"
        COMMAND ${CMAKE_COMMAND} -DLIST=${path} -DOUT=${out} -P ${CORVANE_VULKAN_ENTRY_POINTS_SCRIPT}
        DEPENDS "${path}" "${CORVANE_VULKAN_ENTRY_POINTS_SCRIPT}"
        COMMENT "Generating the Vulkan entry-point table"
        VERBATIM)
    target_sources(${target} PRIVATE "${out}")
    target_include_directories(${target} PUBLIC "${dir}")
endfunction()
