/*
 * Copies rendered frames out of the GS renderer for single read-backs, bursts and the game window.
 * Read-backs and sized bursts fetch the current output at a vsync or on request, while bursts with
 * a negative width receive the back buffer through an observer on the active device. Both burst
 * routes fill one shared list under a mutex and count an atomic down, and the list can be taken
 * once that count reaches 0. Headless frames take a separate path through a mailbox that keeps
 * just the newest one.
 */
#include "ext/mqgs/layer/MqgsCapture.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ext/mqgs/layer/MqgsLayerState.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/Headless/GSDeviceHeadless.h"

namespace {

// One hook exists per process. The device pointer is remembered to tell whether the observer still
// sits on the active device.
struct PresentHook {
    GSDevice* device = nullptr;  // the device whose observer calls us
    MqgsPresentCallback callback;
    std::vector<uint8_t> buffer;  // reused by every capture
};

PresentHook& presentHook() {
    static PresentHook h;
    return h;
}

// The mutex guards the size and the frames; armed is atomic so that it can be polled without the
// lock. It holds the number of captures still to come.
struct Burst {
    std::mutex mutex;
    std::atomic<int32_t> armed{0};
    int32_t width = 0;  // below 0: Present-hook capture
    int32_t height = 0;
    std::vector<MqgsBurstFrame> frames;
};

Burst& burst() {
    static Burst b;
    return b;
}

// Packed RGBA8 rows of a colour texture through a read-back texture of the device.
bool readTexture(GSDevice& device, GSTexture& texture, bool bgra, std::vector<uint8_t>& out) {
    if (texture.format != gs_texture_format::kColor || texture.width < 1 || texture.height < 1) return false;
    const auto width = static_cast<uint32_t>(texture.width);
    const auto height = static_cast<uint32_t>(texture.height);
    std::unique_ptr<GSDownloadTexture> staging = device.NewReadbackTexture(width, height, gs_texture_format::kColor);
    if (!staging) return false;
    const GSRect whole{0, 0, texture.width, texture.height};
    // The copy goes to the staging texture first and is flushed before mapping, so that the mapped
    // bytes hold the finished picture.
    staging->CopyRectFromTexture(whole, &texture, whole, 0, true);
    staging->FlushReadback();
    if (!staging->Map(whole)) return false;
    const size_t rowBytes = size_t{width} * 4;
    out.resize(rowBytes * height);
    // Rows are copied one at a time because the mapped pitch may exceed width x 4; the output is
    // always tightly packed.
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = staging->mappedPointer + size_t{y} * staging->mappedPitch;
        uint8_t* dst = out.data() + size_t{y} * rowBytes;
        if (!bgra) {
            std::memcpy(dst, src, rowBytes);
            continue;
        }
        // Swaps red and blue and forces the alpha opaque: source bytes 10, 20, 30, 0 become 30,
        // 20, 10, 255. The RGBA path above keeps the alpha it finds.
        for (uint32_t x = 0; x < width; ++x) {
            dst[4 * x + 0] = src[4 * x + 2];
            dst[4 * x + 1] = src[4 * x + 1];
            dst[4 * x + 2] = src[4 * x + 0];
            dst[4 * x + 3] = 255;
        }
    }
    staging->Unmap();
    return true;
}

}  // namespace

bool mqgsInstallPresentHook(MqgsPresentCallback callback) {
    if (!callback) {
        mqgsRemovePresentHook();
        return true;
    }
    GSDevice* device = ActiveGSDevice.get();
    if (!device) return false;
    PresentHook& h = presentHook();
    // A device that is already hooked needs just the new callback; its observer looks the callback
    // up at each present.
    if (h.device == device && device->HasPresentObserver()) {
        h.callback = std::move(callback);
        return true;
    }
    mqgsRemovePresentHook();
    h.device = device;
    h.callback = std::move(callback);
    device->SetPresentObserver([device](GSTexture& backBuffer) { mqgsCaptureBackBuffer(*device, backBuffer); });
    return true;
}

void mqgsRemovePresentHook() {
    PresentHook& h = presentHook();
    // A device that was replaced since it was hooked is gone and needs nothing put back.
    if (h.device && h.device == ActiveGSDevice.get()) h.device->SetPresentObserver(nullptr);
    h.device = nullptr;
    h.callback = nullptr;
}

