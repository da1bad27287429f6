#pragma once

// Which sanitizer the program was built with, for the few places whose behaviour must follow it.

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizerBuild = true;
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif
