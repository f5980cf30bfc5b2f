// Clock, scheduling, IRQL, spin locks, dispatcher objects, waits, timers, DPCs and system threads.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

using namespace ksim;

namespace ksim
{
// The state shared by the simulated kernel. Nearly all of it is read and written with g.M held;
// functions whose names end in Locked, and the wait machinery below, expect the caller to hold
// that lock already.
Kernel g;

namespace
{
// Thrown by PsTerminateSystemThread and caught in RunThreadBody, so that ending a thread from deep
// inside its routine unwinds the frames in between and then takes the same path as a normal
// return.
struct ThreadExit
{
    NTSTATUS Status;
};

thread_local Context t_ctx;
thread_local Context* t_fiberCtx = nullptr; // the context of the fiber running on this OS thread
std::thread g_timerThread;
std::vector<std::thread> g_dpcThreads; // with more than one processor the timer thread only expires timers
// KsimReset reads this when it starts the free-running kernel, so a new count adds or drops DPC
// threads only at the next reset, while KeQueryActiveProcessorCount reports it at once.
ULONG g_processors = 1;
// Set under g.M by StopTimerThread and tested under the same lock by the timer and DPC loops, so a
// thread about to wait cannot miss it.
bool g_timerStop = false;
_KTHREAD* g_timerKThread = nullptr;
_EPROCESS g_systemProcess;

// The list head is linked to itself, so its pointers are not null from here on. CheckHeader uses
// just that to tell an initialised object from zeroed memory.
void InitHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state)
{
    h->Type = type;
    h->Absolute = 0;
    h->Size = 0;
    h->Inserted = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

// Thread objects of contexts the kernel does not own (test, idle, timer, DPC and foreign threads). A reset
// frees those of the generation before, unless a system thread of an earlier generation was left parked (it
// may still point at them): from then on they are kept for the process's lifetime.
std::vector<_KTHREAD*>& g_contextThreads = *new std::vector<_KTHREAD*>(); // never destroyed
bool g_threadsParked = false;
// System threads whose routine has returned and that still hold their own reference: their waiters may
// already have woken.
std::atomic<int> g_threadsLeaving{0};

// Needs g.M. Once a thread was left parked, the list is neither freed nor cleared and goes on
// growing with each generation, because the parked thread may still follow pointers to these
// objects.
void ReleaseContextThreadsLocked()
{
    if (g_threadsParked)
        return;
    for (_KTHREAD* t : g_contextThreads)
        ObfDereferenceObject(t);
    g_contextThreads.clear();
}

// Needs g.M, which guards the id counter and the list. The list takes over the creation reference;
// PsCreateSystemThread takes its object off the list again, since a system thread lives by its own
// reference and its handle. `sim` decides whether the deterministic scheduler hands the thread the
// baton or the thread runs freely.
_KTHREAD* NewThreadObject(const char* name, bool sim)
{
    auto* t = ObCreate<_ETHREAD>(&g_ThreadType, ObDestroyAs<_ETHREAD>);
    g_contextThreads.push_back(t);
    InitHeader(&t->Header, ThreadObject, 0);
    t->Id = g.NextThreadId++;
    t->Name = name;
    t->Sim = sim;
    t->Process = &g_systemProcess;
    t->Generation = g.Generation;
    return t;
}

std::string ThreadName(_KTHREAD* t)
{
    return t ? t->Name : std::string("?");
}
} // namespace

PEPROCESS SystemProcess()
{
    return &g_systemProcess;
}

// Time is counted in units of 100 ns from the reset. In free-running mode 1 ms of real time is
// 1,000,000 ns / 100 = 10,000 units; in deterministic mode the value stands still until the
// scheduler or a stall moves it.
ULONGLONG NowLocked()
{
    if (g.Mode == KsimDeterministic)
        return g.VirtualNow;
    auto d = std::chrono::steady_clock::now() - g.Epoch;
    return (ULONGLONG)(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100);
}

// A per-OS-thread shortcut to the current context. CurSlow fills it, SwitchFiber repoints it, and
// KsimReset clears it for the calling thread.
constinit thread_local Context* t_current = nullptr;

// Finds the context of the running fiber, or else that of the OS thread, and renews it if it has
// no thread or belongs to an earlier generation. The first use in a process starts a deterministic
// kernel.
Context& CurSlow()
{
    Context* p = t_fiberCtx;
    Context& c = p ? *p : t_ctx;
    if (c.Thread == nullptr || c.Generation != g.Generation)
    {
        if (!g.Initialised)
            KsimReset(KsimDeterministic);
        // Tested again because KsimReset has just filled the context of the OS thread that called
        // it: the very first caller therefore becomes the test thread and not a foreign one.
        if (c.Thread == nullptr || c.Generation != g.Generation)
        {
            std::lock_guard<std::mutex> lk(g.M);
            // A thread the kernel did not create: it runs freely beside the simulated threads.
            c = Context();
            c.Thread = NewThreadObject("foreign", false);
            c.Generation = g.Generation;
        }
    }
    t_current = &c;
    return c;
}

} // namespace ksim

// ---------------------------------------------------------------------------------------------------------------
// Fibers of the deterministic scheduler. Its simulated threads run one at a time, so they share the OS thread
// that hosts the test thread: each system thread is a fiber with a stack of its own, and the baton passes by
// a context switch on that OS thread instead of a wake-up and a wait of two OS threads. A switch happens only
// inside the scheduler, with the dispatcher lock held; the context switched to goes on holding it. The
// ThreadSanitizer build keeps one OS thread per simulated thread (it does not follow switched stacks).
namespace ksim
{
struct Fiber
{
    void* Sp = nullptr;    // its stack pointer while it is away: callee-saved registers and FP control words
    void* Stack = nullptr; // null for the host (the OS thread's own stack)
    size_t StackSize = 0;
    Context Ctx;                       // a system thread's context
    Context* CtxPtr = nullptr;         // what Cur() gives while it runs (null: the OS thread's own)
    FpCallState* Fp = nullptr;         // its driver calls (null: the OS thread's own)
    const void* StackBottom = nullptr; // for the address sanitizer
    size_t StackBytes = 0;
};
} // namespace ksim

