# Helpers shared by every unit's CMakeLists.txt.

set(CORVANE_WARNINGS -Wall -Wextra)

if(CORVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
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
    set(properties TIMEOUT 600)
    if(ARG_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
