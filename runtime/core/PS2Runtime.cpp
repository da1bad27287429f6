/*
 * Builds the emulated machine, ties its parts together and takes them down again. The constructor
 * makes the parts that need each other, initialize gets memory and opens the window and audio, and
 * syncCoreSubsystems connects the GS, the GIF queue and the VU1 hooks to the memory buffers. After
 * that VIF1 starts VU1 programs through those hooks, while the scheduler and host services call
 * the small forwarding methods. The stop flag, the guest snapshot and the IOP system are shared
 * between threads, through atomics or the IOP lock.
 */
#include "runtime/core/PS2Runtime.h"

#include <fmt/format.h>

#include <cstring>
#include <exception>

#include "common/ErrorLine.h"
#include "common/LogHistory.h"
#include "runtime/core/GuestDispatch.h"
#include "runtime/core/GuestModule.h"
#include "runtime/core/HostOptions.h"
#include "runtime/core/Vu1RecompilerBridge.h"
#include "runtime/core/WindowPresets.h"
#include "runtime/gscpu/GSRasterBackend.h"
#include "runtime/kernel/SifCalls.h"
#include "runtime/stubs/SdkServices.h"

namespace {

constexpr uint32_t kIopAllocAlignment = 64;

// The stop bits in VPU_STAT sit one position below the matching enable bits in FBRST, so D is bit
// 9 in one and bit 10 in the other.
constexpr uint32_t kVpuStatVu1DBitStop = 1u << 9;
constexpr uint32_t kVpuStatVu1TBitStop = 1u << 10;
constexpr uint32_t kFbrstVu1DBitBreak = 1u << 10;
constexpr uint32_t kFbrstVu1TBitBreak = 1u << 11;

constexpr uint32_t kFloatOne = 0x3F80'0000;  // 1.0f

}  // namespace

PS2Runtime::PS2Runtime() : PS2Runtime(makeWindowLibraryLayer()) {}

PS2Runtime::PS2Runtime(std::unique_ptr<HostWindowLayer> windowLayer, std::unique_ptr<RendererLayer> rendererLayer)
    : m_windowLayer(std::move(windowLayer)),
      m_rendererLayer(rendererLayer ? std::move(rendererLayer) : makeMqgsRendererLayer()) {
    m_gsFrontEnd.setRendererRing(m_rendererLayer.get());
    initRom0Files(m_rom0);
    m_mainContext.reset();
    m_heap.resetToDefaults();
    m_memory.setRuntimeLog([](std::string_view line) { writeRuntimeLogLine(std::string(line) + "\n"); });

    // The adapter comes first because the IOP system is built on a reference to it. It also gets
    // the address of the audio-paused flag, so setAudioPaused needs no call into it.
    m_iopHostAdapter = std::make_unique<PS2IopHostAdapter>(*this, m_windowLayer.get(), &m_audioPaused);
    m_iopSystem = std::make_unique<orun::iop::IopSystem>(*m_iopHostAdapter);
    if (readEnvLeadingOne("ORUN_IOP_THREAD")) {
        m_iopHostAdapter->threaded = true;
        m_iopSystem->setThreaded(true);
    }
    // Must precede the branch context, which dereferences the scheduler.
    m_scheduler = std::make_unique<EeScheduler>(this, m_memory, *this);
    m_branchContext.emplace(GuestBranchContext{this, *m_scheduler, addressSlotTable(), &m_memory, m_stopRequested,
                                               m_missingTargetPolicy, m_missingTargetReportCount, &m_gamePatches});

    resetMainContext();
    m_heap.resetToDefaults();
}

void PS2Runtime::resetMainContext() {
    initialiseContext(m_mainContext);
}

// A plain reset is followed by the values the hardware registers need: general register 0 is zero,
// vf0 is (0, 0, 0, 1), and Q and the four lanes of R start at 1.0.
void PS2Runtime::initialiseContext(R5900Context& ctx) {
    ctx.reset();
    std::memset(&ctx.gpr[0], 0, sizeof(ctx.gpr[0]));
    ctx.vf[0][0] = ctx.vf[0][1] = ctx.vf[0][2] = 0.0f;
    ctx.vf[0][3] = 1.0f;
    ctx.q = 1.0f;
    for (uint32_t& lane : ctx.r) lane = kFloatOne;
}