namespace
{
#if defined(__SANITIZE_THREAD__)
constexpr bool kFibers = false;
#else
constexpr bool kFibers = true;
#endif
constexpr size_t kFiberStack = size_t(8) << 20; // reserved, not committed

// Saves the callee-saved registers and the x87 and SSE control words on the current stack, stores its stack
// pointer in *pSave, and resumes the context whose stack pointer is sp.
extern "C" void ksim_fiber_switch(void** pSave, void* sp);
// By the calling convention pSave arrives in rdi and sp in rsi. The saved frame is 16 bytes of
// control words, then six registers (48 bytes), then the return address. NewFiber builds the same
// frame by hand, so a change of order or size here must be made there too.
asm(R"(
    .pushsection .text
    .p2align 4
    .type ksim_fiber_switch, @function
ksim_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $16, %rsp
    fnstcw (%rsp)
    stmxcsr 8(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    fldcw (%rsp)
    ldmxcsr 8(%rsp)
    addq $16, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size ksim_fiber_switch, .-ksim_fiber_switch
    .popsection
)");

thread_local Fiber t_hostFiber;             // the test thread's own stack
thread_local Fiber* t_switchFrom = nullptr; // the fiber the last switch on this OS thread left
std::vector<Fiber*> g_deadFibers;           // finished fibers whose stacks go at the next switch

// The address sanitizer keeps the poison of a stack's frames after the stack goes: a later mapping at the
// same place starts clean.
void UnpoisonStack(void* pStack, size_t cb)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(pStack, cb);
#else
    (void)pStack;
    (void)cb;
#endif
}

// Must not be called for the fiber that is running, since it unmaps the stack. The fiber's Context
// goes with it, so no pointer to that context may be used afterwards.
void FreeFiber(Fiber* f)
{
    FpDeleteCallState(f->Fp);
    UnpoisonStack(f->Stack, f->StackSize);
    munmap(f->Stack, f->StackSize);
    delete f;
}

// After a switch has arrived (on the stack of the fiber switched to): the sanitizer learns the stack left,
// and the stacks of finished fibers, none of which is running now, go.
void SwitchArrived(void* pFakeStack)
{
#if defined(__SANITIZE_ADDRESS__)
    const void* bottom = nullptr;
    size_t bytes = 0;
    __sanitizer_finish_switch_fiber(pFakeStack, &bottom, &bytes);
    if (t_switchFrom)
    {
        // The bounds of the stack just left are noted so that a later switch back can announce
        // them; the host's bounds are not known in any other way. This must precede the loop
        // below, which may delete the very fiber that t_switchFrom points at.
        t_switchFrom->StackBottom = bottom;
        t_switchFrom->StackBytes = bytes;
    }
#else
    (void)pFakeStack;
#endif
    // A finished fiber puts itself on this list while it is still running on its own stack, so the
    // stack can be unmapped only here, after the switch has left it.
    while (!g_deadFibers.empty())
    {
        FreeFiber(g_deadFibers.back());
        g_deadFibers.pop_back();
    }
}

// Switches from one fiber to another (dispatcher lock held, and held on arrival); a finished fiber
// (bFinished) never comes back.
void SwitchFiber(Fiber* from, Fiber* to, bool bFinished)
{
    // The context pointers and the driver-call state are set for the target before the switch,
    // because the code after ksim_fiber_switch does not run until something switches back to
    // `from`.
    t_fiberCtx = to->CtxPtr;
    t_current = to->CtxPtr ? to->CtxPtr : &t_ctx;
    FpSetCallState(to->Fp);
    t_switchFrom = from;
    void* pFake = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    // A null save slot tells the sanitizer that the fiber being left is finished, so its fake
    // stack can be released. Otherwise the handle is kept in a local on the left fiber's stack and
    // is handed back at line's end of the round trip, when that fiber resumes.
    __sanitizer_start_switch_fiber(bFinished ? nullptr : &pFake, to->StackBottom, to->StackBytes);
#else
    (void)bFinished;
#endif
    ksim_fiber_switch(&from->Sp, to->Sp);
    SwitchArrived(pFake);
}

void FiberEntry();

// A system thread's fiber, started at its first switch.
Fiber* NewFiber(_KTHREAD* t)
{
    // Returns null if the mapping fails, which PsCreateSystemThread turns into
    // STATUS_INSUFFICIENT_RESOURCES. Until the first switch the fiber only exists as this prepared
    // stack; nothing has run on it.
    void* stack = mmap(nullptr, kFiberStack, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED)
        return nullptr;
    UnpoisonStack(stack, kFiberStack);
    mprotect(stack, 4096, PROT_NONE); // an overflow faults
    Fiber* f = new Fiber();
    f->Stack = stack;
    f->StackSize = kFiberStack;
    f->StackBottom = stack;
    f->StackBytes = kFiberStack;
    // The context is filled in now, with the thread's own generation, so that Cur() inside the new
    // fiber finds a current context and does not make a foreign thread object.
    f->Ctx.Thread = t;
    f->Ctx.Generation = t->Generation;
    f->CtxPtr = &f->Ctx;
    f->Fp = FpNewCallState();
    // The first switch pops six zero registers and the creator's floating-point control words (what a new
    // OS thread inherits) and returns into FiberEntry, which sees the stack as after a call.
    uintptr_t* sp = reinterpret_cast<uintptr_t*>(static_cast<char*>(stack) + kFiberStack);
    *--sp = 0; // FiberEntry's return address: it never returns
    *--sp = reinterpret_cast<uintptr_t>(&FiberEntry);
    for (int i = 0; i < 6; i++)
        *--sp = 0;
    // Room for the 16 bytes of control words. From the top of the stack the frame is 8 + 8 + 48 +
    // 16 = 80 bytes. The first switch consumes 72 of them and leaves the stack pointer at top - 8,
    // the alignment a function expects on entry after a call.
    sp -= 2;
    uint16_t cw;
    uint32_t mxcsr;
    asm volatile("fnstcw %0" : "=m"(cw));
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    // The offsets 0 and 8 are those from which ksim_fiber_switch loads the x87 control word and
    // MXCSR.
    memcpy(sp, &cw, sizeof cw);
    memcpy(sp + 1, &mxcsr, sizeof mxcsr);
    f->Sp = sp;
    return f;
}
} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Wait machinery (dispatcher lock held).
namespace
{
// Upper bound on the map nodes kept for reuse. Timers and waits insert and remove deadlines all
// the time, and a recycled node saves an allocation.
constexpr size_t kSpareDeadlines = 64;

void KeepDeadlineNode(std::map<DeadlineKey, Deadline>::node_type node)
{
    if (node && g.SpareDeadlines.size() < kSpareDeadlines)
        g.SpareDeadlines.push_back(std::move(node));
}
// Extracting a key that is not in the map gives an empty node, which KeepDeadlineNode ignores, so
// removing an absent deadline has no effect.
void RemoveDeadline(const DeadlineKey& key)
{
    KeepDeadlineNode(g.Deadlines.extract(key));
}
// The sequence number makes each key unique, so that several deadlines can share a due time: two
// inserted for time 5000 may get the keys {5000, 7} and {5000, 8}. The owner must keep the key, or
// its parts, to be able to remove the deadline later.
DeadlineKey InsertDeadline(ULONGLONG due, DeadlineKind kind, void* p)
{
    DeadlineKey key{due, ++g.Seq};
    if (g.SpareDeadlines.empty())
        g.Deadlines.emplace(key, Deadline{kind, p});
    else
    {
        auto node = std::move(g.SpareDeadlines.back());
        g.SpareDeadlines.pop_back();
        node.key() = key;
        node.mapped() = Deadline{kind, p};
        g.Deadlines.insert(std::move(node));
    }
    // The timer thread may be asleep until a later deadline, or without any limit, and has to
    // recompute how long to sleep.
    if (g.Mode == KsimFreeRunning)
        g.TimerCv.notify_all();
    return key;
}

// A simulated thread does not run at once: it joins the ready queue and goes on when the scheduler
// gives it the baton. SchedCv is signalled as well, for a Schedule that found nothing to run and
// is waiting for outside help. Other threads wait on their own condition variable.
void WakeThread(_KTHREAD* t)
{
    if (g.Mode == KsimDeterministic && t->Sim)
    {
        g.Ready.push_back(t);
        g.SchedCv.notify_all();
    }
    else
    {
        t->Cv.notify_all();
    }
}

// The wait state and its blocks lie on the waiter's stack and vanish when it resumes. They are
// therefore taken out of the object lists and the deadline map before the thread is woken; a link
// left behind would point into dead stack. A plain delay has no blocks, and the loop then does
// nothing.
void CompleteWait(WaitState* ws, NTSTATUS status)
{
    for (ULONG i = 0; i < ws->Count; ++i)
        RemoveEntryList(&ws->Blocks[i].Entry);
    if (ws->HasDeadline)
    {
        RemoveDeadline(ws->Key);
        ws->HasDeadline = false;
    }
    ws->Done = true;
    ws->Status = status;
    WakeThread(ws->Thread);
}

// A mutex can be taken by its owner whatever its count, which is what makes it recursive; for
// other objects only a positive signal state counts.
bool Satisfiable(DISPATCHER_HEADER* h, _KTHREAD* t)
{
    if (h->Type == MutantObject)
        return h->SignalState > 0 || reinterpret_cast<KMUTANT*>(h)->OwnerThread == t;
    return h->SignalState > 0;
}

// Applies the side effect of a satisfied wait. Synchronization events and timers reset, a
// semaphore gives up one unit, and notification objects and threads stay signalled, so they
// release every later waiter as well.
void Acquire(DISPATCHER_HEADER* h, _KTHREAD* t)
{
    switch (h->Type)
    {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        h->SignalState--;
        break;
    case MutantObject: {
        auto* m = reinterpret_cast<KMUTANT*>(h);
        // A state of 1 means free, 0 held once, -1 held twice by the same owner. The thread's
        // mutex count rises only on the step from 1 to 0, to match KeReleaseMutex, which lowers it
        // only when the state is back at 1.
        if (h->SignalState == 1)
            t->MutexesOwned++;
        m->OwnerThread = t;
        h->SignalState--;
        break;
    }
    default:
        break;
    }
}

// Satisfies waiters of an object that became signalled, in arrival order.
void SignalWaiters(DISPATCHER_HEADER* h)
{
    // Goes on while the object stays signalled, so a synchronization event releases one waiter and
    // a notification event all that can go. Completing a wait unlinks all its blocks, possibly
    // including the one saved as next when a wait names the same object twice, so the scan starts
    // again from the head.
    PLIST_ENTRY e = h->WaitListHead.Flink;
    while (e != &h->WaitListHead && h->SignalState > 0)
    {
        auto* wb = CONTAINING_RECORD(e, WaitBlock, Entry);
        e = e->Flink;
        WaitState* ws = wb->State;
        if (ws->Type == WaitAny)
        {
            if (Satisfiable(h, ws->Thread))
            {
                Acquire(h, ws->Thread);
                CompleteWait(ws, STATUS_WAIT_0 + (NTSTATUS)wb->Index);
                e = h->WaitListHead.Flink; // the list changed
            }
        }
        else
        {
            // A wait for all takes nothing until each of its objects can be taken. If one is
            // missing, the waiter stays linked and the signal passes on to the next in the list.
            bool all = true;
            for (ULONG i = 0; i < ws->Count && all; ++i)
                all = Satisfiable(ws->Blocks[i].Object, ws->Thread);
            if (all)
            {
                for (ULONG i = 0; i < ws->Count; ++i)
                    Acquire(ws->Blocks[i].Object, ws->Thread);
                CompleteWait(ws, STATUS_WAIT_0);
                e = h->WaitListHead.Flink;
            }
        }
    }
}

BOOLEAN QueueDpcLocked(PRKDPC dpc, PVOID a1, PVOID a2)
{
    // A DPC is queued at most once. While DpcData is set, a second request returns FALSE and the
    // arguments of the first one stand.
    if (dpc->DpcData != nullptr)
        return FALSE;
    dpc->DpcData = (PVOID)1;
    dpc->SystemArgument1 = a1;
    dpc->SystemArgument2 = a2;
    if (dpc->Importance == HighImportance)
        g.Dpcs.push_front(dpc);
    else
        g.Dpcs.push_back(dpc);
    if (g.Mode == KsimFreeRunning)
        g.TimerCv.notify_all();
    return TRUE;
}

// Passes through two stages: first its deadline is in the map (Pending), then its DPC is in the
// queue (Dpc.DpcData set). Cancelling has to undo whichever stage it finds. The item is owned by
// g_callbacks.
struct CallbackItem
{
    KDPC Dpc;
    KSIM_CALLBACK Callback;
    PVOID Context;
    DeadlineKey Key;
    bool Pending;
};
std::map<ULONG_PTR, CallbackItem*> g_callbacks;
ULONG_PTR g_nextCallback = 1;

// The DPC's context is a cookie and not a pointer, because the lock is free between taking the DPC
// off the queue and this lookup. If the callback was cancelled in that gap, the cookie is not
// found and nothing runs.
void CallbackDpc(PKDPC, PVOID ctx, PVOID, PVOID)
{
    auto cookie = (ULONG_PTR)ctx;
    KSIM_CALLBACK fn = nullptr;
    PVOID arg = nullptr;
    {
        std::lock_guard<std::mutex> lk(g.M);
        auto it = g_callbacks.find(cookie);
        if (it == g_callbacks.end())
            return;
        fn = it->second->Callback;
        arg = it->second->Context;
        // This deletes the KDPC that is being run. It is possible because RunDpcsLocked copied the
        // fields it needs beforehand and CallDpc does not touch the object after the routine
        // returns.
        delete it->second;
        g_callbacks.erase(it);
    }
    KsimStandInCode standIn;
    // Called with the lock free, so the callback may itself set events, start timers or schedule
    // and cancel callbacks.
    fn(arg);
}

// DueTime and Sequence together are the key of the deadline. KeSetTimerEx and KeCancelTimer
// rebuild the key from them, so neither may change while Inserted is TRUE.
void InsertTimer(PKTIMER t, ULONGLONG due)
{
    t->DueTime.QuadPart = due;
    DeadlineKey key = InsertDeadline(due, DeadlineKind::Timer, t);
    t->Sequence = key.Seq;
    t->Header.Inserted = TRUE;
}

// Expires every deadline due at or before `upTo` (lock held, never released).
void ExpireDue(ULONGLONG upTo)
{
    while (!g.Deadlines.empty() && g.Deadlines.begin()->first.Due <= upTo)
    {
        // The entry leaves the map before it is handled, so that the handling can insert new
        // deadlines, and even reuse this node, without disturbing the loop.
        auto node = g.Deadlines.extract(g.Deadlines.begin());
        DeadlineKey key = node.key();
        Deadline dl = node.mapped();
        KeepDeadlineNode(std::move(node));
        ULONGLONG now = NowLocked();
        switch (dl.Kind)
        {
        case DeadlineKind::Timer: {
            auto* t = static_cast<PKTIMER>(dl.Ptr);
            // Cleared first: for a one-shot timer the deadline is gone from the map, and a later
            // cancel must return FALSE. A periodic timer is marked again by InsertTimer below.
            t->Header.Inserted = FALSE;
            t->Header.SignalState = 1;
            SignalWaiters(&t->Header);
            if (t->Dpc)
            {
                ULARGE_INTEGER st;
                st.QuadPart = kBootSystemTime + now;
                // The routine receives the system time of the expiry, split into a low and a high
                // half, as its two arguments. If the DPC is still queued from an earlier tick,
                // this tick adds no second run.
                QueueDpcLocked(t->Dpc, (PVOID)(ULONG_PTR)st.LowPart, (PVOID)(ULONG_PTR)st.HighPart);
            }
            if (t->Period > 0)
            {
                // The period is in milliseconds, 10,000 units each. The next tick is counted from
                // the due time, so late handling does not add drift. A timer that fell behind
                // skips the lost ticks: due 100,000, period 1 ms, now 125,000 gives 110,000, which
                // is past, so it becomes 135,000.
                ULONGLONG p = (ULONGLONG)t->Period * 10000ull;
                ULONGLONG next = key.Due + p;
                if (next <= now)
                    next = now + p;
                InsertTimer(t, next);
            }
            break;
        }
        case DeadlineKind::Wait: {
            auto* ws = static_cast<WaitState*>(dl.Ptr);
            // The deadline has already left the map, so CompleteWait must not try to remove it
            // again.
            ws->HasDeadline = false;
            CompleteWait(ws, STATUS_TIMEOUT);
            break;
        }
        case DeadlineKind::Callback: {
            auto* cb = static_cast<CallbackItem*>(dl.Ptr);
            cb->Pending = false;
            QueueDpcLocked(&cb->Dpc, nullptr, nullptr);
            break;
        }
        }
    }
}

// Runs one DPC routine on the calling OS thread at DISPATCH_LEVEL and checks what it leaves behind.
void CallDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID ctx, PVOID a1, PVOID a2)
{
    // The DPC borrows the context of whatever it interrupts. What must come back unchanged is
    // noted here and compared afterwards, so that a fault of the routine is reported against the
    // DPC and not against the interrupted code.
    Context& c = Cur();
    KIRQL saved = c.Irql;
    int spins = c.SpinLocksHeld;
    size_t fp = c.FloatSaves.size();
    size_t xs = c.XStateSaves.size();
    size_t xsBase = c.XStateBase;
    c.XStateBase = xs;
    SyncXStateMask(c);
    ULONG_PTR flags = c.Eflags;
    c.Irql = DISPATCH_LEVEL;
    // While this is above zero DeliverHere does nothing, so a DPC that lowers the IRQL does not
    // start further DPCs inside itself.
    c.InDpc++;
    {
        KsimDriverCall call(KsimCallDpc, (const void*)routine);
        routine(dpc, ctx, a1, a2);
    }
    c.InDpc--;
    if (c.Irql != DISPATCH_LEVEL)
        Violation("DPC returned at IRQL %u instead of DISPATCH_LEVEL", c.Irql);
    if (c.SpinLocksHeld != spins)
        Violation("DPC returned holding %d spin lock(s)", c.SpinLocksHeld - spins);
    if (c.FloatSaves.size() != fp)
    {
        Violation("DPC returned with %zu unrestored floating-point save(s)", c.FloatSaves.size() - fp);
        // Cuts the list back to its earlier length: the entries the DPC left are dropped and the
        // interrupted code finds its own latest save at the end again.
        c.FloatSaves.resize(fp);
    }
    if (c.XStateSaves.size() != xs)
    {
        Violation("DPC returned with %zu unrestored extended processor-state save(s)",
                  c.XStateSaves.size() - xs);
        c.XStateSaves.resize(xs);
    }
    c.XStateBase = xsBase;
    SyncXStateMask(c);
    // Bit 0x200 is the interrupt-enable flag of the processor's flags register; the other bits may
    // differ without a report.
    if ((c.Eflags & 0x200) != (flags & 0x200))
    {
        Violation("DPC returned with interrupts %s", (c.Eflags & 0x200) ? "enabled" : "disabled");
        c.Eflags = flags;
    }
    c.Irql = saved;
}

