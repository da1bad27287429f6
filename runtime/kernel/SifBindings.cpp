// The host-service table entries of the fio calls and the SIF, by their list names. The SDK-table SIF
// names forward to the kernel calls that share their body.

#include "runtime/kernel/SifCalls.h"

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace {

// Used for sceRpcGetPacket: the guest gets its own first argument back, and neither guest memory
// nor the runtime is used, hence the unnamed parameters.
void returnFirstArgument(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    setReturn(*ctx, argS32(*ctx, 0));
}

}  // namespace

namespace ps2_syscalls {

// Pairs each guest-visible name with the function that runs for it. Some names share a body:
// SifCallRpc and sceSifCallRpc are one function, as are the two spellings of SifLoadModule and of
// SifLoadElfPart, so a change to such a body affects both names.
std::span<const HostServiceBinding> sifKernelCallBindings() {
    // Static storage is required: the function returns a view of this array, which would dangle if
    // the array were local to the call.
    static constexpr HostServiceBinding kBindings[] = {
        {"SifStopModule", SifStopModule},
        {"SifLoadModule", SifLoadModule},
        {"SifInitRpc", SifInitRpc},
        {"SifBindRpc", SifBindRpc},
        {"SifCallRpc", SifCallRpc},
        {"SifRegisterRpc", SifRegisterRpc},
        {"SifCheckStatRpc", SifCheckStatRpc},
        {"SifSetRpcQueue", SifSetRpcQueue},
        {"SifRemoveRpcQueue", SifRemoveRpcQueue},
        {"SifRemoveRpc", SifRemoveRpc},
        {"sceSifCallRpc", SifCallRpc},
        {"sceSifSendCmd", sceSifSendCmd},
        {"sceRpcGetPacket", returnFirstArgument},
        {"fioOpen", fioOpen},
        {"fioClose", fioClose},
        {"fioRead", fioRead},
        {"fioWrite", fioWrite},
        {"fioLseek", fioLseek},
        {"fioMkdir", fioMkdir},
        {"fioChdir", fioChdir},
        {"fioRmdir", fioRmdir},
        {"fioGetstat", fioGetstat},
        {"fioRemove", fioRemove},
        {"SifLoadElfPart", SifLoadElfPart},
        {"sceSifLoadElf", sceSifLoadElf},
        {"sceSifLoadElfPart", SifLoadElfPart},
        {"sceSifLoadModule", SifLoadModule},
        {"sceSifLoadModuleBuffer", sceSifLoadModuleBuffer},
    };
    // The span takes its length from the array, so a new row needs no separate count.
    return kBindings;
}

}  // namespace ps2_syscalls

namespace ps2_stubs {

// Five names also occur in the kernel call table. sceSifLoadElfPart and sceSifLoadModule reach the
// same bodies from both, while sceSifSendCmd, sceSifLoadElf and sceSifLoadModuleBuffer use the
// ps2_stubs functions here, so the table a name is looked up in matters.
std::span<const HostServiceBinding> sifStubBindings() {
    using namespace ps2_syscalls;
    // The using directive makes the ps2_syscalls bodies visible for the forwarding rows. Where
    // both namespaces have a name, the ps2_stubs qualifier states which is meant; keep it when
    // editing those rows. isceSifSetDma is a second name for sceSifSetDma.
    static constexpr HostServiceBinding kBindings[] = {
        {"sceSifLoadElfPart", SifLoadElfPart},
        {"sceSifLoadModule", SifLoadModule},
        {"sceSifSendCmd", ps2_stubs::sceSifSendCmd},
        {"sceSifAddCmdHandler", sceSifAddCmdHandler},
        {"sceSifAllocIopHeap", sceSifAllocIopHeap},
        {"sceSifAllocSysMemory", sceSifAllocSysMemory},
        {"sceSifBindRpc", SifBindRpc},
        {"sceSifCheckStatRpc", SifCheckStatRpc},
        {"sceSifDmaStat", sceSifDmaStat},
        {"sceSifExitCmd", sceSifExitCmd},
        {"sceSifFreeIopHeap", sceSifFreeIopHeap},
        {"sceSifFreeSysMemory", sceSifFreeSysMemory},
        {"sceSifGetDataTable", sceSifGetDataTable},
        {"sceSifGetOtherData", sceSifGetOtherData},
        {"sceSifGetReg", sceSifGetReg},
        {"sceSifGetSreg", sceSifGetSreg},
        {"sceSifInitCmd", sceSifInitCmd},
        {"sceSifInitRpc", SifInitRpc},
        {"sceSifLoadElf", ps2_stubs::sceSifLoadElf},
        {"sceSifLoadModuleBuffer", ps2_stubs::sceSifLoadModuleBuffer},
        {"sceSifRebootIop", sceSifRebootIop},
        {"sceSifRegisterRpc", SifRegisterRpc},
        {"sceSifRemoveCmdHandler", sceSifRemoveCmdHandler},
        {"sceSifRemoveRpc", SifRemoveRpc},
        {"sceSifRemoveRpcQueue", SifRemoveRpcQueue},
        {"sceSifResetIop", sceSifResetIop},
        {"sceSifSearchModuleByAddress", sceSifSearchModuleByAddress},
        {"sceSifSetCmdBuffer", sceSifSetCmdBuffer},
        {"sceSifSetDma", sceSifSetDma},
        {"isceSifSetDma", sceSifSetDma},
        {"sceSifSetIopAddr", sceSifSetIopAddr},
        {"sceSifSetReg", sceSifSetReg},
        {"sceSifSetRpcQueue", SifSetRpcQueue},
        {"sceSifSetSreg", sceSifSetSreg},
        {"sceSifSetSysCmdBuffer", sceSifSetSysCmdBuffer},
    };
    // Callers share this one constant array and get no copy, so the view stays valid for the whole
    // run.
    return kBindings;
}

}  // namespace ps2_stubs
