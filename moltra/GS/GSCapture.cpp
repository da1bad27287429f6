/*
 * Records the renderer's pictures to a file through FFmpeg libraries loaded at run time.
 * StartRecording builds the output and its encoders and starts an encoder thread. SubmitFrame
 * copies each picture into a ring of readback slots and maps an earlier copy, which the thread
 * then converts, encodes and writes. One mutex guards the shared state and is released around
 * maps, encoding and the join, so a slot's state tells who may touch it. FinishRecording drains
 * the ring, joins the thread, flushes the encoders and writes the trailer, in that order; it also
 * cleans up after a failed start.
 */
#include "moltra/GS/GSCapture.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/Console.h"
#include "common/PathUtil.h"
#include "common/SharedLibrary.h"
#include "common/TextUtil.h"
#include "common/Threading.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSCaptureLibrary.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSTexture.h"

namespace GSCapture {
namespace {

constexpr const char* kCameraIcon = "\xef\x80\xb0";  // U+F030 of the icon font
constexpr const char* kVideoIcon = "\xef\x80\xbd";   // U+F03D
constexpr const char* kStopIcon = "\xef\x93\xa2";    // U+F4E2
// Has to be larger than kMapDelay. Three slots can hold copies waiting for their map, which leaves
// three that can be queued for the encoder before SubmitFrame must wait for a free one.
constexpr uint32_t kRingSlots = 6;
constexpr uint32_t kMapDelay = 3;            // submissions between a frame's copy and its map
constexpr uint32_t kAudioRingFrames = 4800;  // stereo frames of two floats
// The block length used for encoders that take frames of any size, for which frame_size is not a
// length to go by.
constexpr int kVariableFrameSamples = 64;
constexpr int kErrorTextBytes = 128;
constexpr float kErrorSeconds = 15.0f;
constexpr float kNoticeSeconds = 5.0f;

std::string defaultLibraryName(const char* name, int major) {
    return SharedLibrary::GetVersionedFilename(name, major);
}

// The mutex covers loading, unloading and the namer. fn() returns the table without taking it, so
// code that calls through the table depends on the libraries staying loaded meanwhile.
struct Libraries {
    std::mutex mutex;
    SharedLibrary avutil, avcodec, avformat, swscale, swresample;
    bool loaded = false;
    GSCaptureFunctions fn{};
    GSCapture::LibraryNamer namer = &defaultLibraryName;
};

Libraries& libraries() {
    static Libraries l;
    return l;
}

// A slot goes from 0 to 1 in SubmitFrame, to 2 in ProcessPendingFrame and back to 0 in the encoder
// thread. Its readback texture stays with it and is used again while the picture size is
// unchanged.
struct FrameSlot {
    std::unique_ptr<GSDownloadTexture> readback;
    int64_t frameNumber = 0;
    uint32_t state = 0;  // 0 free, 1 copy pending, 2 queued for encoding
};

struct CaptureState {
    std::mutex mutex;
    std::condition_variable frameReady;  // the encoder thread waits on it
    std::condition_variable slotFreed;   // producers and the stop path wait on it

    bool running = false;
    // Set by the encoder thread when a frame fails. From then on the thread discards queued slots
    // without encoding them, and the next SubmitFrame ends the recording. It is atomic because the
    // thread tests it with the mutex released.
    std::atomic<bool> encodingError{false};
    std::string path;
    int32_t width = 0, height = 0;

    AVFormatContext* output = nullptr;
    AVCodecContext* videoContext = nullptr;
    AVStream* videoStream = nullptr;
    AVFrame* convertedFrame = nullptr;
    AVFrame* hwFrame = nullptr;
    // Null means software encoding. encodeVideo tests this pointer to decide whether a converted
    // frame still has to be uploaded.
    AVBufferRef* hwDevice = nullptr;
    AVBufferRef* hwFrames = nullptr;
    SwsContext* scaler = nullptr;
    AVPacket* videoPacket = nullptr;
    AVDictionary* videoOptions = nullptr;
    // The number given to the next submitted frame. It is also that frame's timestamp, since the
    // encoder's time base is one frame long.
    int64_t nextFrame = 0;

    AVCodecContext* audioContext = nullptr;
    AVStream* audioStream = nullptr;
    AVFrame* audioFrame = nullptr;
    AVPacket* audioPacket = nullptr;
    SwrContext* resampler = nullptr;
    AVDictionary* audioOptions = nullptr;
    int bytesPerSample = 0;
    bool planar = false;
    uint32_t samplesPerFrame = 0;
    // Samples per channel already in audioFrame. It stays below samplesPerFrame between calls,
    // because a full frame is sent at once, and it carries a partly filled frame over from one
    // EncodeAudio call to the next.
    uint32_t fillPosition = 0;
    // The position of the first sample of the frame being filled. It moves on by samplesPerFrame
    // when a frame is complete, not with each copied piece.
    int64_t nextSample = 0;

    // Host audio would be written here; nothing in this system produces capture samples.
    std::vector<float> audioRing;
    uint32_t ringWrite = 0, ringRead = 0;
    std::atomic<uint32_t> ringAvailable{0};

    FrameSlot slots[kRingSlots];
    // The indices follow each other round the ring: mapIndex is encodeIndex plus queuedCount, and
    // writeIndex is mapIndex plus pendingCount, both modulo kRingSlots. After frames 0 to 4 with
    // none encoded yet, frames 0 and 1 are queued and 2 to 4 pending: encodeIndex 0, queuedCount
    // 2, mapIndex 2, pendingCount 3, writeIndex 5.
    uint32_t writeIndex = 0, pendingCount = 0, mapIndex = 0, queuedCount = 0, encodeIndex = 0;

