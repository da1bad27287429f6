// The SDK slots of the host-service table that this library serves, by stub-name list name.

#include <array>
#include <utility>
#include <vector>

#include "runtime/stubs/SdkCommon.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

// Slots whose SDK function the host does not provide: each reports its own slot name.
constexpr uint32_t kNameOnlySlots[] = {
    107, 108,                                                         // libcdvd
    111, 112, 113, 114, 115,                                          // file-system semaphores
    118, 119, 120,                                                    // RPC packets
    122,                                                              // SIF
    211, 212, 213, 214, 215, 216, 217, 218, 219,                      // DECI2
    220, 221, 224, 225, 228, 229, 232, 239,                           // libdma
    339, 340,                                                         // libmpeg
    388, 530, 531, 532, 533,                                          // TTY
    389, 390, 391, 392, 393, 394, 395, 396, 397, 398, 400, 401, 402,  // sceSSyn_
    403, 406,                                                         // libsd
    407, 408,                                                         // others
    455, 456, 457, 458, 459, 460, 461, 462, 463, 464, 465, 466, 467, 468, 469, 470, 471, 472, 473,
    474, 475, 476, 477, 478, 479, 480, 481, 482, 483, 484, 485, 486, 487, 488, 489, 490, 491, 492,
    493, 494, 495, 496, 497, 498, 499, 500, 501, 502, 503, 504, 505, 506, 507, 508, 509, 510, 511,
    512, 513, 514, 515, 516, 517, 518, 519, 520, 521, 522, 523, 524, 525, 526, 527, 528, 529,  // synthesizer
};
// The count guards against a slot lost or added by accident while the list is edited, so a
// deliberate change must adjust the number too. The groups add up as 2 + 5 + 3 + 1 + 9 + 8 + 2 + 5
// + 13 + 2 + 2 = 52, and the run from 455 to 529 adds 75, which makes 127. Only the number of
// elements is compared, so replacing one slot by another or repeating one in place of another
// still compiles.
static_assert(std::size(kNameOnlySlots) == 127);

// A host service receives just the memory, the context and the runtime, with no parameter that
// says which slot was called. The slot is therefore a template argument, and each listed slot gets
// a function of its own that knows its number. Memory and runtime stay unnamed because the report
// needs only the context, where the result register lives.
template <uint32_t Slot>
void nameOnlyEntry(uint8_t*, R5900Context* ctx, PS2Runtime*) {
    // The name is looked up at the time of the call, not when the table is built. The reporter
    // takes a bare character pointer, so the length is dropped here and the text has to end in a
    // null character. Nothing here catches the exception that the reporter throws for the early
    // calls of a name, so it passes on to whoever called the entry; later calls return normally
    // with the result already in v0. Because the reporter counts by name, calls to slot 107 do not
    // use up the allowance of a slot with another name.
    reportUnimplementedStub(hostServiceName(Slot).data(), ctx);
}

// Builds one binding for each position in kNameOnlySlots. The slot has to be a compile-time
// constant to serve as a template argument, which the variable of an ordinary loop is not, so the
// positions arrive as a parameter pack deduced from the index sequence. The parameter has no name
// because only its type carries information. The array length follows from the pack: 127 positions
// give 127 bindings.
template <size_t... I>
std::array<HostServiceBinding, sizeof...(I)> nameOnlyBindings(std::index_sequence<I...>) {
    // The pack expands into one initializer per position, in list order. Name and function are
    // taken from the same array element, so they cannot drift apart, and the list needs to hold
    // only numbers. For position 2 the element is 111, which yields the name of slot 111 paired
    // with nameOnlyEntry<111>; the last position, 126, does the same for slot 529.
    return {HostServiceBinding{hostServiceName(kNameOnlySlots[I]), &nameOnlyEntry<kNameOnlySlots[I]>}...};
}