// The result is read from the memory card state after the call, not from ctx. A type without a
// function gives -1.
int32_t PS2Runtime::runMemoryCardCall(int32_t type, uint8_t* rdram, R5900Context& ctx) {
    const RecompiledFunction call = ps2_stubs::memoryCardCall(type);
    if (!call) return -1;
    call(rdram, &ctx, this);
    return ps2_stubs::snapshotMemoryCardState().lastResult;
}

// The order matters: the VIF1 worker stops first, then the scheduler is told to stop, and the IOP
// system goes before the adapter it refers to. Exceptions are caught here because one leaving a
// destructor would end the process.
PS2Runtime::~PS2Runtime() {
    m_stopRequested = true;
    try {
        stopVif1Worker();  // its jobs reach the members destroyed below
        if (m_scheduler) m_scheduler->requestStop();
        m_iopSystem.reset();
        PS2IopHostAdapter::destroy(m_iopHostAdapter.release());
        if (m_windowLayer) {
            if (m_windowLayer->isAudioDeviceReady()) {
                m_windowLayer->closeAudioDevice();
                m_soundPlayer.audioReady = false;
            }
            if (m_windowLayer->isWindowReady()) m_windowLayer->closeWindow();
        }
    } catch (const std::exception& e) {
        printErrorLine("[~PS2Runtime] cleanup exception: {}", e.what());
    } catch (...) {
        printErrorLine("[~PS2Runtime] cleanup exception: unknown");
    }
}

bool PS2Runtime::initialize(const char* windowTitle) {
    try {
        if (!m_memory.initialize()) {
            printErrorLine("Failed to initialize PS2 memory");
            return false;
        }
        if (!syncCoreSubsystems()) {
            printErrorLine("Failed to bind runtime core subsystems");
            return false;
        }

        const WindowStartup window = windowStartupFromEnvironment(processEnvironment, kWindowWidth, kWindowHeight);
        m_windowLayer->setConfigFlags(window.configFlags);
        m_windowLayer->openWindow(window.width, window.height, windowTitle != nullptr ? windowTitle : "");
        if (window.fitPreset) {
            fitWindowToPreset(*m_windowLayer, *window.fitPreset, true);
            setWindowTitleForPreset(*m_windowLayer, *window.fitPreset);
            // Fullscreen is considered only together with a preset; the hidden state is cleared
            // after the switch to borderless.
            if (window.startFullscreen) {
                m_windowLayer->toggleBorderlessWindowed();
                m_windowLayer->clearWindowHidden();
                m_windowLayer->focusWindow();
            }
        }
        if (window.openAudio) {
            m_windowLayer->openAudioDevice();
            if (window.muteAudio && m_windowLayer->isAudioDeviceReady()) m_windowLayer->setMasterVolume(0.0f);
        }
        // Read back from the device, so audio that was not requested or failed to open leaves the
        // sound player off without failing start-up.
        m_soundPlayer.audioReady = m_windowLayer->isAudioDeviceReady();

        m_windowLayer->setTargetFps(kTargetFps);
        return true;
    } catch (const std::exception& e) {
        printErrorLine("Failed to initialize PS2 runtime: {}", e.what());
    } catch (...) {
        printErrorLine("Failed to initialize PS2 runtime: unknown exception");
    }
    return false;
}

bool PS2Runtime::syncCoreSubsystems() {
    uint8_t* rdram = m_memory.rdram;
    uint8_t* gsMemory = m_memory.gsLocalMemory;
    if (rdram == nullptr || gsMemory == nullptr) return false;
    // Makes repeated calls harmless. Going past this point resets the GS front end, the IOP and
    // both VU units, which would lose their state in a running game.
    if (rdram == m_boundRdram && gsMemory == m_boundGsMemory) return true;

    m_gsFrontEnd.bindMemory(gsMemory, PS2Memory::kGsLocalMemorySize, &m_memory.gsPrivileged);
    m_gsFrontEnd.reset();

    m_gifPacketQueue.setSink([this](const uint8_t* data, uint32_t size) { m_gsFrontEnd.processGifPacket(data, size); });
    m_memory.gifPacketQueue = &m_gifPacketQueue;
    m_memory.vu1MscalHook = [this](uint32_t start, uint32_t top, uint32_t itop) {
        runVu1OnGameThread(start, top, itop);
    };
    m_memory.vu1MscntHook = [this](uint32_t top, uint32_t itop) { runVu1OnGameThread(std::nullopt, top, itop); };

    if (m_iopSystem) m_iopSystem->reset();
    m_vu0.reset();
    m_vu1.reset();

    // Recorded last, so an exception above leaves the old pointers and the next call binds again.
    m_boundRdram = rdram;
    m_boundGsMemory = gsMemory;
    return true;
}

