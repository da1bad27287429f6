// The kernel view of the opaque runtime pointer that every host service receives. Kept in a file of its own so
// that test programs with a runtime of their own can bind the pointer to it instead.

#include "runtime/core/PS2Runtime.h"

ps2_syscalls::KernelRuntime* ps2_syscalls::kernelRuntime(PS2Runtime* runtime) {
    return runtime;
}