// Runs queued DPCs on this OS thread (lock held on entry and exit, released around each routine).
void RunDpcsLocked(std::unique_lock<std::mutex>& lk)
{
    while (!g.Dpcs.empty())
    {
        PKDPC d = g.Dpcs.front();
        g.Dpcs.pop_front();
        // Marked as not queued, and its fields copied, before the lock is released: the routine
        // may queue the same DPC again or free the memory it lies in.
        d->DpcData = nullptr;
        PKDEFERRED_ROUTINE r = d->DeferredRoutine;
        PVOID ctx = d->DeferredContext, a1 = d->SystemArgument1, a2 = d->SystemArgument2;
        // DpcsStarted and DpcsFinished let KeFlushQueuedDpcs tell when the DPCs it waits for are
        // done, so each DPC that leaves the queue must be counted in both, whether it runs or is
        // removed.
        g.DpcsRunning++;
        g.DpcsStarted++;
        if (g.KernelTrace)
            TraceLine("dpc on " + ThreadName(Cur().Thread));
        lk.unlock();
        CallDpc(d, r, ctx, a1, a2);
        lk.lock();
        g.DpcsRunning--;
        g.DpcsFinished++;
    }
}

// Used by the scheduler when no simulated thread holds the baton. The idle thread is put into the
// current context meanwhile, so a DPC that asks for the current thread does not get the one that
// has just blocked.
void RunDpcsOnIdle(std::unique_lock<std::mutex>& lk)
{
    Context& c = Cur();
    _KTHREAD* saved = c.Thread;
    c.Thread = g.Idle;
    RunDpcsLocked(lk);
    c.Thread = saved;
}

// DeliverHere's part under the lock.
__attribute__((noinline)) void DeliverQueued()
{
    std::unique_lock<std::mutex> lk(g.M);
    // Looked at again under the lock, since another thread may have emptied the queue after
    // DeliverHere read its length.
    if (g.Dpcs.empty())
        return;
    RunDpcsLocked(lk);
}

// Delivers queued DPCs on the calling thread when its IRQL allows (the thread is "interrupted").
//
// The queue's length is read without the dispatcher lock, which is taken only when it is not zero. That
// delivers no DPC later than the lock would: the length changes only under the lock, so a queuing that
// happens before this read (on this thread, or on a thread that handed over since: the deterministic
// scheduler passes its baton under the lock, an event or an interlocked flag orders the rest) is seen, as
// a read cannot return a value older than a write that happens before it. A zero then means that those DPCs
// have been taken off the queue (running elsewhere, or removed), as the lock would show. A queuing that
// does not happen before the read is concurrent with it, and the lock could as well have been taken before
// it: that DPC runs where it would have run then (on its queuing thread when that one lowers its IRQL, on
// the timer or DPC threads, on the idle context at the next pass of the baton). In deterministic mode every
// simulated thread's queuing happens before the next one's read, so DPCs run where and when they did. The
// read is relaxed: the rule above holds for any atomic read, and a non-zero one takes the lock, which orders
// the queue's contents.
inline void DeliverHere(const Context& c)
{
    if (c.Irql >= DISPATCH_LEVEL || c.InDpc || g.Dpcs.Queued() == 0)
        return;
    DeliverQueued();
}

// Tells whether anything is still to come. The idle waiter's own time limit does not count as
// work; it is recognised by its sequence number, which no other deadline shares.
bool OnlyIdleWaiterDeadline()
{
    if (g.Deadlines.empty())
        return true;
    if (g.IdleWaiter && g.IdleWaiter->HasDeadline && g.Deadlines.size() == 1 &&
        g.Deadlines.begin()->first.Seq == g.IdleWaiter->Key.Seq)
        return true;
    return false;
}

std::string DescribeWait(_KTHREAD* t)
{
    if (!t)
        return "?";
    std::string out = t->Name;
    WaitState* ws = t->Waiting;
    if (!ws || ws->Done)
        return out + " (not waiting)";
    out += ws->Type == WaitAll ? " waits for all of" : " waits for";
    for (ULONG i = 0; i < ws->Count; ++i)
    {
        DISPATCHER_HEADER* h = ws->Blocks[i].Object;
        switch (h->Type)
        {
        case EventNotificationObject:
            out += " notification-event";
            break;
        case EventSynchronizationObject:
            out += " synchronization-event";
            break;
        case MutantObject: {
            _KTHREAD* owner = reinterpret_cast<KMUTANT*>(h)->OwnerThread;
            out += " mutex(owned by " + (owner ? owner->Name : std::string("nobody")) + ")";
            break;
        }
        case SemaphoreObject:
            out += " semaphore";
            break;
        case ThreadObject:
            out += " thread(" + reinterpret_cast<_KTHREAD*>(h)->Name + ")";
            break;
        default:
            out += " timer";
            break;
        }
    }
    return out;
}

// Deterministic scheduler: the calling simulated thread has given up the baton. Hands it to the next ready
// thread, running due timers and DPCs and advancing the clock while nobody can run.
void Schedule(std::unique_lock<std::mutex>& lk)
{
    // Work is taken in a fixed order: deadlines already due, then DPCs, then the first ready
    // thread, then the idle waiter, and only then is the clock moved. Returns with the lock held
    // and g.Running set; the caller still has to switch to that thread or wait for its own baton.
    g.Running = nullptr;
    bool reported = false;
    for (;;)
    {
        ExpireDue(g.VirtualNow);
        if (!g.Dpcs.empty())
        {
            RunDpcsOnIdle(lk);
            // Starts over because the routines may have readied threads, queued more DPCs or set
            // timers that are already due.
            continue;
        }
        if (!g.Ready.empty())
        {
            _KTHREAD* t = g.Ready.front();
            g.Ready.pop_front();
            g.Running = t;
            t->HasBaton = true;
            if (g.KernelTrace)
                TraceLine("run " + t->Name);
            // Wakes a thread that has an OS thread of its own. One that is a fiber is reached by
            // the SwitchFiber call of Schedule's caller instead.
            t->Cv.notify_all();
            return;
        }
        // Idle means no ready thread, no DPC and no deadline but the waiter's own limit. The
        // pointer is cleared before the wait completes, because it refers to a local of the
        // waiting thread.
        if (g.IdleWaiter && OnlyIdleWaiterDeadline())
        {
            WaitState* ws = g.IdleWaiter;
            g.IdleWaiter = nullptr;
            CompleteWait(ws, STATUS_SUCCESS);
            continue;
        }
        if (!g.Deadlines.empty())
        {
            ULONGLONG due = g.Deadlines.begin()->first.Due;
            // Jumps straight to the next deadline: at time 0 with a timer due at 10,000 the clock
            // becomes 10,000, and the next pass expires the timer. No real time is spent.
            if (due > g.VirtualNow)
                SetVirtualNow(due);
            continue;
        }
        // Every simulated thread is blocked and nothing is due: only a thread outside the simulation can
        // help.
        auto pred = [] { return !g.Ready.empty() || !g.Dpcs.empty() || !g.Deadlines.empty(); };
        if (!reported)
        {
            // The time-out is real time. It leads to one report for this call, after which the
            // wait goes on without a limit, since a foreign thread may still signal something.
            if (!g.SchedCv.wait_for(lk, std::chrono::milliseconds(g.DeadlockTimeoutMs), pred))
            {
                std::string who = DescribeWait(g.Main);
                for (auto* t : g.SystemThreads)
                    who += "; " + DescribeWait(t);
                Violation("deadlock: every simulated thread is blocked with nothing due: %s", who.c_str());
                reported = true;
            }
        }
        else
        {
            g.SchedCv.wait(lk, pred);
        }
    }
}

// Blocks the calling thread until its wait completes.
void Block(std::unique_lock<std::mutex>& lk, WaitState& ws)
{
    // The caller must have linked the wait blocks and inserted the deadline already. `ws` has to
    // stay alive until this returns, and by then CompleteWait has removed all references to it and
    // set its status.
    Context& c = Cur();
    _KTHREAD* t = c.Thread;
    t->Waiting = &ws;
    if (g.Mode == KsimDeterministic && t->Sim)
    {
        t->HasBaton = false;
        Schedule(lk);
        if (t->Fiber)
        {
            // Back here when the scheduler hands this thread the baton again.
            if (g.Running != t)
                SwitchFiber(t->Fiber, g.Running->Fiber, false);
        }
        else
        {
            t->Cv.wait(lk, [t] { return t->HasBaton; });
        }
    }
    else
    {
        t->Cv.wait(lk, [&ws] { return ws.Done; });
    }
    t->Waiting = nullptr;
}

