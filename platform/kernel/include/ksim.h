// Simulation control of the kernel stand-in, for tests and the host program. Driver code never includes this.
#pragma once

#include "ntddk.h"

EXTERN_C_START

// ---------------------------------------------------------------------------------------------------------------
// Modes and reset.
typedef enum _KSIM_MODE
{
    // One virtual clock; simulated threads (the caller of KsimReset and every system thread) run one at a
    // time, and the clock jumps to the next deadline only when all of them are blocked.
    KsimDeterministic = 0,
    // Real threads and real time; a timer thread expires timers and runs their DPCs.
    KsimFreeRunning = 1,
} KSIM_MODE;

// Starts a fresh kernel: clock at 0, empty registry, new sandbox, no threads. The calling thread becomes the
// simulated "test" thread. Threads and pool blocks left from before are reported by KsimCheckClean first.
VOID KsimReset(KSIM_MODE Mode);
KSIM_MODE KsimGetMode(VOID);

// What is still alive: pool blocks, system threads, timer resolution requests, floating-point saves, kernel
// and system-process handles, IRPs. Returns TRUE when nothing is left; otherwise writes a report
// (DbgPrint-style lines) into the violation log.
BOOLEAN KsimCheckClean(VOID);

// ---------------------------------------------------------------------------------------------------------------
// Clock (100 ns units, interrupt time).
#define KSIM_US(x) ((ULONGLONG)(x)*10ull)
#define KSIM_MS(x) ((ULONGLONG)(x)*10000ull)
#define KSIM_SEC(x) ((ULONGLONG)(x)*10000000ull)

ULONGLONG KsimNow(VOID);
// Blocks the calling thread for this long (virtual time in deterministic mode); everything else runs
// meanwhile.
VOID KsimRunFor(ULONGLONG Duration);
VOID KsimRunUntil(ULONGLONG InterruptTime);
// Lets every runnable thread and queued DPC run without advancing the clock.
VOID KsimRunPending(VOID);
// Runs until no timer, time-out or callback is pending and no other thread can run, or until MaxDuration has
// passed. Returns TRUE when idle was reached.
BOOLEAN KsimRunUntilIdle(ULONGLONG MaxDuration);

// Other stand-ins (the simulated host controller) schedule work at a virtual time: the callback runs at
// DISPATCH_LEVEL like a DPC. Returns a cookie for KsimCancelCallback.
typedef VOID (*KSIM_CALLBACK)(PVOID Context);
ULONG_PTR KsimScheduleCallback(ULONGLONG DueInterruptTime, KSIM_CALLBACK Callback, PVOID Context);
BOOLEAN KsimCancelCallback(ULONG_PTR Cookie);

// Runs the queued DPCs now on the calling thread, as if an interrupt had arrived while it ran
// (KeGetCurrentThread() stays the caller, IRQL is DISPATCH_LEVEL meanwhile). No effect at DISPATCH_LEVEL.
VOID KsimDeliverDpcs(VOID);
// Queues a routine as a DPC and delivers it at once on the calling thread (the interrupted thread).
VOID KsimInterruptWithDpc(PKDEFERRED_ROUTINE Routine, PVOID Context);

// Free-running mode only: processors that run DPCs (1..8, default 1: the timer thread runs them; with more,
// as many DPC threads run them while the timer thread only expires timers). Takes effect at the next
// KsimReset(KsimFreeRunning). With more than one, a periodic DPC can overlap its own previous tick.
VOID KsimSetProcessorCount(ULONG Count);

// How long an all-blocked deterministic kernel waits for a non-simulated thread before it reports a deadlock.
VOID KsimSetDeadlockTimeoutMs(ULONG Milliseconds);

// ---------------------------------------------------------------------------------------------------------------
// Trace: text lines stamped with the virtual time; the kernel adds its own lines when kernel tracing is on.
VOID KsimTrace(PCSTR Format, ...);
VOID KsimEnableKernelTrace(BOOLEAN Enable);
SIZE_T KsimGetTrace(PCHAR Buffer, SIZE_T BufferSize); // returns the full length; copies what fits, terminated
VOID KsimClearTrace(VOID);

// ---------------------------------------------------------------------------------------------------------------
// Threads.
ULONG KsimSystemThreadCount(VOID);                   // system threads not yet terminated
VOID KsimSetThreadName(PKTHREAD Thread, PCSTR Name); // names appear in the trace and in reports
PCSTR KsimGetThreadName(PKTHREAD Thread);
// Stand-in objects (threads, events, files, keys, devices...) not yet freed.
ULONG KsimLiveObjectCount(VOID);

// ---------------------------------------------------------------------------------------------------------------
// Pool.
typedef struct _KSIM_POOL_TAG_INFO
{
    ULONG Tag;
    ULONG Blocks;
    ULONG PagedBlocks;
    SIZE_T Bytes;
} KSIM_POOL_TAG_INFO;

