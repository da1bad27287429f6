/*
 * Runs a tool for its standard output; a non-zero exit fails the test but still returns that
 * output.
 */
#include "tests/tools/rekastscan/Fixtures.h"

#include <gtest/gtest.h>

namespace rekast::testing {

std::string toolOutput(const std::vector<std::string>& argv) {
    const testing_support::ProcessResult r = testing_support::runProcess(argv);
    EXPECT_EQ(r.exitCode, 0) << argv.front() << ": " << r.err;
    return r.out;
}

}  // namespace rekast::testing
