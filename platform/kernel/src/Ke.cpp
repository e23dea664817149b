// IRQL, spin locks, dispatcher objects (events, threads), waits, fast mutexes,
// interlocked operations and system threads.
//
// All dispatcher objects share one lock, as the platform's dispatcher database does. Each
// waiting thread has a wait block naming the object it waits for; a signal wakes only the
// waiters of that object, each of which re-checks it.
#include "Internal.h"

#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <thread>
#include <time.h>

using namespace orvik::kernel;
using namespace orvik::kernel::detail;

// Header must stay the first member: KeWaitForSingleObject casts the object pointer it gets
// straight to DISPATCHER_HEADER, so a thread can be waited for like an event.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    PKSTART_ROUTINE Routine;
    PVOID Context;
    NTSTATUS ExitStatus;
};

namespace {

// IRQL is only a number kept per thread. The functions below check it and change it, but raising
// it does not stop other threads from running.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local char t_marker;               // address identifies the thread for lock ownership
thread_local PKTHREAD t_thread = nullptr; // the system thread object, when one
// Points at the jump buffer in ThreadMain's frame while the start routine runs, and is null
// otherwise; PsTerminateSystemThread jumps through it.
thread_local jmp_buf* t_exit = nullptr;

std::mutex g_dispatcherLock;

// One per thread, in g_waiters while the thread waits (under g_dispatcherLock).
struct WaitBlock {
    DISPATCHER_HEADER* object = nullptr;
    WaitBlock* next = nullptr;
    std::condition_variable wake;
};
// One block per thread is enough, because a thread waits for one object at a time and unlinks the
// block before KeWaitForSingleObject returns.
thread_local WaitBlock t_waitBlock;
WaitBlock* g_waiters = nullptr;

// Wakes the threads waiting for h; g_dispatcherLock is held.
void WakeWaiters(DISPATCHER_HEADER* h) {
    // Every waiter of h is notified, even for a synchronization event. The first to retake the
    // lock consumes the signal; the others find SignalState 0 and sleep on.
    for (WaitBlock* w = g_waiters; w; w = w->next)
        if (w->object == h)
            w->wake.notify_one();
}

void Unlink(WaitBlock* block) {
    // p points at the link that leads to the current block, so removing the head of the list needs
    // no special case. The caller holds g_dispatcherLock.
    for (WaitBlock** p = &g_waiters; *p; p = &(*p)->next) {
        if (*p == block) {
            *p = block->next;
            break;
        }
    }
    block->next = nullptr;
    block->object = nullptr;
}

std::mutex g_threadsLock;
std::vector<std::thread> g_threads;

ULONG_PTR Marker() {
    return (ULONG_PTR)&t_marker;
}

// Time-outs: negative values are relative, in 100 ns units; positive values are absolute
// system times (100 ns units since 1601-01-01). Answers the relative wait in 100 ns units.
LONGLONG RelativeUnits(LONGLONG value) {
    // Zero also lands here and gives no wait at all. For example, -10000000 gives 10000000 units,
    // which is one second.
    if (value <= 0)
        return -value;
    constexpr LONGLONG kEpochDifference = 116444736000000000LL; // 1601 to 1970
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Seconds are scaled by 10,000,000 and nanoseconds divided by 100, so both parts are in 100 ns
    // units before the epoch shift. An absolute time already past gives 0 rather than a negative
    // wait.
    LONGLONG systemNow = kEpochDifference + (LONGLONG)now.tv_sec * 10000000 + now.tv_nsec / 100;
    return value > systemNow ? value - systemNow : 0;
}

// Answers true when the object was signalled and consumes a synchronization signal.
bool TryAcquire(DISPATCHER_HEADER* h) {
    if (h->SignalState <= 0)
        return false;
    if (h->Type == DISPATCHER_SYNCHRONIZATION_EVENT)
        h->SignalState = 0;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// IRQL

KIRQL KeGetCurrentIrql() {
    return t_irql;
}

// Raising to the current level is allowed; asking for a lower one stops the system. The old level
// must be handed back to KeLowerIrql later.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < t_irql)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, newIrql, 0, 1);
    *oldIrql = t_irql;
    t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > t_irql)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, t_irql, newIrql, 0, 2);
    t_irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Never returns, and the checks in this file rely on that: they have no error path after the call.
// In the IRQL checks the last argument tells the call sites apart, from 1 in KeRaiseIrql to 10 in
// ThreadMain.
void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    fprintf(stderr,
            "*** STOP: 0x%08X (0x%016llX, 0x%016llX, 0x%016llX, 0x%016llX) in the kernel layer\n",
            code, (unsigned long long)p1, (unsigned long long)p2, (unsigned long long)p3,
            (unsigned long long)p4);
    // abort need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

