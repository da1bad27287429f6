// Thread kernel calls: creation, start, exit, deletion, termination, suspension, sleep and wake-up, priorities,
// ready-queue rotation, wait release and status queries, on the scheduler's thread records.

#include <algorithm>
#include <vector>

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {
namespace {

// Carries out the guest's thread calls on the scheduler's EeThread records. A typical call enters
// the kernel, finds the thread named by a0, checks its state and then changes it; errors go back
// as codes in the return register. Where a change can make another thread due, the result is
// stored first and switchIfRescheduled comes last, since the caller may lose the processor there.
// Functions with a fromInterrupt flag pass it on to the scheduler, so that one body can serve a
// call and its interrupt twin.
constexpr uint32_t kThreadParamSize = 36;
constexpr uint32_t kThreadStatusSize = 48;
constexpr uint32_t kStackAlignment = 16;
constexpr int32_t kLowestPriority = 127;

// Status words of the thread status record, by EeThread::Status.
constexpr uint32_t kStatusWords[] = {1, 2, 4, 12, 8, 16};

// The thread a0 names, 0 meaning the caller.
EeThread* threadOrCaller(EeScheduler& scheduler, int32_t id) {
    return scheduler.findThread(id == 0 ? scheduler.getCurrentThreadId() : id);
}

// A stack CreateThread accepts: wholly in the scratchpad, else wholly within RDRAM by the address part of the
// record rule (no alignment needed).
bool isAcceptableStack(uint32_t stack, int32_t size) {
    // A negative size would turn into a huge unsigned one here; CreateThread refuses negative
    // sizes before it asks.
    return guest_address::recordPlace(stack, static_cast<uint64_t>(size)).has_value();
}

// Gives the wait type word of the status record. Both keyed waits count as 5, and a reason not
// listed gives 0.
uint32_t waitTypeOf(const EeThread& thread) {
    switch (thread.wait.reason) {
        case EeWait::Reason::Sleep:
            return 1;
        case EeWait::Reason::Semaphore:
            return 2;
        case EeWait::Reason::EventFlag:
            return 3;
        case EeWait::Reason::Tick:
            return 4;
        case EeWait::Reason::Keyed:
        case EeWait::Reason::KeyedOnce:
            return 5;
        default:
            return 0;
    }
}

uint32_t waitIdOf(const EeThread& thread) {
    if (const auto* w = std::get_if<EeSemaphoreWait>(&thread.wait.values)) return static_cast<uint32_t>(w->semaphoreId);
    if (const auto* w = std::get_if<EeEventFlagWait>(&thread.wait.values)) return static_cast<uint32_t>(w->flagId);
    return 0;
}

}  // namespace

void CreateThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    // The last word read starts at 32 and ends at byte 36, the size checked here. The words at 0
    // and 24 are not used.
    const uint8_t* block = guestBlockPointer(rdram, argU32(*ctx, 0), kThreadParamSize);
    if (!block) return setReturn(*ctx, kErrorBadArgument);
    EeThreadParams params;
    params.entry = loadWord(block + 4);
    params.stack = loadWord(block + 8);
    params.stackSize = static_cast<int32_t>(loadWord(block + 12));
    params.gp = loadWord(block + 16);
    params.initPriority = static_cast<int32_t>(loadWord(block + 20));
    params.attr = loadWord(block + 28);
    params.option = loadWord(block + 32);
    if (params.stackSize < 0) return setReturn(*ctx, kErrorBadArgument);
    // A stack of 0 is accepted: StartThread then allocates one of stackSize bytes.
    if (params.stack != 0 && !isAcceptableStack(params.stack, params.stackSize))
        return setReturn(*ctx, kErrorBadArgument);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    setReturn(*ctx, scheduler.createThread(params));
}

void DeleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    uint32_t stackToFree = 0;
    const int32_t result = scheduler.deleteThread(id, &stackToFree);
    if (result == 0) {
        // The deleted thread's exit handlers are taken out and dropped without being run; on an
        // error they stay where they are.
        kernel.takeThreadExitHandlers(id);
        if (stackToFree) kernel.guestFree(stackToFree);
    }
    setReturn(*ctx, result);
}

void StartThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    EeThread* thread = scheduler.findThread(id);
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    if (thread->status != EeThread::Status::Dormant) return setReturn(*ctx, kErrorNotDormant);
    // Checked before the stack is allocated, so a start refused here leaves no memory behind.
    if (!kernel.hasRecompiledFunction(thread->entry)) return setReturn(*ctx, kErrorBadArgument);
    if (thread->stack == 0 && thread->stackSize != 0) {
        const uint32_t stack = kernel.guestMalloc(static_cast<uint32_t>(thread->stackSize), kStackAlignment);
        // The thread has not been changed yet, so it stays dormant and a later start can try
        // again.
        if (stack == 0) return setReturn(*ctx, kErrorBadArgument);
        thread->stack = stack;
        // Marks the stack as allocated by the kernel; TerminateThread frees a stack only when this
        // flag is set.
        thread->ownsStack = true;
    }
    // a1 is the argument for the new thread. The result has to be in the context before the switch
    // below, as the started thread may take the caller's place.
    setReturn(*ctx, scheduler.startThread(id, argS32(*ctx, 1), *ctx));
    scheduler.switchIfRescheduled(false);
}

// Runs the guest's exit handlers before the thread ends. Each runnable handler becomes a frame,
// and the exit itself hangs on the last frame's continuation. With two handlers there are two
// frames, and the thread exits when the second one finishes.
void exitThreadWithHandlers(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool deleteRecord) {
    KernelRuntime& kernel = requireKernel(runtime);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    std::vector<EeInvocationFrame> frames;
    uint32_t sharedStack = 0;  // the handlers run one after another, so they share one stack
    for (const ExitHandler& handler : kernel.takeThreadExitHandlers(scheduler.getCurrentThreadId())) {
        // A handler without recompiled code is skipped, so it cannot keep the thread from exiting.
        if (!kernel.hasRecompiledFunction(handler.handler)) continue;
        if (sharedStack == 0) sharedStack = scheduler.allocateInvocationStack();
        EeInvocationFrame frame;
        frame.kind = EeInvocationFrame::Kind::ThreadExit;
        frame.context = *ctx;
        frame.context.pc = handler.handler;
        frame.context.gpr[kGprA0].u64[0] = handler.argument;
        frame.context.gpr[kGprSp].s64[0] = static_cast<int32_t>(sharedStack);
        frame.context.gpr[kGprRa].u64[0] = 0;
        frames.push_back(std::move(frame));
    }
    // With no handler to run, the thread ends here. This relies on exitCurrentThread not
    // returning, as back() below needs at least one frame.
    if (frames.empty()) scheduler.exitCurrentThread(deleteRecord);
    // deleteRecord is captured by value because this function's locals may be gone when the
    // continuation runs; the scheduler is captured by reference and has to outlive the frame.
    frames.back().continuation = [&scheduler, deleteRecord](const R5900Context&, R5900Context&) {
        scheduler.exitCurrentThread(deleteRecord);
    };
    scheduler.enterInvocations(std::move(frames));
}

void ExitThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    exitThreadWithHandlers(rdram, ctx, runtime, false);
}

void ExitDeleteThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    exitThreadWithHandlers(rdram, ctx, runtime, true);
}

void TerminateThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    // A thread cannot end itself this way; ExitThread and ExitDeleteThread do that.
    if (id == 0 || id == scheduler.getCurrentThreadId()) return setReturn(*ctx, kErrorIllegalThreadId);
    EeThread* thread = scheduler.findThread(id);
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    if (thread->status == EeThread::Status::Dormant) return setReturn(*ctx, kErrorDormant);
    uint32_t stackToFree = 0;
    // The address leaves the record before the thread is finished, and the memory is freed
    // afterwards, so the record does not keep pointing to a freed stack. With the stack word at 0,
    // a later StartThread allocates a new one.
    if (thread->ownsStack) {
        stackToFree = thread->stack;
        thread->stack = 0;
        thread->ownsStack = false;
    }
    scheduler.finishThread(*thread);
    if (stackToFree) kernel.guestFree(stackToFree);
    setReturn(*ctx, 0);
}

void SuspendThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeThread* thread = threadOrCaller(scheduler, argS32(*ctx, 0));
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    if (thread->status == EeThread::Status::Dormant) return setReturn(*ctx, kErrorDormant);
    scheduler.suspendThread(*thread);
    // Answers the real id even when a0 was 0: a caller with id 5 that suspends itself gets 5. It
    // is stored now because that caller may stop running at the switch below.
    setReturn(*ctx, thread->id);
    scheduler.switchIfRescheduled(false);
}

void ResumeThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    if (id == 0) return setReturn(*ctx, kErrorIllegalThreadId);
    EeThread* thread = scheduler.findThread(id);
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    if (thread->suspendCount == 0) return setReturn(*ctx, kErrorNotSuspended);
    scheduler.resumeThread(*thread);
    setReturn(*ctx, id);
    scheduler.switchIfRescheduled(false);
}

void GetThreadId(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    setReturn(*ctx, scheduler.getCurrentThreadId());
}

void ReferThreadStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const EeThread* thread = threadOrCaller(scheduler, argS32(*ctx, 0));
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    // Twelve words make up the 48 bytes: status at 0, wait type at 36, wait id at 40 and pending
    // wake-ups at 44. Enumerator 3 of the status becomes 12 through kStatusWords, and min keeps a
    // larger value inside that table.
    const uint32_t words[kThreadStatusSize / 4] = {
        kStatusWords[std::min<size_t>(static_cast<size_t>(thread->status), std::size(kStatusWords) - 1)],
        thread->entry,
        thread->stack,
        static_cast<uint32_t>(thread->stackSize),
        thread->gp,
        static_cast<uint32_t>(thread->initPriority),
        static_cast<uint32_t>(thread->priority),
        thread->attr,
        thread->option,
        waitTypeOf(*thread),
        waitIdOf(*thread),
        static_cast<uint32_t>(thread->wakeupCount),
    };
    setReturn(*ctx, storeGuestRecord(rdram, argU32(*ctx, 1), words) ? 0 : kErrorBadArgument);
}

void SleepThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeThread* thread = scheduler.currentThread();
    // A wake-up that came before the sleep is used up instead of sleeping: a count of 2 becomes 1
    // and the call returns 0 at once.
    if (thread && thread->wakeupCount > 0) {
        --thread->wakeupCount;
        return setReturn(*ctx, 0);
    }
    // No result is stored here. The waker hands one to wakeThread: 0 from wakeupThreadImpl,
    // kErrorReleaseWait from releaseWaitThreadImpl.
    scheduler.blockCurrentThread(EeWait::Reason::Sleep);
}

void wakeupThreadImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    if (id == 0 || id == scheduler.getCurrentThreadId()) return setReturn(*ctx, kErrorIllegalThreadId);
    EeThread* thread = scheduler.findThread(id);
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    if (thread->status == EeThread::Status::Dormant) return setReturn(*ctx, kErrorDormant);
    // A thread that is not asleep, for example one waiting for a semaphore, has its count raised
    // instead, so its next SleepThread returns at once and the wake-up is not lost.
    if (thread->isWaiting() && thread->wait.reason == EeWait::Reason::Sleep)
        scheduler.wakeThread(*thread, 0, fromInterrupt);
    else
        ++thread->wakeupCount;
    setReturn(*ctx, 0);
    scheduler.switchIfRescheduled(fromInterrupt);
}

void CancelWakeupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeThread* thread = threadOrCaller(scheduler, argS32(*ctx, 0));
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    setReturn(*ctx, thread->wakeupCount);
    thread->wakeupCount = 0;
}

void iCancelWakeupThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    // 0 would mean the current thread in CancelWakeupThread; the interrupt form needs an explicit
    // id.
    if (argS32(*ctx, 0) == 0) return setReturn(*ctx, kErrorIllegalThreadId);
    CancelWakeupThread(rdram, ctx, runtime);
}

void changeThreadPriorityImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const int32_t priority = argS32(*ctx, 1);
    // Refuses 0 and 128 alike. Rotation differs: there 0 stands for the current thread's priority.
    if (priority < 1 || priority > kLowestPriority) return setReturn(*ctx, kErrorIllegalPriority);
    EeThread* thread = threadOrCaller(scheduler, argS32(*ctx, 0));
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    setReturn(*ctx, scheduler.changeThreadPriority(*thread, priority, fromInterrupt));
    scheduler.switchIfRescheduled(fromInterrupt);
}

void rotateThreadReadyQueueImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    EeThread* current = scheduler.currentThread();
    int32_t priority = argS32(*ctx, 0);
    // Without a current thread the priority stays 0, which the range check below lets through.
    if (priority == 0) priority = current ? current->priority : 0;
    if (priority < 0 || priority > kLowestPriority) return setReturn(*ctx, kErrorIllegalPriority);
    scheduler.rotateReadyQueue(priority);
    setReturn(*ctx, 0);
    scheduler.switchIfRescheduled(fromInterrupt);
}

void releaseWaitThreadImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    if (id == 0) return setReturn(*ctx, kErrorIllegalThreadId);
    EeThread* thread = scheduler.findThread(id);
    if (!thread) return setReturn(*ctx, kErrorUnknownThreadId);
    if (!thread->isWaiting()) {
        setReturn(*ctx, kErrorNotWaiting);
    } else {
        // The wait is withdrawn before the thread is woken. The code passed to wakeThread lets the
        // released thread tell this from a normal wake-up, which gives 0.
        scheduler.cancelWait(*thread);
        scheduler.wakeThread(*thread, kErrorReleaseWait, fromInterrupt);
        setReturn(*ctx, 0);
    }
    scheduler.switchIfRescheduled(fromInterrupt);
}

}  // namespace ps2_syscalls
