/*
 * Runs once per host frame to fetch the guest image, report its size, and write performance lines
 * and PNG captures when asked. CaptureState carries everything between calls: the last fetched
 * vblank and size, the last capture, and the counters at the start of the report period. With the
 * renderer on, a frame is read back only when a capture is due; with it off, the latched frame is
 * copied, padded to the staging size and uploaded once per vblank.
 */
#include "runtime/core/PerfAndCaptures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "platform/window/WindowLibrary.h"

namespace {

constexpr auto kReportPeriod = std::chrono::seconds(5);
constexpr uint32_t kMaxInterval = 120;
constexpr int kDefaultWidth = 640, kDefaultHeight = 448;

// Alpha is ignored, so opaque black counts as black; so does an empty buffer.
bool allBlack(std::span<const uint8_t> rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        if (rgba[i] != 0 || rgba[i + 1] != 0 || rgba[i + 2] != 0) return false;
    return true;
}

}  // namespace

CaptureState::CaptureState(const EnvironmentLookup& env, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      m_staging(size_t{kStagingPitch} * kStagingHeight, 0) {
    // Text that is not a number parses as 0 and is clamped to 1, a capture slot for every vblank;
    // 500 becomes 120.
    if (const char* text = env("ZOR7_CAPTURE_INTERVAL"))
        m_interval = static_cast<uint32_t>(std::clamp<unsigned long>(std::strtoul(text, nullptr, 10), 1, kMaxInterval));
    m_perfLog = env("ORUN_PERF_LOG") != nullptr;
    if (const char* dir = env("ZOR7_CAPTURE_DIR")) m_captureDir = dir;
}

// The first call only opens a period. Later calls count host frames until five seconds have
// passed, then print the differences from the saved counters and open the next period, so the
// elapsed time divided by is at least five seconds.
void CaptureState::report(GuestFrameSource& source, uint64_t vblank, bool rendererOn) {
    const auto now = m_clock();
    const auto restart = [&] {
        m_periodStarted = true;
        m_periodStart = now;
        m_periodVblank = vblank;
        m_hostFrames = 0;
        m_blackFrames = 0;
        m_lastSwaps = source.swapCount();
        m_lastCompleted = source.completedFrames();
        m_lastAudioFrames = source.audioFramesPushed();
        m_lastUnderruns = source.audioUnderruns();
        m_lastDropped = source.audioDroppedFrames();
        m_lastPadded = source.audioPaddedFrames();
    };
    if (!m_periodStarted) restart();
    ++m_hostFrames;
    if (now - m_periodStart < kReportPeriod) return;
    const double t = std::chrono::duration<double>(now - m_periodStart).count();
    const uint64_t swaps = source.swapCount(), completed = source.completedFrames();
    const uint64_t audio = source.audioFramesPushed(), underruns = source.audioUnderruns();
    const uint64_t dropped = source.audioDroppedFrames(), padded = source.audioPaddedFrames();
    printErrorLine("[perf-game] vsync={} swaps={} swap_fps={:.1f}", vblank, swaps, double(swaps - m_lastSwaps) / t);
    if (rendererOn)
        printErrorLine("[perf-gpu] vsync={} completed={} gs_fps={:.1f}", vblank, completed,
                       double(completed - m_lastCompleted) / t);
    // Taking the smaller value keeps the unsigned differences from wrapping when a counter has
    // gone down, as with a new audio stream: 12 before and 3 now prints +0.
    printErrorLine(
        "[perf] vsync={} guest_vps={:.1f} host_fps={:.1f} black_frames={} last_black(tick={} dispfbp=0x{:x} "
        "srcfbp=0x{:x}) audio_rate={:.0f} audio_underruns=+{} audio_dropped_frames=+{} audio_padded_frames=+{}",
        vblank, double(vblank - m_periodVblank) / t, double(m_hostFrames) / t, m_blackFrames, m_lastBlackVblank,
        m_lastBlackDisplayBase, m_lastBlackSourceBase, double(audio - m_lastAudioFrames) / t,
        underruns - std::min(underruns, m_lastUnderruns), dropped - std::min(dropped, m_lastDropped),
        padded - std::min(padded, m_lastPadded));
    restart();
}

void recordPerfAndCaptures(CaptureState& st, GuestFrameSource& source,
                           const std::function<void(std::span<const uint8_t>)>& upload, int& width, int& height,
                           bool capturesOn, bool rendererOn) {
    const uint64_t v = source.vblankCount();
    if (st.m_perfLog) st.report(source, v, rendererOn);

    // With an interval of 120, vblanks 240 to 359 share slot 2.
    const uint64_t slot = v / st.m_interval;
    // Leaves before the read-back when no new capture is due; width and height keep the caller's
    // values.
    if (rendererOn && (!capturesOn || slot == st.m_lastCaptureSlot)) return;

    // Several host frames can fall within one vblank. The repeats only return the known size,
    // without another fetch or upload.
    if (st.m_fetchedVblank == v && st.m_sizeKnown) {
        width = st.m_width != 0 ? int(st.m_width) : kDefaultWidth;
        height = st.m_height != 0 ? int(st.m_height) : kDefaultHeight;
        return;
    }
    st.m_fetchedVblank = v;
    bool fetched = false;
    uint32_t displayBase = 0, sourceBase = 0;
    if (rendererOn) {
        int32_t w = 0, h = 0;
        fetched = source.readRendererFrame(st.m_pixels, w, h) && w >= 1 && h >= 1;
        if (fetched) {
            st.m_width = uint32_t(w);
            st.m_height = uint32_t(h);
        }
    } else {
        source.latchDisplayFrame();
        // The source rows are 2560 bytes apart whatever the width, and are packed tightly here: a
        // 512 pixel row keeps 2048 bytes. A frame too wide or too short for that layout empties
        // the buffer and counts as not fetched. Copying inside the callback matters because the
        // frame is only lent under the lock.
        source.readLatchedFrame([&](const GuestFrameSource::Latched& frame) {
            const size_t rowBytes = size_t{frame.width} * 4;
            st.m_pixels.resize(rowBytes * frame.height);
            for (uint32_t y = 0; y < frame.height; ++y) {
                const size_t from = size_t{y} * CaptureState::kStagingPitch;
                if (from + rowBytes > frame.pixels.size() || rowBytes > CaptureState::kStagingPitch) {
                    st.m_pixels.clear();
                    return;
                }
                std::memcpy(st.m_pixels.data() + y * rowBytes, frame.pixels.data() + from, rowBytes);
            }
            fetched = !st.m_pixels.empty();
            st.m_width = frame.width;
            st.m_height = frame.height;
            displayBase = frame.displayBase;
            sourceBase = frame.sourceBase;
        });
    }

    if (!fetched) {
        if (rendererOn) return;
        // With no guest frame to show, the texture is filled with solid magenta. It uses its own
        // buffer, so m_staging keeps the last real image.
        std::vector<uint8_t> magenta(st.m_staging.size());
        for (size_t i = 0; i < magenta.size(); i += 4) {
            magenta[i] = 255;
            magenta[i + 1] = 0;
            magenta[i + 2] = 255;
            magenta[i + 3] = 255;
        }
        if (upload) upload(magenta);
        width = kDefaultWidth;
        height = kDefaultHeight;
        st.m_width = kDefaultWidth;
        st.m_height = kDefaultHeight;
        st.m_sizeKnown = true;
        return;
    }

    if (st.m_perfLog && allBlack(st.m_pixels)) {
        ++st.m_blackFrames;
        st.m_lastBlackVblank = v;
        st.m_lastBlackDisplayBase = displayBase;
        st.m_lastBlackSourceBase = sourceBase;
    }

    st.m_sizeKnown = true;
    if (!rendererOn) {
        // Clearing first keeps the edges of an earlier, larger frame from showing around a smaller
        // one.
        std::fill(st.m_staging.begin(), st.m_staging.end(), 0);
        const uint32_t rows = std::min(st.m_height, CaptureState::kStagingHeight);
        const size_t rowBytes = size_t{std::min(st.m_width, CaptureState::kStagingWidth)} * 4;
        const size_t sourcePitch = size_t{st.m_width} * 4;
        for (uint32_t y = 0; y < rows; ++y) {
            const size_t from = y * sourcePitch;
            if (from + rowBytes > st.m_pixels.size()) break;
            std::memcpy(st.m_staging.data() + size_t{y} * CaptureState::kStagingPitch, st.m_pixels.data() + from,
                        rowBytes);
        }
        if (upload) upload(st.m_staging);
    }

    width = st.m_width != 0 ? int(st.m_width) : kDefaultWidth;
    height = st.m_height != 0 ? int(st.m_height) : kDefaultHeight;
    // The pixel count must match the size exactly, since the export below is given both.
    if (!capturesOn || st.m_width == 0 || st.m_height == 0 ||
        st.m_pixels.size() != size_t{st.m_width} * st.m_height * 4)
        return;
    if (slot == st.m_lastCaptureSlot) return;
    // With the renderer on, the slot is used up even if the frame turns out black or unchanged,
    // which avoids a read-back on every following frame. With it off, the slot stays open, so a
    // later frame in it can still be captured.
    if (rendererOn) st.m_lastCaptureSlot = slot;
    if (allBlack(st.m_pixels)) return;
    // A still picture is saved once, not again for each slot.
    if (st.m_pixels == st.m_lastCaptured) return;
    st.m_lastCaptureSlot = slot;
    st.m_lastCaptured = st.m_pixels;
    const std::filesystem::path file = st.m_captureDir / fmt::format("zor7-guest-{}.png", slot);
    platform::exportImage(st.m_pixels, int(st.m_width), int(st.m_height), file.string());
}