// Pairs each stub name with the host function that answers it. The string is the key, so several
// names may share one body: sceDmaSendI and sceDmaSendM both run sceDmaSend, and
// sceVif1PkTerminate runs sceGifPkTerminate. Unqualified names such as malloc and memcpy mean the
// ps2_stubs functions here, because lookup finds that namespace before the global one. Outside it
// they could name the host's C library functions, whose signatures do not fit a binding. Being
// constexpr, the table is ready before any dynamic initialization runs.
constexpr HostServiceBinding kServices[] = {
    // Fixed results.
    {"malloc_extend_top", returnZeroStub},
    {"malloc_trim_r", returnZeroStub},
    {"sceDevVif0Reset", returnZeroStub},
    {"sceDevVu0Reset", returnZeroStub},
    {"sceIDC", returnZeroStub},
    {"sceSDC", returnZeroStub},
    {"mcCallMessageTypeSe", returnZeroStub},
    {"mcDispFileName", returnZeroStub},
    {"mcDispFileNumber", returnZeroStub},
    {"mcDispWindowCurSol", returnZeroStub},
    {"mcDispWindowFoundtion", returnZeroStub},
    {"mcDisplayFileSelectWindow", returnZeroStub},
    {"mcDisplaySelectFileInfo", returnZeroStub},
    {"mcDisplaySelectFileInfoMesCount", returnZeroStub},
    {"mcGetPortSelectDirInfo", returnZeroStub},
    {"mcSetStringSaveFile", returnZeroStub},
    {"mcSetTyepWriteMode", returnZeroStub},
    {"mceGetInfoApdx", returnZeroStub},
    {"mceIntrReadFixAlign", returnZeroStub},
    {"mceStorePwd", returnZeroStub},
    {"sceCdCallback", returnZeroStub},
    {"sceCdDelayThread", returnZeroStub},
    {"sceCdSync", returnZeroStub},
    {"sceCdSyncS", returnZeroStub},
    {"sceFsInit", returnZeroStub},
    {"sceFsReset", returnZeroStub},
    {"sceGsResetPath", returnZeroStub},
    {"sceIpuRestartDMA", returnZeroStub},
    {"sceIpuStopDMA", returnZeroStub},
    {"sceIpuSync", returnZeroStub},
    {"sceMcChangeThreadPriority", returnZeroStub},
    {"sceMpegDispCenterOffX", returnZeroStub},
    {"sceMpegDispCenterOffY", returnZeroStub},
    {"sceMpegResetDefaultPtsGap", returnZeroStub},
    {"sceMpegSetDefaultPtsGap", returnZeroStub},
    {"scePadInfoComb", returnZeroStub},
    {"scePadSetWarningLevel", returnZeroStub},
    {"sceSSyn_SetOutputMode", returnZeroStub},
    {"sceSifExecRequest", returnZeroStub},
    {"sceSifExitRpc", returnZeroStub},
    {"sceSifGetNextRequest", returnZeroStub},
    {"sceSifInitIopHeap", returnZeroStub},
    {"sceSifLoadFileReset", returnZeroStub},
    {"sceSifLoadIopHeap", returnZeroStub},
    {"sceSifRpcLoop", returnZeroStub},
    {"sceSifSetDChain", returnZeroStub},
    {"isceSifSetDChain", returnZeroStub},
    {"sceSifStopDma", returnZeroStub},
    {"sceSifWriteBackDCache", returnZeroStub},
    {"sceVpu0Reset", returnZeroStub},

    {"getpid", returnOneStub},
    {"mcCheckReadStartConfigFile", returnOneStub},
    {"mcCheckReadStartSaveFile", returnOneStub},
    {"mcCheckWriteStartConfigFile", returnOneStub},
    {"mcCheckWriteStartSaveFile", returnOneStub},
    {"mcCreateConfigInit", returnOneStub},
    {"mcCreateFileSelectWindow", returnOneStub},
    {"mcCreateIconInit", returnOneStub},
    {"mcCreateSaveFileInit", returnOneStub},
    {"mcNewCreateConfigFile", returnOneStub},
    {"mcNewCreateIcon", returnOneStub},
    {"mcNewCreateSaveFile", returnOneStub},
    {"mcReadIconData", returnOneStub},
    {"mcReadStartConfigFile", returnOneStub},
    {"mcReadStartSaveFile", returnOneStub},
    {"mcSelectSaveFileCheck", returnOneStub},
    {"mcWriteIconData", returnOneStub},
    {"mcWriteStartConfigFile", returnOneStub},
    {"mcWriteStartSaveFile", returnOneStub},
    {"sceCdApplyNCmd", returnOneStub},
    {"sceCdBreak", returnOneStub},
    {"sceCdChangeThreadPriority", returnOneStub},
    {"sceCdInitEeCB", returnOneStub},
    {"sceCdMmode", returnOneStub},
    {"sceCdPause", returnOneStub},
    {"sceCdStandby", returnOneStub},
    {"sceCdStop", returnOneStub},
    {"sceCdStream", returnOneStub},
    {"sceMcGetSlotMax", returnOneStub},
    {"scePadGetSlotMax", returnOneStub},
    {"scePadSetActAlign", returnOneStub},
    {"scePadSetActDirect", returnOneStub},
    {"scePadSetVrefParam", returnOneStub},
    {"sceSifIsAliveIop", returnOneStub},
    {"sceSifSyncIop", returnOneStub},

    {"sceCdDiskReady", returnTwoStub},
    {"sceCdNcmdDiskReady", returnTwoStub},
    {"scePadGetPortMax", returnTwoStub},
    {"DmaAddr", returnFirstArgument},
    {"sceSifGetIopAddr", returnFirstArgument},
    {"__malloc_lock", noOperation},
    {"__malloc_unlock", noOperation},
    {"ret0", ret0},
    {"ret1", ret1},
    {"reta0", reta0},

    // File calls.
    {"open", sceOpen},
    {"sceOpen", sceOpen},
    {"close", sceClose},
    {"sceClose", sceClose},
    {"read", sceRead},
    {"sceRead", sceRead},
    {"write", sceWrite},
    {"sceWrite", sceWrite},
    {"lseek", sceLseek},
    {"sceLseek", sceLseek},

    // libc.
    {"malloc", malloc},
    {"memalign", memalign},
    {"calloc", calloc},
    {"realloc", realloc},
    {"free", free},
    {"malloc_r", malloc_r},
    {"memalign_r", memalign_r},
    {"calloc_r", calloc_r},
    {"realloc_r", realloc_r},
    {"free_r", free_r},
    {"fstat", fstat},
    {"stat", stat},
    {"sceIoctl", sceIoctl},
    {"builtin_set_imask", builtin_set_imask},
    {"exit", exit},
    {"memcpy", memcpy},
    {"memmove", memmove},
    {"memset", memset},
    {"memclr", memclr},
    {"memcmp", memcmp},
    {"memchr", memchr},
    {"strcpy", strcpy},
    {"strncpy", strncpy},
    {"strcat", strcat},
    {"strncat", strncat},
    {"strlen", strlen},
    {"strcmp", strcmp},
    {"strncmp", strncmp},
    {"strcasecmp", strcasecmp},
    {"strchr", strchr},
    {"strrchr", strrchr},
    {"strstr", strstr},
    {"mbtowc_r", mbtowc_r},
    {"printf", printf},
    {"printf_r", printf_r},
    {"scePrintf", scePrintf},
    {"sprintf", sprintf},
    {"snprintf", snprintf},
    {"vsprintf", vsprintf},
    {"puts", puts},
    {"fopen", fopen},
    {"fclose", fclose},
    {"fread", fread},
    {"fwrite", fwrite},
    {"fprintf", fprintf},
    {"vfprintf", vfprintf},
    {"fseek", fseek},
    {"ftell", ftell},
    {"fflush", fflush},

    // libsd.
    {"sceSdRemote", sceSdRemote},
    {"sceSdRemoteInit", sceSdRemoteInit},

    // libm and integer helpers.
    {"sqrt", sqrt},
    {"sin", sin},
    {"cos", cos},
    {"tan", tan},
    {"atan", atan},
    {"atan2", atan2},
    {"pow", pow},
    {"exp", exp},
    {"log", log},
    {"log10", log10},
    {"ceil", ceil},
    {"floor", floor},
    {"fabs", fabs},
    {"__kernel_sinf", __kernel_sinf},
    {"__kernel_cosf", __kernel_cosf},
    {"__ieee754_rem_pio2f", __ieee754_rem_pio2f},
    {"rand", rand},
    {"srand", srand},
    {"abs", abs},
    {"__divdi3", __divdi3},

    // libmc and the save-screen entries of the game's memory-card library.
    {"sceMcChdir", sceMcChdir},
    {"sceMcClose", sceMcClose},
    {"sceMcDelete", sceMcDelete},
    {"sceMcEnd", sceMcEnd},
    {"sceMcFlush", sceMcFlush},
    {"sceMcFormat", sceMcFormat},
    {"sceMcGetDir", sceMcGetDir},
    {"sceMcGetEntSpace", sceMcGetEntSpace},
    {"sceMcGetInfo", sceMcGetInfo},
    {"sceMcInit", sceMcInit},
    {"sceMcMkdir", sceMcMkdir},
    {"sceMcOpen", sceMcOpen},
    {"sceMcRead", sceMcRead},
    {"sceMcRename", sceMcRename},
    {"sceMcSeek", sceMcSeek},
    {"sceMcSetFileInfo", sceMcSetFileInfo},
    {"sceMcSync", sceMcSync},
    {"sceMcUnformat", sceMcUnformat},
    {"sceMcWrite", sceMcWrite},
    {"mcGetConfigCapacitySize", mcGetConfigCapacitySize},
    {"mcGetFileSelectWindowCursol", mcGetFileSelectWindowCursol},
    {"mcGetFreeCapacitySize", mcGetFreeCapacitySize},
    {"mcGetIconCapacitySize", mcGetIconCapacitySize},
    {"mcGetIconFileCapacitySize", mcGetIconFileCapacitySize},
    {"mcGetSaveFileCapacitySize", mcGetSaveFileCapacitySize},
    {"mcGetStringEnd", mcGetStringEnd},
    {"mcMoveFileSelectWindowCursor", mcMoveFileSelectWindowCursor},
    {"mcSelectFileInfoInit", mcSelectFileInfoInit},
    {"mcSetFileSelectWindowCursol", mcSetFileSelectWindowCursol},
    {"mcSetFileSelectWindowCursolInit", mcSetFileSelectWindowCursolInit},

    // libvu0.
    {"sceVu0ecossin", sceVu0ecossin},
    {"sceVu0AddVector", sceVu0AddVector},
    {"sceVu0ApplyMatrix", sceVu0ApplyMatrix},
    {"sceVu0CameraMatrix", sceVu0CameraMatrix},
    {"sceVu0ClampVector", sceVu0ClampVector},
    {"sceVu0ClipAll", sceVu0ClipAll},
    {"sceVu0ClipScreen", sceVu0ClipScreen},
    {"sceVu0ClipScreen3", sceVu0ClipScreen3},
    {"sceVu0CopyMatrix", sceVu0CopyMatrix},
    {"sceVu0CopyVector", sceVu0CopyVector},
    {"sceVu0CopyVectorXYZ", sceVu0CopyVectorXYZ},
    {"sceVu0DivVector", sceVu0DivVector},
    {"sceVu0DivVectorXYZ", sceVu0DivVectorXYZ},
    {"sceVu0DropShadowMatrix", sceVu0DropShadowMatrix},
    {"sceVu0FTOI0Vector", sceVu0FTOI0Vector},
    {"sceVu0FTOI4Vector", sceVu0FTOI4Vector},
    {"sceVu0ITOF0Vector", sceVu0ITOF0Vector},
    {"sceVu0ITOF12Vector", sceVu0ITOF12Vector},
    {"sceVu0ITOF4Vector", sceVu0ITOF4Vector},
    {"sceVu0InnerProduct", sceVu0InnerProduct},
    {"sceVu0InterVector", sceVu0InterVector},
    {"sceVu0InterVectorXYZ", sceVu0InterVectorXYZ},
    {"sceVu0InversMatrix", sceVu0InversMatrix},
    {"sceVu0LightColorMatrix", sceVu0LightColorMatrix},
    {"sceVu0MulMatrix", sceVu0MulMatrix},
    {"sceVu0MulVector", sceVu0MulVector},
    {"sceVu0NormalLightMatrix", sceVu0NormalLightMatrix},
    {"sceVu0Normalize", sceVu0Normalize},
    {"sceVu0OuterProduct", sceVu0OuterProduct},
    {"sceVu0RotMatrix", sceVu0RotMatrix},
    {"sceVu0RotMatrixX", sceVu0RotMatrixX},
    {"sceVu0RotMatrixY", sceVu0RotMatrixY},
    {"sceVu0RotMatrixZ", sceVu0RotMatrixZ},
    {"sceVu0RotTransPers", sceVu0RotTransPers},
    {"sceVu0RotTransPersN", sceVu0RotTransPersN},
    {"sceVu0ScaleVector", sceVu0ScaleVector},
    {"sceVu0ScaleVectorXYZ", sceVu0ScaleVectorXYZ},
    {"sceVu0SubVector", sceVu0SubVector},
    {"sceVu0TransMatrix", sceVu0TransMatrix},
    {"sceVu0TransposeMatrix", sceVu0TransposeMatrix},
    {"sceVu0UnitMatrix", sceVu0UnitMatrix},
    {"sceVu0ViewScreenMatrix", sceVu0ViewScreenMatrix},

    // libgraph.
    {"sceGsExecLoadImage", sceGsExecLoadImage},
    {"sceGsExecStoreImage", sceGsExecStoreImage},
    {"sceGsGetGParam", sceGsGetGParam},
    {"sceGsPutDispEnv", sceGsPutDispEnv},
    {"sceGsPutDrawEnv", sceGsPutDrawEnv},
    {"sceGsResetGraph", sceGsResetGraph},
    {"sceGsSetDefClear", sceGsSetDefClear},
    {"sceGsSetDefDBuffDc", sceGsSetDefDBuffDc},
    {"sceGsSetDefDBuff", sceGsSetDefDBuff},
    {"sceGsSetDefDispEnv", sceGsSetDefDispEnv},
    {"sceGsSetDefDrawEnv", sceGsSetDefDrawEnv},
    {"sceGsSetDefDrawEnv2", sceGsSetDefDrawEnv2},
    {"sceGsSetDefLoadImage", sceGsSetDefLoadImage},
    {"sceGsSetDefStoreImage", sceGsSetDefStoreImage},
    {"sceGsSwapDBuffDc", sceGsSwapDBuffDc},
    {"sceGsSwapDBuff", sceGsSwapDBuff},
    {"sceGsSyncPath", sceGsSyncPath},
    {"sceGsSyncV", sceGsSyncV},
    {"sceGsSyncVCallback", sceGsSyncVCallback},
    {"sceGszbufaddr", sceGszbufaddr},

    // libpkt.
    {"sceGifPkAddGsAD", sceGifPkAddGsAD},
    {"sceGifPkAddGsData", sceGifPkAddGsData},
    {"sceGifPkCloseGifTag", sceGifPkCloseGifTag},
    {"sceGifPkCnt", sceGifPkCnt},
    {"sceGifPkEnd", sceGifPkEnd},
    {"sceGifPkInit", sceGifPkInit},
    {"sceGifPkOpenGifTag", sceGifPkOpenGifTag},
    {"sceGifPkRef", sceGifPkRef},
    {"sceGifPkRefLoadImage", sceGifPkRefLoadImage},
    {"sceGifPkReset", sceGifPkReset},
    {"sceGifPkReserve", sceGifPkReserve},
    {"sceGifPkTerminate", sceGifPkTerminate},
    {"sceVif1PkTerminate", sceGifPkTerminate},
    {"sceVif1PkAddGsAD", sceVif1PkAddGsAD},
    {"sceVif1PkAlign", sceVif1PkAlign},
    {"sceVif1PkCall", sceVif1PkCall},
    {"sceVif1PkCloseDirectCode", sceVif1PkCloseDirectCode},
    {"sceVif1PkCloseGifTag", sceVif1PkCloseGifTag},
    {"sceVif1PkCnt", sceVif1PkCnt},
    {"sceVif1PkEnd", sceVif1PkEnd},
    {"sceVif1PkInit", sceVif1PkInit},
    {"sceVif1PkOpenDirectCode", sceVif1PkOpenDirectCode},
    {"sceVif1PkOpenGifTag", sceVif1PkOpenGifTag},
    {"sceVif1PkReset", sceVif1PkReset},
    {"sceVif1PkReserve", sceVif1PkReserve},

    // libdma.
    {"sceDmaGetChan", sceDmaGetChan},
    {"sceDmaGetEnv", sceDmaGetEnv},
    {"sceDmaPutEnv", sceDmaPutEnv},
    {"sceDmaPutStallAddr", sceDmaPutStallAddr},
    {"sceDmaRecvN", sceDmaRecvN},
    {"sceDmaReset", sceDmaReset},
    {"sceDmaSend", sceDmaSend},
    {"sceDmaSendI", sceDmaSend},
    {"sceDmaSendM", sceDmaSend},
    {"sceDmaSendN", sceDmaSendN},
    {"sceDmaSync", sceDmaSync},
    {"sceDmaSyncN", sceDmaSync},

};

}  // namespace