// Turns a driver's time into interrupt time. Negative values are relative: -10,000 becomes 9,999 +
// 1 = 10,000 units after now. Adding 1 before the negation keeps the most negative value from
// overflowing. Others are absolute system times, and those at or before boot give 0. A sum that
// would overflow becomes the largest value, in effect no end.
ULONGLONG DueFromTimeout(LONGLONG v, ULONGLONG now)
{
    if (v < 0)
    {
        ULONGLONG rel = (ULONGLONG)(-(v + 1)) + 1;
        return rel > ~0ull - now ? ~0ull : now + rel;
    }
    if ((ULONGLONG)v <= kBootSystemTime)
        return 0;
    return (ULONGLONG)v - kBootSystemTime;
}

// Catches objects in zeroed memory, whose list pointers are null. It only reports; the caller
// carries on.
void CheckHeader(DISPATCHER_HEADER* h, const char* what)
{
    if (h->WaitListHead.Flink == nullptr || h->WaitListHead.Blink == nullptr)
        Violation("%s used before it was initialised", what);
}

// The common path of all object waits. It first tries to take the objects without blocking and
// only then links one block per object and gives up the processor. `blocks` must hold `count`
// entries and stay valid until the return, as must the local wait state.
NTSTATUS WaitImpl(ULONG count, DISPATCHER_HEADER** objs, WAIT_TYPE type, PLARGE_INTEGER timeout,
                  WaitBlock* blocks)
{
    Context& c = Cur();
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    // At DISPATCH_LEVEL only a zero time-out is allowed, because such a call cannot block. The
    // refused wait returns STATUS_TIMEOUT and takes nothing.
    if (c.Irql > DISPATCH_LEVEL || (c.Irql == DISPATCH_LEVEL && !poll))
    {
        Violation("wait with %s at IRQL %u (thread %s)", timeout ? "a time-out" : "no time-out", c.Irql,
                  c.Thread->Name.c_str());
        return STATUS_TIMEOUT;
    }
    std::unique_lock<std::mutex> lk(g.M);
    for (ULONG i = 0; i < count; ++i)
        CheckHeader(objs[i], "waitable object");
    _KTHREAD* self = c.Thread;
    if (type == WaitAny)
    {
        // Objects are tried in the caller's order, so if several are signalled the lowest index
        // wins, and only that object is consumed.
        for (ULONG i = 0; i < count; ++i)
        {
            if (Satisfiable(objs[i], self))
            {
                Acquire(objs[i], self);
                return STATUS_WAIT_0 + (NTSTATUS)i;
            }
        }
    }
    else
    {
        // First all objects are tested and then all are taken, under one hold of the lock, so a
        // wait for all never keeps some of them while it lacks the others.
        bool all = true;
        for (ULONG i = 0; i < count && all; ++i)
            all = Satisfiable(objs[i], self);
        if (all)
        {
            for (ULONG i = 0; i < count; ++i)
                Acquire(objs[i], self);
            return STATUS_WAIT_0;
        }
    }
    ULONGLONG now = NowLocked();
    ULONGLONG due = 0;
    if (timeout)
    {
        // Comes after the attempt above, so a poll still takes an object that is signalled. A time
        // limit that has already passed is treated in the same way.
        if (poll)
            return STATUS_TIMEOUT;
        due = DueFromTimeout(timeout->QuadPart, now);
        if (due <= now)
            return STATUS_TIMEOUT;
    }
    WaitState ws;
    ws.Thread = self;
    ws.Type = type;
    ws.Count = count;
    ws.Blocks = blocks;
    // Adding at the tail gives the arrival order in which SignalWaiters serves. The index is what
    // a wait for any later returns, counted from STATUS_WAIT_0.
    for (ULONG i = 0; i < count; ++i)
    {
        blocks[i].State = &ws;
        blocks[i].Object = objs[i];
        blocks[i].Index = i;
        InsertTailList(&objs[i]->WaitListHead, &blocks[i].Entry);
    }
    if (timeout)
    {
        ws.Key = InsertDeadline(due, DeadlineKind::Wait, &ws);
        ws.HasDeadline = true;
    }
    Block(lk, ws);
    return ws.Status;
}

// Runs on the ending thread with the lock held, while its context still shows what it failed to
// give back. Then the thread object is signalled for good, which releases those who wait for the
// thread's end.
void ThreadFinished(_KTHREAD* t, std::unique_lock<std::mutex>& lk)
{
    Context& c = Cur();
    if (c.Irql != PASSIVE_LEVEL)
        Violation("system thread %s ended at IRQL %u", t->Name.c_str(), c.Irql);
    if (c.SpinLocksHeld)
        Violation("system thread %s ended holding %d spin lock(s)", t->Name.c_str(), c.SpinLocksHeld);
    if (!c.FloatSaves.empty())
        Violation("system thread %s ended with %zu unrestored floating-point save(s)", t->Name.c_str(),
                  c.FloatSaves.size());
    if (!c.XStateSaves.empty())
        Violation("system thread %s ended with %zu unrestored extended processor-state save(s)",
                  t->Name.c_str(), c.XStateSaves.size());
    if (t->MutexesOwned)
        Violation("system thread %s ended owning %d mutex(es)", t->Name.c_str(), t->MutexesOwned);
    t->Terminated = true;
    t->Header.SignalState = 1;
    SignalWaiters(&t->Header);
    g.SystemThreads.erase(std::remove(g.SystemThreads.begin(), g.SystemThreads.end(), t),
                          g.SystemThreads.end());
    if (g.KernelTrace)
        TraceLine("exit " + t->Name);
    // A simulated thread on its own OS thread hands the baton on here. A fiber must not do so yet:
    // it still needs its stack, and FiberEntry passes the baton after it has listed that stack for
    // release.
    if (g.Mode == KsimDeterministic && t->Sim && t->Generation == g.Generation && !t->Fiber)
    {
        t->HasBaton = false;
        Schedule(lk);
    }
}

// The thread's routine, to its return or PsTerminateSystemThread, then its end; drops the reference its
// start took.
void RunThreadBody(_KTHREAD* t)
{
    // The start routine may return or throw ThreadExit; both lead to the same end, but only the
    // exception sets ExitStatus.
    ULONG depth = KsimEnterCall(KsimCallSystemThread, (const void*)t->Start, nullptr);
    try
    {
        t->Start(t->StartContext);
    }
    catch (const ThreadExit& e)
    {
        t->ExitStatus = e.Status;
    }
    KsimLeaveCall(depth);
    g_threadsLeaving.fetch_add(1, std::memory_order_relaxed); // before a waiter can see the end
    {
        std::unique_lock<std::mutex> lk(g.M);
        // If a reset came in between, the thread belongs to an earlier generation and its end must
        // not touch the scheduler or the thread list of the present one.
        if (t->Generation == g.Generation)
            ThreadFinished(t, lk);
    }
    ObfDereferenceObject(t);
    g_threadsLeaving.fetch_sub(1, std::memory_order_release);
}

// Entry point for a thread with an OS thread of its own. In deterministic mode it sleeps until the
// scheduler picks it for the first time, so that creating it does not let it run beside its
// creator.
void ThreadTrampoline(_KTHREAD* t)
{
    Context& c = t_ctx;
    c = Context();
    c.Thread = t;
    c.Generation = t->Generation;
    {
        std::unique_lock<std::mutex> lk(g.M);
        if (g.Mode == KsimDeterministic && t->Sim)
            t->Cv.wait(lk, [t] { return t->HasBaton; });
    }
    RunThreadBody(t);
    c = Context();
}

// A system thread as a fiber: the first switch into it arrives here with the dispatcher lock held; at its
// end it hands the baton on and its stack goes at the next switch.
void FiberEntry()
{
    // There is no earlier fake stack to restore on a first arrival, hence the null. The call is
    // still needed to release finished fibers and to complete the switch for the sanitizer.
    SwitchArrived(nullptr);
    _KTHREAD* t = Cur().Thread;
    // Read before the body runs, because RunThreadBody drops the thread's own reference and `t`
    // may no longer exist when it returns.
    Fiber* f = t->Fiber;
    // The lock was taken by the fiber that switched here, through a lock object on that fiber's
    // stack, so it is released on the mutex directly.
    g.M.unlock(); // the switcher's hold
    RunThreadBody(t);
    std::unique_lock<std::mutex> lk(g.M);
    // Listing the running fiber is possible because the list is emptied only on arrival at another
    // stack, and the lock, or the baton, stays here until then.
    g_deadFibers.push_back(f);
    Schedule(lk);
    Fiber* next = g.Running->Fiber;
    // Gives up ownership without unlocking. The fiber switched to expects the mutex to be held and
    // unlocks it itself; the destructor must not do it a second time.
    lk.release(); // held across the switch
    SwitchFiber(f, next, true);
    abort(); // a finished fiber is never switched to
}

// The clock interrupt of the free-running kernel: expires what is due, runs DPCs if there are no
// separate DPC threads, and sleeps until the next deadline. It holds the lock except while it
// waits or a DPC routine runs.
void TimerThreadMain()
{
    Context& c = t_ctx;
    c = Context();
    c.Thread = g_timerKThread;
    c.Generation = g.Generation;
    std::unique_lock<std::mutex> lk(g.M);
    while (!g_timerStop)
    {
        ULONGLONG now = NowLocked();
        ExpireDue(now);
        if (!g.Dpcs.empty() && g_dpcThreads.empty())
        {
            RunDpcsLocked(lk);
            continue;
        }
        if (g.Deadlines.empty())
        {
            g.TimerCv.wait(lk);
            continue;
        }
        ULONGLONG due = g.Deadlines.begin()->first.Due;
        // Due times are units of 100 ns since the epoch, hence the factor 100. A deadline that has
        // just come due skips the sleep and is handled on the next pass; an earlier one inserted
        // meanwhile ends the sleep through TimerCv.
        if (due > now)
            g.TimerCv.wait_until(lk, g.Epoch + std::chrono::nanoseconds((int64_t)due * 100));
    }
}

// Further processors of the free-running kernel: they run queued DPCs beside the timer thread, so a DPC can
// be running on one processor while its next tick is queued and taken by another.

void DpcThreadMain(_KTHREAD* t)
{
    Context& c = t_ctx;
    c = Context();
    c.Thread = t;
    c.Generation = g.Generation;
    std::unique_lock<std::mutex> lk(g.M);
    // These threads share TimerCv with the timer thread, which is why queuing a DPC wakes all
    // waiters: a single wake-up could reach the timer thread, which leaves the DPC alone.
    while (!g_timerStop)
    {
        if (!g.Dpcs.empty())
            RunDpcsLocked(lk);
        else
            g.TimerCv.wait(lk);
    }
}