// ---------------------------------------------------------------------------
// Spin locks: the lock word holds the owner's marker, so that a second acquire by the
// owner and a release by a non-owner stop the system instead of hanging.

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    if (t_irql < DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)lock, t_irql, 0, 3);
    ULONG_PTR me = Marker();
    for (;;) {
        // Reset on each pass, because a failed exchange overwrites expected with the current
        // owner's marker. That same value is what the self-deadlock test below compares.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        if (expected == me)
            KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, (ULONG_PTR)lock, 0, 0, 0);
        // Gives up the processor so that the holder, which may have been pre-empted, can run and
        // release the lock.
        sched_yield();
    }
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    ULONG_PTR expected = Marker();
    // On failure expected receives the word actually found, so the stop reports the real owner's
    // marker, or 0 if the lock was free.
    if (!__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        KeBugCheckEx(SPIN_LOCK_NOT_OWNED, (ULONG_PTR)lock, expected, 0, 0);
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    if (t_irql > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)lock, t_irql, 0, 4);
    // The level goes up before the lock is tried, since KeAcquireSpinLockAtDpcLevel stops the
    // system below DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
    KeAcquireSpinLockAtDpcLevel(lock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    return old;
}

// newIrql must be the level saved by the matching acquire. The lock is freed first, so it is never
// held below DISPATCH_LEVEL on this path.
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    KeReleaseSpinLockFromDpcLevel(lock);
    KeLowerIrql(newIrql);
}

// ---------------------------------------------------------------------------
// Events and waits

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    event->Header.Type = type == SynchronizationEvent ? DISPATCHER_SYNCHRONIZATION_EVENT
                                                      : DISPATCHER_NOTIFICATION_EVENT;
    event->Header.SignalState = state ? 1 : 0;
    InitializeListHead(&event->Header.WaitListHead);
}

// Signals do not add up: setting an event that is already set leaves it at 1, so two sets in a row
// can release just one waiter of a synchronization event. The result is the state before the call.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
    if (t_irql > DISPATCH_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)event, t_irql, 0, 5);
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 1;
    WakeWaiters(&event->Header);
    return old;
}

LONG KeResetEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    LONG old = event->Header.SignalState;
    event->Header.SignalState = 0;
    return old;
}

void KeClearEvent(PRKEVENT event) {
    (void)KeResetEvent(event);
}

// The answer is a snapshot; another thread may change the state as soon as the lock is dropped.
LONG KeReadStateEvent(PRKEVENT event) {
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    return event->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER timeout) {
    // A null timeout means wait without limit, while a timeout of zero only tests the object.
    // Since such a test never blocks, it is allowed up to DISPATCH_LEVEL; a real wait needs
    // APC_LEVEL or below.
    bool poll = timeout && timeout->QuadPart == 0;
    if (t_irql > APC_LEVEL && !(poll && t_irql <= DISPATCH_LEVEL))
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)object, t_irql, 0, 6);
    auto* h = (DISPATCHER_HEADER*)object;
    std::unique_lock<std::mutex> g(g_dispatcherLock);
    if (TryAcquire(h))
        return STATUS_SUCCESS;
    if (poll)
        return STATUS_TIMEOUT;
    WaitBlock* block = &t_waitBlock;
    // The block is linked under the same lock hold as the failed TryAcquire, and the condition
    // variable drops the lock only once it sleeps. A signal therefore cannot slip in between
    // unnoticed.
    block->object = h;
    block->next = g_waiters;
    g_waiters = block;
    auto signalled = [h] { return h->SignalState > 0; };
    bool ok = true;
    if (!timeout) {
        block->wake.wait(g, signalled);
    } else {
        // The deadline is fixed once on the steady clock, so early or spurious wakes do not
        // lengthen the wait. Units of 100 ns are multiplied by 100 to get nanoseconds.
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::nanoseconds(RelativeUnits(timeout->QuadPart) * 100);
        ok = block->wake.wait_until(g, until, signalled);
    }
    Unlink(block);
    if (!ok)
        return STATUS_TIMEOUT;
    // The lock has been held since the predicate saw the signal, so this cannot fail; it is called
    // to reset a synchronization event. With two waiters on one signal, the first sets the state
    // back to 0 here and the second keeps waiting.
    TryAcquire(h);
    return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    if (t_irql > APC_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, 0, t_irql, 0, 7);
    LONGLONG units = RelativeUnits(interval->QuadPart);
    struct timespec ts;
    // Splits the units into whole seconds and the rest in nanoseconds: an interval of -15000000
    // gives 1 s and 500000000 ns.
    ts.tv_sec = (time_t)(units / 10000000);
    ts.tv_nsec = (long)((units % 10000000) * 100);
    // nanosleep writes the time left back into ts when a signal interrupts it, so the next pass
    // sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
    return STATUS_SUCCESS;
}

