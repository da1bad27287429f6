#pragma once

// Video capture of the presented frames through the FFmpeg libraries, which are opened by file name when
// a recording starts and closed when it ends. The renderer thread starts a recording, submits every
// presented frame and stops it; one encoder thread, "GS Capture Encoding", converts and encodes the
// frames. A ring of six readback slots lets a frame's copy be mapped three submissions after it was issued.

#include <string>

#include "moltra/GS/GSLocalMemory.h"

class GSTexture;

namespace GSCapture {

// Loads the libraries (reporting "Failed to load FFmpeg" when they are missing or of another major
// version), builds the encoders the options ask for, opens the file and starts the encoder thread. The
// size is rounded up to multiples of 8.
bool StartRecording(float frameRate, GSSize size, float aspectRatio, const std::string& path);
// A frame of FrameSize() in RGBA8. False when it was dropped, and when an encoding error ended the
// recording.
bool SubmitFrame(GSTexture* texture);
// Encodes what is pending, writes the trailer and unloads the libraries.
void StopRecording();
bool IsRecording();
bool WantsVideoFrames();
GSSize FrameSize();
// The file the next part of a running recording goes to ("{title}_part{:03d}.{ext}"); empty when not
// recording.
std::string NextRecordingFileName();
// "capturing audio and video", "capturing video" or "capturing audio".
const char* ModeDescription(bool video, bool audio);

}  // namespace GSCapture