    Threading::Thread thread;
};

CaptureState& state() {
    static CaptureState s;
    return s;
}

GSCaptureFunctions& fn() {
    return libraries().fn;
}

template <typename T>
bool resolve(const SharedLibrary& library, const char* name, T& slot) {
    return library.GetSymbol(name, &slot);
}

// The chain stops at the first missing symbol and leaves the later entries null; LoadFfmpeg then
// unloads everything, so a partly filled table is not kept. A function added to GSCaptureFunctions
// also needs an entry here, under the library that exports it.
bool resolveAll(Libraries& l) {
    GSCaptureFunctions& f = l.fn;
    const SharedLibrary &c = l.avcodec, &fo = l.avformat, &u = l.avutil, &ss = l.swscale, &sr = l.swresample;
    return resolve(c, "avcodec_find_encoder_by_name", f.avcodec_find_encoder_by_name) &&
           resolve(c, "avcodec_find_encoder", f.avcodec_find_encoder) &&
           resolve(c, "avcodec_alloc_context3", f.avcodec_alloc_context3) &&
           resolve(c, "avcodec_open2", f.avcodec_open2) && resolve(c, "avcodec_free_context", f.avcodec_free_context) &&
           resolve(c, "avcodec_send_frame", f.avcodec_send_frame) &&
           resolve(c, "avcodec_receive_packet", f.avcodec_receive_packet) &&
           resolve(c, "avcodec_parameters_from_context", f.avcodec_parameters_from_context) &&
           resolve(c, "avcodec_get_hw_config", f.avcodec_get_hw_config) &&
           resolve(c, "av_codec_iterate", f.av_codec_iterate) && resolve(c, "av_packet_alloc", f.av_packet_alloc) &&
           resolve(c, "av_packet_free", f.av_packet_free) &&
           resolve(c, "av_packet_rescale_ts", f.av_packet_rescale_ts) &&
           resolve(c, "av_packet_unref", f.av_packet_unref) && resolve(c, "avcodec_version", f.avcodec_version) &&
           resolve(fo, "avformat_alloc_output_context2", f.avformat_alloc_output_context2) &&
           resolve(fo, "avformat_new_stream", f.avformat_new_stream) &&
           resolve(fo, "avformat_write_header", f.avformat_write_header) &&
           resolve(fo, "av_guess_format", f.av_guess_format) &&
           resolve(fo, "av_interleaved_write_frame", f.av_interleaved_write_frame) &&
           resolve(fo, "av_write_trailer", f.av_write_trailer) &&
           resolve(fo, "avformat_free_context", f.avformat_free_context) &&
           resolve(fo, "avformat_query_codec", f.avformat_query_codec) && resolve(fo, "avio_open", f.avio_open) &&
           resolve(fo, "avio_closep", f.avio_closep) && resolve(fo, "avformat_version", f.avformat_version) &&
           resolve(u, "av_channel_layout_default", f.av_channel_layout_default) &&
           resolve(u, "av_channel_layout_copy", f.av_channel_layout_copy) &&
           resolve(u, "av_opt_set_chlayout", f.av_opt_set_chlayout) && resolve(u, "av_frame_alloc", f.av_frame_alloc) &&
           resolve(u, "av_frame_get_buffer", f.av_frame_get_buffer) && resolve(u, "av_frame_free", f.av_frame_free) &&
           resolve(u, "av_frame_make_writable", f.av_frame_make_writable) && resolve(u, "av_strerror", f.av_strerror) &&
           resolve(u, "av_reduce", f.av_reduce) && resolve(u, "av_dict_parse_string", f.av_dict_parse_string) &&
           resolve(u, "av_dict_get", f.av_dict_get) && resolve(u, "av_dict_free", f.av_dict_free) &&
           resolve(u, "av_opt_set_int", f.av_opt_set_int) &&
           resolve(u, "av_opt_set_sample_fmt", f.av_opt_set_sample_fmt) &&
           resolve(u, "av_compare_ts", f.av_compare_ts) &&
           resolve(u, "av_get_bytes_per_sample", f.av_get_bytes_per_sample) &&
           resolve(u, "av_sample_fmt_is_planar", f.av_sample_fmt_is_planar) && resolve(u, "av_d2q", f.av_d2q) &&
           resolve(u, "av_hwdevice_get_type_name", f.av_hwdevice_get_type_name) &&
           resolve(u, "av_hwdevice_ctx_create", f.av_hwdevice_ctx_create) &&
           resolve(u, "av_hwframe_ctx_alloc", f.av_hwframe_ctx_alloc) &&
           resolve(u, "av_hwframe_ctx_init", f.av_hwframe_ctx_init) &&
           resolve(u, "av_hwframe_transfer_data", f.av_hwframe_transfer_data) &&
           resolve(u, "av_hwframe_get_buffer", f.av_hwframe_get_buffer) &&
           resolve(u, "av_buffer_ref", f.av_buffer_ref) && resolve(u, "av_buffer_unref", f.av_buffer_unref) &&
           resolve(u, "av_get_pix_fmt_name", f.av_get_pix_fmt_name) && resolve(u, "avutil_version", f.avutil_version) &&
           resolve(ss, "sws_getCachedContext", f.sws_getCachedContext) && resolve(ss, "sws_scale", f.sws_scale) &&
           resolve(ss, "sws_freeContext", f.sws_freeContext) && resolve(ss, "swscale_version", f.swscale_version) &&
           resolve(sr, "swr_alloc", f.swr_alloc) && resolve(sr, "swr_init", f.swr_init) &&
           resolve(sr, "swr_free", f.swr_free) && resolve(sr, "swr_convert", f.swr_convert) &&
           resolve(sr, "swr_next_pts", f.swr_next_pts) && resolve(sr, "swresample_version", f.swresample_version);
}

// The records are read by this build's header layouts, so each library must be of its header's major.
bool majorsMatch(const GSCaptureFunctions& f) {
    // FFmpeg packs a version as major, minor and micro, with the major from bit 16 upwards: 5.2.1
    // is 0x050201, and the shift leaves 5. Differences in minor or micro are accepted.
    return (f.avcodec_version() >> 16) == LIBAVCODEC_VERSION_MAJOR &&
           (f.avformat_version() >> 16) == LIBAVFORMAT_VERSION_MAJOR &&
           (f.avutil_version() >> 16) == LIBAVUTIL_VERSION_MAJOR &&
           (f.swscale_version() >> 16) == LIBSWSCALE_VERSION_MAJOR &&
           (f.swresample_version() >> 16) == LIBSWRESAMPLE_VERSION_MAJOR;
}

// Library mutex held.
void UnloadFfmpeg(Libraries& l) {
    // The table is emptied before the libraries close, so that it holds no pointers into code that
    // is no longer mapped. This also runs after a load that stopped half way.
    l.fn = GSCaptureFunctions{};
    l.swresample.Close();
    l.swscale.Close();
    l.avutil.Close();
    l.avformat.Close();
    l.avcodec.Close();
    l.loaded = false;
}

bool LoadFfmpeg() {
    Libraries& l = libraries();
    std::lock_guard lock(l.mutex);
    if (l.loaded) return true;
    const auto open = [&l](SharedLibrary& library, const char* name, int major) {
        return library.Open(l.namer(name, major).c_str(), nullptr);
    };
    // avutil comes first because the other libraries depend on it. The version check comes last
    // because the version functions are themselves among the resolved symbols. The chain ends at
    // the first failure, and loaded is set only when all of it has passed.
    const bool ok = open(l.avutil, "avutil", LIBAVUTIL_VERSION_MAJOR) &&
                    open(l.avcodec, "avcodec", LIBAVCODEC_VERSION_MAJOR) &&
                    open(l.avformat, "avformat", LIBAVFORMAT_VERSION_MAJOR) &&
                    open(l.swscale, "swscale", LIBSWSCALE_VERSION_MAJOR) &&
                    open(l.swresample, "swresample", LIBSWRESAMPLE_VERSION_MAJOR) && resolveAll(l) && majorsMatch(l.fn);
    if (!ok) {
        UnloadFfmpeg(l);
        GsHost::ReportError(
            "Failed to load FFmpeg",
            fmt::format("You may be missing one or more files, or are using the incorrect version. This build of "
                        "Moltra requires:\n  libavcodec: {}\n  libavformat: {}\n  libavutil: {}\n  libswscale: {}\n"
                        "  libswresample: {}\n\nPlease see our official documentation for more information.",
                        LIBAVCODEC_VERSION_MAJOR, LIBAVFORMAT_VERSION_MAJOR, LIBAVUTIL_VERSION_MAJOR,
                        LIBSWSCALE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MAJOR));
        return false;
    }
    l.loaded = true;
    return true;
}

// The attribute makes the compiler check the arguments against the format. The code has to be an
// FFmpeg error code, and the libraries have to be loaded, since av_strerror supplies the text. The
// message gives the caller's words, the error text and the code in brackets, so callers end their
// words with a colon and a space.
__attribute__((format(gnu_printf, 2, 3))) void ReportError(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = TextUtil::PrintfToStringV(format, args);
    va_end(args);
    char text[kErrorTextBytes] = {};
    fn().av_strerror(code, text, sizeof text);
    GsHost::AddOsdMessageView("GSCaptureError", kCameraIcon, fmt::format("{}{} ({})", message, text, code),
                              kErrorSeconds);
}

void osdError(const std::string& text) {
    GsHost::AddOsdMessageView("GSCaptureError", kCameraIcon, text, kErrorSeconds);
}

// Rounds up to a multiple of 8: 641 becomes 648, while 640 stays 640. The recording can therefore
// be slightly larger than the picture, and encodeVideo scales the picture to fit.
int32_t alignUp8(int32_t v) {
    return (v + 7) & ~7;
}

// Empties the encoder after a frame was sent, because one frame can yield no packet, one or
// several. EAGAIN means that the encoder wants more input, and AVERROR_EOF that a flush is
// complete; both count as success. It runs on the encoder thread while recording and on the
// stopping thread after the join, so the two do not write to the output at the same time.
bool WritePackets(AVCodecContext* context, AVStream* stream, AVPacket* packet) {
    CaptureState& s = state();
    for (;;) {
        int result = fn().avcodec_receive_packet(context, packet);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
        if (result < 0) {
            ReportError(result, "avcodec_receive_packet() failed: ");
            return false;
        }
        // The encoder knows nothing of streams, so the packet is told here which one it belongs
        // to; the muxer sorts audio and video by this index.
        packet->stream_index = stream->index;
        // Video frames are one tick of the codec's time base apart. A packet the encoder left without a
        // duration gets that tick, or the last frame would have none and the stream would end a frame early.
        if (context->codec_type == AVMEDIA_TYPE_VIDEO && packet->duration == 0) packet->duration = 1;
        // Writing the header may have given the stream another time base than the encoder's, so
        // the times are converted for each packet. With 1/60 in the encoder and 1/15360 in the
        // stream, frame 3 becomes 768.
        fn().av_packet_rescale_ts(packet, context->time_base, stream->time_base);
        result = fn().av_interleaved_write_frame(s.output, packet);
        if (result < 0) {
            ReportError(result, "av_interleaved_write_frame() failed: ");
            return false;
        }
        fn().av_packet_unref(packet);
    }
}

// Encodes the buffered samples that belong before the given video frame, so that the sound does
// not run ahead of the picture. Samples that are left over stay in the ring, or in the partly
// filled frame, for a later call.
bool EncodeAudio(int64_t videoFrame) {
    CaptureState& s = state();
    // Read once: samples that arrive during this call wait for the next one, which keeps the loop
    // bounded.
    uint32_t remaining = s.ringAvailable.load();
    if (remaining == 0) return true;
    const GSCaptureFunctions& f = fn();
    while (remaining > 0) {
        // Stops once the next audio frame would start at or after the video frame. At 60 frames
        // and 48000 samples per second, video frame 1 lies at sample 800: with nextSample 0 the
        // loop goes on, and after one frame of 1024 samples it stops. Without a video stream there
        // is nothing to keep step with, and all samples are taken.
        if (s.videoStream &&
            f.av_compare_ts(videoFrame, s.videoContext->time_base, s.nextSample, s.audioContext->time_base) < 1)
            break;
        // The encoder may still hold a reference to the buffer sent last, so a private one is
        // obtained before the first write. It is not needed again until the frame has been sent.
        if (s.fillPosition == 0) f.av_frame_make_writable(s.audioFrame);
        // The largest piece that crosses neither the end of the ring nor the end of the frame.
        // With 1024 samples remaining, ringRead at 4700 and an empty frame of 1024, the first pass
        // takes 100, ringRead wraps to 0, and the second pass takes 924.
        const uint32_t n = std::min({remaining, kAudioRingFrames - s.ringRead, s.samplesPerFrame - s.fillPosition});
        const float* in = s.audioRing.data() + size_t{s.ringRead} * 2;
        if (s.resampler) {
            uint8_t* out[2];
            // Finds where the frame continues. A planar format has one buffer per channel, so 100
            // samples of 4 bytes are an offset of 400 in each. An interleaved one has a single
            // buffer with both channels, so 100 samples of 2 bytes are also 400, and both entries
            // point to the same place.
            for (int c = 0; c < 2; ++c)
                out[c] = s.audioFrame->data[s.planar ? c : 0] +
                         size_t{s.fillPosition} * s.bytesPerSample * (s.planar ? 1 : 2);
            const auto* source = reinterpret_cast<const uint8_t*>(in);
            if (f.swr_convert(s.resampler, out, static_cast<int>(n), &source, static_cast<int>(n)) < 0) {
                ReportError(AVERROR(EINVAL), "swr_convert() failed: ");
                return false;
            }
        } else if (s.planar) {
            auto* left = reinterpret_cast<float*>(s.audioFrame->data[0]) + s.fillPosition;
            auto* right = reinterpret_cast<float*>(s.audioFrame->data[1]) + s.fillPosition;
            for (uint32_t i = 0; i < n; ++i) {
                left[i] = in[2 * i];
                right[i] = in[2 * i + 1];
            }
        } else {
            std::memcpy(reinterpret_cast<float*>(s.audioFrame->data[0]) + size_t{s.fillPosition} * 2, in,
                        size_t{n} * 2 * sizeof(float));
        }
        s.ringRead = (s.ringRead + n) % kAudioRingFrames;
        // The space is given back only after the samples have been copied or converted out of it.
        s.ringAvailable.fetch_sub(n);
        remaining -= n;
        s.fillPosition += n;
        if (s.fillPosition == s.samplesPerFrame) {
            s.fillPosition = 0;
            s.audioFrame->pts = s.resampler ? f.swr_next_pts(s.resampler, s.nextSample) : s.nextSample;
            s.nextSample += s.samplesPerFrame;
            const int result = f.avcodec_send_frame(s.audioContext, s.audioFrame);
            if (result < 0) {
                ReportError(result, "avcodec_send_frame() for audio failed: ");
                return false;
            }
            if (!WritePackets(s.audioContext, s.audioStream, s.audioPacket)) return false;
        }
    }
    return true;
}

// Turns a mapped picture into the encoder's software format, scaling it to the recording size,
// uploads it when a hardware encoder is used, and sends it. Called on the encoder thread with the
// mutex released; the slot belongs to the thread while its state is 2.
bool encodeVideo(const FrameSlot& slot) {
    CaptureState& s = state();
    const GSCaptureFunctions& f = fn();
    const GSDownloadTexture& readback = *slot.readback;
    AVFrame* frame = s.convertedFrame;
    // An encoder can keep references to earlier frames, for reordering for example. Writing into a
    // buffer that is still shared would change a picture that has not been encoded yet.
    int result = f.av_frame_make_writable(frame);
    if (result < 0) {
        ReportError(result, "av_frame_make_writable() failed: ");
        return false;
    }
    // Gives the same scaler back while sizes and formats stay the same and builds a new one when
    // they change, so the source may change its size during a recording while the file keeps one
    // size.
    s.scaler =
        f.sws_getCachedContext(s.scaler, readback.width, readback.height, AV_PIX_FMT_RGBA, frame->width, frame->height,
                               static_cast<AVPixelFormat>(frame->format), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!s.scaler) {
        ConsoleErrorf("sws_getCachedContext() failed");
        return false;
    }
    const uint8_t* source[1] = {readback.mappedPointer};
    const int sourcePitch[1] = {static_cast<int>(readback.mappedPitch)};
    f.sws_scale(s.scaler, source, sourcePitch, 0, readback.height, frame->data, frame->linesize);
    AVFrame* sent = frame;
    if (s.hwDevice) {
        result = f.av_hwframe_transfer_data(s.hwFrame, frame, 0);
        if (result < 0) {
            ReportError(result, "av_hwframe_transfer_data() failed: ");
            return false;
        }
        sent = s.hwFrame;
    }
    sent->pts = slot.frameNumber;
    result = f.avcodec_send_frame(s.videoContext, sent);
    if (result < 0) {
        ReportError(result, "avcodec_send_frame() failed: ");
        return false;
    }
    return WritePackets(s.videoContext, s.videoStream, s.videoPacket);
}

void EncoderThreadMain() {
    Threading::NameCurrentThread("GS Capture Encoding");
    CaptureState& s = state();
    std::unique_lock lock(s.mutex);
    for (;;) {
        // The thread ends only when the queue is empty and running is false. Slots that are still
        // queued at a stop are therefore taken off first, before the join can complete.
        s.frameReady.wait(lock, [&s] { return s.queuedCount > 0 || !s.running; });
        if (s.queuedCount == 0) return;
        FrameSlot& slot = s.slots[s.encodeIndex];
        // Encoding is slow, so the mutex is released to let SubmitFrame go on. The slot is not
        // reused meanwhile, because its state and queuedCount change only after the lock is taken
        // again.
        lock.unlock();
        bool ok = true;
        if (!s.encodingError) {
            // A slot without a mapped picture is skipped rather than treated as an error. Its
            // frame number is still used up, so later pictures keep their times, and the audio
            // still advances to it.
            if (s.videoStream && slot.readback && slot.readback->mappedPointer) ok = encodeVideo(slot);
            if (ok && s.audioStream) ok = EncodeAudio(slot.frameNumber);
        }
        lock.lock();
        if (!ok) s.encodingError = true;
        // The slot is freed after a failure too; otherwise a SubmitFrame waiting for it would not
        // wake up.
        slot.state = 0;
        s.encodeIndex = (s.encodeIndex + 1) % kRingSlots;
        --s.queuedCount;
        s.slotFreed.notify_all();
    }
}

// Capture mutex held on entry and on return; released around the map.
void ProcessPendingFrame(std::unique_lock<std::mutex>& lock) {
    CaptureState& s = state();
    FrameSlot& slot = s.slots[s.mapIndex];
    // A map can wait for the GPU, so the encoder thread gets the mutex meanwhile. The slot is
    // still in state 1, which that thread does not touch.
    lock.unlock();
    if (slot.readback) {
        // A copy that is still sitting in unsubmitted commands has to be sent to the GPU first, or
        // there would be nothing for the map to wait for.
        if (slot.readback->copyIssued) slot.readback->FlushReadback();
        if (!slot.readback->Map(GSRect{0, 0, s.width, s.height}))
            ConsoleWarningf("GSCapture: Failed to map previously flushed frame.");
    }
    // A failed map still moves the slot on to the queue. This keeps the ring in order, and the
    // encoder thread decides by the mapped pointer whether there is a picture.
    lock.lock();
    --s.pendingCount;
    ++s.queuedCount;
    slot.state = 2;
    s.mapIndex = (s.mapIndex + 1) % kRingSlots;
    s.frameReady.notify_one();
}

// Each pointer is tested, so this works for a set-up that stopped at any step. The FFmpeg
// functions that take an address also clear the pointer; the scaler and the output context are
// passed by value and cleared through exchange. The output context goes after the encoders and
// takes its streams with it, so these are only set to null.
void freeEncoders() {
    CaptureState& s = state();
    const GSCaptureFunctions& f = fn();
    if (s.scaler) f.sws_freeContext(std::exchange(s.scaler, nullptr));
    if (s.videoPacket) f.av_packet_free(&s.videoPacket);
    if (s.convertedFrame) f.av_frame_free(&s.convertedFrame);
    if (s.hwFrame) f.av_frame_free(&s.hwFrame);
    if (s.hwFrames) f.av_buffer_unref(&s.hwFrames);
    if (s.hwDevice) f.av_buffer_unref(&s.hwDevice);
    if (s.videoContext) f.avcodec_free_context(&s.videoContext);
    s.videoStream = nullptr;  // owned by the output context
    if (s.resampler) f.swr_free(&s.resampler);
    if (s.audioPacket) f.av_packet_free(&s.audioPacket);
    if (s.audioFrame) f.av_frame_free(&s.audioFrame);
    if (s.audioContext) f.avcodec_free_context(&s.audioContext);
    s.audioStream = nullptr;
    if (s.output) f.avformat_free_context(std::exchange(s.output, nullptr));
    if (s.videoOptions) f.av_dict_free(&s.videoOptions);
    if (s.audioOptions) f.av_dict_free(&s.audioOptions);
}

// Capture mutex held; released around the join of the encoder thread. Also clears a failed start.
void FinishRecording(std::unique_lock<std::mutex>& lock) {
    CaptureState& s = state();
    const GSCaptureFunctions& f = fn();
    // running is set only after the file header has been written, so it also tells whether there
    // is a thread to join and a trailer to write. After a failed start just the closing and
    // freeing below remain to be done.
    const bool wasRunning = s.running;
    if (wasRunning) {
        const char* mode = GSCapture::ModeDescription(s.videoStream != nullptr, s.audioStream != nullptr);
        const std::string name(PathUtil::GetFileName(s.path));
        if (s.encodingError) {
            GsHost::AddOsdMessageView("GSCapture", kStopIcon,
                                      fmt::format("Aborted {} due to encoding error in '{}'.", mode, name),
                                      kNoticeSeconds);
        } else {
            while (s.pendingCount > 0) ProcessPendingFrame(lock);
            // An encoding error ends this wait as well. The remaining slots are then discarded by
            // the thread, and the join below waits for that.
            s.slotFreed.wait(lock, [&s] { return s.queuedCount == 0 || s.encodingError; });
            GsHost::AddOsdMessageView("GSCapture", kStopIcon, fmt::format("Stopped {} to '{}'.", mode, name),
                                      kNoticeSeconds);
        }
        // Changed under the mutex and before the notification, because the encoder thread tests it
        // as its condition for leaving.
        s.running = false;
        if (s.thread.IsStarted()) {
            ConsoleInfof("GSCapture: Stopping encoder thread.");
            s.frameReady.notify_all();
            // The thread needs the mutex to come out of its wait and to put back its slot. Joining
            // with the mutex held would block both threads for good.
            lock.unlock();
            s.thread.Join();
            lock.lock();
        }

        // Drops the readback textures, so a recording has to be stopped while the device that made
        // them still exists.
        for (FrameSlot& slot : s.slots) slot = FrameSlot{};
        s.writeIndex = s.pendingCount = s.mapIndex = s.queuedCount = s.encodeIndex = 0;
        s.ringWrite = s.ringRead = 0;
        s.ringAvailable = 0;
        s.fillPosition = 0;
        s.path.clear();
        s.encodingError = false;

        if (s.videoContext) {
            // A null frame tells the encoder that no more input follows, and it then hands out the
            // packets it held back. This has to come after the join, because the thread used the
            // same context, and before the trailer, after which no packet can be written.
            const int result = f.avcodec_send_frame(s.videoContext, nullptr);
            if (result < 0)
                ReportError(result, "avcodec_send_frame() for video EOS failed: ");
            else
                WritePackets(s.videoContext, s.videoStream, s.videoPacket);
        }
        if (s.audioContext) {
            const int result = f.avcodec_send_frame(s.audioContext, nullptr);
            if (result < 0)
                ReportError(result, "avcodec_send_frame() for audio EOS failed: ");
            else
                WritePackets(s.audioContext, s.audioStream, s.audioPacket);
        }
        if (const int result = f.av_write_trailer(s.output); result < 0)
            ReportError(result, "av_write_trailer() failed: ");
    }

    // pb is set only once avio_open has succeeded. The file is closed after the trailer, which is
    // still written through it, and before the output context that holds pb is freed.
    if (s.output && s.output->pb)
        if (const int result = f.avio_closep(&s.output->pb); result < 0) ReportError(result, "avio_closep() failed: ");
    freeEncoders();

    // Comes after freeEncoders, which still calls through the function table. After a failed start
    // the libraries stay loaded for the next attempt.
    if (wasRunning) {
        Libraries& l = libraries();
        std::lock_guard libraryLock(l.mutex);
        UnloadFfmpeg(l);
    }
}

// A codec without a format list gets the preferred format unchecked; otherwise a preferred format
// that is not listed gives way to the first one. The scaler cannot write VAAPI surfaces, so NV12
// is used in their place and uploaded later. A list with only VAAPI thus gives NV12.
AVPixelFormat choosePixelFormat(const AVCodec* codec, AVPixelFormat preferred) {
    const AVPixelFormat* list = codec->pix_fmts;
    if (!list || *list == AV_PIX_FMT_NONE) return preferred;
    const AVPixelFormat* end = list;
    while (*end != AV_PIX_FMT_NONE) ++end;
    const AVPixelFormat chosen = std::find(list, end, preferred) != end ? preferred : list[0];
    return chosen == AV_PIX_FMT_VAAPI ? AV_PIX_FMT_NV12 : chosen;
}

// Null means that the codec has no hardware configuration and encodes in software. A first entry
// that names no format or the chosen one is taken at once. Otherwise the later entries are
// searched for the chosen format, and the first serves when none matches.
const AVCodecHWConfig* chooseHardwareConfig(const AVCodec* codec, AVPixelFormat chosen) {
    const GSCaptureFunctions& f = fn();
    const AVCodecHWConfig* first = f.avcodec_get_hw_config(codec, 0);
    if (!first || first->pix_fmt == AV_PIX_FMT_NONE || first->pix_fmt == chosen) return first;
    for (int i = 1;; ++i) {
        const AVCodecHWConfig* c = f.avcodec_get_hw_config(codec, i);
        if (!c) return first;
        if (c->pix_fmt == chosen) return c;
    }
}

// Capture mutex held; on false the caller clears what was built.
bool setUpVideo(float frameRate, float aspectRatio) {
    CaptureState& s = state();
    const GSCaptureFunctions& f = fn();
    const GSRenderOptions& o = ActiveGSOptions;
    // The shape of one pixel, which makes the aligned size show at the wanted aspect ratio. For
    // 640 x 448 shown at 4:3 it is 1.3333 / 1.4286, about 0.933, so pixels are slightly narrower
    // than high.
    const double sampleAspect = aspectRatio / (static_cast<double>(s.width) / s.height);

    const AVCodec* codec = nullptr;
    if (!o.VideoCaptureCodec.empty()) {
        codec = f.avcodec_find_encoder_by_name(o.VideoCaptureCodec.c_str());
        if (!codec)
            GsHost::AddOsdMessageView("GSCaptureCodecNotFound", kCameraIcon,
                                      fmt::format("Video codec {} not found, using default.", o.VideoCaptureCodec),
                                      kErrorSeconds);
    }
    if (!codec) {
        // Reached without a configured codec or when its name is unknown. H.264 is tried if the
        // container accepts it, then the container's own default codec.
        if (f.avformat_query_codec(s.output->oformat, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) == 1)
            codec = f.avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!codec) codec = f.avcodec_find_encoder(s.output->oformat->video_codec);
    }
    if (!codec) {
        osdError("Failed to find video encoder.");
        return false;
    }
    s.videoContext = f.avcodec_alloc_context3(codec);
    if (!s.videoContext) {
        osdError("Failed to allocate video codec context.");
        return false;
    }
    AVCodecContext* ctx = s.videoContext;
    ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ctx->bit_rate = int64_t{o.VideoCaptureBitrate} * 1000;
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->sample_aspect_ratio = f.av_d2q(sampleAspect, 100000);
    // One tick is one frame, reduced to lowest terms: 60 gives 10000/600000, which becomes 1/60.
    // The factor of 10000 keeps four decimals of a fractional rate.
    f.av_reduce(&ctx->time_base.num, &ctx->time_base.den, 10000, static_cast<int64_t>(frameRate * 10000.0f), INT_MAX);

