#pragma once
// The two window backends, as GameWindow::open chooses between them.

#include <memory>

#include "platform/window/WindowLibrary.h"

namespace platform {

std::unique_ptr<GameWindow> openNullWindow(const WindowConfig& config);
// Null when no display can be opened or no OpenGL 3.3 core context made; says why on standard error.
std::unique_ptr<GameWindow> openGlfwWindow(const WindowConfig& config);

}  // namespace platform

struct GLFWwindow;

namespace platform {

// The X display and window of a GLFW window (GlfwNativeHandles.cpp, apart from the X headers' macros).
GameWindow::NativeHandles glfwNativeHandles(GLFWwindow* window);

}  // namespace platform