// Does nothing if no timer thread was started, as in deterministic mode. The flag is cleared at
// the end so that the next free-running kernel does not stop at once.
void StopTimerThread()
{
    if (g_timerThread.joinable())
    {
        {
            // The lock covers only the flag and the wake-up. It must be free before the joins,
            // because both loops need it to leave their wait.
            std::lock_guard<std::mutex> lk(g.M);
            g_timerStop = true;
            g.TimerCv.notify_all();
        }
        g_timerThread.join();
        for (auto& t : g_dpcThreads)
            t.join();
        g_dpcThreads.clear();
    }
    g_timerStop = false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Simulation control.
void KsimWorkerShutdown(); // work.cpp

// Starts a new generation of the simulated kernel and makes the calling OS thread its test thread.
// Old helpers are stopped first, the shared state is cleared under the lock, the other modules are
// reset after it, and the free-running threads start last, when everything they use is ready.
extern "C" VOID KsimReset(KSIM_MODE Mode)
{
    if (g.Initialised)
    {
        KsimWorkerShutdown();
        StopTimerThread();
    }
    // A thread that has ended lets go of its object after its waiters wake (on an OS thread of its own: the
    // free-running kernel, the ThreadSanitizer build); the reset waits for that, so the live objects it
    // leaves are those of the threads still running.
    while (g_threadsLeaving.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lk(g.M);
        for (auto* t : g.SystemThreads)
            Violation("system thread %s still running at reset", t->Name.c_str());
        // Must be decided before ReleaseContextThreadsLocked runs, which frees nothing once the
        // flag is set.
        if (!g.SystemThreads.empty())
            g_threadsParked = true;
        g.SystemThreads.clear();
        ReleaseContextThreadsLocked();
        // Makes the contexts of the old generation stale: CurSlow replaces them at their next use,
        // and a system thread that ends later sees that it no longer belongs here.
        g.Generation++;
        g.Initialised = true;
        g.Mode = Mode;
        SetVirtualNow(0);
        g.Epoch = std::chrono::steady_clock::now();
        // Waiters of the old generation stay parked; their deadlines and DPCs are dropped.
        for (auto& kv : g.Deadlines)
            if (kv.second.Kind == DeadlineKind::Timer)
                static_cast<PKTIMER>(kv.second.Ptr)->Header.Inserted = FALSE;
        g.Deadlines.clear();
        // Without this a DPC that survives the reset would count as queued for ever, and each
        // attempt to queue it would return FALSE.
        for (auto* d : g.Dpcs)
            d->DpcData = nullptr;
        g.Dpcs.clear();
        g.DpcsStarted = g.DpcsFinished = 0;
        for (auto& kv : g_callbacks)
            delete kv.second;
        g_callbacks.clear();
        g.Ready.clear();
        g.IdleWaiter = nullptr;
        g.ResolutionBalance = 0;
        g.ResolutionSets = 0;
        g.FloatSaves.store(0, std::memory_order_relaxed);
        g.XStateSaves = 0;
        g.XStateRestores = 0;
        g.XStateFail = false;
        g.WdmMajor = 1;
        g.WdmMinor = 0x30;
        g.KernelTrace = false;
        g.NextThreadId = 1;
        g_systemProcess.Pid = 4;
        g.Idle = NewThreadObject("idle", false);
        g.Idle->IdleContext = true;
        g.Main = NewThreadObject("test", Mode == KsimDeterministic);
        g.Main->HasBaton = true;
        // The test thread needs a fiber entry too, so that system threads have something to switch
        // back to. It has no stack of its own to free.
        if (kFibers && Mode == KsimDeterministic)
            g.Main->Fiber = &t_hostFiber;
        g.Running = g.Main;
        t_fiberCtx = nullptr;
        t_current = nullptr;
        FpSetCallState(nullptr);
        Context& c = t_ctx;
        c = Context();
        c.Thread = g.Main;
        c.Generation = g.Generation;
    }
    LogsReset();
    PoolReset();
    HandleTableReset();
    RegistryReset();
    FilesReset();
    IoReset();
    CpuReset();
    if (Mode == KsimFreeRunning)
    {
        std::lock_guard<std::mutex> lk(g.M);
        // Set before the thread starts, because TimerThreadMain copies it into its context first
        // thing.
        g_timerKThread = NewThreadObject("timer", false);
        g_timerThread = std::thread(TimerThreadMain);
        // With one processor no DPC thread is made and the timer thread runs the DPCs. With three,
        // dpc#0 to dpc#2 run them and the timer thread only expires deadlines. They cannot pass
        // the lock before this block ends.
        for (ULONG i = 0; g_processors > 1 && i < g_processors; ++i)
        {
            char name[24];
            snprintf(name, sizeof name, "dpc#%u", i);
            g_dpcThreads.emplace_back(DpcThreadMain, NewThreadObject(name, false));
        }
    }
}

extern "C" KSIM_MODE KsimGetMode(VOID)
{
    Cur();
    return g.Mode;
}

// On the virtual clock the value is read without the lock, so polling stays cheap; real time is
// computed from the epoch, which is read under the lock.
extern "C" ULONGLONG KsimNow(VOID)
{
    Cur();
    if (g.Mode == KsimDeterministic)
        return __atomic_load_n(&g.VirtualNow, __ATOMIC_ACQUIRE);
    std::lock_guard<std::mutex> lk(g.M);
    return NowLocked();
}

extern "C" VOID KsimRunUntil(ULONGLONG InterruptTime)
{
    // A wait without objects, ended by its deadline. While the caller is blocked the scheduler
    // runs the other threads, timers and DPCs up to that time. A time in the past is moved up to
    // now and still gives the others a turn. In free-running mode it simply sleeps.
    Context& c = Cur();
    if (c.Irql != PASSIVE_LEVEL)
    {
        Violation("KsimRunUntil at IRQL %u", c.Irql);
        return;
    }
    if (g.Mode == KsimFreeRunning)
    {
        ULONGLONG now = KsimNow();
        if (InterruptTime > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds((int64_t)(InterruptTime - now) * 100));
        return;
    }
    std::unique_lock<std::mutex> lk(g.M);
    if (InterruptTime <= g.VirtualNow)
        InterruptTime = g.VirtualNow;
    WaitState ws;
    ws.Thread = c.Thread;
    ws.Key = InsertDeadline(InterruptTime, DeadlineKind::Wait, &ws);
    ws.HasDeadline = true;
    Block(lk, ws);
}

extern "C" VOID KsimRunFor(ULONGLONG Duration)
{
    ULONGLONG now = KsimNow();
    // A sum that would overflow becomes the largest time instead of wrapping round into the past.
    KsimRunUntil(Duration > ~0ull - now ? ~0ull : now + Duration);
}

extern "C" VOID KsimRunPending(VOID)
{
    Context& c = Cur();
    if (g.Mode == KsimFreeRunning || !c.Thread->Sim)
    {
        std::this_thread::yield();
        return;
    }
    // A wait that is due at once. The caller goes to the back of the ready queue, so the threads
    // already there run first, and the scheduler need not move the clock to bring it back.
    KsimRunUntil(KsimNow());
}

// TRUE means that nothing was left to do before the limit, FALSE that the limit was reached.
// Outside the deterministic scheduler idleness cannot be seen, so the call waits the whole time
// and returns FALSE.
extern "C" BOOLEAN KsimRunUntilIdle(ULONGLONG MaxDuration)
{
    Context& c = Cur();
    if (g.Mode == KsimFreeRunning || !c.Thread->Sim)
    {
        KsimRunFor(MaxDuration);
        return FALSE;
    }
    std::unique_lock<std::mutex> lk(g.M);
    ULONGLONG now = g.VirtualNow;
    WaitState ws;
    ws.Thread = c.Thread;
    ws.Key = InsertDeadline(MaxDuration > ~0ull - now ? ~0ull : now + MaxDuration, DeadlineKind::Wait, &ws);
    ws.HasDeadline = true;
    g.IdleWaiter = &ws;
    Block(lk, ws);
    // If the time limit ended the wait, the scheduler's pointer still refers to the local `ws` and
    // must be cleared before this frame goes.
    if (g.IdleWaiter == &ws)
        g.IdleWaiter = nullptr;
    return ws.Status == STATUS_SUCCESS;
}

// The callback runs as a DPC once its time is reached. The cookie stays valid until the callback
// starts, is cancelled or a reset drops it. Numbering starts at 1, so 0 can serve a caller as
// "none".
extern "C" ULONG_PTR KsimScheduleCallback(ULONGLONG DueInterruptTime, KSIM_CALLBACK Callback, PVOID Context)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    auto* cb = new CallbackItem();
    ULONG_PTR cookie = g_nextCallback++;
    KeInitializeDpc(&cb->Dpc, CallbackDpc, (PVOID)cookie);
    cb->Callback = Callback;
    cb->Context = Context;
    cb->Key = InsertDeadline(DueInterruptTime, DeadlineKind::Callback, cb);
    cb->Pending = true;
    g_callbacks[cookie] = cb;
    return cookie;
}

// FALSE means the callback has already been taken up by CallbackDpc or is unknown. After TRUE it
// will not run, even if its DPC had just left the queue, because the cookie is no longer found.
extern "C" BOOLEAN KsimCancelCallback(ULONG_PTR Cookie)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    auto it = g_callbacks.find(Cookie);
    if (it == g_callbacks.end())
        return FALSE;
    CallbackItem* cb = it->second;
    if (cb->Pending)
        RemoveDeadline(cb->Key);
    if (cb->Dpc.DpcData)
    {
        g.Dpcs.remove(&cb->Dpc);
        cb->Dpc.DpcData = nullptr;
        // A removed DPC counts as started and finished. KeFlushQueuedDpcs may have included it in
        // its target and would otherwise wait for a run that never comes.
        g.DpcsStarted++;
        g.DpcsFinished++;
    }
    delete cb;
    g_callbacks.erase(it);
    return TRUE;
}

extern "C" VOID KsimDeliverDpcs(VOID)
{
    DeliverHere(Cur());
}

// Runs the routine at once on the calling thread, past the queue, as an interrupt at this point
// would. The KDPC is a local, so the routine must not keep or queue it beyond its return.
extern "C" VOID KsimInterruptWithDpc(PKDEFERRED_ROUTINE Routine, PVOID DpcContext)
{
    ksim::Context& c = Cur();
    if (c.Irql >= DISPATCH_LEVEL)
    {
        Violation("KsimInterruptWithDpc at IRQL %u", c.Irql);
        return;
    }
    KDPC dpc;
    KeInitializeDpc(&dpc, Routine, DpcContext);
    CallDpc(&dpc, Routine, DpcContext, nullptr, nullptr);
}

extern "C" VOID KsimSetDeadlockTimeoutMs(ULONG Milliseconds)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    g.DeadlockTimeoutMs = Milliseconds;
}

extern "C" VOID KsimEnableKernelTrace(BOOLEAN Enable)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    g.KernelTrace = Enable != FALSE;
}

bool KsimIsWorkerThread(PKTHREAD t); // work.cpp

extern "C" ULONG KsimSystemThreadCount(VOID)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    ULONG n = 0;
    for (auto* t : g.SystemThreads)
        if (!KsimIsWorkerThread(t))
            ++n;
    return n;
}

