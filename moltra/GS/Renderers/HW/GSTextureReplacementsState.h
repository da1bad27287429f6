#pragma once

// The process-wide state of the texture replacements, shared by their sources (and read by their tests).

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "moltra/GS/Renderers/HW/GSTextureReplacements.h"

namespace GSTextureReplacements::detail {

// GS thread only; no lock.
struct NameState {
    std::string currentSerial;  // set by OpenForGame, emptied by CloseAll
    uint32_t openCount = 0;     // OpenForGame calls made
    std::unordered_map<TextureName, std::string, TextureNameHash> replacementIndex;  // name -> file path
    std::unordered_set<TextureName, TextureNameHash> replacementsWithoutClut;        // indexed names, CLUTHash 0
};

struct WorkerState {
    std::mutex workerLock;  // the fields below; never held while a job runs
    std::condition_variable workerWake;
    std::deque<WorkerJob> workerQueue;
    std::thread workerThread;
    bool workerRunning = false;
};

struct CompletedLoad {
    TextureName name;
    bool mipmap = false;
};

struct LoadState {
    std::mutex cacheLock;  // the three containers; may be held while workerLock is taken, never the reverse
    std::unordered_map<TextureName, ReplacementImage, TextureNameHash> replacementImageCache;
    std::unordered_map<TextureName, bool, TextureNameHash> pendingLoads;  // name -> cache only
    std::vector<CompletedLoad> completedLoads;
    bool mipWarningShown = false;  // GS thread; once per process
};

struct DumpState {
    std::mutex dumpLock;
    std::unordered_set<TextureName, TextureNameHash> dumpedNames;  // dumped or tried since ForgetDumpedNames
};

NameState& Names();
WorkerState& Worker();
LoadState& Loads();
DumpState& Dumps();

}  // namespace GSTextureReplacements::detail
