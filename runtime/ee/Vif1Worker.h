#pragma once
// The optional VIF1 worker: a host thread, "VIF1 worker", that takes the VIF1 and GIF DMA data of each channel
// start off the "GameThread" and runs the VIF1-started VU1 programs, while the guest goes on. Every guest-visible
// point that could see its work first waits for it at a barrier and then retires its channel completions into the
// DMA controller. There is one worker per process; it runs only in the mode the run operation chooses.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class PS2Memory;

// Why a barrier is taken; the order is the worker's statistics index.
enum class Vif1BarrierKind : uint8_t { Vu1Mem, VifReg, GifStat, VifFifo, GifSubmit, Sync, Vsync, Other };
inline constexpr size_t kVif1BarrierKinds = 8;

// One piece of work: the GIF and VIF1 data of a channel start, or a task (a VU1 program).
struct Vif1Job {
    PS2Memory* memory = nullptr;  // where a DMA job's data goes
    std::vector<std::vector<uint8_t>> gifPieces;
    std::vector<std::vector<uint8_t>> vif1Pieces;
    uint8_t completeVif1 = 0;
    uint8_t completeGif = 0;
    std::function<void()> task;  // empty for DMA jobs
};

// What the worker reaches of the runtime: the set of hooks it installs when it chooses the mode.
struct Vif1RuntimeHooks {
    // Posts the scheduler event of type 3 with the tag 'VIF1' (any thread).
    std::function<void()> postCompletionEvent;
    // The VU1 recompiler bridge: runs a program (start address 0xFFFFFFFF continues) with the given FBRST word and
    // VPU status word; false when it declines.
    std::function<bool(uint32_t fbrst, uint32_t* vpuStat, uint32_t start, uint32_t top, uint32_t itop)>
        runRecompiledVu1;
    // Runs a program on the runtime's own VU1 unit (no start address: continue).
    std::function<void(uint32_t fbrst, uint32_t* vpuStat, std::optional<uint32_t> start, uint32_t top, uint32_t itop)>
        runVu1;
};

// The line (without its end) the run operation prints for its choice: threaded only when the thread is asked for (ORUN_VIF1_THREAD
// starting with '1') and the host VU1 is on (ORUN_VU1_MQVU set).
std::string vif1ModeLine(bool threadRequested, bool hostVu1);
// Stops a running worker, records the runtime's hooks, zeroes the FBRST snapshot and the worker's VPU status word,
// and sets the mode and whether statistics lines are written.
void setVif1WorkerMode(bool threaded, bool statistics, Vif1RuntimeHooks hooks);
bool vif1WorkerMode();

// Queues a job, starting the thread on first use. Throws std::system_error when the thread cannot be created.
void vif1SubmitJob(Vif1Job job);
// With the mode on: on the worker the task runs at once, elsewhere it is queued and waited for; true. False with
// the mode off: the caller runs the program itself.
bool runOrQueueVu1Job(std::function<void()> task);

// Waits until every job submitted so far has finished, then retires their completions. Does nothing with the mode
// off, on the worker, or before the worker started.
void vif1Barrier(Vif1BarrierKind kind);
// Moves finished channel completions into the DMA controller: D_STAT, the interrupt list, and CHCR once the
// channel has nothing in flight.
void vif1RetireCompletions();
// Stops the thread after the jobs queued so far have run, forgets the runtime and turns the mode off.
void stopVif1Worker();
// True when the worker is on and started and the caller is not the worker thread itself.
bool vif1WorkerServesCaller();
// True on the worker thread.
bool vif1OnWorkerThread();
// Channel starts of VIF1 (1) or GIF (2) handed to the worker and not yet retired.
uint32_t vif1InFlight(unsigned channel);
// A CHCR read that showed STR because the worker still runs the channel (counted with statistics).
void vif1CountBusyRead();

// A VU1 program started by VIF1's MSCAL/MSCALF (at a byte address) or continued by MSCNT, run or queued by the
// worker; false when the caller must run it through its own hook.
bool ps2Vif1Mscal(uint32_t startAddress, uint32_t top, uint32_t itop);
bool ps2Vif1Mscnt(uint32_t top, uint32_t itop);

// The FBRST word of the current guest thread, copied by the scheduler at every vblank for the worker's VU1 runs.
void setVif1FbrstSnapshot(uint32_t fbrst);
// The scheduler's 'VIF1' event: true when the mode is on and a runtime is recorded, and the next completion may
// post the event again; the caller then retires the completions and delivers the DMA interrupts.
bool acknowledgeVif1CompletionEvent();

// A test knob: the default unless ZOR7_HIDDEN_PROBE and `name` are both set; then `name`'s decimal value (leading
// blanks and a sign allowed, reading stops at the first other character, 0 without a digit) clamped to 0-8000.
int32_t readHiddenTestKnob(const char* name, int32_t fallback);

// What the worker has counted since it started (for tests and the benchmark).
struct Vif1WorkerCounters {
    bool started = false;
    bool stopRequested = false;
    uint64_t submittedJobs = 0;
    uint64_t finishedJobs = 0;
    uint64_t postedCompletions = 0;
    uint64_t retiredCompletions = 0;
};
Vif1WorkerCounters vif1WorkerCounters();