// The callback gets a pointer into the reused buffer, which the next capture overwrites, so it
// must copy what it wants to keep.
void mqgsCaptureBackBuffer(GSDevice& device, GSTexture& backBuffer) {
    PresentHook& h = presentHook();
    if (!h.callback) return;
    if (!readTexture(device, backBuffer, device.backBufferIsBgra, h.buffer)) return;
    h.callback(h.buffer.data(), backBuffer.width, backBuffer.height);
}

void mqgsReadbackFrame(MqgsReadbackRequest& request) {
    std::vector<uint8_t> bytes;
    uint32_t width = 0, height = 0;
    bool ok = false;
    // If either requested dimension is 0 or less, the current output is read at its own size;
    // otherwise the renderer grabs a frame at the requested size.
    if (request.requestedWidth <= 0 || request.requestedHeight <= 0) {
        GSDevice* device = ActiveGSDevice.get();
        GSTexture* output = device ? device->currentOutput : nullptr;
        if (output && readTexture(*device, *output, false, bytes)) {
            width = static_cast<uint32_t>(output->width);
            height = static_cast<uint32_t>(output->height);
            ok = true;
        }
    } else {
        std::vector<uint32_t> words;
        ok = GSGrabFrameToMemory(static_cast<uint32_t>(request.requestedWidth),
                                 static_cast<uint32_t>(request.requestedHeight), true, false, width, height, words);
        if (ok) {
            bytes.resize(words.size() * 4);
            std::memcpy(bytes.data(), words.data(), bytes.size());
        }
    }
    request.result = ok && width != 0 && height != 0;
    if (request.result) {
        // Exactly width x height x 4 bytes are passed on, such as 1,228,800 for 640 x 480. On
        // failure the caller's buffer is emptied and both sizes are set to 0.
        request.pixels->assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size_t{width} * height * 4));
        *request.width = static_cast<int32_t>(width);
        *request.height = static_cast<int32_t>(height);
    } else {
        request.pixels->clear();
        *request.width = 0;
        *request.height = 0;
    }
}

void mqgsBurstReset() {
    Burst& b = burst();
    std::lock_guard lock(b.mutex);
    b.armed.store(0);
    b.width = b.height = 0;
    b.frames.clear();
}

// Starting a burst discards frames not yet taken. A negative count is stored as 0, so the next
// take succeeds at once with an empty list.
void mqgsBurstArm(int32_t count, int32_t width, int32_t height) {
    Burst& b = burst();
    {
        std::lock_guard lock(b.mutex);
        b.frames.clear();
        b.width = width;
        b.height = height;
        b.armed.store(std::max(count, 0));
    }
    // Called after the lock is released: this waits for the GS thread, which may itself be waiting
    // for the burst mutex in a capture.
    if (width < 0 && count > 0) mqgsRunOnGsThread([] { mqgsInstallPresentHook(mqgsCapturePresentedBurstFrame); });
}

bool mqgsBurstTake(std::vector<MqgsBurstFrame>& frames) {
    Burst& b = burst();
    if (b.armed.load() > 0) return false;
    int32_t width;
    {
        std::lock_guard lock(b.mutex);
        width = b.width;
    }
    // The hook is removed on the GS thread, again without holding the mutex, before the frames are
    // handed over.
    if (width < 0) mqgsRunOnGsThread([] { mqgsInstallPresentHook(nullptr); });
    std::lock_guard lock(b.mutex);
    frames = std::move(b.frames);
    b.frames.clear();
    return true;
}

void mqgsBurstCaptureAtVSync(int32_t field, uint64_t processedVSyncs) {
    Burst& b = burst();
    int32_t width, height;
    {
        std::lock_guard lock(b.mutex);
        width = b.width;
        height = b.height;
    }
    // Bursts with a negative width are filled by the present hook; capturing them here too would
    // count each frame twice.
    if (width < 0 || b.armed.load() <= 0) return;
    MqgsBurstFrame frame;
    frame.field = field;
    frame.frameNumber = processedVSyncs;
    mqgsDescribeRendererState(frame);
    MqgsReadbackRequest request;
    request.pixels = &frame.pixels;
    request.width = &frame.width;
    request.height = &frame.height;
    request.requestedWidth = width;
    request.requestedHeight = height;
    mqgsReadbackFrame(request);
    std::lock_guard lock(b.mutex);
    // A failed read-back adds no frame but still uses up one count, so the burst ends with fewer
    // frames instead of staying pending.
    if (request.result) b.frames.push_back(std::move(frame));
    b.armed.fetch_sub(1);
}