void PS2Runtime::runVu1OnGameThread(std::optional<uint32_t> start, uint32_t top, uint32_t itop) {
    // Without a current guest thread, the main context supplies FBRST and receives the VPU_STAT
    // bits.
    R5900Context* ctx = m_scheduler ? m_scheduler->currentContext() : nullptr;
    if (ctx == nullptr) ctx = &m_mainContext;
    // True means the bridge has dealt with the program; otherwise it runs on m_vu1.
    if (tryMqvuVu1Program(*this, ctx->fbrst, &ctx->vpuStat, start.value_or(Vu1RecompilerBridge::kContinue), top,
                          itop))
        return;
    runVu1Program(start, top, itop, ctx->fbrst, ctx->vpuStat);
}

// Runs on whatever thread processes VIF1: the game thread or the VIF1 worker.
void PS2Runtime::runVu1Program(std::optional<uint32_t> start, uint32_t top, uint32_t itop, uint32_t fbrst,
                               uint32_t& vpuStat) {
    Ps2VuCall call;
    call.micro = m_memory.vu1Micro;
    call.microSize = PS2Memory::kVu1MemorySize;
    call.data = m_memory.vu1Data;
    call.dataSize = PS2Memory::kVu1MemorySize;
    call.frontEnd = &m_gsFrontEnd;
    call.memory = &m_memory;
    Ps2VuRegisters& regs = m_vu1.registers();
    regs.dBitStopEnable = (fbrst & kFbrstVu1DBitBreak) != 0;
    regs.tBitStopEnable = (fbrst & kFbrstVu1TBitBreak) != 0;
    if (start) {
        m_vu1.startMicroProgram(call, *start, top, itop, kVu1StepLimit);
    } else {
        // A continued program keeps the unit's registers, so the stop marks of its last run are
        // cleared by hand and only top and itop are replaced.
        regs.stoppedByD = regs.stoppedByT = 0;
        regs.top = top;
        regs.itop = itop;
        m_vu1.execute(call, kVu1StepLimit);
    }
    // Only the two VU1 stop bits change: 0x601 with just a T stop becomes 0x401.
    vpuStat = (vpuStat & ~(kVpuStatVu1DBitStop | kVpuStatVu1TBitStop)) |
              (regs.stoppedByD ? kVpuStatVu1DBitStop : 0) | (regs.stoppedByT ? kVpuStatVu1TBitStop : 0);
}

void PS2Runtime::requestStop() {
    m_stopRequested = true;
    m_scheduler->requestStop();
}

// The leading :: is needed, since the member hides the free function of the same name.
bool PS2Runtime::hasRecompiledFunction(uint32_t pc) const {
    return ::hasRecompiledFunction(addressSlotTable(), pc);
}

namespace {
// What the lookup hands out for an address without code: the report, as an indirect jump from nowhere.
void missingFunctionHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // A plain function pointer carries no address, so the caller must have set ctx->pc to the
    // missing target.
    runtime->reportMissingBranchTarget(rdram, *ctx, ctx->pc, 0, kBranchIndirectJump, "dispatch");
}
}  // namespace

RecompiledFunction PS2Runtime::lookupFunction(uint32_t pc) {
    const RecompiledFunction function = lookupRecompiledFunction(addressSlotTable(), &m_memory, pc);
    return function != nullptr ? function : &missingFunctionHandler;
}

void PS2Runtime::reportMissingBranchTarget(uint8_t* rdram, R5900Context& ctx, uint32_t target, uint32_t source,
                                           uint32_t kind, const char* label) {
    ::reportMissingBranchTarget(*m_branchContext, rdram, ctx, target, source, kind, label);
}

