#pragma once
// Host replacements of the SDK libraries the game links, as host-service table entries. Every entry
// has the recompiled-function form: arguments in the calling thread's context, results in v0 or f0.
// Other folders bind them through sdkServiceBindings(); they never call them directly.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "runtime/abi/GuestModuleAbi.h"
#include "runtime/abi/HostServiceTable.h"

namespace ps2_stubs {

// The SDK slots served here, by their stub-name list names.
std::span<const HostServiceBinding> sdkServiceBindings();

// Shared fixed-result bodies and whole-function replacements.
void returnZeroStub(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void returnOneStub(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void returnTwoStub(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void returnFirstArgument(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void noOperation(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void ret0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void ret1(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void reta0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// File calls, forwarded to the kernel's fio calls.
void sceOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceLseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libc: heap, process and file-status calls.
void malloc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memalign(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void calloc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void realloc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void free(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void malloc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memalign_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void calloc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void realloc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void free_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fstat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void stat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceIoctl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void builtin_set_imask(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void exit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libc: memory and strings.
void memcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memmove(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memclr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void memchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strncpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strcat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strncat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strlen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strncmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strcasecmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strrchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void strstr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mbtowc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libc: the printf family.
void printf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void printf_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePrintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void snprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void vsprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void puts(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libc: stdio on host files (handles from fopen) and guest string streams.
void fopen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fclose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fwrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void vfprintf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void ftell(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fflush(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The host stream of an fopen handle; null for 0 and for handles not open.
std::FILE* lookupStdioHandle(uint32_t handle);

// libm and integer helpers.
void sqrt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sin(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void cos(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void tan(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void atan(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void atan2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void pow(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void exp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void log(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void log10(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void ceil(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void floor(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fabs(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void __kernel_sinf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void __kernel_cosf(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void __ieee754_rem_pio2f(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void rand(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void srand(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void abs(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void __divdi3(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libvu0.
void sceVu0ecossin(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0AddVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ApplyMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0CameraMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ClampVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ClipAll(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ClipScreen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ClipScreen3(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0CopyMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0CopyVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0CopyVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0DivVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0DivVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0DropShadowMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0FTOI0Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0FTOI4Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ITOF0Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ITOF12Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ITOF4Vector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0InnerProduct(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0InterVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0InterVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0InversMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0LightColorMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0MulMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0MulVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0NormalLightMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0Normalize(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0OuterProduct(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0RotMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0RotMatrixX(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0RotMatrixY(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0RotMatrixZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0RotTransPers(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0RotTransPersN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ScaleVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ScaleVectorXYZ(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0SubVector(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0TransMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0TransposeMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0UnitMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVu0ViewScreenMatrix(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libgraph: environments, clears and double buffers in the game's records, applied to the GS registers, and
// image transfers by GIF DMA.
void sceGsExecLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsExecStoreImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsGetGParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsPutDispEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsPutDrawEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsResetGraph(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefClear(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefDBuffDc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefDBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefDispEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefDrawEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefDrawEnv2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSetDefStoreImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSwapDBuffDc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSwapDBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSyncPath(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSyncV(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGsSyncVCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGszbufaddr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The number of sceGsSwapDBuff calls so far; any thread (the frame loop's performance line reads it).
uint64_t gsSwapCount();

// libpkt: GIF and VIF1 packet builders on packet-state records in guest memory. sceGifPkTerminate also answers
// sceVif1PkTerminate.
void sceGifPkAddGsAD(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkAddGsData(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkCloseGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkCnt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkOpenGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkRef(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkRefLoadImage(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkReserve(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceGifPkTerminate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkAddGsAD(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkAlign(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkCall(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkCloseDirectCode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkCloseGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkCnt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkOpenDirectCode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkOpenGifTag(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVif1PkReserve(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libdma: the DMA channels and controller through PS2Memory's registers. sceDmaSend also answers sceDmaSendI and
// sceDmaSendM, sceDmaSync sceDmaSyncN.
void sceDmaGetChan(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaGetEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaPutEnv(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaPutStallAddr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaRecvN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaSend(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaSendN(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceDmaSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libpad and libpad2: two always-present controllers read from the host gamepad or keyboard. scePadEnd also
// answers scePadInit and scePadInit2, scePad2Init scePad2End, scePad2GetState sceVibSetActParam.
void scePad2CreateSocket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePad2DeleteSocket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePad2GetButtonProfile(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePad2GetState(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePad2Init(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePad2Read(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadEnterPressMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadExitPressMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadGetButtonMask(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadGetDmaStr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadGetFrameCount(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadGetModVersion(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadGetReqState(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadGetState(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadInfoAct(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadInfoMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadInfoPressMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadPortClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadPortOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadReqIntToStr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadSetButtonInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadSetMainMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadSetReqState(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePadStateIntToStr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceVibGetProfile(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The font module: its state at fixed offsets below the guest's gp, its font records at a fixed guest address,
// text as textured sprites in a GIF packet. GenerateString and the two PrintfAt calls return to the guest caller.
void sceeFontInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontLoadFont(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontPrintfAt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontPrintfAt2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontGenerateString(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontSetColour(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontSetMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontSetFont(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceeFontSetScale(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libmc: memory cards on host folders, also run by the IOP's memory-card server through memoryCardCall. Each
// call stores its command id and result in the process-wide memory-card state and answers v0 = 0; sceMcSync
// collects the result.
void sceMcInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcGetInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcFormat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcUnformat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcGetEntSpace(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcChdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcMkdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcDelete(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcRename(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcSetFileInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcGetDir(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcSeek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMcFlush(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The save-screen entries of the game's memory-card library: capacity constants, the end of a string and the
// file-select cursor (-1 to 15).
void mcGetConfigCapacitySize(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcGetFreeCapacitySize(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcGetIconCapacitySize(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcGetIconFileCapacitySize(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcGetSaveFileCapacitySize(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcGetStringEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcGetFileSelectWindowCursol(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcMoveFileSelectWindowCursor(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcSetFileSelectWindowCursol(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcSetFileSelectWindowCursolInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void mcSelectFileInfoInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libsd's remote calls: block and looping transfers answered on the EE side (slots 404 and 405).
void sceSdRemote(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceSdRemoteInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The process-wide remote transfer state: both channels idle, block status 1. resetSdRemoteState takes no lock;
// the caller holds sdRemoteStateMutex.
std::mutex& sdRemoteStateMutex();
void resetSdRemoteState();

// libcdvd: the disc as a host folder (the disc root of the host paths) with an optional disc image; reads finish
// at once. sceCdSearchFile also answers sceCdLayerSearchFile, sceCdSeek sceCdStSeek and sceCdStSeekF.
void sceCdInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdGetDiskType(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdGetError(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdGetReadPos(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdGetToc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdReadClock(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdIntToPos(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdPosToInt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdTrayReq(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdSearchFile(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdReadChain(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdReadIOPm(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The stream calls: a drive model that reads ahead at its spindle rate on the EE scheduler's vblank ticks; a
// blocking sceCdStRead sleeps the guest thread until its sectors would have arrived.
void sceCdStInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdStStart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdStRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdStStat(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdStPause(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdStResume(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdStStop(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceCdSeek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// libmpeg without a video decoder: records, the program-stream demultiplexer feeding the stream callbacks, the
// end of a movie with its CD stream, black pictures; and sceIpuInit.
void sceMpegInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegCreate(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegDelete(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegReset(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegFlush(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegAddCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegAddStrCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegAddBs(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegDemuxPss(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegDemuxPssRing(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegGetPicture(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegIsEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegIsRefBuffEmpty(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegClearRefBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegDispWidth(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegDispHeight(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegGetDecodeMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegSetDecodeMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceMpegSetImageBuff(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceIpuInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The process-wide MPEG state back to its start: no records, no callbacks, generation and byte counts 0.
// resetMpegState takes no lock; the caller holds mpegLock.
std::mutex& mpegLock();
void resetMpegState();

// The memory-card call of an IOP memory-card request type (0 sceMcInit, 1 GetInfo, 2 Open, 3 Close, 4 Seek,
// 5 Read, 6 Write, 7 Flush, 8 Chdir, 9 GetDir, 10 SetFileInfo, 11 Delete, 12 Format, 13 Unformat, 14 Mkdir);
// null for any other type.
RecompiledFunction memoryCardCall(int32_t type);

// A consistent copy of the memory-card state; the open files sorted by descriptor.
struct MemoryCardSnapshot {
    struct Port {
        int32_t port = 0;
        std::string currentFolder = "/";
        bool formatted = true;
        std::filesystem::path hostFolder;
    };
    struct OpenFile {
        int32_t descriptor = 0;
        int32_t port = 0;
        std::filesystem::path hostPath;
    };
    int32_t nextDescriptor = 1;
    int32_t lastCommand = 0;
    int32_t lastResult = 0;
    int32_t fileSelectCursor = 0;
    std::array<Port, 2> ports;
    std::vector<OpenFile> openFiles;
};
MemoryCardSnapshot snapshotMemoryCardState();

}  // namespace ps2_stubs