ULONG KsimPoolOutstandingBlocks(ULONG Tag); // 0 = all tags
SIZE_T KsimPoolOutstandingBytes(ULONG Tag);
ULONG KsimPoolTags(KSIM_POOL_TAG_INFO* Info, ULONG MaxCount); // returns the number of tags with live blocks
ULONGLONG KsimPoolAllocationCount(VOID);                      // allocation calls since reset
SIZE_T KsimPoolLeakReport(PCHAR Buffer, SIZE_T BufferSize);   // one line per tag: 'TIME' 2 blocks 96 bytes
// The Nth allocation call from now fails (1 = the next one); 0 disarms.
VOID KsimPoolFailNth(ULONG N);
// Every allocation with this tag fails while Fail is TRUE.
VOID KsimPoolFailTag(ULONG Tag, BOOLEAN Fail);
// Formats a tag as the platform's tools show it (memory order), e.g. 'EMIT' -> "TIME".
VOID KsimFormatTag(ULONG Tag, CHAR Text[5]);

// ---------------------------------------------------------------------------------------------------------------
// Violations: faults that bring the real system down (waits at DISPATCH_LEVEL, paged pool at DISPATCH_LEVEL,
// double or wrong-tag frees, unbalanced saves...). By default they print and abort; in record mode they are
// counted and the call returns as safely as it can.
typedef enum _KSIM_VIOLATION_MODE
{
    KsimViolationAbort = 0,
    KsimViolationRecord = 1,
} KSIM_VIOLATION_MODE;
VOID KsimSetViolationMode(KSIM_VIOLATION_MODE Mode);
ULONG KsimViolationCount(VOID);
SIZE_T KsimGetViolations(PCHAR Buffer, SIZE_T BufferSize);
VOID KsimClearViolations(VOID);

// ---------------------------------------------------------------------------------------------------------------
// Debug print capture.
SIZE_T KsimGetDebugOutput(PCHAR Buffer, SIZE_T BufferSize);
VOID KsimClearDebugOutput(VOID);
VOID KsimEchoDebugOutput(BOOLEAN Echo); // also write every line to stderr (or set HV_DBGPRINT=1)

// ---------------------------------------------------------------------------------------------------------------
// Registry seeding and inspection. Paths are full kernel paths ("\\Registry\\Machine\\...").
NTSTATUS KsimRegSetValue(PCWSTR KeyPath, PCWSTR ValueName, ULONG Type, const VOID* Data, ULONG DataSize);
NTSTATUS KsimRegGetValue(PCWSTR KeyPath, PCWSTR ValueName, PULONG Type, PVOID Data, PULONG DataSize);
NTSTATUS KsimRegDeleteValue(PCWSTR KeyPath, PCWSTR ValueName);
NTSTATUS KsimRegCreateKey(PCWSTR KeyPath);
NTSTATUS KsimRegDeleteTree(PCWSTR KeyPath);
BOOLEAN KsimRegKeyExists(PCWSTR KeyPath);
// Every ZwSetValueKey of a value of this name (in any key) fails with Status (a full hive, a key the
// driver may not write); a success status lets them through again.
VOID KsimRegFailWrites(PCWSTR ValueName, NTSTATUS Status);
// Persists the whole tree to a text file and back (for the host program).
NTSTATUS KsimRegSaveToFile(PCSTR HostPath);
NTSTATUS KsimRegLoadFromFile(PCSTR HostPath);

// ---------------------------------------------------------------------------------------------------------------
// Files: "\SystemRoot\..." maps to <sandbox>/SystemRoot/..., "\??\C:\..." and "\DosDevices\C:\..." to
// <sandbox>/C/...; any other path is refused. KsimReset creates a fresh temporary sandbox.
VOID KsimSetSandboxRoot(PCSTR HostPath);
PCSTR KsimGetSandboxRoot(VOID);
// Host path that a kernel path maps to (the file need not exist); FALSE when the path is refused.
BOOLEAN KsimSandboxPath(PCWSTR KernelPath, PCHAR HostPath, SIZE_T HostPathSize);

// ---------------------------------------------------------------------------------------------------------------
// Processes and user-mode handles.
PEPROCESS KsimCreateUserProcess(VOID);
VOID KsimDeleteUserProcess(PEPROCESS Process);
// The calling thread acts for this process (as a thread entering the kernel from user mode does); NULL =
// back to the system process.
VOID KsimAttachProcess(PEPROCESS Process);
PEPROCESS KsimSystemProcess(VOID);
// A user-mode event handle in the current process with the given granted access; the value fits 32 bits.
HANDLE KsimCreateUserEvent(EVENT_TYPE Type, BOOLEAN InitialState, ACCESS_MASK GrantedAccess);
PKEVENT KsimEventFromHandle(HANDLE Handle);    // no reference taken
ULONG KsimHandleCount(PEPROCESS Process);      // open handles of a process (NULL = kernel handles)
ULONG KsimUserMappingCount(PEPROCESS Process); // user-mode MDL mappings that live in a process

