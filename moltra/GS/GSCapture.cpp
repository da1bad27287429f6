#include "moltra/GS/GSCapture.h"

#include "common/Console.h"

namespace GSCapture {

bool StartRecording(float, GSSize, float, const std::string& path) {
    ConsoleErrorf("GSCapture: video capture is not available on this system; '%s' was not recorded.", path.c_str());
    return false;
}

bool SubmitFrame(GSTexture*) {
    return false;
}

void StopRecording() {}

bool IsRecording() {
    return false;
}

bool WantsVideoFrames() {
    return false;
}

GSSize FrameSize() {
    return {0, 0};
}

std::string NextRecordingFileName() {
    return {};
}

}  // namespace GSCapture
