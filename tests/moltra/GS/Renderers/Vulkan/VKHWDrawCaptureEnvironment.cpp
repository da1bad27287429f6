// With CORVANE_HW_DRAW_CAPTURES naming a folder, every hardware draw of a device without an observer of its own is
// recorded there, one file per test ("<suite>.<test>.hwdraws"). Without it nothing is recorded.

#include <gtest/gtest.h>

#include "tests/moltra/GS/Renderers/Vulkan/VKHWDrawCapture.h"

namespace {

std::string testName() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "outside-tests";
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

const bool installed = [] {
    const std::string folder = vk_test::HWDrawCaptureFolder();
    if (folder.empty()) return false;
    GSDeviceVK::DefaultHWDrawObserver() = vk_test::HWDrawCaptureObserver(folder, testName);
    return true;
}();

}  // namespace
