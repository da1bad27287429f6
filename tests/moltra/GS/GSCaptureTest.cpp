// Video capture through Debian's FFmpeg libraries on the headless device, with the recordings checked by
// ffprobe: loading, the frame ring and its back-pressure, encoding errors, the size and part-file names.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/SharedLibrary.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/GSCapture.h"
#include "moltra/GS/GSCaptureLibrary.h"
#include "tests/moltra/GS/GSFfmpegResident.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TempDir.h"

namespace {

using gs_test::LogCapture;

// The key=value lines ffprobe prints of every stream, with the frames it counted.
std::vector<std::string> probeStreams(const std::filesystem::path& file) {
    // With -count_frames ffprobe decodes the streams and counts what it read, so nb_read_frames
    // doesn't depend on a count in the container. noprint_wrappers drops the section marks, so the
    // lines of all streams land in one flat list: a match says that some stream has the value, not
    // which one.
    const auto r = testing_support::runProcess({FFPROBE, "-v", "error", "-count_frames", "-show_entries",
                                                "stream=codec_type,codec_name,width,height,nb_read_frames", "-of",
                                                "default=noprint_wrappers=1", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether a thread named "GS Capture Encoding" (cut to 15 bytes) runs, waiting up to wait for it to name
// itself.
bool encoderThreadExists(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    // The loop body comes before the deadline check, so a wait of zero still scans the threads
    // once. A thread that ends between the listing and the read leaves name empty and is passed
    // over.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == "GS Capture Enco") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class GSCaptureTest : public testing_support::HeadlessDeviceTest {
protected:
    void SetUp() override {
        gs_test::keepFfmpegResident();
        HeadlessDeviceTest::SetUp();
    }
    void TearDown() override {
        // Stopping here also covers a test that left early through a failed ASSERT, and it comes
        // before the base class takes the device down. The library namer is static state, so it is
        // reset or the next test would load through it. The fixture's members, dir among them, are
        // destroyed only after this.
        GSCapture::StopRecording();
        GSCapture::SetLibraryNamer(nullptr);
        HeadlessDeviceTest::TearDown();
    }
    // Frames of the capture size, each a colour of its own.
    bool submit(int count) {
        // Takes the size from the capture, because StartRecording may have rounded up the one it
        // was given.
        const GSSize size = GSCapture::FrameSize();
        bool all = true;
        for (int i = 0; i < count; ++i) {
            // Each step adds 0x15 to the three colour bytes: i = 12 gives 0xFCFCFC. From i = 13
            // the product carries past 24 bits (0x1121211), and the OR keeps alpha at FF, giving
            // 0xFF121211. The texture dies at the end of each pass, so SubmitFrame has to be
            // finished with it when it returns.
            std::unique_ptr<GSTexture> frame(SolidTexture(size.width, size.height, 0xFF000000u | (i * 0x151515u)));
            // A refused frame does not stop the loop; the rest are still submitted and the result
            // stays false.
            all &= GSCapture::SubmitFrame(frame.get());
        }
        return all;
    }

    testing_support::TempDir dir;
    LogCapture log;
};

TEST_F(GSCaptureTest, MissingLibrariesAreReportedAndNoRecordingStarts) {
    GSCapture::SetLibraryNamer([](const char* name, int major) {
        return SharedLibrary::GetVersionedFilename((std::string("corvane-missing-") + name).c_str(), major);
    });
    // Empties the last error first, so that the text checked below can only come from this start.
    GsHost::ClearLastError();
    EXPECT_FALSE(GSCapture::StartRecording(30.0f, {64, 48}, 4.0f / 3.0f, (dir / "m.mp4").string()));
    EXPECT_FALSE(GSCapture::IsRecording());
    EXPECT_EQ(GSCapture::LoadedFunctions(), nullptr);
    EXPECT_FALSE(encoderThreadExists());
    EXPECT_TRUE(LogCapture::has("Failed to load FFmpeg: You may be missing one or more files"));
    const std::string error = GsHost::GetLastError();
    EXPECT_NE(error.find("  libavcodec: 59\n  libavformat: 59\n  libavutil: 57\n  libswscale: 6\n"
                         "  libswresample: 4\n"),
              std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(dir / "m.mp4"));
}

TEST_F(GSCaptureTest, ALibraryOfAnotherMajorVersionIsRefused) {
    // Only swscale gets the other file; the remaining names resolve as usual. One refused library
    // is thus enough to fail the start and to leave no function table behind.
    GSCapture::SetLibraryNamer([](const char* name, int major) {
        return std::string(name) == "swscale" ? std::string(OLDER_SWSCALE)
                                              : SharedLibrary::GetVersionedFilename(name, major);
    });
    GsHost::ClearLastError();
    EXPECT_FALSE(GSCapture::StartRecording(30.0f, {64, 48}, 4.0f / 3.0f, (dir / "o.mp4").string()));
    EXPECT_EQ(GSCapture::LoadedFunctions(), nullptr);
    EXPECT_NE(GsHost::GetLastError().find("libswscale: 6\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "o.mp4"));
}

TEST_F(GSCaptureTest, TwelveFramesBecomeAnH264StreamBesideAnAudioStream) {
    const auto file = dir / "rec.mp4";
    ASSERT_TRUE(GSCapture::StartRecording(30.0f, {64, 48}, 4.0f / 3.0f, file.string()));
    EXPECT_TRUE(GSCapture::IsRecording());
    EXPECT_TRUE(GSCapture::WantsVideoFrames());
    EXPECT_TRUE(encoderThreadExists(std::chrono::seconds(5)));
    EXPECT_TRUE(submit(12));
    // The last three frames are still waiting for their map when the recording stops.
    GSCapture::StopRecording();
    EXPECT_FALSE(GSCapture::IsRecording());
    EXPECT_EQ(GSCapture::LoadedFunctions(), nullptr) << "the libraries are unloaded after a recording";
    EXPECT_TRUE(LogCapture::has("Stopped capturing audio and video to 'rec.mp4'."));

    const std::vector<std::string> streams = probeStreams(file);
    EXPECT_TRUE(hasLine(streams, "codec_name=h264"));
    EXPECT_TRUE(hasLine(streams, "width=64"));
    EXPECT_TRUE(hasLine(streams, "height=48"));
    // Nine frames reach the encoder during submit, since the fourth submission passes on the first
    // frame. The other three get into the file only because StopRecording drains the ring, so a
    // lower count points at that drain.
    EXPECT_TRUE(hasLine(streams, "nb_read_frames=12"));
    // The MP4 muxer leaves out a track that received no samples; Matroska keeps the empty audio stream.
    EXPECT_FALSE(hasLine(streams, "codec_type=audio"));
    // This second start also shows that the libraries load again after being unloaded. With two
    // frames nothing goes to the encoder before the stop, so both counted frames come from the
    // drain alone.
    ASSERT_TRUE(GSCapture::StartRecording(30.0f, {64, 48}, 4.0f / 3.0f, (dir / "rec.mkv").string()));
    EXPECT_TRUE(submit(2));
    GSCapture::StopRecording();
    const std::vector<std::string> mkv = probeStreams(dir / "rec.mkv");
    EXPECT_TRUE(hasLine(mkv, "codec_type=audio"));
    EXPECT_TRUE(hasLine(mkv, "nb_read_frames=2"));
}

// The last frame lasts as long as every other: 30 frames at 59.94 Hz average 2997/50 frames a second over
// 0.5005 s.
TEST_F(GSCaptureTest, ThirtyFramesAt5994HzLastThirtyFramesOfThatRate) {
    const auto file = dir / "rate.mp4";
    ASSERT_TRUE(GSCapture::StartRecording(59.94f, {64, 48}, 4.0f / 3.0f, file.string()));
    EXPECT_TRUE(submit(30));
    GSCapture::StopRecording();
    // Selecting only v:0 leaves one stream in the output, so each key occurs once and can index a
    // map.
    const auto r = testing_support::runProcess({FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "stream=avg_frame_rate,r_frame_rate,duration", "-of",
                                                "default=noprint_wrappers=1", file.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> fields;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(fields["r_frame_rate"], "2997/50") << r.out;
    // The average is frames over duration, so it depends on the length of the last frame. Had that
    // frame no length, 30 frames over 29 periods would give about 62 a second, while r_frame_rate
    // could still read 2997/50.
    EXPECT_EQ(fields["avg_frame_rate"], "2997/50") << r.out;
    constexpr double kFrame = 50 / 2997.0;
    // The tolerance of half a frame, about 8 ms, absorbs time base rounding but still tells 30
    // frame lengths from 29 or 31.
    EXPECT_NEAR(std::stod(fields["duration"]), 30 * kFrame, kFrame / 2) << r.out;
}

TEST_F(GSCaptureTest, TheSizeRoundsUpAndPartFilesCountOn) {
    // Digits after _part are counted up with their zero padding. A plain name counts as the first
    // part, so its successor is 002. In x_partab the suffix is no number, so the whole stem stays
    // and gets a new one.
    const std::pair<const char*, const char*> cases[] = {
        {"x_part007.mp4", "x_part008.mp4"}, {"x.mp4", "x_part002.mp4"}, {"x_partab.mp4", "x_partab_part002.mp4"}};
    for (const auto& [name, next] : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(GSCapture::StartRecording(60.0f, {1278, 719}, 16.0f / 9.0f, (dir / name).string()));
        // 1278 is already even and still grows to 1280, so the width is rounded to a coarser step
        // than two.
        EXPECT_EQ(GSCapture::FrameSize().width, 1280);
        EXPECT_EQ(GSCapture::FrameSize().height, 720);
        EXPECT_EQ(GSCapture::NextRecordingFileName(), (dir / next).string());
        GSCapture::StopRecording();
        EXPECT_EQ(GSCapture::NextRecordingFileName(), "");
    }
}

// Takes the place of avcodec_send_frame in the function table, so its signature has to match. It
// fails with a negative AVERROR code, as FFmpeg functions do, and leaves the frame alone.
int failingSend(AVCodecContext*, const AVFrame*) {
    return AVERROR(EIO);
}

TEST_F(GSCaptureTest, AnEncodingErrorEndsTheRecordingAtTheNextFrame) {
    ASSERT_TRUE(GSCapture::StartRecording(30.0f, {64, 48}, 4.0f / 3.0f, (dir / "a.mp4").string()));
    // The table exists only while a recording runs, so the swap follows StartRecording. It must
    // also precede the fourth frame, the first one that leads to a call.
    GSCapture::LoadedFunctions()->avcodec_send_frame = &failingSend;
    // The fourth frame sends the first to the encoder; a frame after the failure ends the recording.
    bool ended = false;
    // The failure happens on the encoder thread, so which submission notices it is not fixed.
    // Pausing 5 ms from the fourth frame on gives that thread about a second in all before the
    // test gives up.
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = !submit(1);
        if (!ended && i >= 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended);
    // Nobody called StopRecording here: the refused submission itself ended the recording.
    EXPECT_FALSE(GSCapture::IsRecording());
    EXPECT_TRUE(LogCapture::has("avcodec_send_frame() failed: "));
    EXPECT_TRUE(LogCapture::has("Aborted capturing audio and video due to encoding error in 'a.mp4'."));
}

// An encoder that waits at its first frame until the test opens the gate.
std::atomic<bool> gateOpen{false};
// Filled from the loaded table before gatedSend is installed, since the encoder thread calls
// through it. decltype uses only the declaration, so the test needs no link to the symbol.
decltype(&avcodec_send_frame) realSend = nullptr;
// A null frame is FFmpeg's request to flush the encoder and passes without waiting; only real
// frames are held at the gate.
int gatedSend(AVCodecContext* context, const AVFrame* frame) {
    while (frame && !gateOpen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return realSend(context, frame);
}

TEST_F(GSCaptureTest, AProducerWaitsWhenTheEncoderIsAWholeRingBehind) {
    ASSERT_TRUE(GSCapture::StartRecording(30.0f, {64, 48}, 4.0f / 3.0f, (dir / "b.mp4").string()));
    GSCaptureFunctions* f = GSCapture::LoadedFunctions();
    realSend = f->avcodec_send_frame;
    gateOpen = false;
    f->avcodec_send_frame = &gatedSend;

    std::vector<std::unique_ptr<GSTexture>> frames;
    for (int i = 0; i < 8; ++i) frames.emplace_back(SolidTexture(64, 48, 0xFF000000u | i));
    std::atomic<int> submitted{0};
    // Submitting runs on its own thread because it is expected to block, and this thread has to
    // stay free to open the gate. The textures in frames outlive it, as it is joined before they
    // go.
    std::thread producer([&] {
        for (auto& frame : frames) {
            GSCapture::SubmitFrame(frame.get());
            ++submitted;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (submitted < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above proves only that at least six submissions returned. The pause gives a seventh
    // time to slip through if the producer did not block.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Frames 1 to 6 each take a slot, and the seventh comes round to that of frame 1, which
    // gatedSend still holds. This must not be an ASSERT: returning here would destroy a joinable
    // std::thread and terminate the process.
    EXPECT_EQ(submitted, 6) << "the seventh frame needs the slot the encoder holds";
    // The gate has to open before the join, or the producer would wait for the encoder forever.
    gateOpen = true;
    producer.join();
    EXPECT_EQ(submitted, 8);
    GSCapture::StopRecording();
    // All eight frames are in the file, so the full ring delayed the producer without dropping
    // anything.
    EXPECT_TRUE(hasLine(probeStreams(dir / "b.mp4"), "nb_read_frames=8"));
}

}  // namespace
