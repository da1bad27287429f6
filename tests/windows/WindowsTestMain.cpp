// The main of every Windows test program: --fixtures=<folder> names tests/fixtures in the program's own path
// form; the other arguments are GoogleTest's.

#include <gtest/gtest.h>

#include <string_view>

#include "tests/windows/WindowsTestSupport.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    constexpr std::string_view kFixtures = "--fixtures=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(kFixtures)) windows_test::SetFixtureRoot(std::string(arg.substr(kFixtures.size())));
    }
    return RUN_ALL_TESTS();
}
