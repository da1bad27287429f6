#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

// An X server of the test's own (Xvfb, 1280 x 1024 at 24 bits unless another screen size is given, no TCP), so that the windows it shows are the only
// ones on its screen: no other test's window covers them when the screen is read back, and pointer moves and key
// presses reach them alone. The server is ended on destruction, and when the test program dies.
class PrivateDisplay {
public:
    explicit PrivateDisplay(const std::string& screen = "1280x1024");  // width x height
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Whether the server runs; if not, why (no Xvfb installed, or its own words on why it stopped).
    bool ready() const { return !m_name.empty(); }
    const std::string& error() const { return m_error; }
    // The display's name (":N") and the environment entry that points a program at it.
    const std::string& name() const { return m_name; }
    std::string environment() const { return "DISPLAY=" + m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
    std::string m_error;
    std::filesystem::path m_log;
};

}  // namespace testing_support