// Joins the explicit table and the generated name-only entries into one list, built on the first
// call and shared by all later ones. Nothing here removes duplicates, so a slot listed in both
// places would be handed out twice. Giving a name-only slot a real service therefore takes three
// edits: remove its number from kNameOnlySlots, lower the asserted count, and add a row to
// kServices.
std::span<const HostServiceBinding> sdkServiceBindings() {
    // The lambda runs once and lets the vector be filled in several steps yet be const afterwards.
    // The language makes the initialization of a local static safe against concurrent first calls:
    // other threads wait until it is done. If building throws, for example when memory runs out,
    // the static stays uninitialized and the next call tries again.
    static const std::vector<HostServiceBinding> bindings = [] {
        // The bounds come from the array itself, so a new row in kServices is picked up without a
        // count to maintain.
        std::vector<HostServiceBinding> all(std::begin(kServices), std::end(kServices));
        // The sequence runs from 0 to 126, and its type is what tells nameOnlyBindings which
        // positions to expand. The result is kept in a named local because the insertion below
        // needs the begin and end of the same array.
        const auto nameOnly = nameOnlyBindings(std::make_index_sequence<std::size(kNameOnlySlots)>{});
        // The generated entries follow the explicit ones, so the first of them sits at index
        // std::size(kServices). The vector may move its storage while it grows, which is harmless
        // at this point because no span refers to it yet.
        all.insert(all.end(), nameOnly.begin(), nameOnly.end());
        return all;
    }();
    // The vector converts to a span, which is a pointer and a length over the vector's own
    // storage, without copying the bindings. Callers may keep it because the vector is static and
    // const, so its elements neither move nor change until the program shuts down. With an
    // ordinary local vector the span would dangle as soon as this function returned.
    return bindings;
}

}  // namespace ps2_stubs