extern "C" VOID KsimSetThreadName(PKTHREAD Thread, PCSTR Name)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    Thread->Name = Name;
}

// The pointer leads into the thread's own name, so it holds only until the thread is renamed or
// its object goes.
extern "C" PCSTR KsimGetThreadName(PKTHREAD Thread)
{
    return Thread->Name.c_str();
}

extern "C" LONG KsimTimerResolutionBalance(VOID)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    return g.ResolutionBalance;
}

extern "C" ULONG KsimTimerResolutionSetCount(VOID)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    return g.ResolutionSets;
}

extern "C" VOID KsimSetWdmVersion(UCHAR Major, UCHAR Minor)
{
    Cur();
    g.WdmMajor = Major;
    g.WdmMinor = Minor;
}

extern "C" BOOLEAN NTAPI IoIsWdmVersionAvailable(UCHAR MajorVersion, UCHAR MinorVersion)
{
    Cur();
    // Compares the major number first and the minor only if the majors are equal. With the 1.0x30
    // set by a reset, a query for 1.0x20 gives TRUE and one for 6.0 gives FALSE.
    return (BOOLEAN)(g.WdmMajor > MajorVersion || (g.WdmMajor == MajorVersion && g.WdmMinor >= MinorVersion));
}

extern "C" PEPROCESS KsimSystemProcess(VOID)
{
    return &g_systemProcess;
}

// ---------------------------------------------------------------------------------------------------------------
// IRQL.
extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID)
{
    return Cur().Irql;
}

namespace
{
// The reports stay out of the callers' fast paths.
__attribute__((noinline, cold)) void RaiseViolation(KIRQL NewIrql, KIRQL Irql)
{
    Violation("KeRaiseIrql to %u below the current IRQL %u", NewIrql, Irql);
}

__attribute__((noinline, cold)) void LowerViolation(KIRQL NewIrql, KIRQL Irql)
{
    Violation("KeLowerIrql to %u above the current IRQL %u", NewIrql, Irql);
}

// A wrong direction is reported, but the level is set all the same, so the caller continues at the
// IRQL it asked for.
inline KIRQL RaiseIrql(Context& c, KIRQL NewIrql)
{
    KIRQL old = c.Irql;
    if (__builtin_expect(NewIrql < old, 0))
        RaiseViolation(NewIrql, old);
    c.Irql = NewIrql;
    return old;
}

inline void LowerIrql(Context& c, KIRQL NewIrql)
{
    if (__builtin_expect(NewIrql > c.Irql, 0))
        LowerViolation(NewIrql, c.Irql);
    c.Irql = NewIrql;
    // DPCs queued while the IRQL was high run now, on this thread, before the lowering call
    // returns. The new level is stored first because DeliverHere tests it.
    if (NewIrql < DISPATCH_LEVEL)
        DeliverHere(c);
}
} // namespace

extern "C" VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    *OldIrql = RaiseIrql(Cur(), NewIrql);
}

extern "C" VOID NTAPI KeLowerIrql(KIRQL NewIrql)
{
    LowerIrql(Cur(), NewIrql);
}

extern "C" KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID)
{
    return RaiseIrql(Cur(), DISPATCH_LEVEL);
}

extern "C" VOID NTAPI KeEnterCriticalRegion(VOID)
{
    Cur().CriticalRegion++;
}

// Regions nest by counting. An unmatched leave is reported and the count stays at 0, so it does
// not cancel a later enter.
extern "C" VOID NTAPI KeLeaveCriticalRegion(VOID)
{
    Context& c = Cur();
    if (c.CriticalRegion <= 0)
        Violation("KeLeaveCriticalRegion without KeEnterCriticalRegion");
    else
        c.CriticalRegion--;
}

extern "C" BOOLEAN NTAPI KeAreApcsDisabled(VOID)
{
    Context& c = Cur();
    return (BOOLEAN)(c.CriticalRegion > 0 || c.Irql >= APC_LEVEL);
}

extern "C" ULONG NTAPI KeGetCurrentProcessorNumber(VOID)
{
    return 0;
}

extern "C" ULONG NTAPI KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    Cur();
    ULONG n = g.Mode == KsimFreeRunning ? g_processors : 1;
    if (ActiveProcessors)
        *ActiveProcessors = (KAFFINITY)((1ull << n) - 1);
    return n;
}

extern "C" VOID KsimSetProcessorCount(ULONG Count)
{
    g_processors = Count < 1 ? 1 : (Count > 8 ? 8 : Count);
}

namespace
{
__attribute__((noinline)) void PagedCodeCheckSlow(const char* File, int Line)
{
    // Also reached when the OS thread has no known context yet; Cur() then sets one up, and the
    // IRQL is tested once more before anything is reported.
    Context& c = Cur();
    if (c.Irql > APC_LEVEL)
        Violation("pageable code at IRQL %u (%s:%d)", c.Irql, File, Line);
}
} // namespace

extern "C" VOID NTAPI KsimPagedCodeCheck(const char* File, int Line)
{
    // Without a frame of its own while the thread's context is known and the IRQL allows.
    const Context* p = CurKnown();
    if (__builtin_expect(p != nullptr && p->Irql <= APC_LEVEL, 1))
        return;
    PagedCodeCheckSlow(File, Line);
}

// ---------------------------------------------------------------------------------------------------------------
// Spin locks. The lock word holds the owning context's address.
namespace
{
// Returns only with the lock held. It spins briefly, and after 64 failed rounds lets other OS
// threads run, since the holder may not be running at the moment.
__attribute__((noinline, cold)) void SpinWait(Context& c, PKSPIN_LOCK lock)
{
    auto me = (ULONG_PTR)&c;
    unsigned spins = 0;
    for (;;)
    {
        // Set anew in each round, because a failed exchange overwrites it with the holder's value.
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        if (++spins > 64)
            std::this_thread::yield();
        else
            __builtin_ia32_pause();
    }
}

inline void SpinAcquire(Context& c, PKSPIN_LOCK lock)
{
    auto me = (ULONG_PTR)&c;
    // A relaxed read is enough for this test: only this context writes its own address here, so it
    // sees that value exactly when it holds the lock. Such a caller would wait for itself for
    // ever, so the case is reported and the call returns.
    ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (__builtin_expect(cur == me, 0))
    {
        Violation("spin lock acquired again by its owner (deadlock)");
        return;
    }
    ULONG_PTR expected = 0;
    if (__builtin_expect(
            !__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED), 0))
        SpinWait(c, lock);
    c.SpinLocksHeld++;
}

inline void SpinRelease(Context& c, PKSPIN_LOCK lock)
{
    ULONG_PTR cur = __atomic_load_n(lock, __ATOMIC_RELAXED);
    // A lock that another context holds, or nobody, is left as it is, and the count of held locks
    // does not change.
    if (__builtin_expect(cur != (ULONG_PTR)&c, 0))
    {
        Violation("spin lock released by a context that does not hold it");
        return;
    }
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    c.SpinLocksHeld--;
}
} // namespace

extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

extern "C" VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    Context& c = Cur();
    *OldIrql = RaiseIrql(c, DISPATCH_LEVEL);
    // Taken only after the IRQL is raised, so that no DPC can be delivered on this thread while it
    // holds the lock.
    SpinAcquire(c, SpinLock);
}

extern "C" KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    Context& c = Cur();
    KIRQL old = RaiseIrql(c, DISPATCH_LEVEL);
    SpinAcquire(c, SpinLock);
    return old;
}

extern "C" VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    Context& c = Cur();
    // The lock is freed before the IRQL drops. LowerIrql may run DPCs on this same context, and
    // one that wants this lock would otherwise find itself to be the owner.
    SpinRelease(c, SpinLock);
    LowerIrql(c, NewIrql);
}

extern "C" VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    Context& c = Cur();
    if (c.Irql < DISPATCH_LEVEL)
        Violation("KeAcquireSpinLockAtDpcLevel at IRQL %u", c.Irql);
    SpinAcquire(c, SpinLock);
}

extern "C" VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    SpinRelease(Cur(), SpinLock);
}

// A single attempt. If the caller already holds the lock the exchange fails as for any other
// holder, so the answer is FALSE without a report.
extern "C" BOOLEAN NTAPI KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    Context& c = Cur();
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, (ULONG_PTR)&c, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
    {
        c.SpinLocksHeld++;
        return TRUE;
    }
    return FALSE;
}

extern "C" BOOLEAN NTAPI KeTestSpinLock(PKSPIN_LOCK SpinLock)
{
    return (BOOLEAN)(__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0);
}

// The handle keeps the lock and the earlier IRQL, so the release needs nothing else. Underneath it
// is an ordinary spin lock: waiters are not served in the order of their arrival.
extern "C" VOID NTAPI KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->Lock = SpinLock;
    KeAcquireSpinLock(SpinLock, &LockHandle->OldIrql);
}

extern "C" VOID NTAPI KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLock(LockHandle->Lock, LockHandle->OldIrql);
}

extern "C" VOID NTAPI KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
                                                               PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->Lock = SpinLock;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

extern "C" VOID NTAPI KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLockFromDpcLevel(LockHandle->Lock);
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                         PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    // Read before the insertion, since afterwards the head is the new entry. Null tells the caller
    // that the list was empty.
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return first;
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                         PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, old);
    return last;
}

extern "C" PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    PLIST_ENTRY e = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, old);
    return e;
}

extern "C" ULONG NTAPI ExInterlockedAddUlong(PULONG Addend, ULONG Increment, PKSPIN_LOCK Lock)
{
    KIRQL old;
    KeAcquireSpinLock(Lock, &old);
    ULONG prev = *Addend;
    *Addend = prev + Increment;
    KeReleaseSpinLock(Lock, old);
    return prev;
}

// ---------------------------------------------------------------------------------------------------------------
// Events, mutexes, semaphores.
extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitHeader(&Event->Header,
               Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               State ? 1 : 0);
}

// Waiters are only made ready here. In deterministic mode the caller keeps the baton and runs on
// until it blocks itself. With a synchronization event the first waiter uses up the signal;
// without waiters it stays set. Increment and Wait have no effect.
extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("KeSetEvent at IRQL %u", c.Irql);
    std::lock_guard<std::mutex> lk(g.M);
    CheckHeader(&Event->Header, "event");
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SignalWaiters(&Event->Header);
    return prev;
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT Event)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return prev;
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    Event->Header.SignalState = 0;
}

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    return Event->Header.SignalState;
}

// Reaches only the threads that are waiting at this moment. The state is cleared under the same
// hold of the lock, so a thread that comes later does not see the pulse.
extern "C" LONG NTAPI KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    SignalWaiters(&Event->Header);
    Event->Header.SignalState = 0;
    return prev;
}

extern "C" VOID NTAPI KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    InitHeader(&Mutex->Header, MutantObject, 1);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

