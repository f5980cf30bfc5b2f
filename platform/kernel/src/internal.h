// Shared state of the kernel stand-in's implementation files.
#pragma once

#include "ksim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct _KTHREAD;

namespace ksim
{

// ---- objects with a header (threads, devices, drivers, files, user events, keys) ----
struct ObjectType
{
    const char* Name;
};
extern ObjectType g_EventType, g_SemaphoreType, g_ThreadType, g_ProcessType, g_FileType, g_DeviceType,
    g_DriverType, g_KeyType;

constexpr uint32_t kObjectMagic = 0x4A424F4B; // "KOBJ"
struct ObjectHeader
{
    uint32_t Magic;
    std::atomic<long> References;
    ObjectType* Type;
    void (*Destroy)(void* Body);
    void* Raw;
};
void* ObAllocate(ObjectType* Type, size_t BodySize, size_t BodyAlign, void (*Destroy)(void* Body));
ObjectHeader* ObHeader(const void* Body); // null when the pointer is no stand-in object
template <class T> T* ObCreate(ObjectType* Type, void (*Destroy)(void* Body))
{
    void* p = ObAllocate(Type, sizeof(T), alignof(T), Destroy);
    return new (p) T();
}
template <class T> void ObDestroyAs(void* Body)
{
    static_cast<T*>(Body)->~T();
}

// ---- handles ----
HANDLE HandleInsert(void* Object, ACCESS_MASK Access, bool KernelHandle); // takes a reference
void HandleTableReset();
ULONG HandleCountFor(PEPROCESS Process);
std::string OpenHandleReport(HANDLE Except); // kernel and system-process handles still open

// ---- waits ----
struct WaitState;
struct WaitBlock
{
    LIST_ENTRY Entry;
    WaitState* State;
    DISPATCHER_HEADER* Object;
    ULONG Index;
};
struct DeadlineKey
{
    ULONGLONG Due;
    ULONGLONG Seq;
    bool operator<(const DeadlineKey& o) const { return Due != o.Due ? Due < o.Due : Seq < o.Seq; }
};
enum class DeadlineKind
{
    Timer,
    Wait,
    Callback
};
struct Deadline
{
    DeadlineKind Kind;
    void* Ptr;
};
struct WaitState
{
    _KTHREAD* Thread = nullptr;
    WAIT_TYPE Type = WaitAny;
    ULONG Count = 0;
    WaitBlock* Blocks = nullptr;
    bool Done = false;
    NTSTATUS Status = STATUS_SUCCESS;
    bool HasDeadline = false;
    DeadlineKey Key{};
};

// ---- per OS thread execution context ----
struct Context
{
    _KTHREAD* Thread = nullptr;
    uint64_t Generation = 0;
    KIRQL Irql = PASSIVE_LEVEL;
    int SpinLocksHeld = 0;
    int InDpc = 0;
    int CriticalRegion = 0;
    std::vector<PKFLOATING_SAVE> FloatSaves;
    std::vector<PXSTATE_SAVE> XStateSaves;
    size_t XStateBase = 0;      // the saves below belong to the code a running DPC interrupted
    ULONG64 XStateMask = 0;     // the masks of the saves from XStateBase on (SyncXStateMask keeps it)
    ULONG_PTR Cr0 = 0x80050033; // PG WP NE ET MP PE
    ULONG_PTR Eflags = 0x202;   // IF
    ULONGLONG ClockReads = 0;   // reads of an unmoving virtual clock in a row
    ULONGLONG LastClock = 0;
};

// ---- the DPC queue ----
// Changed under the dispatcher lock; its length is also kept where a thread lowering its IRQL reads it
// without the lock, which it takes only when a DPC is queued (DeliverHere says why that delivers no DPC
// later).
class DpcQueue
{
  public:
    bool empty() const { return m_Queue.empty(); }
    size_t size() const { return m_Queue.size(); }
    KDPC* front() const { return m_Queue.front(); }
    auto begin() const { return m_Queue.begin(); }
    auto end() const { return m_Queue.end(); }
    void push_front(KDPC* Dpc)
    {
        m_Queue.push_front(Dpc);
        Count();
    }
    void push_back(KDPC* Dpc)
    {
        m_Queue.push_back(Dpc);
        Count();
    }
    void pop_front()
    {
        m_Queue.pop_front();
        Count();
    }
    void remove(KDPC* Dpc)
    {
        m_Queue.erase(std::remove(m_Queue.begin(), m_Queue.end(), Dpc), m_Queue.end());
        Count();
    }
    void clear()
    {
        m_Queue.clear();
        Count();
    }
    // The length at the last change, read without the lock.
    size_t Queued() const { return m_Length.load(std::memory_order_relaxed); }

