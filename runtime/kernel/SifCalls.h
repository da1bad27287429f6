#pragma once
// The EE side of the SIF and the guest file calls: fio calls over the guest file table, SIF RPC
// (registry and calls), IOP module and ELF loading, SIF commands, registers and DMA. Every service
// has the recompiled-function form (arguments in a0-a3 and on the guest stack, result in v0) and
// runs on the game thread; guest records and buffers are range-checked whole before they are used.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/abi/HostServiceTable.h"
#include "runtime/abi/R5900Context.h"

class PS2Runtime;

namespace ps2_syscalls {

class SifRuntime;

using SifService = void(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// ---- Guest file calls ----
SifService fioOpen, fioClose, fioRead, fioWrite, fioLseek, fioMkdir, fioChdir, fioRmdir, fioGetstat, fioRemove;
// A guest path: the bytes up to the first zero (at most 4096), each through the guest-pointer rule. False
// when the first byte does not translate.
[[nodiscard]] bool readGuestPath(uint8_t* rdram, uint32_t address, std::string& out);
// The 8-byte guest time record of a host time (local time); all zero when it cannot be converted.
void toGuestStatTime(int64_t seconds, uint8_t out[8]);

// ---- SIF RPC ----
SifService SifInitRpc, SifBindRpc, SifRegisterRpc, SifCheckStatRpc, SifSetRpcQueue, SifRemoveRpcQueue, SifRemoveRpc,
    SifCallRpc;

// ---- IOP modules and ELF parts ----
SifService SifLoadModule, sceSifLoadModuleBuffer, SifStopModule, SifLoadElfPart, sceSifLoadElf;
// '\' to '/', a trailing ";<digits>" cut, leading separators dropped.
std::string normalizeModulePath(std::string_view path);
// The text without a ";<digits>" after its first ';'; unchanged otherwise.
std::string stripIsoVersionSuffix(std::string_view path);
// Loaded modules of the SIF module list (at most limit), by key or path, joined by "; ".
std::string loadedSifModulesText(size_t limit);

// ---- IOP memory from the EE side ----
// The offset in IOP RAM of [address, address + length) through one of its three windows (0, 0x80000000 and
// 0xA0000000); nothing when not all of the range is IOP RAM.
[[nodiscard]] std::optional<uint32_t> iopRamOffset(uint32_t address, uint64_t length);

// ---- SIF commands ----
// The kernel-table sceSifSendCmd: the extra data goes into IOP RAM, as the SDK-table one does.
SifService sceSifSendCmd;

// The kernel-call list entries served here, by list name.
std::span<const HostServiceBinding> sifKernelCallBindings();

}  // namespace ps2_syscalls

namespace ps2_stubs {

using SifService = ps2_syscalls::SifService;

// SDK-table SIF services.
SifService sceSifAddCmdHandler, sceSifRemoveCmdHandler, sceSifSendCmd, sceSifInitCmd, sceSifExitCmd, sceSifSetCmdBuffer,
    sceSifGetDataTable, sceSifSetSysCmdBuffer, sceSifGetReg, sceSifSetReg, sceSifGetSreg, sceSifSetSreg, sceSifSetDma,
    sceSifDmaStat, sceSifGetOtherData, sceSifAllocIopHeap, sceSifAllocSysMemory, sceSifFreeIopHeap, sceSifFreeSysMemory,
    sceSifSetIopAddr, sceSifRebootIop, sceSifResetIop, sceSifSearchModuleByAddress, sceSifLoadModuleBuffer,
    sceSifLoadElf;

// An IOP-to-EE command: queues the guest handler registered for id with a fresh 16-aligned heap copy
// of the packet (16-112 bytes). False when there is no usable handler or no memory for the copy.
bool dispatchSifCommand(ps2_syscalls::SifRuntime& runtime, uint32_t id, const uint8_t* packet, uint32_t size);
// Back to the start state: no handlers, buffers 0, register 4 = 0x20000, 0x80000000-2 = 0.
void resetSifRegisters();

// The stub-name list entries served here, by list name.
std::span<const HostServiceBinding> sifStubBindings();

}  // namespace ps2_stubs
