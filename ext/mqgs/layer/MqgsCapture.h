#pragma once
// What reaches the screen, in memory: the Present hook on the device's present-observer point, read-backs of the
// current output, burst captures, and the presented-frame mailbox the main thread takes frames from.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "ext/mqgs/layer/Mqgs.h"

class GSDevice;
class GSTexture;
struct GSHeadlessFrame;

// Present hook (GS thread). The callback gets each presented back buffer as packed RGBA8 rows before the frame
// is shown. One callback at a time: installing again replaces it; null removes the hook. False when there is no
// device to hook.
using MqgsPresentCallback = std::function<void(const uint8_t* pixels, int32_t width, int32_t height)>;
bool mqgsInstallPresentHook(MqgsPresentCallback callback);
void mqgsRemovePresentHook();
// Reads the back buffer into the hook's buffer (RGBA8 as it is, BGRA8 swizzled with alpha 255, other formats
// skipped) and calls the callback; any failure skips the capture.
void mqgsCaptureBackBuffer(GSDevice& device, GSTexture& backBuffer);

// A read-back request; lives on the requesting thread's stack until done is set.
struct MqgsReadbackRequest {
    std::atomic<int32_t> done{0};
    std::vector<uint8_t>* pixels = nullptr;
    int32_t* width = nullptr;
    int32_t* height = nullptr;
    int32_t requestedWidth = 0;
    int32_t requestedHeight = 0;
    bool result = false;
};
// Fills the request from the current output (GS thread).
void mqgsReadbackFrame(MqgsReadbackRequest& request);

// Burst capture (GS thread side).
void mqgsBurstReset();
// After a vsync: one armed frame by read-back when the burst width is 0 or more.
void mqgsBurstCaptureAtVSync(int32_t field, uint64_t processedVSyncs);
// The Present-hook callback of a burst armed with a width below 0.
void mqgsCapturePresentedBurstFrame(const uint8_t* pixels, int32_t width, int32_t height);
// The renderer state word, the texture cache's targets and the display values of a frame.
void mqgsDescribeRendererState(MqgsBurstFrame& frame);
std::string mqgsDescribeTextureCacheTargets();
int32_t mqgsRendererHwCounter();

// The newest presented frame, handed from the GS thread to the main thread.
class MqgsFrameMailbox {
public:
    // GS thread: copies the frame in; the newest one wins.
    void publish(const GSHeadlessFrame& frame);
    // Any thread: swaps the newest frame into `frame` when one came after frame.sequence.
    bool take(MqgsPresentedFrame& frame);
    // Forgets the frame (at open).
    void reset();

private:
    std::mutex m_mutex;
    std::vector<uint8_t> m_pixels;
    int32_t m_width = 0;
    int32_t m_height = 0;
    uint64_t m_sequence = 0;
    bool m_available = false;  // a frame was published since the last reset
};
MqgsFrameMailbox& mqgsFrameMailbox();