namespace orvik::kernel::detail {

void SignalObject(DISPATCHER_HEADER* header) {
    std::lock_guard<std::mutex> g(g_dispatcherLock);
    header->SignalState = 1;
    WakeWaiters(header);
}

} // namespace orvik::kernel::detail

// ---------------------------------------------------------------------------
// Fast mutexes: Count 1 means free. A release sets the event once; a waiter woken by it
// retries, and one that loses the race waits for the winner's release.

void ExInitializeFastMutex(PFAST_MUTEX m) {
    m->Count = 1;
    m->Owner = nullptr;
    m->Contention = 0;
    m->OldIrql = 0;
    KeInitializeEvent(&m->Event, SynchronizationEvent, FALSE);
}

void ExAcquireFastMutex(PFAST_MUTEX m) {
    if (t_irql > APC_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)m, t_irql, 0, 8);
    // A relaxed load is enough, because only this thread ever stores its own marker. Without the
    // check, a second acquire by the owner would wait for itself forever.
    if (__atomic_load_n(&m->Owner, __ATOMIC_RELAXED) == (PVOID)Marker())
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1001, (ULONG_PTR)m, 0, 0);
    // The old level stays in a local until the mutex is owned, as m->OldIrql belongs to the
    // current holder and writing it earlier would spoil that holder's release.
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    for (;;) {
        LONG expected = 1;
        if (__atomic_compare_exchange_n(&m->Count, &expected, 0, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        // Counts failed attempts, not threads: a waiter that wakes and loses the race again adds
        // another one.
        __atomic_add_fetch(&m->Contention, 1, __ATOMIC_RELAXED);
        // The event may still be set from an earlier release that nobody waited for. The wait then
        // returns at once, and the loop simply tries Count again.
        KeWaitForSingleObject(&m->Event, Executive, KernelMode, FALSE, nullptr);
    }
    __atomic_store_n(&m->Owner, (PVOID)Marker(), __ATOMIC_RELAXED);
    m->OldIrql = old;
}

// Never waits. A caller that already owns the mutex gets FALSE here, where ExAcquireFastMutex
// would stop the system.
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX m) {
    if (t_irql > APC_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)m, t_irql, 0, 9);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    LONG expected = 1;
    if (!__atomic_compare_exchange_n(&m->Count, &expected, 0, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        // Failure must leave the caller at the level it came with.
        KeLowerIrql(old);
        return FALSE;
    }
    __atomic_store_n(&m->Owner, (PVOID)Marker(), __ATOMIC_RELAXED);
    m->OldIrql = old;
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX m) {
    if (__atomic_load_n(&m->Owner, __ATOMIC_RELAXED) != (PVOID)Marker())
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x1002, (ULONG_PTR)m, 0, 0);
    // OldIrql is read and Owner cleared before Count becomes 1. From then on another thread can
    // own the mutex and write both fields, so touching them later would damage its state.
    KIRQL old = (KIRQL)m->OldIrql;
    __atomic_store_n(&m->Owner, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&m->Count, 1, __ATOMIC_RELEASE);
    // Must follow the store to Count: a waiter woken earlier would use up the signal, find the
    // mutex still taken and go back to sleep with no further wake for this release.
    KeSetEvent(&m->Event, 0, FALSE);
    KeLowerIrql(old);
}

// ---------------------------------------------------------------------------
// Interlocked operations

