#pragma once

// Video capture of the presented frames. Recording is not available on this system: no encoder library is
// loaded, a start is refused, and the capture never records or asks for frames.

#include <string>

#include "moltra/GS/GSLocalMemory.h"

class GSTexture;

namespace GSCapture {

// Refused: logs why and answers false.
bool StartRecording(float frameRate, GSSize size, float aspectRatio, const std::string& path);
// A frame of FrameSize() in RGBA8; false while not recording.
bool SubmitFrame(GSTexture* texture);
void StopRecording();
bool IsRecording();
bool WantsVideoFrames();
GSSize FrameSize();
// The file the next part of a running recording goes to; empty when not recording.
std::string NextRecordingFileName();

}  // namespace GSCapture
