// Semaphore kernel calls on the scheduler's semaphore records.

#include "runtime/abi/GuestArgs.h"
#include "runtime/kernel/KernelCalls.h"
#include "runtime/kernel/KernelErrors.h"
#include "runtime/kernel/KernelRuntime.h"

namespace ps2_syscalls {
namespace {

// Six words, of which CreateSema reads those at offsets 4, 8, 16 and 20.
constexpr uint32_t kSemaParamSize = 24;
constexpr uint32_t kSemaStatusSize = 24;

}  // namespace

void CreateSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    KernelRuntime& kernel = requireKernel(runtime);
    const uint8_t* block = creationRecord(rdram, *ctx, kSemaParamSize);
    // A bad record is answered before the kernel is entered, so the scheduler is not involved.
    if (!block) return setReturn(*ctx, kErrorBadArgument);
    EeScheduler& scheduler = enterKernel(kernel, rdram, *ctx);
    // The offsets agree with the record ReferSemaStatus writes: initial count at 8, maximum at 4,
    // attr at 16, option at 20. The word at 8 is passed before the one at 4, so keep that order.
    setReturn(*ctx, scheduler.createSemaphore(static_cast<int32_t>(loadWord(block + 8)),
                                              static_cast<int32_t>(loadWord(block + 4)), loadWord(block + 16),
                                              loadWord(block + 20)));
}

void deleteSemaImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    // The result is stored before the possible switch, so it is already in the caller's context if
    // another thread runs next.
    setReturn(*ctx, scheduler.deleteSemaphore(argS32(*ctx, 0), fromInterrupt));
    scheduler.switchIfRescheduled(fromInterrupt);
}

void signalSemaImpl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool fromInterrupt) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    setReturn(*ctx, scheduler.signalSemaphore(argS32(*ctx, 0), fromInterrupt));
    // Signalling may make a waiting thread ready; the switch comes last, once the signaller's
    // result is in place.
    scheduler.switchIfRescheduled(fromInterrupt);
}

void WaitSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    EeSemaphore* semaphore = scheduler.findSemaphore(id);
    if (!semaphore) return setReturn(*ctx, kErrorUnknownSemaphoreId);
    // A free unit is taken at once and the call returns the id without blocking.
    if (semaphore->count > 0) {
        --semaphore->count;
        return setReturn(*ctx, id);
    }
    // The thread joins the back of the waiter list before it blocks, so that a signal can find it.
    // The count stays as it is, and no result is set on this path here.
    semaphore->waiters.push_back(scheduler.getCurrentThreadId());
    scheduler.blockCurrentThread(EeWait::Reason::Semaphore, EeSemaphoreWait{id});
}

void PollSema(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const int32_t id = argS32(*ctx, 0);
    EeSemaphore* semaphore = scheduler.findSemaphore(id);
    if (!semaphore) return setReturn(*ctx, kErrorUnknownSemaphoreId);
    // Polling never queues the thread. With a count of 1, the first poll returns the id and leaves
    // 0, and the second gets the error.
    if (semaphore->count == 0) return setReturn(*ctx, kErrorSemaphoreZero);
    --semaphore->count;
    setReturn(*ctx, id);
}

void ReferSemaStatus(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    EeScheduler& scheduler = enterKernel(requireKernel(runtime), rdram, *ctx);
    const EeSemaphore* semaphore = scheduler.findSemaphore(argS32(*ctx, 0));
    if (!semaphore) return setReturn(*ctx, kErrorUnknownSemaphoreId);
    // The waiter count is the list's current length, so it includes threads queued by WaitSema.
    // The array size, 24 / 4 = 6, must match the six values.
    const uint32_t words[kSemaStatusSize / 4] = {static_cast<uint32_t>(semaphore->count),
                                                 static_cast<uint32_t>(semaphore->maxCount),
                                                 static_cast<uint32_t>(semaphore->initCount),
                                                 static_cast<uint32_t>(semaphore->waiters.size()),
                                                 semaphore->attr,
                                                 semaphore->option};
    // The result is 0 on success, unlike the calls above that return the id; a failed store to the
    // guest address gives the bad-argument error.
    setReturn(*ctx, storeGuestRecord(rdram, argU32(*ctx, 1), words) ? 0 : kErrorBadArgument);
}

}  // namespace ps2_syscalls