void PS2Runtime::publishGuestSnapshot(uint32_t pc, uint32_t ra, uint32_t sp, uint32_t gp) {
    // Four separate relaxed stores: a reader may see a new pc beside an old ra, so the set suits
    // diagnostics only.
    m_guestSnapshotPc.store(pc, std::memory_order_relaxed);
    m_guestSnapshotRa.store(ra, std::memory_order_relaxed);
    m_guestSnapshotSp.store(sp, std::memory_order_relaxed);
    m_guestSnapshotGp.store(gp, std::memory_order_relaxed);
}

void PS2Runtime::handOffIopCycles(uint64_t eeCycles) {
    if (m_iopSystem) m_iopSystem->handOffEeCycles(eeCycles);
}

void PS2Runtime::drainSifCommands() {
    if (m_iopHostAdapter) m_iopHostAdapter->drainSifCommands();
}

// The 'VIF1' mailbox event: the worker posts it at most once until it is handled here.
void PS2Runtime::retireVif1Completions() {
    // Acknowledged before retiring, as the worker posts no second event until then.
    if (!acknowledgeVif1CompletionEvent()) return;
    vif1RetireCompletions();
    deliverDmaInterrupts();
}

void PS2Runtime::vif1Vsync(const uint32_t* currentFbrst) {
    if (!vif1WorkerMode()) return;
    vif1Barrier(Vif1BarrierKind::Vsync);
    // Replaced only after the barrier; null keeps the previous word.
    if (currentFbrst) setVif1FbrstSnapshot(*currentFbrst);
}

void PS2Runtime::syncCabinetInput(uint8_t* rdram, uint64_t tick) {
    m_cabinetSync.sync(rdram, tick);
}

// Takes no lock itself; the mutex is handed over with the two words it guards.
EeStackArea PS2Runtime::asyncStackArea() {
    return {&m_heap.stackAreaMutex(), m_heap.asyncStackAreaStartWord(), m_heap.asyncStackAreaEndWord()};
}

uint32_t PS2Runtime::iopAllocate(uint32_t size) {
    if (!m_iopSystem) return 0;
    // Must be a named variable: a temporary would release the lock at once.
    const auto hold = m_iopSystem->lock();
    return m_iopSystem->bus().allocate(size, kIopAllocAlignment);
}

bool PS2Runtime::iopFree(uint32_t address) {
    if (!m_iopSystem) return false;
    const auto hold = m_iopSystem->lock();
    return m_iopSystem->bus().free(address);
}

bool PS2Runtime::readIopMemory(uint32_t address, void* destination, uint64_t length) {
    if (!m_iopSystem) return false;
    const auto hold = m_iopSystem->lock();
    const auto offset = ps2_syscalls::iopRamOffset(address, length);
    if (!offset) return false;
    // A null buffer is accepted only for an empty transfer, and even then the address must be
    // valid.
    if (destination == nullptr) return length == 0;
    if (length != 0) std::memcpy(destination, m_iopSystem->bus().ram() + *offset, length);
    return true;
}

bool PS2Runtime::writeIopMemory(uint32_t address, const void* source, uint64_t length) {
    if (!m_iopSystem) return false;
    const auto hold = m_iopSystem->lock();
    const auto offset = ps2_syscalls::iopRamOffset(address, length);
    if (!offset) return false;
    if (source == nullptr) return length == 0;
    if (length != 0) {
        std::memcpy(m_iopSystem->bus().ram() + *offset, source, length);
        // The copy goes straight into IOP RAM, so the bus has to be told which bytes changed.
        m_iopSystem->bus().markWritten(*offset, length);
    }
    return true;
}

// Needs no lock because it only checks the address and length and reads no IOP RAM.
bool PS2Runtime::probeIopRange(uint32_t address, uint64_t length) const {
    return m_iopSystem && ps2_syscalls::iopRamOffset(address, length).has_value();
}

// The views of the opaque runtime pointer every host service receives. They sit in this file, which every
// program with a PS2Runtime links, so that the kernel and SDK libraries need no link to this one.
ps2_syscalls::KernelRuntime* ps2_syscalls::kernelRuntime(PS2Runtime* runtime) {
    return runtime;
}

// The conversion to a base class may shift the pointer under multiple inheritance, so it must be
// made where PS2Runtime is fully defined, not by a raw cast.
ps2_stubs::SdkRuntime* ps2_stubs::sdkRuntime(PS2Runtime* runtime) {
    return runtime;
}