// ---------------------------------------------------------------------------------------------------------------
// Devices and drivers.
PDRIVER_OBJECT KsimCreateDriverObject(PCWSTR DriverName);
VOID KsimDeleteDriverObject(PDRIVER_OBJECT DriverObject);
// A physical device object of a stand-in bus driver; its dispatch completes what reaches it with the given
// status unless a handler is set.
PDEVICE_OBJECT KsimCreatePhysicalDevice(PCWSTR Name);
VOID KsimSetDeviceProperty(PDEVICE_OBJECT Pdo, DEVICE_REGISTRY_PROPERTY Property, const VOID* Data,
                           ULONG Size);
// Registry key paths that IoOpenDeviceRegistryKey opens for a device (defaults are under
// \Registry\Machine\System\CurrentControlSet\...).
VOID KsimSetDeviceRegistryPath(PDEVICE_OBJECT Pdo, ULONG DevInstKeyType, PCWSTR KeyPath);
ULONG KsimLiveIrpCount(VOID);
ULONG KsimLiveDeviceCount(VOID);

// ---------------------------------------------------------------------------------------------------------------
// Platform version and processor.
VOID KsimSetWdmVersion(UCHAR Major, UCHAR Minor); // IoIsWdmVersionAvailable answers by it (default 1.30)
// Overrides the result of __cpuid for one leaf (sub-leaf 0); KsimClearCpuidOverrides drops all overrides.
VOID KsimSetCpuidOverride(int Leaf, const int Registers[4]);
VOID KsimClearCpuidOverrides(VOID);
// The rate of __rdtsc on the virtual clock (default 2.4 GHz); free-running it is the real counter.
VOID KsimSetTimeStampFrequency(ULONGLONG Hz);

// ---------------------------------------------------------------------------------------------------------------
// Timer resolution and floating point bookkeeping.
LONG KsimTimerResolutionBalance(VOID);      // set requests minus releases
ULONG KsimTimerResolutionSetCount(VOID);    // set requests since reset
ULONG KsimFloatingPointDepth(VOID);         // open saves of the calling context
ULONGLONG KsimFloatingPointSaveCount(VOID); // saves since reset
// KeSaveExtendedProcessorState / KeRestoreExtendedProcessorState: open saves of the calling context, and
// successful saves and restores since reset. While failing is on, every save fails with
// STATUS_INSUFFICIENT_RESOURCES (as the platform's does when it cannot get an area).
ULONG KsimExtendedStateDepth(VOID);
ULONGLONG KsimExtendedStateSaveCount(VOID);
ULONGLONG KsimExtendedStateRestoreCount(VOID);
VOID KsimExtendedStateFailSaves(BOOLEAN Fail);

// ---------------------------------------------------------------------------------------------------------------
// Floating point in driver contexts. Driver code (DPCs, system threads, work items, dispatch, completion and
// cancel routines, the port class's calls into a miniport) runs with every floating-point exception unmasked,
// inexact included, so any arithmetic outside KeSaveFloatingPointState or the driver's own save traps and is
// reported as a violation naming the function. Saves mask them. Code of the simulation that a driver context
// reaches (the simulated bus, scheduled callbacks) brackets itself as stand-in code and runs masked, as the
// test thread does.
typedef enum _KSIM_CALL_KIND
{
    KsimCallDpc = 0,
    KsimCallSystemThread = 1,
    KsimCallWorkItem = 2,
    KsimCallDispatch = 3,
    KsimCallCompletion = 4,
    KsimCallCancel = 5,
    KsimCallMiniport = 6,
    KsimCallStandIn = 7,
} KSIM_CALL_KIND;
// Enters a context; Routine (resolved to its name) or Name says who was called. Returns the depth to leave
// to.
ULONG KsimEnterCall(KSIM_CALL_KIND Kind, const VOID* Routine, PCSTR Name);
VOID KsimLeaveCall(ULONG Depth);
BOOLEAN KsimFloatTrapsArmed(VOID); // the calling thread runs driver code outside a save

EXTERN_C_END

#ifdef __cplusplus
#include <string>
// Convenience for C++ tests.
std::string KsimTraceText();
std::string KsimDebugText();
std::string KsimViolationText();
std::string KsimPoolReportText();
// Brackets for a scope: driver code called by the simulation, and simulation code called by driver code.
class KsimDriverCall
{
  public:
    KsimDriverCall(KSIM_CALL_KIND Kind, const void* Routine, const char* Name = nullptr)
        : m_Depth(KsimEnterCall(Kind, Routine, Name))
    {
    }
    ~KsimDriverCall() { KsimLeaveCall(m_Depth); }
    KsimDriverCall(const KsimDriverCall&) = delete;
    KsimDriverCall& operator=(const KsimDriverCall&) = delete;

  private:
    ULONG m_Depth;
};
class KsimStandInCode : public KsimDriverCall
{
  public:
    KsimStandInCode() : KsimDriverCall(KsimCallStandIn, nullptr) {}
};
inline ULONG KsimTag(const char (&text)[5]) // "TIME" as shown by the tools -> the tag value
{
    return (ULONG)(UCHAR)text[0] | ((ULONG)(UCHAR)text[1] << 8) | ((ULONG)(UCHAR)text[2] << 16) |
           ((ULONG)(UCHAR)text[3] << 24);
}
#endif
