#pragma once
// What the SDK services use of the runtime object they receive: its memory (for accesses the guest-pointer
// rule cannot make), the guest heap, the stop request, the GS front end with its binding to the memories, the EE
// scheduler and the host's input. PS2Runtime implements SdkRuntime; the services reach it through the calls
// below, each of which accepts a null runtime and then does nothing (heap calls give 0), or through sdkRuntime().

#include <array>
#include <bitset>
#include <cstdint>

class EeScheduler;
struct R5900Context;
class GsFrontEnd;
class PS2Memory;
class PS2Runtime;

namespace ps2_stubs {

// The host's keyboard and gamepads as one poll of the window layer left them, for the pad services. Keys are
// GLFW key codes; gamepad buttons are numbered 1-17 (the window layer's GamepadButton numbering), axes are left
// X, left Y, right X and right Y in -1..1.
struct HostPadInput {
    static constexpr int kKeyCodes = 349;
    static constexpr int kGamepads = 4;
    static constexpr int kGamepadButtons = 18;
    static constexpr int kGamepadAxes = 4;

    struct Gamepad {
        bool available = false;
        std::bitset<kGamepadButtons> buttons;
        std::array<float, kGamepadAxes> axes{};
    };

    std::bitset<kKeyCodes> keys;
    std::array<Gamepad, kGamepads> gamepads{};

    bool isKeyDown(int key) const { return key >= 0 && key < kKeyCodes && keys.test(static_cast<size_t>(key)); }
};

class SdkRuntime {
public:
    virtual ~SdkRuntime() = default;

    virtual PS2Memory& memory() = 0;
    // The guest heap (see GuestHeap.h): each call takes the heap mutex; 0 when out of memory.
    virtual uint32_t guestMalloc(uint32_t size, uint32_t alignment) = 0;
    virtual uint32_t guestCalloc(uint32_t count, uint32_t size) = 0;
    virtual uint32_t guestRealloc(uint32_t address, uint32_t size) = 0;
    virtual void guestFree(uint32_t address) = 0;
    // Ends the run: the stop flag, and the EE scheduler asked to stop.
    virtual void requestStop() = 0;

    // Binds the GS front end to the current RDRAM and GS local memory (once per pair); false while either is
    // missing. The graphics services call it before they touch the GS.
    virtual bool syncCoreSubsystems() = 0;
    virtual GsFrontEnd& gsFrontEnd() = 0;
    // The EE scheduler; null while there is none.
    virtual EeScheduler* scheduler() = 0;
    // The input the main thread's last poll published; any thread. All released without a window.
    virtual HostPadInput padInput() = 0;
    // IOP memory at an IOP address (0x0-0x1FFFFF and its 0x80000000 and 0xA0000000 windows); false without an
    // IOP system or when the range does not fit.
    virtual bool writeIopMemory(uint32_t address, const void* source, uint64_t length) = 0;
    // Whether a translated guest function starts at pc.
    virtual bool hasRecompiledFunction(uint32_t pc) const = 0;
    // 16 bytes through the whole EE memory map; a failed access raises the guest's address error in ctx and
    // reads as zero.
    virtual std::array<uint8_t, 16> guestRead128(uint8_t* rdram, R5900Context* ctx, uint32_t address) = 0;
};

// The SDK view of the runtime a host service was called with; null for a null runtime. Defined next to
// PS2Runtime.
SdkRuntime* sdkRuntime(PS2Runtime* runtime);

PS2Memory* runtimeMemory(PS2Runtime* runtime);

uint32_t runtimeGuestMalloc(PS2Runtime* runtime, uint32_t size, uint32_t alignment);
uint32_t runtimeGuestCalloc(PS2Runtime* runtime, uint32_t count, uint32_t size);
uint32_t runtimeGuestRealloc(PS2Runtime* runtime, uint32_t block, uint32_t size);
void runtimeGuestFree(PS2Runtime* runtime, uint32_t block);

// Sets the runtime's stop flag and asks its EE scheduler to stop.
void runtimeRequestStop(PS2Runtime* runtime);

}  // namespace ps2_stubs
