#pragma once
// A CPU backend attached to a 4 MiB local memory of its own, and builders for the records it draws.

#include <pthread.h>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/gscpu/GSRasterBackend.h"

namespace gscpu_test {

struct AttachedBackend {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGsLocalMemoryBytes);
    GSCpuBackend backend;

    AttachedBackend() { backend.AttachMemory(vram.data(), static_cast<uint32_t>(vram.size())); }
};

inline constexpr uint64_t kZtstAlways = uint64_t{1} << 17;

inline uint32_t floatBits(float f) {
    return std::bit_cast<uint32_t>(f);
}

inline GsVertex vertex(float x, float y, uint32_t rgba = 0x80FF'FFFF, double z = 0) {
    GsVertex v;
    v.x = x;
    v.y = y;
    v.z = z;
    v.r = static_cast<uint8_t>(rgba);
    v.g = static_cast<uint8_t>(rgba >> 8);
    v.b = static_cast<uint8_t>(rgba >> 16);
    v.a = static_cast<uint8_t>(rgba >> 24);
    return v;
}

// A primitive drawing into a 64 x 64 PSMCT32 frame at block 0 (width 1), scissor over the whole frame, depth test
// ALWAYS into a PSMZ32 buffer at page 100, no offset.
inline GsPrimitiveRecord record(uint8_t type, std::initializer_list<GsVertex> vertices) {
    GsPrimitiveRecord r;
    r.prim.type = type;
    uint8_t i = 0;
    for (const GsVertex& v : vertices) r.vertices[i++] = v;
    r.vertexCount = i;
    r.context.fbw = 1;
    r.context.scax1 = 63;
    r.context.scay1 = 63;
    r.context.zbp = 100;
    r.context.zpsm = 0x30;
    r.context.test = kZtstAlways;
    r.textureWidth = 1;
    r.textureHeight = 1;
    return r;
}

// Samples a PSMCT32 texture at block bp, width 1, 64 x 64, nearest, DECAL with the texel's alpha.
inline void texture(GsPrimitiveRecord& r, uint32_t tbp0, uint8_t psm = kPsmCt32) {
    r.prim.tme = 1;
    r.context.tex0.tbp0 = tbp0;
    r.context.tex0.tbw = 1;
    r.context.tex0.psm = psm;
    r.context.tex0.tw = 6;
    r.context.tex0.th = 6;
    r.context.tex0.tfx = 1;
    r.context.tex0.tcc = 1;
    r.textureWidth = 64;
    r.textureHeight = 64;
}

// Every pixel of the 64 x 64 frame at block 0 that is not zero.
inline std::set<std::pair<int, int>> litPixels(GSCpuBackend& backend, uint32_t fbp = 0) {
    std::set<std::pair<int, int>> lit;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            if (backend.ReadPixel(kPsmCt32, fbp * 32, 1, x, y) != 0)
                lit.insert({static_cast<int>(x), static_cast<int>(y)});
    return lit;
}

// A band-job hook that holds the thread running the first band job it sees until released, or throws once from
// the job of band 0.
class BandJobGate {
public:
    enum class Mode { Pass, Hold, ThrowOnce };

    void install(GSCpuBackend& backend) {
        backend.SetBandJobHook([this](uint32_t band) { onJob(band); });
    }
    void setMode(Mode mode) {
        std::lock_guard lock(m_mutex);
        m_mode = mode;
    }
    // Waits (up to 10 s) until a job is held or has thrown.
    bool waitEntered() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::thread::id heldThread() {
        std::lock_guard lock(m_mutex);
        return m_heldThread;
    }
    // The name of the held thread as pthread_getname_np reports it.
    std::string heldThreadName() {
        std::lock_guard lock(m_mutex);
        return m_heldThreadName;
    }

private:
    void onJob(uint32_t band) {
        std::unique_lock lock(m_mutex);
        if (m_mode == Mode::Hold) {
            m_mode = Mode::Pass;
            m_entered = true;
            m_heldThread = std::this_thread::get_id();
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            m_heldThreadName = name;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_released; });
        } else if (m_mode == Mode::ThrowOnce && band == 0) {
            m_mode = Mode::Pass;
            m_entered = true;
            m_changed.notify_all();
            throw std::runtime_error("band job failed");
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Mode m_mode = Mode::Pass;
    bool m_entered = false;
    bool m_released = false;
    std::thread::id m_heldThread;
    std::string m_heldThreadName;
};

// A flat sprite over a 256 x 256 frame at FBP fbp: enough pixels for its batch to be drawn in bands.
inline GsPrimitiveRecord bigSprite(uint32_t rgba = 0x8000'00FF, uint32_t fbp = 0) {
    GsPrimitiveRecord r = record(6, {vertex(0, 0, rgba), vertex(256, 256, rgba)});
    r.context.fbp = fbp;
    r.context.fbw = 4;
    r.context.scax1 = r.context.scay1 = 255;
    return r;
}

// An 8 x 8 PSMT8H sprite sampling the pages of the PSMCT24 frame it draws into (FBP 0): a batch holding it is
// tracked and, being small, drawn as one job on the thread that launches it.
inline GsPrimitiveRecord selfSampledSprite(float size = 8) {
    GsPrimitiveRecord r = record(6, {vertex(0, 0), vertex(size, size)});
    r.context.psm = kPsmCt24;
    texture(r, 0, kPsmT8H);
    r.prim.fst = 1;
    r.vertices[1].u = static_cast<uint16_t>(size * 16);
    r.vertices[1].v = static_cast<uint16_t>(size * 16);
    return r;
}

}  // namespace gscpu_test
