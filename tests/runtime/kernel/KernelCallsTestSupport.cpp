#include "tests/runtime/kernel/KernelCallsTestSupport.h"

// The test programs' binding of the opaque runtime pointer: always a FakeKernelRuntime here.
ps2_syscalls::KernelRuntime* ps2_syscalls::kernelRuntime(PS2Runtime* runtime) {
    return reinterpret_cast<FakeKernelRuntime*>(runtime);
}