    int preferredValue = AV_PIX_FMT_NV12;
    if (!o.VideoCapturePixelFormat.empty()) {
        const std::string& t = o.VideoCapturePixelFormat;
        // Text that does not start with a number leaves the value as it was, so NV12 stays the
        // preferred format.
        std::from_chars(t.data(), t.data() + t.size(), preferredValue);
    }
    const auto preferred = static_cast<AVPixelFormat>(preferredValue);
    AVPixelFormat chosen = choosePixelFormat(codec, preferred);
    ctx->pix_fmt = chosen;
    if (chosen != preferred)
        ConsoleWarningf("GSCapture: preferred pixel format (%d) was unsupported by the codec. Using (%d) instead.",
                        preferred, chosen);

    const AVCodecHWConfig* hw = chooseHardwareConfig(codec, chosen);
    int result = 0;
    if (o.UseVideoCaptureParameters) {
        result = f.av_dict_parse_string(&s.videoOptions, o.VideoCaptureParameters.c_str(), "=", ":", 0);
        if (result < 0) {
            ReportError(result, "av_dict_parse_string() for video failed: ");
            return false;
        }
    }
    if (hw) {
        const char* device = nullptr;
        // The second lookup wins when both options are given. With neither, the pointer stays null
        // and FFmpeg picks its default device. The text belongs to videoOptions, so it is used
        // before avcodec_open2 below replaces that dictionary.
        if (const AVDictionaryEntry* e = f.av_dict_get(s.videoOptions, "vaapi_device", nullptr, 0)) device = e->value;
        if (const AVDictionaryEntry* e = f.av_dict_get(s.videoOptions, "hwaccel_device", nullptr, 0)) device = e->value;
        if (ConsoleMaxLevel() >= kLevelInfo)
            ConsoleWriteFormatted(kLevelInfo, kColorBoldGreen, "Trying to use {}:{} for video encoding.",
                                  f.av_hwdevice_get_type_name(hw->device_type), device ? device : "default");
        // No failure in this block ends the recording. Each one leaves hwDevice null, which gives
        // the notice below and selects software encoding.
        result = f.av_hwdevice_ctx_create(&s.hwDevice, hw->device_type, device, nullptr, 0);
        if (result < 0) {
            ReportError(result, "av_hwdevice_ctx_create() failed: ");
        } else if (!(s.hwFrames = f.av_hwframe_ctx_alloc(s.hwDevice))) {
            ConsoleErrorf("s_video_hw_frames() failed");
            f.av_buffer_unref(&s.hwDevice);
        } else {
            auto* frames = reinterpret_cast<AVHWFramesContext*>(s.hwFrames->data);
            // format is what the encoder reads, the hardware surface where the configuration names
            // one; sw_format is the layout of the frames that encodeVideo uploads.
            frames->format = hw->pix_fmt == AV_PIX_FMT_NONE ? chosen : hw->pix_fmt;
            frames->sw_format = chosen;
            frames->width = s.width;
            frames->height = s.height;
            result = f.av_hwframe_ctx_init(s.hwFrames);
            if (result < 0) {
                ReportError(result, "av_hwframe_ctx_init() failed: ");
                f.av_buffer_unref(&s.hwFrames);
                f.av_buffer_unref(&s.hwDevice);
            } else {
                // The encoder gets a reference of its own, since freeing the context releases it
                // while freeEncoders releases hwFrames separately.
                ctx->hw_frames_ctx = f.av_buffer_ref(s.hwFrames);
                if (hw->pix_fmt != AV_PIX_FMT_NONE) ctx->pix_fmt = hw->pix_fmt;
            }
        }
        if (!s.hwDevice)
            GsHost::AddOsdMessageView("GSCaptureHWError", kCameraIcon,
                                      "Failed to create hardware encoder, using software encoding.", kErrorSeconds);
    }
    // Some containers keep the codec's headers once in the file header instead of in the stream.
    // The encoder has to know this before it is opened.
    if (s.output->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Looked up before the open, because avcodec_open2 removes the options it has used from the
    // dictionary. When the user set this option, the format is read back from the context
    // afterwards, so that the frames match the encoder.
    const bool pixelFormatOption = f.av_dict_get(s.videoOptions, "pixel_format", nullptr, 0) != nullptr;
    result = f.avcodec_open2(ctx, codec, &s.videoOptions);
    if (result < 0) {
        ReportError(result, "avcodec_open2() for video failed: ");
        return false;
    }
    if (pixelFormatOption) chosen = ctx->pix_fmt;

    s.convertedFrame = f.av_frame_alloc();
    if (!s.convertedFrame) {
        ReportError(AVERROR(ENOMEM), "Failed to allocate frame: ");
        return false;
    }
    s.convertedFrame->format = chosen;
    s.convertedFrame->width = s.width;
    s.convertedFrame->height = s.height;
    result = f.av_frame_get_buffer(s.convertedFrame, 0);
    if (result < 0) {
        ReportError(result, "av_frame_get_buffer() for converted frame failed: ");
        return false;
    }
    if (s.hwDevice) {
        s.hwFrame = f.av_frame_alloc();
        if (!s.hwFrame) {
            ReportError(AVERROR(ENOMEM), "Failed to allocate frame: ");
            return false;
        }
        s.hwFrame->format = ctx->pix_fmt;
        s.hwFrame->width = s.width;
        s.hwFrame->height = s.height;
        result = f.av_hwframe_get_buffer(s.hwFrames, s.hwFrame, 0);
        if (result < 0) {
            ReportError(result, "av_frame_get_buffer() for HW frame failed: ");
            return false;
        }
    }
    s.videoStream = f.avformat_new_stream(s.output, nullptr);
    if (!s.videoStream) {
        ReportError(AVERROR(ENOMEM), "avformat_new_stream() for video failed: ");
        return false;
    }
    if (f.avcodec_parameters_from_context(s.videoStream->codecpar, ctx) < 0) {
        ReportError(AVERROR(ENOMEM), "avcodec_parameters_from_context() for video failed: ");
        return false;
    }
    // A proposal to the muxer, which may pick another time base when the header is written;
    // WritePackets converts for that reason.
    s.videoStream->time_base = ctx->time_base;
    s.videoStream->sample_aspect_ratio = ctx->sample_aspect_ratio;
    s.videoPacket = f.av_packet_alloc();
    if (!s.videoPacket) {
        ReportError(AVERROR(ENOMEM), "av_packet_alloc() for video failed: ");
        return false;
    }
    s.nextFrame = 0;
    return true;
}

bool setUpAudio() {
    CaptureState& s = state();
    const GSCaptureFunctions& f = fn();
    const GSRenderOptions& o = ActiveGSOptions;
    s.ringWrite = s.ringRead = 0;
    s.ringAvailable = 0;
    if (s.audioRing.empty()) s.audioRing.assign(size_t{kAudioRingFrames} * 2, 0.0f);

    const AVCodec* codec = nullptr;
    if (!o.AudioCaptureCodec.empty()) {
        codec = f.avcodec_find_encoder_by_name(o.AudioCaptureCodec.c_str());
        if (!codec)
            GsHost::AddOsdMessageView("GSCaptureCodecNotFound", kCameraIcon,
                                      fmt::format("Audio codec {} not found, using default.", o.AudioCaptureCodec),
                                      kErrorSeconds);
    }
    if (!codec) codec = f.avcodec_find_encoder(s.output->oformat->audio_codec);
    if (!codec) {
        osdError("Failed to find audio encoder.");
        return false;
    }
    s.audioContext = f.avcodec_alloc_context3(codec);
    if (!s.audioContext) {
        osdError("Failed to allocate audio codec context.");
        return false;
    }
    AVCodecContext* ctx = s.audioContext;
    const int sampleRate = GsHost::GetAudioSampleRate();
    ctx->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx->bit_rate = int64_t{o.AudioCaptureBitrate} * 1000;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLT;
    ctx->sample_rate = sampleRate;
    // One tick is one sample, so nextSample serves directly as an audio time.
    ctx->time_base = {1, sampleRate};
    f.av_channel_layout_default(&ctx->ch_layout, 2);

    int result = 0;
    if (const AVSampleFormat* formats = codec->sample_fmts; formats && *formats != AV_SAMPLE_FMT_NONE) {
        bool hasFloat = false;
        // Float is kept where the codec lists it, because the ring holds float samples and no
        // conversion is needed then. Otherwise the codec's first format is used with a resampler
        // that changes only the sample format; both sides have the same rate and two channels.
        for (const AVSampleFormat* p = formats; *p != AV_SAMPLE_FMT_NONE; ++p) hasFloat |= *p == AV_SAMPLE_FMT_FLT;
        if (!hasFloat) {
            ConsoleWriteFormatted(kLevelInfo, kColorDefault,
                                  "Audio codec '{}' does not support float samples, using default.", codec->name);
            ctx->sample_fmt = formats[0];
            s.resampler = f.swr_alloc();
            if (!s.resampler) {
                ReportError(AVERROR(ENOMEM), "swr_alloc() failed: ");
                return false;
            }
            const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            f.av_opt_set_chlayout(s.resampler, "in_chlayout", &stereo, 0);
            f.av_opt_set_chlayout(s.resampler, "out_chlayout", &stereo, 0);
            f.av_opt_set_int(s.resampler, "in_channel_count", 2, 0);
            f.av_opt_set_int(s.resampler, "in_sample_rate", sampleRate, 0);
            f.av_opt_set_sample_fmt(s.resampler, "in_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
            f.av_opt_set_int(s.resampler, "out_channel_count", 2, 0);
            f.av_opt_set_int(s.resampler, "out_sample_rate", sampleRate, 0);
            f.av_opt_set_sample_fmt(s.resampler, "out_sample_fmt", ctx->sample_fmt, 0);
            result = f.swr_init(s.resampler);
            if (result < 0) {
                ReportError(result, "swr_init() failed: ");
                return false;
            }
        }
    }
    if (o.UseAudioCaptureParameters) {
        result = f.av_dict_parse_string(&s.audioOptions, o.AudioCaptureParameters.c_str(), "=", ":", 0);
        if (result < 0) {
            ReportError(result, "av_dict_parse_string() for audio failed: ");
            return false;
        }
    }
    if (s.output->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    result = f.avcodec_open2(ctx, codec, &s.audioOptions);
    if (result < 0) {
        ReportError(result, "avcodec_open2() for audio failed: ");
        return false;
    }
    // Read after the open, since the encoder fills in frame_size only then. A length of 0 would
    // keep EncodeAudio from making progress, and one that reaches the ring's size is refused as
    // well.
    const int frameSize =
        (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? kVariableFrameSamples : ctx->frame_size;
    if (frameSize < 1 || frameSize >= static_cast<int>(kAudioRingFrames)) {
        ReportError(AVERROR(EINVAL), "Audio frame size %d exceeds buffer size %u", frameSize, kAudioRingFrames);
        return false;
    }
    s.samplesPerFrame = static_cast<uint32_t>(frameSize);
    s.bytesPerSample = f.av_get_bytes_per_sample(ctx->sample_fmt);
    s.planar = f.av_sample_fmt_is_planar(ctx->sample_fmt) != 0;
    s.fillPosition = 0;

    s.audioFrame = f.av_frame_alloc();
    if (!s.audioFrame) {
        ReportError(AVERROR(ENOMEM), "Failed to allocate audio frame: ");
        return false;
    }
    s.audioFrame->format = ctx->sample_fmt;
    s.audioFrame->nb_samples = frameSize;
    // The frame's buffers are sized from the format, the sample count and this layout, so all
    // three are set before the buffer is requested.
    f.av_channel_layout_copy(&s.audioFrame->ch_layout, &ctx->ch_layout);
    result = f.av_frame_get_buffer(s.audioFrame, 0);
    if (result < 0) {
        ReportError(result, "av_frame_get_buffer() for audio frame failed: ");
        return false;
    }
    s.audioStream = f.avformat_new_stream(s.output, nullptr);
    if (!s.audioStream) {
        ReportError(AVERROR(ENOMEM), "avformat_new_stream() for audio failed: ");
        return false;
    }
    if (f.avcodec_parameters_from_context(s.audioStream->codecpar, ctx) < 0) {
        ReportError(AVERROR(ENOMEM), "avcodec_parameters_from_context() for audio failed: ");
        return false;
    }
    s.audioStream->time_base = ctx->time_base;
    s.audioPacket = f.av_packet_alloc();
    if (!s.audioPacket) {
        ReportError(AVERROR(ENOMEM), "av_packet_alloc() for audio failed: ");
        return false;
    }
    s.nextSample = 0;
    return true;
}

}  // namespace

// Null unless a complete load has succeeded. The pointer leads to the shared table, which is
// emptied when a recording ends, so it should not be kept past that.
GSCaptureFunctions* LoadedFunctions() {
    Libraries& l = libraries();
    std::lock_guard lock(l.mutex);
    return l.loaded ? &l.fn : nullptr;
}

// Takes effect at the next load; libraries that are already loaded stay as they are. Null brings
// the default names back.
void SetLibraryNamer(LibraryNamer namer) {
    Libraries& l = libraries();
    std::lock_guard lock(l.mutex);
    l.namer = namer ? namer : &defaultLibraryName;
}

const char* ModeDescription(bool video, bool audio) {
    if (video && audio) return "capturing audio and video";
    if (video) return "capturing video";
    return "capturing audio";
}

bool StartRecording(float frameRate, GSSize size, float aspectRatio, const std::string& path) {
    ConsoleInfof("Recommended resolution: %d x %d, DAR for muxing: %.4f", size.width, size.height, aspectRatio);
    if (path.empty() || !LoadFfmpeg()) return false;

    CaptureState& s = state();
    const GSCaptureFunctions& f = fn();
    const GSRenderOptions& o = ActiveGSOptions;
    std::unique_lock lock(s.mutex);
    FinishRecording(lock);
    s.width = alignUp8(size.width);
    s.height = alignUp8(size.height);
    s.path = path;

    // Shared by the failures below. FinishRecording frees whatever the steps so far have built, so
    // a step can fail without undoing the ones before it.
    const auto fail = [&] {
        FinishRecording(lock);
        s.path.clear();
        return false;
    };
    const AVOutputFormat* format = f.av_guess_format(nullptr, path.c_str(), nullptr);
    if (!format) {
        ConsoleWriteFormatted(kLevelInfo, kColorError, "Failed to get output format for '{}'", path);
        return fail();
    }
    int result = f.avformat_alloc_output_context2(&s.output, format, nullptr, path.c_str());
    if (result < 0) {
        ReportError(result, "avformat_alloc_output_context2() failed: ");
        return fail();
    }
    if (o.CaptureVideo && !setUpVideo(frameRate, aspectRatio)) return fail();
    if (o.CaptureAudio && !setUpAudio()) return fail();
    // Opened only after both encoders are ready, so that a wrong codec or option does not create
    // or empty a file. The header follows, because it describes the streams that the set-ups
    // added.
    result = f.avio_open(&s.output->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
        ReportError(result, "avio_open() failed: ");
        return fail();
    }
    result = f.avformat_write_header(s.output, nullptr);
    if (result < 0) {
        ReportError(result, "avformat_write_header() failed: ");
        return fail();
    }

    GsHost::AddOsdMessageView("GSCapture", kVideoIcon,
                              fmt::format("Starting {} to '{}'.", ModeDescription(o.CaptureVideo, o.CaptureAudio),
                                          PathUtil::GetFileName(path)),
                              kNoticeSeconds);
    // Set before the thread starts: with an empty queue and running false the thread would leave
    // at once. The mutex is held until this function returns, so the thread begins its wait only
    // then.
    s.running = true;
    ConsoleInfof("GSCapture: Starting encoder thread.");
    if (!s.thread.Start(&EncoderThreadMain)) {
        ConsoleErrorf("GSCapture: the encoder thread could not be started.");
        return fail();
    }
    return true;
}

bool SubmitFrame(GSTexture* texture) {
    CaptureState& s = state();
    std::unique_lock lock(s.mutex);
    // An error found by the encoder thread is acted on here, on the submitting thread, because
    // FinishRecording joins the encoder thread and so cannot run on it.
    if (s.encodingError) {
        FinishRecording(lock);
        return false;
    }
    if (!s.running || !texture || !ActiveGSDevice) return false;
    // Mapping three submissions later gives the GPU time to finish the copy. Frames 0, 1 and 2
    // only fill slots; frame 3 finds pendingCount at 3 and first maps and queues frame 0, then
    // takes slot 3. From there on each submission maps one earlier frame.
    if (s.pendingCount >= kMapDelay) ProcessPendingFrame(lock);
    FrameSlot& slot = s.slots[s.writeIndex];
    // When the encoder falls behind, this blocks the caller rather than dropping a picture. Frame
    // 6, for example, waits here until frame 0 has left slot 0.
    s.slotFreed.wait(lock, [&slot] { return slot.state == 0; });

    if (!slot.readback || slot.readback->width != texture->width || slot.readback->height != texture->height) {
        slot.readback.reset();
        slot.readback = ActiveGSDevice->NewReadbackTexture(static_cast<uint32_t>(texture->width),
                                                           static_cast<uint32_t>(texture->height), texture->format);
        if (!slot.readback) {
            ConsoleErrorf("GSCapture: Failed to create %dx%d readback texture, dropping frame.", texture->width,
                          texture->height);
            // Returns before any index or frame number has moved, so the next submission tries the
            // same slot again and the file shows no gap.
            return false;
        }
    }
    const GSRect whole{0, 0, texture->width, texture->height};
    slot.readback->CopyRectFromTexture(whole, texture, whole, 0, true);
    slot.frameNumber = s.nextFrame++;
    slot.state = 1;
    s.writeIndex = (s.writeIndex + 1) % kRingSlots;
    ++s.pendingCount;
    return true;
}

void StopRecording() {
    CaptureState& s = state();
    std::unique_lock lock(s.mutex);
    FinishRecording(lock);
}

bool IsRecording() {
    CaptureState& s = state();
    std::lock_guard lock(s.mutex);
    return s.running;
}

bool WantsVideoFrames() {
    CaptureState& s = state();
    std::lock_guard lock(s.mutex);
    return s.running && s.videoStream != nullptr;
}

// Gives the size after rounding to multiples of 8. Rounding it again changes nothing, so a
// recording restarted with this size gets the same one.
GSSize FrameSize() {
    CaptureState& s = state();
    std::lock_guard lock(s.mutex);
    return {s.width, s.height};
}

// A title without a part number gets _part002, so clip becomes clip_part002, and that in turn
// becomes clip_part003. The last marker in the title counts, and only when nothing but digits
// follows it: clip_partA becomes clip_partA_part002.
std::string NextRecordingFileName() {
    CaptureState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.running) return {};
    const std::string_view extension = PathUtil::GetExtension(s.path);
    std::string_view title = PathUtil::GetFileTitle(s.path);
    uint64_t part = 2;
    constexpr std::string_view kMarker = "_part";
    if (const size_t at = title.rfind(kMarker); title.size() >= 5 && at != std::string_view::npos) {
        const std::string_view digits = title.substr(at + kMarker.size());
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            uint32_t number = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            // No digits, or a number too large for 32 bits, counts as part 1, so the next file is
            // part 2. The sum below is made in 64 bits so that the largest 32-bit number does not
            // wrap to 0.
            if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) number = 1;
            part = uint64_t{number} + 1;
            title = title.substr(0, at);
        }
    }
    return PathUtil::ReplaceFileName(s.path, fmt::format("{}_part{:03d}.{}", title, part, extension));
}

}  // namespace GSCapture