void mqgsCapturePresentedBurstFrame(const uint8_t* pixels, int32_t width, int32_t height) {
    Burst& b = burst();
    if (b.armed.load() <= 0) return;
    const MqgsLayerState& layer = mqgsLayerState();
    MqgsBurstFrame frame;
    frame.field = layer.lastField.load();
    // The counter does not yet include the vsync being presented: with 41 processed, this frame is
    // number 42.
    frame.frameNumber = layer.processedVSyncs.load() + 1;  // the vsync in progress
    mqgsDescribeRendererState(frame);
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(pixels, pixels + size_t(width) * size_t(height) * 4);
    std::lock_guard lock(b.mutex);
    // The frame is stored before the count drops, so a taker that sees 0 finds the last frame in
    // the list.
    b.frames.push_back(std::move(frame));
    b.armed.fetch_sub(1);
}

void mqgsDescribeRendererState(MqgsBurstFrame& frame) {
    frame.rendererState = mqgsRendererHwCounter();
    frame.targets = mqgsDescribeTextureCacheTargets();
    // Without a hardware renderer the display values stay at 0 and the flag stays false.
    const auto* renderer = dynamic_cast<const GSRendererHW*>(ActiveGSRenderer.get());
    if (!renderer) return;
    // The display rectangles of both read circuits, and whether exactly one coordinate of circuit 1's
    // framebuffer offset moved at the last update.
    const GSDisplayCircuits& d = renderer->displayCircuits;
    for (int i = 0; i < 4; ++i) {
        frame.displayValues[static_cast<size_t>(i)] = d.circuits[0].displayRect[i];
        frame.displayValues[static_cast<size_t>(4 + i)] = d.circuits[1].displayRect[i];
    }
    const GSDisplayCircuit& c = d.circuits[0];
    // The two comparisons act as an exclusive or: a move from (0, 0) to (0, 1) sets the flag, a
    // move to (1, 1) does not.
    frame.displayFlag = (c.framebufferOffset[0] != c.prevFramebufferOffset[0]) !=
                        (c.framebufferOffset[1] != c.prevFramebufferOffset[1]);
}

std::string mqgsDescribeTextureCacheTargets() {
    // A capture lists none of the texture cache's targets.
    return {};
}

int32_t mqgsRendererHwCounter() {
    const auto* renderer = dynamic_cast<const GSRendererHW*>(ActiveGSRenderer.get());
    // The video mode the vsync derives before it updates the display circuits.
    return renderer ? renderer->displayCircuits.videoMode : -1;
}

// Drops the source's row padding and overwrites any frame not yet taken, so a slow taker skips
// frames rather than queueing them.
void MqgsFrameMailbox::publish(const GSHeadlessFrame& frame) {
    if (frame.width < 1 || frame.height < 1 || !frame.pixels) return;
    const size_t rowBytes = size_t(frame.width) * 4;
    std::lock_guard lock(m_mutex);
    m_pixels.resize(rowBytes * size_t(frame.height));
    for (int32_t y = 0; y < frame.height; ++y)
        std::memcpy(m_pixels.data() + size_t(y) * rowBytes, frame.pixels + size_t(y) * frame.pitch, rowBytes);
    m_width = frame.width;
    m_height = frame.height;
    ++m_sequence;
    m_available = true;
}

bool MqgsFrameMailbox::take(MqgsPresentedFrame& frame) {
    std::lock_guard lock(m_mutex);
    // The caller's frame carries the sequence it last took; an equal number means nothing newer
    // has arrived.
    if (!m_available || m_sequence == frame.sequence) return false;
    // The swap leaves the caller's old buffer here, and the next publish reuses its storage.
    std::swap(frame.pixels, m_pixels);
    frame.width = m_width;
    frame.height = m_height;
    frame.sequence = m_sequence;
    return true;
}

void MqgsFrameMailbox::reset() {
    std::lock_guard lock(m_mutex);
    m_pixels.clear();
    m_width = m_height = 0;
    m_available = false;  // the sequence goes on, so a frame taken before is never taken again
}

MqgsFrameMailbox& mqgsFrameMailbox() {
    static MqgsFrameMailbox mailbox;
    return mailbox;
}

bool mqgsTakePresentedFrame(MqgsPresentedFrame& frame) {
    return mqgsFrameMailbox().take(frame);
}