extern "C" LONG NTAPI KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("KeReleaseMutex at IRQL %u", c.Irql);
    std::lock_guard<std::mutex> lk(g.M);
    LONG prev = Mutex->Header.SignalState;
    // Only the owner may release. A refused release changes nothing and returns the state it
    // found.
    if (Mutex->OwnerThread != c.Thread || prev > 0)
    {
        Violation("KeReleaseMutex by thread %s, which does not own the mutex", c.Thread->Name.c_str());
        return prev;
    }
    // Undoes one level of recursion. Taken twice, the mutex stands at -1: the first release
    // returns -1 and leaves 0, still owned; the second returns 0, brings it to 1 and lets the next
    // waiter in.
    Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1)
    {
        c.Thread->MutexesOwned--;
        Mutex->OwnerThread = nullptr;
        SignalWaiters(&Mutex->Header);
    }
    return prev;
}

extern "C" LONG NTAPI KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<std::mutex> lk(g.M);
    return Mutex->Header.SignalState;
}

extern "C" VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    InitHeader(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

extern "C" LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                         BOOLEAN Wait)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    LONG prev = Semaphore->Header.SignalState;
    // The sum is formed in 64 bits so that it cannot overflow. With limit 5, count 4 and
    // adjustment 2 it is 6, so the release is refused as a whole and the count stays 4.
    if (Adjustment <= 0 || (LONGLONG)prev + Adjustment > Semaphore->Limit)
    {
        Violation("KeReleaseSemaphore beyond the limit %d", Semaphore->Limit);
        return prev;
    }
    Semaphore->Header.SignalState += Adjustment;
    SignalWaiters(&Semaphore->Header);
    return prev;
}

extern "C" LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    std::lock_guard<std::mutex> lk(g.M);
    return Semaphore->Header.SignalState;
}

// A wait for any of one object, so success is STATUS_WAIT_0. The reason, the mode and the
// alertable flag have no influence, and the wait ends only by the object or the time-out.
extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                PLARGE_INTEGER Timeout)
{
    DISPATCHER_HEADER* h = static_cast<DISPATCHER_HEADER*>(Object);
    WaitBlock wb;
    return WaitImpl(1, &h, WaitAny, Timeout, &wb);
}

extern "C" NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                                   KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                   BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                                   PKWAIT_BLOCK WaitBlockArray)
{
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS)
    {
        Violation("KeWaitForMultipleObjects with %u objects", Count);
        return STATUS_INVALID_PARAMETER;
    }
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)
    {
        Violation("KeWaitForMultipleObjects with %u objects needs a wait block array", Count);
        return STATUS_INVALID_PARAMETER;
    }
    if (WaitType != WaitAll && WaitType != WaitAny)
        return STATUS_INVALID_PARAMETER;
    DISPATCHER_HEADER* objs[MAXIMUM_WAIT_OBJECTS];
    // The blocks lie in this frame, which lasts as long as the wait. The caller's array is asked
    // for above THREAD_WAIT_OBJECTS objects, as the interface demands, but is not written to.
    WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
    for (ULONG i = 0; i < Count; ++i)
        objs[i] = static_cast<DISPATCHER_HEADER*>(Object[i]);
    return WaitImpl(Count, objs, WaitType, Timeout, blocks);
}

// Fast mutex: a synchronization event plus owner.
extern "C" VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, TRUE);
}

namespace
{
void FastAcquire(PFAST_MUTEX m, bool raise)
{
    Context& c = Cur();
    if (c.Irql > APC_LEVEL)
        Violation("fast mutex acquired at IRQL %u", c.Irql);
    if (m->Owner == c.Thread)
    {
        Violation("fast mutex acquired again by its owner %s (it is not recursive)", c.Thread->Name.c_str());
        return;
    }
    // The earlier IRQL stays in a local until the wait is over. The field in the mutex belongs to
    // the present owner, who still needs it for its own release.
    KIRQL old = c.Irql;
    if (raise)
        c.Irql = APC_LEVEL;
    // Counts the acquisitions that find the mutex taken. The look is separate from the wait below,
    // so it serves as a statistic and decides nothing.
    if (KeReadStateEvent(&m->Event) == 0)
        m->Contention++;
    WaitBlock wb;
    DISPATCHER_HEADER* h = &m->Event.Header;
    WaitImpl(1, &h, WaitAny, nullptr, &wb);
    m->Owner = c.Thread;
    m->Count = 0;
    if (raise)
        m->OldIrql = old;
}

void FastRelease(PFAST_MUTEX m, bool lower)
{
    Context& c = Cur();
    if (m->Owner != c.Thread)
    {
        Violation("fast mutex released by %s, which does not own it", c.Thread->Name.c_str());
        return;
    }
    // Everything that belongs to the owner is written, and OldIrql read, before the event is set:
    // from then on the next owner may overwrite these fields.
    m->Owner = nullptr;
    m->Count = 1;
    KIRQL old = (KIRQL)m->OldIrql;
    KeSetEvent(&m->Event, 0, FALSE);
    if (lower)
        KeLowerIrql(old);
}
} // namespace

extern "C" VOID FASTCALL ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    FastAcquire(FastMutex, true);
}

extern "C" VOID FASTCALL ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    FastRelease(FastMutex, true);
}

extern "C" BOOLEAN FASTCALL ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    Context& c = Cur();
    if (c.Irql > APC_LEVEL)
        Violation("fast mutex acquired at IRQL %u", c.Irql);
    // An attempt by the owner simply fails here, whereas FastAcquire reports it, because a try
    // cannot hang.
    if (FastMutex->Owner == c.Thread)
        return FALSE;
    KIRQL old = c.Irql;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    WaitBlock wb;
    DISPATCHER_HEADER* h = &FastMutex->Event.Header;
    if (WaitImpl(1, &h, WaitAny, &zero, &wb) != STATUS_WAIT_0)
        return FALSE;
    // The IRQL is raised only once the mutex is held, so a failed attempt leaves it as it was.
    // OldIrql lets ExReleaseFastMutex restore it.
    c.Irql = c.Irql < APC_LEVEL ? APC_LEVEL : c.Irql;
    FastMutex->Owner = c.Thread;
    FastMutex->Count = 0;
    FastMutex->OldIrql = old;
    return TRUE;
}

extern "C" VOID FASTCALL ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    FastAcquire(FastMutex, false);
}

extern "C" VOID FASTCALL ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    FastRelease(FastMutex, false);
}

// ---------------------------------------------------------------------------------------------------------------
// Time.
namespace
{
// A simulated thread that polls the virtual clock without ever waiting would spin for ever: time only moves
// when it blocks.
ULONGLONG ReadClock()
{
    // Counts reads that find the same time. The report comes when the count is exactly 10,000,000,
    // so once for each time at which a thread is stuck; any movement of the clock starts the count
    // again. DPCs are left out.
    ULONGLONG now = KsimNow();
    Context& c = Cur();
    if (g.Mode == KsimDeterministic && c.Thread->Sim && !c.InDpc)
    {
        if (now == c.LastClock)
        {
            if (++c.ClockReads == 10000000)
                Violation("thread %s polls a virtual clock that cannot move until it waits or stalls",
                          c.Thread->Name.c_str());
        }
        else
        {
            c.LastClock = now;
            c.ClockReads = 0;
        }
    }
    return now;
}
} // namespace

extern "C" ULONGLONG NTAPI KeQueryInterruptTime(VOID)
{
    return ReadClock();
}

extern "C" VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = (LONGLONG)(kBootSystemTime + KsimNow());
}

extern "C" VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    // One tick is 156,250 units, or 15.625 ms, so one simulated second gives 10,000,000 / 156,250
    // = 64 ticks.
    TickCount->QuadPart = (LONGLONG)(KsimNow() / 156250ull);
}

extern "C" ULONG NTAPI KeQueryTimeIncrement(VOID)
{
    return 156250;
}

namespace
{
std::atomic<ULONGLONG> g_timeStampHz{2400000000ull};
}

extern "C" VOID KsimSetTimeStampFrequency(ULONGLONG Hz)
{
    g_timeStampHz.store(Hz);
}

// Free-running: the real time-stamp counter. On the virtual clock it counts at the simulated processor's
// rate, so a clock measured against the performance counter sees that processor.
extern "C" ULONGLONG NTAPI __rdtsc(VOID)
{
    if (KsimGetMode() == KsimFreeRunning)
        return __builtin_ia32_rdtsc();
    // The product needs 128 bits: at 2.4 GHz it would exceed 64 bits after about 13 simulated
    // minutes. One millisecond is 10,000 units and gives 10,000 * 2,400,000,000 / 10,000,000 =
    // 2,400,000 ticks.
    unsigned __int128 ticks = static_cast<unsigned __int128>(ReadClock()) * g_timeStampHz.load() / 10000000u;
    return static_cast<ULONGLONG>(ticks);
}

extern "C" LARGE_INTEGER NTAPI KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER v;
    v.QuadPart = (LONGLONG)ReadClock();
    return v;
}

extern "C" NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Interval)
{
    Context& c = Cur();
    if (c.Irql > APC_LEVEL)
    {
        Violation("KeDelayExecutionThread at IRQL %u", c.Irql);
        return STATUS_SUCCESS;
    }
    if (Interval == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lk(g.M);
    ULONGLONG now = NowLocked();
    // An interval of 0 means now, and absolute times in the past are moved up to now. The thread
    // still blocks on a deadline that is already due, which gives other ready threads their turn.
    ULONGLONG due = Interval->QuadPart == 0 ? now : DueFromTimeout(Interval->QuadPart, now);
    if (due < now)
        due = now;
    WaitState ws;
    ws.Thread = c.Thread;
    ws.Key = InsertDeadline(due, DeadlineKind::Wait, &ws);
    ws.HasDeadline = true;
    Block(lk, ws);
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds)
{
    Context& c = Cur();
    if (g.Mode == KsimFreeRunning)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
        while (std::chrono::steady_clock::now() < end)
            __builtin_ia32_pause();
        return;
    }
    if (!c.Thread->Sim && !c.InDpc)
        return; // a thread outside the simulation does not move the virtual clock
    std::unique_lock<std::mutex> lk(g.M);
    // In deterministic mode the stall moves the clock by itself and keeps the baton: with the
    // target at 500 and a timer due at 300, the clock goes to 300, the timer expires, and then it
    // goes to 500. Threads woken on the way run only when the caller blocks.
    ULONGLONG target = g.VirtualNow + KSIM_US(MicroSeconds);
    for (;;)
    {
        ExpireDue(g.VirtualNow);
        // Due DPCs interrupt the stall only if the caller's IRQL allows; otherwise they stay
        // queued until it is lowered.
        if (!g.Dpcs.empty() && c.Irql < DISPATCH_LEVEL && !c.InDpc)
        {
            RunDpcsLocked(lk);
            continue;
        }
        if (g.Deadlines.empty() || g.Deadlines.begin()->first.Due > target)
            break;
        ULONGLONG due = g.Deadlines.begin()->first.Due;
        if (due > g.VirtualNow)
            SetVirtualNow(due);
    }
    // A DPC that ran above may itself have stalled and taken the clock past the target, and the
    // clock must not go back.
    if (target > g.VirtualNow)
        SetVirtualNow(target);
}

extern "C" ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    if (SetResolution)
    {
        g.ResolutionBalance++;
        g.ResolutionSets++;
        // The request is brought into the range 10,000 to 156,250 units (1 ms to 15.625 ms), so
        // 5,000 gives 10,000. Only the requests are counted; the clock and the timers do not
        // depend on them.
        return DesiredTime < 10000 ? 10000 : (DesiredTime > 156250 ? 156250 : DesiredTime);
    }
    if (g.ResolutionBalance <= 0)
        Violation("ExSetTimerResolution release without a matching request");
    else
        g.ResolutionBalance--;
    return g.ResolutionBalance > 0 ? 10000 : 156250;
}

