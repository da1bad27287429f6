#include "tests/runtime/kernel/KernelCallsTestSupport.h"

ps2_syscalls::KernelRuntime* ps2_syscalls::kernelRuntime(PS2Runtime* runtime) {
    return runtime;
}
