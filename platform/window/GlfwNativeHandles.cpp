// The X11 handles of a GLFW window. GLFW's native-access header pulls in the X headers and their extensions; the
// two calls needed here are declared with plain types instead (Display* as void*, Window as unsigned long).

#include "platform/window/Backends.h"

#include <cstdint>

#include <GLFW/glfw3.h>

extern "C" {
void* glfwGetX11Display(void);
unsigned long glfwGetX11Window(GLFWwindow* window);
}

namespace platform {

GameWindow::NativeHandles glfwNativeHandles(GLFWwindow* window) {
    void* display = glfwGetX11Display();
    const unsigned long id = glfwGetX11Window(window);
    if (!display || id == 0) return {};
    return {display, reinterpret_cast<void*>(static_cast<uintptr_t>(id))};
}

}  // namespace platform
