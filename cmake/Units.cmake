# Helpers shared by every unit's CMakeLists.txt.

set(CORVANE_WARNINGS -Wall -Wextra)

if(CORVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
# The ThreadSanitizer build (its own tree; it cannot be combined with AddressSanitizer) builds and runs only
# the test programs of the threaded units, named in tests/CMakeLists.txt.
if(CORVANE_TSAN)
    if(CORVANE_SANITIZE)
        message(FATAL_ERROR "CORVANE_TSAN and CORVANE_SANITIZE exclude each other")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# corvane_unit(<target> [DIRS <subdir>...] [PUBLIC <libs>...] [PRIVATE <libs>...])
# A static library made of every .cpp/.c in the calling folder (and the named subfolders).
# Includes are root-relative: #include "runtime/ee/PS2Memory.h".
function(corvane_unit target)
    cmake_parse_arguments(ARG "" "" "DIRS;PUBLIC;PRIVATE" ${ARGN})
    set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(dir IN LISTS ARG_DIRS)
        list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    endforeach()
    file(GLOB sources CONFIGURE_DEPENDS ${globs})
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${CORVANE_WARNINGS}>)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# corvane_test(<target> SOURCES <files>... [LIBS <libs>...] [RESOURCE_LOCK <name>])
# A GoogleTest program whose cases CTest discovers one by one. Cases of programs naming the same resource
# lock (a fixed TCP port, say) never run at the same time.
function(corvane_test target)
    cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} test_support GTest::gmock GTest::gtest GTest::gtest_main)
    if(CORVANE_TSAN AND NOT target IN_LIST CORVANE_TSAN_TESTS)
        # Not a threaded unit's program: neither built nor run in the ThreadSanitizer tree.
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
        return()
    endif()
    set(properties TIMEOUT 600)
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    set(filter)
    if(CORVANE_TSAN AND DEFINED CORVANE_TSAN_FILTER_${target})
        set(filter TEST_FILTER ${CORVANE_TSAN_FILTER_${target}})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${properties})
endfunction()