extern "C" VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    *LocalTime = *SystemTime;
}

extern "C" VOID NTAPI ExLocalTimeToSystemTime(PLARGE_INTEGER LocalTime, PLARGE_INTEGER SystemTime)
{
    *SystemTime = *LocalTime;
}

// ---------------------------------------------------------------------------------------------------------------
// DPCs and timers.
extern "C" VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = 19;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    // Null means not queued. Initialising a DPC that is in the queue would lose this mark, and it
    // could then be queued a second time.
    Dpc->DpcData = nullptr;
}

extern "C" VOID NTAPI KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                              PVOID DeferredContext)
{
    // Treated as an ordinary DPC, so the routine runs at DISPATCH_LEVEL and must not block.
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
}

extern "C" BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    const Context& c = Cur();
    BOOLEAN queued;
    {
        std::lock_guard<std::mutex> lk(g.M);
        queued = QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
    }
    // Outside the lock, since delivery takes it again and it is not recursive. If the caller's
    // IRQL is below DISPATCH_LEVEL, the routine can thus run before this call returns.
    DeliverHere(c);
    return queued;
}

extern "C" BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc)
{
    Cur();
    std::lock_guard<std::mutex> lk(g.M);
    if (Dpc->DpcData == nullptr)
        return FALSE;
    g.Dpcs.remove(Dpc);
    Dpc->DpcData = nullptr;
    g.DpcsStarted++; // counts as done for KeFlushQueuedDpcs
    g.DpcsFinished++;
    return TRUE;
}

extern "C" VOID NTAPI KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
    // Read when the DPC is queued, so a change does not move one that is already waiting.
    Dpc->Importance = (UCHAR)Importance;
}

extern "C" VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
    Dpc->Number = (USHORT)Number;
}

extern "C" VOID NTAPI KeFlushQueuedDpcs(VOID)
{
    Context& c = Cur();
    if (c.Irql != PASSIVE_LEVEL)
        Violation("KeFlushQueuedDpcs at IRQL %u", c.Irql);
    DeliverHere(c);
    std::unique_lock<std::mutex> lk(g.M);
    // Waits for the DPCs queued or running now, not for those queued later by periodic timers.
    ULONGLONG target = g.DpcsStarted + g.Dpcs.size();
    // The target is a count of starts. With 10 started, 9 finished and 2 in the queue it is 12:
    // the running one and both queued ones must finish.
    while (g.DpcsFinished < target)
    {
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
        // In deterministic mode no timer or DPC thread empties the queue, so it is done here;
        // otherwise this loop might wait for itself.
        if (g.Mode == KsimDeterministic && !g.Dpcs.empty())
            RunDpcsLocked(lk);
    }
}

extern "C" VOID NTAPI KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

extern "C" VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    InitHeader(&Timer->Header,
               Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject, 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->Sequence = 0;
}

extern "C" BOOLEAN NTAPI KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("KeSetTimerEx at IRQL %u", c.Irql);
    if (Period < 0)
    {
        Violation("KeSetTimerEx with a negative period");
        Period = 0;
    }
    std::lock_guard<std::mutex> lk(g.M);
    CheckHeader(&Timer->Header, "timer");
    BOOLEAN was = Timer->Header.Inserted;
    // Setting a timer again replaces the earlier deadline, and the key must be built from the old
    // fields before InsertTimer overwrites them. A DPC that an earlier expiry has queued stays
    // queued.
    if (was)
        RemoveDeadline(DeadlineKey{Timer->DueTime.QuadPart, Timer->Sequence});
    ULONGLONG now = NowLocked();
    // Zero means at once. It is handled apart because DueFromTimeout would read it as an absolute
    // time before boot and give 0 instead of the present time.
    ULONGLONG due = DueTime.QuadPart == 0 ? now : DueFromTimeout(DueTime.QuadPart, now);
    Timer->Header.SignalState = 0;
    Timer->Header.Absolute = DueTime.QuadPart > 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    InsertTimer(Timer, due);
    return was;
}

extern "C" BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// TRUE means that a deadline was removed. A one-shot timer that has expired gives FALSE, a
// periodic one stays inserted between ticks and gives TRUE. The signal state is left alone, and a
// DPC already queued still runs: code that frees its memory must remove or flush that DPC first.
extern "C" BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("KeCancelTimer at IRQL %u", c.Irql);
    std::lock_guard<std::mutex> lk(g.M);
    BOOLEAN was = Timer->Header.Inserted;
    if (was)
    {
        RemoveDeadline(DeadlineKey{Timer->DueTime.QuadPart, Timer->Sequence});
        Timer->Header.Inserted = FALSE;
    }
    return was;
}

extern "C" BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer)
{
    std::lock_guard<std::mutex> lk(g.M);
    return (BOOLEAN)(Timer->Header.SignalState > 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Threads.
extern "C" NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                               POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                               PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                               PVOID StartContext)
{
    // Creates the thread object, lists it and gives the caller a handle. In deterministic mode the
    // thread only joins the ready queue and starts when the scheduler reaches it; in free-running
    // mode it starts on an OS thread of its own at the end of this call.
    Context& c = Cur();
    if (c.Irql != PASSIVE_LEVEL)
    {
        Violation("PsCreateSystemThread at IRQL %u", c.Irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (ThreadHandle == nullptr || StartRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    _KTHREAD* t;
    {
        std::lock_guard<std::mutex> lk(g.M);
        char name[32];
        snprintf(name, sizeof name, "system#%llu", (unsigned long long)g.NextThreadId);
        t = NewThreadObject(name, g.Mode == KsimDeterministic);
        g_contextThreads.pop_back(); // freed by its references
        t->System = true;
        t->Start = StartRoutine;
        t->StartContext = StartContext;
        if (kFibers && t->Sim)
        {
            t->Fiber = NewFiber(t);
            if (!t->Fiber)
            {
                // This drops the only reference, and the object is not yet in the thread list or
                // the ready queue, so nothing else can refer to it.
                ObfDereferenceObject(t);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        // The second reference. The creation reference lasts until the handle is made; this one
        // lasts until the end of RunThreadBody, so the thread may outlive its handle.
        ObHeader(t)->References++; // held by the running thread itself
        g.SystemThreads.push_back(t);
        if (t->Sim)
            g.Ready.push_back(t);
    }
    bool kernelHandle = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    *ThreadHandle = HandleInsert(t, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS, kernelHandle);
    ObfDereferenceObject(t); // the handle holds it now
    if (ClientId)
    {
        ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)4;
        ClientId->UniqueThread = (HANDLE)(ULONG_PTR)(t->Id * 4);
    }
    // Started last, so the thread cannot end and drop its reference while the client id is still
    // being filled in from `t`. It is detached: its end is seen through the thread object and not
    // by joining.
    if (!t->Fiber)
        std::thread(ThreadTrampoline, t).detach();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    Context& c = Cur();
    // The exception is caught only in RunThreadBody. On another thread nothing would catch it, and
    // in a DPC it would tear through CallDpc before the interrupted state is restored, so both
    // cases stop the process.
    if (!c.Thread->System || c.InDpc)
    {
        Violation("PsTerminateSystemThread outside a system thread");
        abort();
    }
    throw ThreadExit{ExitStatus};
}

extern "C" PKTHREAD NTAPI KeGetCurrentThread(VOID)
{
    return Cur().Thread;
}

extern "C" PETHREAD NTAPI PsGetCurrentThread(VOID)
{
    return static_cast<PETHREAD>(Cur().Thread);
}

extern "C" HANDLE NTAPI PsGetCurrentThreadId(VOID)
{
    return (HANDLE)(ULONG_PTR)(Cur().Thread->Id * 4);
}

extern "C" HANDLE NTAPI PsGetThreadId(PETHREAD Thread)
{
    return (HANDLE)(ULONG_PTR)(Thread->Id * 4);
}

extern "C" BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread)
{
    // The idle thread counts as a system thread too, so a DPC that the scheduler runs on it gets
    // TRUE.
    return (BOOLEAN)(Thread->System || Thread->IdleContext);
}

extern "C" PEPROCESS NTAPI PsGetCurrentProcess(VOID)
{
    _KTHREAD* t = Cur().Thread;
    // An attached process takes the place of the thread's own one until it is detached; the
    // process id queries follow it.
    return t->Attached ? t->Attached : t->Process;
}

extern "C" PEPROCESS NTAPI IoGetCurrentProcess(VOID)
{
    return PsGetCurrentProcess();
}

extern "C" HANDLE NTAPI PsGetCurrentProcessId(VOID)
{
    return (HANDLE)(ULONG_PTR)PsGetCurrentProcess()->Pid;
}

extern "C" HANDLE NTAPI PsGetProcessId(PEPROCESS Process)
{
    return (HANDLE)(ULONG_PTR)Process->Pid;
}

extern "C" KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    Cur();
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY)
        Violation("KeSetPriorityThread with priority %d", Priority);
    std::lock_guard<std::mutex> lk(g.M);
    KPRIORITY old = Thread->Priority;
    Thread->Priority = Priority;
    return old;
}

extern "C" KPRIORITY NTAPI KeQueryPriorityThread(PKTHREAD Thread)
{
    std::lock_guard<std::mutex> lk(g.M);
    return Thread->Priority;
}

extern "C" LONG NTAPI KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment)
{
    std::lock_guard<std::mutex> lk(g.M);
    // The base priority is relative to 8: an increment of 2 sets 10, and the next call returns 2
    // as the old increment.
    LONG old = Thread->Priority - 8;
    Thread->Priority = 8 + Increment;
    return old;
}

extern "C" KPROCESSOR_MODE NTAPI ExGetPreviousMode(VOID)
{
    _KTHREAD* t = Cur().Thread;
    // User mode is reported only while the thread is attached to a process marked as User;
    // otherwise the caller counts as kernel code.
    return (t->Attached && t->Attached->User) ? UserMode : KernelMode;
}

extern "C" VOID KsimAttachProcess(PEPROCESS Process)
{
    Cur().Thread->Attached = Process;
}

extern "C" VOID NTAPI KeStackAttachProcess(PEPROCESS Process, PKAPC_STATE ApcState)
{
    _KTHREAD* t = Cur().Thread;
    // The earlier attachment is kept in the caller's structure, so attachments nest if each has a
    // structure of its own and they are undone in reverse order.
    ApcState->Previous = t->Attached;
    ApcState->Attached = TRUE;
    t->Attached = Process;
}

extern "C" VOID NTAPI KeUnstackDetachProcess(PKAPC_STATE ApcState)
{
    if (!ApcState->Attached)
    {
        Violation("KeUnstackDetachProcess without KeStackAttachProcess");
        return;
    }
    Cur().Thread->Attached = static_cast<PEPROCESS>(ApcState->Previous);
    // Cleared so that a second detach with the same structure is reported and does not bring back
    // an outdated process.
    ApcState->Attached = FALSE;
}