  private:
    void Count() { m_Length.store(m_Queue.size(), std::memory_order_relaxed); }
    std::deque<KDPC*> m_Queue;
    std::atomic<size_t> m_Length{0};
};

// ---- the kernel ----
struct Kernel
{
    std::mutex M; // dispatcher lock
    std::condition_variable SchedCv;
    std::condition_variable TimerCv;
    std::atomic<KSIM_MODE> Mode{KsimDeterministic};
    std::atomic<uint64_t> Generation{0};
    std::atomic<bool> Initialised{false};
    ULONGLONG VirtualNow = 0; // written under M with SetVirtualNow; KsimNow reads it without M
    std::chrono::steady_clock::time_point Epoch;
    std::map<DeadlineKey, Deadline> Deadlines;
    // Nodes of expired or removed deadlines, taken again by the next insertion (a periodic timer or a wait
    // with a timeout inserts one each time).
    std::vector<std::map<DeadlineKey, Deadline>::node_type> SpareDeadlines;
    ULONGLONG Seq = 0;
    DpcQueue Dpcs;
    int DpcsRunning = 0;
    ULONGLONG DpcsStarted = 0;
    ULONGLONG DpcsFinished = 0;
    std::deque<_KTHREAD*> Ready;
    _KTHREAD* Running = nullptr;
    _KTHREAD* Idle = nullptr;
    _KTHREAD* Main = nullptr;
    std::vector<_KTHREAD*> SystemThreads;
    WaitState* IdleWaiter = nullptr;
    ULONG DeadlockTimeoutMs = 10000;
    bool KernelTrace = false;
    uint64_t NextThreadId = 1;
    // timer resolution
    LONG ResolutionBalance = 0;
    ULONG ResolutionSets = 0;
    std::atomic<ULONGLONG> FloatSaves{0};  // counted without the dispatcher lock: one a float save
    std::atomic<ULONGLONG> XStateSaves{0}; // counted without the dispatcher lock: one pair a converter call
    std::atomic<ULONGLONG> XStateRestores{0};
    std::atomic<bool> XStateFail{false};
    std::atomic<UCHAR> WdmMajor{1}, WdmMinor{0x30};
};
extern Kernel g;

// The calling context (the running fiber's or the OS thread's); registers the calling OS thread on first use.
extern constinit thread_local Context* t_current; // the last one checked, while it is of this generation
Context& CurSlow();
// The calling context when this OS thread has looked it up in this generation already, else null (then Cur()
// registers it). A context without a thread has generation 0, which no reset gives.
inline Context* CurKnown()
{
    Context* p = t_current;
    return __builtin_expect(p != nullptr && p->Generation == g.Generation, 1) ? p : nullptr;
}
inline Context& Cur()
{
    Context* p = CurKnown();
    return p ? *p : CurSlow();
}
// After every change of a context's extended-state saves or of their base.
inline void SyncXStateMask(Context& c)
{
    ULONG64 mask = 0;
    for (size_t i = c.XStateBase; i < c.XStateSaves.size(); i++)
        mask |= c.XStateSaves[i]->Mask;
    c.XStateMask = mask;
}

ULONGLONG NowLocked();
inline void SetVirtualNow(ULONGLONG Now)
{
    __atomic_store_n(&g.VirtualNow, Now, __ATOMIC_RELEASE);
}
PEPROCESS SystemProcess();
constexpr ULONGLONG kBootSystemTime = 116444736000000000ull + 1767225600ull * 10000000ull; // 2026-01-01

// Violations and logs (own lock; may be called with the dispatcher lock held).
void Violation(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// The same without the driver call it happened in (the floating-point report names its own).
void ViolationInPlace(const char* Format, ...) __attribute__((format(printf, 1, 2)));
// ", in NAME (context)" of the innermost driver call on this thread that has a name, or ", in a DPC" for an
// unnamed one; empty outside driver code.
std::string DriverCallText();
bool RecordMode();
void TraceLine(const std::string& Text);
void LogsReset();

// Pool internals for other modules.
void PoolReset();
bool PoolIsPaged(const void* P);
void* PoolFindBlock(const void* P, size_t* Size); // base of the live block containing P

// Module resets.
void RegistryReset();
void FilesReset();
void IoReset();
void CpuReset();

// Floating-point control state of the calling OS thread (fptrap.cpp).
struct FpEnv
{
    uint16_t Cw;    // x87 control word
    uint32_t Mxcsr; // SSE control and status
};
FpEnv FpRead();
void FpWrite(const FpEnv& Env); // clears pending x87 exceptions first
// A save opens: x87 arithmetic outside a save reported, then every exception masked. Returns the state read
// before the masking, and the x87 status word after the report's clearing.
FpEnv FpOpenSave(uint16_t& StatusWord);
void FpCheckX87(); // reports x87 arithmetic of the driver outside a save since the last boundary
void FpOwnSave(bool X87Reinitialised);
void FpOwnRestore();
void FpTrapsInstall();
std::string SymbolName(const void* Routine); // the function's name (addr2line), for reports
// The driver-call frames and own saves of one context; a fiber of the deterministic scheduler has its own,
// set while it runs (null: the OS thread's).
struct FpCallState;
FpCallState* FpNewCallState();
void FpDeleteCallState(FpCallState* State);
void FpSetCallState(FpCallState* State);
struct Fiber; // core.cpp

std::string Narrow(PCWSTR Text);
std::string Narrow(const UNICODE_STRING* Text);
std::u16string Wide(const UNICODE_STRING* Text);
std::string FormatDebug(const char* Format, va_list Args);

} // namespace ksim

struct _KTHREAD
{
    DISPATCHER_HEADER Header; // signalled when the thread has terminated
    uint64_t Id = 0;
    std::string Name;
    bool Sim = false;    // takes part in the deterministic baton scheduling
    bool System = false; // created by PsCreateSystemThread
    bool IdleContext = false;
    bool Terminated = false;
    KPRIORITY Priority = 8;
    PEPROCESS Process = nullptr;
    PEPROCESS Attached = nullptr;
    std::condition_variable Cv;
    bool HasBaton = false;
    ksim::Fiber* Fiber = nullptr; // deterministic mode: the context it runs in on the scheduling OS thread
    ksim::WaitState* Waiting = nullptr; // while blocked, for deadlock reports
    int MutexesOwned = 0;
    uint64_t Generation = 0;
    PKSTART_ROUTINE Start = nullptr;
    PVOID StartContext = nullptr;
    NTSTATUS ExitStatus = STATUS_SUCCESS;
};
struct _ETHREAD : _KTHREAD
{
};
struct _EPROCESS
{
    ULONG Pid = 0;
    bool User = false;
};