LONG InterlockedIncrement(LONG volatile* v) {
    return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedDecrement(LONG volatile* v) {
    return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(LONG volatile* v, LONG x) {
    return __atomic_exchange_n(v, x, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile* v, LONG x) {
    return __atomic_fetch_add(v, x, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* v, LONG x, LONG cmp) {
    // On a mismatch the builtin writes the current value into cmp; on a match cmp already equals
    // it. Either way cmp ends as the old value: with 7 stored, comparing with 7 swaps and returns
    // 7, comparing with 3 leaves it and returns 7.
    __atomic_compare_exchange_n(v, &cmp, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
LONG InterlockedOr(LONG volatile* v, LONG x) {
    return __atomic_fetch_or(v, x, __ATOMIC_SEQ_CST);
}
LONG InterlockedAnd(LONG volatile* v, LONG x) {
    return __atomic_fetch_and(v, x, __ATOMIC_SEQ_CST);
}
PVOID InterlockedExchangePointer(PVOID volatile* v, PVOID x) {
    return __atomic_exchange_n(v, x, __ATOMIC_SEQ_CST);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* v, PVOID x, PVOID cmp) {
    __atomic_compare_exchange_n(v, &cmp, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;
}
LONG ReadNoFence(LONG const volatile* v) {
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}
void WriteNoFence(LONG volatile* v, LONG x) {
    __atomic_store_n(v, x, __ATOMIC_RELAXED);
}
UCHAR ReadUCharNoFence(UCHAR const volatile* v) {
    return __atomic_load_n(v, __ATOMIC_RELAXED);
}
void WriteUCharNoFence(UCHAR volatile* v, UCHAR x) {
    __atomic_store_n(v, x, __ATOMIC_RELAXED);
}
LONG ReadAcquire(LONG const volatile* v) {
    return __atomic_load_n(v, __ATOMIC_ACQUIRE);
}
void KeMemoryBarrier() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// The caller must not already hold the lock, or the acquire stops the system.
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // Read before the insertion, so the answer is the entry that was first until now. Null tells
    // the caller that the list was empty.
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertTailList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KeReleaseSpinLock(lock, old);
    return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // An empty list gives null, tested under the same lock hold as the removal.
    PLIST_ENTRY e = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, old);
    return e;
}

// ---------------------------------------------------------------------------
// System threads

namespace {

void ThreadMain(PKTHREAD thread) {
    t_thread = thread;
    t_irql = PASSIVE_LEVEL;
    jmp_buf exitPoint;
    t_exit = &exitPoint;
    // setjmp gives 0 on the direct call and 1 when PsTerminateSystemThread jumps back, so a
    // routine that returns and one that terminates itself share the cleanup below.
    if (setjmp(exitPoint) == 0)
        thread->Routine(thread->Context);
    t_exit = nullptr;
    if (t_irql != PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, (ULONG_PTR)thread, t_irql, 0, 10);
    // Signals while this thread still holds its reference, so the header stays valid even if the
    // handle's reference has gone. Nothing here resets a thread's state, so later waits succeed at
    // once.
    SignalObject(&thread->Header);
    t_thread = nullptr;
    ObfDereferenceObject(thread); // the thread's own reference
}

} // namespace

NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE routine, PVOID context) {
    if (!handle || !routine)
        return STATUS_INVALID_PARAMETER;
    auto* t = (PKTHREAD)CreateObject(ObjectKind::Thread, sizeof(_KTHREAD), kTagThread, nullptr);
    if (!t)
        return STATUS_INSUFFICIENT_RESOURCES;
    t->Header.Type = DISPATCHER_THREAD;
    t->Header.SignalState = 0;
    InitializeListHead(&t->Header.WaitListHead);
    t->Routine = routine;
    t->Context = context;
    // Taken before the thread starts, as ThreadMain drops its reference at the end and might
    // finish before this function returns.
    ObfReferenceObject(t); // one for the handle, one for the running thread
    *handle = InsertObjectHandle(t);
    std::lock_guard<std::mutex> g(g_threadsLock);
    g_threads.emplace_back(ThreadMain, t);
    return STATUS_SUCCESS;
}

// Does not return to its caller: control resumes in ThreadMain. It works only on threads started
// by PsCreateSystemThread while their routine runs; elsewhere it stops the system.
NTSTATUS PsTerminateSystemThread(NTSTATUS status) {
    if (!t_thread || !t_exit)
        KeBugCheckEx(INVALID_PROCESS_ATTACH_ATTEMPT, 0, 0, 0, 0x51);
    t_thread->ExitStatus = status;
    longjmp(*t_exit, 1);
}

// Null on threads that were not started by PsCreateSystemThread.
PKTHREAD KeGetCurrentThread() {
    return t_thread;
}

namespace orvik::kernel::detail {

void JoinSystemThreads() {
    std::vector<std::thread> all;
    {
        std::lock_guard<std::mutex> g(g_threadsLock);
        // The list is moved out under the lock and joined without it, so a thread being joined can
        // still create another one without blocking on g_threadsLock. Threads added after the swap
        // are left for a later call.
        all.swap(g_threads);
    }
    for (auto& t : all)
        if (t.joinable())
            t.join();
}

} // namespace orvik::kernel::detail
