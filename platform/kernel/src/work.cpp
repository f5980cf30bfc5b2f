// Work items (system worker threads, one unless a test asks for more) and memory descriptor lists.
#include "internal.h"

#include <ksim_io.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <sys/mman.h>
#include <unistd.h>

using namespace ksim;

// Routine and Context are filled in at each queueing, so one item can be used again. Queued covers
// only the wait in the queue, not the time the routine runs.
struct _IO_WORKITEM
{
    // Allocation takes no reference. IoQueueWorkItem takes one for each queueing, and WorkerMain
    // drops it after the routine returns.
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    bool Queued;
};

namespace
{
// One of the two pointers is set, the other null; the worker tells the kinds apart by testing
// IoItem.
struct WorkEntry
{
    PIO_WORKITEM IoItem;
    PWORK_QUEUE_ITEM ExItem;
};
// Guards the queue, the worker list and the settings below. It is released before a work routine
// runs or an event is set.
std::mutex g_workLock;
std::deque<WorkEntry> g_work;
KEVENT g_workEvent; // notification: set while work is queued or the workers are to stop
std::vector<PKTHREAD> g_workers;
// The value of g.Generation the current workers were made for. When the two differ, the list is
// stale and EnsureWorker builds a new one.
uint64_t g_workerGeneration = 0;
bool g_workerStop = false;
// The "next" values are what KsimSetWorkQueue stored; they are taken over when a new set of
// workers is made, so a running set keeps its count and seed.
ULONG g_workerCount = 1, g_nextWorkerCount = 1;
ULONG g_shuffleSeed = 0, g_nextShuffleSeed = 0;
std::mt19937 g_shuffle;

// The next entry: the oldest, or any one when the queue is shuffled. Called with g_workLock held.
bool TakeWork(WorkEntry* w)
{
    if (g_work.empty())
        return false;
    // Seed 0 means strict queue order. Any other seed draws an index from the generator, a draw of
    // 7 with 3 entries giving entry 1, and the same seed repeats the same draws.
    size_t i = g_shuffleSeed ? size_t(g_shuffle() % g_work.size()) : 0;
    *w = g_work[i];
    g_work.erase(g_work.begin() + std::ptrdiff_t(i));
    return true;
}

// The outer loop sleeps on the event; the inner one drains the queue and leaves only when it is
// empty, after which the stop request is looked at.
void WorkerMain(PVOID)
{
    KsimSetThreadName(KeGetCurrentThread(), "worker");
    for (;;)
    {
        // A notification event stays set and wakes all waiting workers; one that finds nothing
        // left simply clears it and comes back here.
        KeWaitForSingleObject(&g_workEvent, Executive, KernelMode, FALSE, nullptr);
        for (;;)
        {
            WorkEntry w{};
            bool got;
            {
                // Held just long enough to take an entry: the routine run afterwards may queue
                // more work, which needs this lock.
                std::lock_guard<std::mutex> lk(g_workLock);
                got = TakeWork(&w);
            }
            if (!got)
            {
                // Cleared outside the queue's lock (the event takes the dispatcher lock), then checked again:
                // work queued or a stop asked in between is seen.
                KeClearEvent(&g_workEvent);
                std::lock_guard<std::mutex> lk(g_workLock);
                if (g_work.empty())
                    break;
                continue;
            }
            if (w.IoItem)
            {
                // Copied out first, because once the routine runs it may free the item or queue it
                // again with other values.
                PDEVICE_OBJECT dev = w.IoItem->DeviceObject;
                PIO_WORKITEM_ROUTINE r = w.IoItem->Routine;
                PVOID ctx = w.IoItem->Context;
                // Cleared before the call, so that the routine can free or requeue its own item
                // without being reported for it.
                w.IoItem->Queued = false;
                {
                    // The inner block ends this object's life right after the routine, before the
                    // device reference is dropped.
                    KsimDriverCall call(KsimCallWorkItem, (const void*)r);
                    r(dev, ctx);
                }
                // Comes last so that the device object stays referenced for the whole run of the
                // routine.
                ObfDereferenceObject(dev);
            }
            else
            {
                // The entry is not read again once the routine has started, so the routine may
                // free the memory that holds it.
                KsimDriverCall call(KsimCallWorkItem, (const void*)w.ExItem->WorkerRoutine);
                w.ExItem->WorkerRoutine(w.ExItem->Parameter);
            }
            // Lowering the IRQL keeps one faulty routine from affecting the next item and the wait
            // above, which both expect PASSIVE_LEVEL.
            if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            {
                Violation("work item returned at IRQL %u", KeGetCurrentIrql());
                KeLowerIrql(PASSIVE_LEVEL);
            }
        }
        bool stop;
        {
            std::lock_guard<std::mutex> lk(g_workLock);
            // A stop takes effect only with an empty queue: work that is already waiting is run
            // first.
            stop = g_workerStop && g_work.empty();
        }
        if (stop)
        {
            // This worker may have cleared the event on its way out of the inner loop, and the
            // others would then sleep on.
            KeSetEvent(&g_workEvent, 0, FALSE); // the other workers see the stop too
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
    }
}

// Starts the workers on first use and again after a shutdown or a change of generation; otherwise
// it returns at once. It must run before an entry is queued, since it empties the queue when it
// starts a new set.
void EnsureWorker()
{
    ULONG count;
    {
        std::lock_guard<std::mutex> lk(g_workLock);
        if (!g_workers.empty() && g_workerGeneration == g.Generation)
            return;
        g_work.clear();
        g_workers.clear();
        g_workerStop = false;
        g_workerGeneration = g.Generation;
        g_workerCount = count = g_nextWorkerCount;
        g_shuffleSeed = g_nextShuffleSeed;
        // Reseeded for each new set, so a run with the same seed starts from the same sequence.
        g_shuffle.seed(g_shuffleSeed);
    }
    // Must precede thread creation, as WorkerMain waits on the event straight away.
    KeInitializeEvent(&g_workEvent, NotificationEvent, FALSE);
    // The workers are created from a passive context even when the caller runs at DISPATCH_LEVEL; the
    // kernel keeps a reference to each instead of a handle.
    Context& c = Cur();
    KIRQL saved = c.Irql;
    c.Irql = PASSIVE_LEVEL;
    std::vector<PKTHREAD> made;
    // A thread that cannot be created is skipped, so the set may be smaller than asked. If it
    // stays empty, the next Enqueue tries again.
    for (ULONG i = 0; i < count; i++)
    {
        HANDLE h;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        if (!NT_SUCCESS(
                PsCreateSystemThread(&h, THREAD_ALL_ACCESS, &oa, nullptr, nullptr, WorkerMain, nullptr)))
            continue;
        PVOID obj = nullptr;
        // The pointer's reference outlives the handle closed below, and is released in
        // KsimWorkerShutdown.
        ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr);
        ZwClose(h);
        made.push_back(static_cast<PKTHREAD>(obj));
    }
    c.Irql = saved;
    std::lock_guard<std::mutex> lk(g_workLock);
    g_workers = made;
}

void Enqueue(WorkEntry w)
{
    // Before the push, never after: a fresh start clears g_work and would lose the entry.
    EnsureWorker();
    {
        std::lock_guard<std::mutex> lk(g_workLock);
        g_work.push_back(w);
    }
    // Set after the push, so a woken worker finds the entry, and outside g_workLock, since setting
    // an event takes the dispatcher lock.
    KeSetEvent(&g_workEvent, 0, FALSE);
}
} // namespace

// The generation is compared as well, so a thread that reuses the address of a worker from an
// earlier generation is not taken for one.
bool KsimIsWorkerThread(PKTHREAD t)
{
    std::lock_guard<std::mutex> lk(g_workLock);
    return g_workerGeneration == g.Generation &&
           std::find(g_workers.begin(), g_workers.end(), t) != g_workers.end();
}

HANDLE KsimWorkerHandle()
{
    return nullptr; // the workers' handles are closed at once
}

extern "C" VOID KsimSetWorkQueue(ULONG Workers, ULONG ShuffleSeed)
{
    std::lock_guard<std::mutex> lk(g_workLock);
    // Keeps the count between 1 and 16: 0 becomes 1 and 40 becomes 16.
    g_nextWorkerCount = Workers < 1 ? 1 : (Workers > 16 ? 16 : Workers);
    g_nextShuffleSeed = ShuffleSeed;
}

// Asks for the stop, wakes the workers, waits for each and drops the references EnsureWorker took.
// The list is copied first, because workers need g_workLock to finish and it cannot be held while
// waiting.
void KsimWorkerShutdown()
{
    std::vector<PKTHREAD> workers;
    {
        std::lock_guard<std::mutex> lk(g_workLock);
        if (g_workerGeneration == g.Generation)
            workers = g_workers;
        g_workerStop = true;
    }
    if (!workers.empty())
    {
        KeSetEvent(&g_workEvent, 0, FALSE);
        Context& c = Cur();
        for (PKTHREAD worker : workers)
        {
            // Blocking is allowed only at PASSIVE_LEVEL outside a DPC; elsewhere the reference is
            // dropped without a wait.
            if (c.Irql == PASSIVE_LEVEL && !c.InDpc)
                KeWaitForSingleObject(worker, Executive, KernelMode, FALSE, nullptr);
            ObfDereferenceObject(worker);
        }
    }
    std::lock_guard<std::mutex> lk(g_workLock);
    // An empty list is what makes the next Enqueue start new workers, and that start also
    // withdraws the stop request.
    g_workers.clear();
    g_work.clear();
}

extern "C" PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    // Non-paged, because items may be queued at DISPATCH_LEVEL, where a page fault is not allowed.
    auto* w = static_cast<PIO_WORKITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(_IO_WORKITEM), 'krWI'));
    if (!w)
        return nullptr;
    w->DeviceObject = DeviceObject;
    w->Routine = nullptr;
    w->Context = nullptr;
    w->Queued = false;
    return w;
}

extern "C" VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    bool queued;
    {
        std::lock_guard<std::mutex> lk(g_workLock);
        queued = IoWorkItem->Queued;
    }
    if (queued)
        Violation("IoFreeWorkItem of a queued work item");
    ExFreePoolWithTag(IoWorkItem, 'krWI');
}

extern "C" VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                      WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        Violation("IoQueueWorkItem at IRQL %u", KeGetCurrentIrql());
    {
        std::lock_guard<std::mutex> lk(g_workLock);
        // The second request is dropped whole; the routine and context of the first stay in force.
        if (IoWorkItem->Queued)
        {
            Violation("IoQueueWorkItem of a work item that is already queued");
            return;
        }
        IoWorkItem->Queued = true;
        IoWorkItem->Routine = WorkerRoutine;
        IoWorkItem->Context = Context;
    }
    // Taken before the item becomes visible: a worker may run it and drop the reference before
    // Enqueue returns.
    ObfReferenceObject(IoWorkItem->DeviceObject);
    Enqueue(WorkEntry{IoWorkItem, nullptr});
}

// Only the pointer is queued. The caller keeps the item's memory valid until its routine starts.
extern "C" VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    Enqueue(WorkEntry{nullptr, WorkItem});
}

// ---------------------------------------------------------------------------------------------------------------
// MDLs. A user-mode mapping of pool memory gives a second address that sees the same bytes: the block's pages
// are copied into a shared mapping and the pool block is remapped onto it.
namespace
{
struct UserMapping
{
    PVOID Address;
    PEPROCESS Process; // the process whose address space holds it
};
// One MDL can be mapped several times; each user mapping has its own entry and is undone
// separately.
struct MdlInfo
{
    std::vector<UserMapping> UserMappings;
};
std::mutex g_mdlLock;
// IoAllocateMdl enters an MDL here and IoFreeMdl removes it, which lets a pointer be checked
// without reading what it points to.
std::map<PMDL, MdlInfo> g_mdls;
} // namespace

extern "C" PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                    BOOLEAN ChargeQuota, PIRP Irp)
{
    auto* mdl = static_cast<PMDL>(calloc(1, sizeof(MDL)));
    if (!mdl)
        return nullptr;
    mdl->Size = (CSHORT)sizeof(MDL);
    // The address is split into page and offset: with 4 KiB pages, 0x12345 becomes 0x12000 and
    // 0x345. MmGetMdlVirtualAddress adds them up again.
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    mdl->Process = PsGetCurrentProcess();
    {
        std::lock_guard<std::mutex> lk(g_mdlLock);
        g_mdls[mdl] = MdlInfo();
    }
    if (Irp)
    {
        // A primary MDL takes the head position even if the IRP already has one. A secondary goes
        // to the end of the chain, or becomes its head when there is none.
        if (!SecondaryBuffer || !Irp->MdlAddress)
            Irp->MdlAddress = mdl;
        else
        {
            PMDL m = Irp->MdlAddress;
            while (m->Next)
                m = m->Next;
            m->Next = mdl;
        }
    }
    return mdl;
}

extern "C" VOID NTAPI IoFreeMdl(PMDL Mdl)
{
    {
        std::lock_guard<std::mutex> lk(g_mdlLock);
        auto it = g_mdls.find(Mdl);
        // Tested before the memory is touched. On this and the next error the MDL is neither
        // unregistered nor freed.
        if (it == g_mdls.end())
        {
            Violation("IoFreeMdl of %p, which is no MDL", (void*)Mdl);
            return;
        }
        if (!it->second.UserMappings.empty())
        {
            Violation("IoFreeMdl of an MDL that is still mapped into a process");
            return;
        }
        // Removed before free, since the allocator may hand the same address to the next
        // IoAllocateMdl.
        g_mdls.erase(it);
    }
    free(Mdl);
}

extern "C" SIZE_T NTAPI MmSizeOfMdl(PVOID Base, SIZE_T Length)
{
    return sizeof(MDL);
}

extern "C" VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    // Non-paged pool is already visible to the kernel, so the system address is the original one.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

extern "C" VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                          LOCK_OPERATION Operation)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        Violation("MmProbeAndLockPages at IRQL %u", KeGetCurrentIrql());
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)
        Violation("MmProbeAndLockPages of an MDL whose pages are already locked");
    // Locking is a matter of flags here, which the mapping and unlocking calls check. Any
    // operation other than IoReadAccess marks the pages as to be written.
    MemoryDescriptorList->MdlFlags |=
        MDL_PAGES_LOCKED | (Operation != IoReadAccess ? MDL_WRITE_OPERATION : 0);
}

extern "C" VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList)
{
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED))
        Violation("MmUnlockPages of an MDL that is not locked");
    // Unlocking also ends the system mapping, so its flag goes too.
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID KsimMapUserView(PVOID Va, ULONG Length); // shared.cpp
void KsimUnmapUserView(PVOID UserVa);

// A kernel mapping hands back the address the MDL was built from; a user mapping creates a second
// view and records it under the current process.
extern "C" PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                    MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                                    ULONG BugCheckOnFailure, ULONG Priority)
{
    PMDL m = MemoryDescriptorList;
    if (!(m->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        Violation(
            "MmMapLockedPagesSpecifyCache of an MDL that is neither locked nor built for non-paged pool");
    if (AccessMode == KernelMode)
    {
        if (KeGetCurrentIrql() > DISPATCH_LEVEL)
            Violation("MmMapLockedPagesSpecifyCache at IRQL %u", KeGetCurrentIrql());
        m->MappedSystemVa = MmGetMdlVirtualAddress(m);
        m->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        return m->MappedSystemVa;
    }
    // Stricter than the kernel path: a user mapping belongs to a process address space and may not
    // be made at DISPATCH_LEVEL.
    if (KeGetCurrentIrql() > APC_LEVEL)
        Violation("user-mode mapping at IRQL %u", KeGetCurrentIrql());
    // The process sees whole pages: pool bytes beside the described block would be handed to it.
    size_t blockSize = 0;
    if (void* block = ksim::PoolFindBlock(MmGetMdlVirtualAddress(m), &blockSize))
    {
        // The described range is widened to whole pages and held against the block. A 100-byte
        // block at offset 0x200 of its page is reported, because the page begins before it.
        const ULONG_PTR first = (ULONG_PTR)PAGE_ALIGN(MmGetMdlVirtualAddress(m));
        const ULONG_PTR end = ROUND_TO_PAGES((ULONG_PTR)MmGetMdlVirtualAddress(m) + m->ByteCount);
        if (first < (ULONG_PTR)block || end > (ULONG_PTR)block + blockSize)
            Violation(
                "user-mode mapping of %lu bytes shows the process pool bytes outside the block they lie in",
                (unsigned long)m->ByteCount);
    }
    // Called without g_mdlLock, as the view code has a lock of its own. On failure nothing is
    // recorded, so there is nothing to undo.
    PVOID user = KsimMapUserView(MmGetMdlVirtualAddress(m), m->ByteCount);
    if (!user)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_mdlLock);
    g_mdls[m].UserMappings.push_back(UserMapping{user, PsGetCurrentProcess()});
    return user;
}

extern "C" PVOID NTAPI MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode)
{
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, MmCached, nullptr, TRUE,
                                        NormalPagePriority);
}

// Counts mappings, not MDLs: an MDL mapped twice into the process adds 2.
ULONG KsimUserMappingCount(PEPROCESS Process)
{
    std::lock_guard<std::mutex> lk(g_mdlLock);
    ULONG n = 0;
    for (const auto& kv : g_mdls)
        for (const UserMapping& m : kv.second.UserMappings)
            n += m.Process == Process;
    return n;
}

// Takes a process's mappings out of their MDLs (the process ends); returns how many there were.
ULONG KsimDropUserMappings(PEPROCESS Process)
{
    // Addresses are gathered under g_mdlLock and unmapped after its release, so the two locks are
    // never nested here.
    std::vector<PVOID> views;
    {
        std::lock_guard<std::mutex> lk(g_mdlLock);
        for (auto& kv : g_mdls)
        {
            auto& v = kv.second.UserMappings;
            for (auto it = v.begin(); it != v.end();)
            {
                if (it->Process == Process)
                {
                    views.push_back(it->Address);
                    // erase returns the following element, which is why the iterator advances by
                    // itself only in the other branch.
                    it = v.erase(it);
                }
                else
                    ++it;
            }
        }
    }
    for (PVOID view : views)
        KsimUnmapUserView(view);
    return ULONG(views.size());
}

extern "C" VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    // A system mapping created no view, so clearing the flag is all there is to undo.
    if (BaseAddress == MemoryDescriptorList->MappedSystemVa)
    {
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        return;
    }
    {
        std::lock_guard<std::mutex> lk(g_mdlLock);
        auto it = g_mdls.find(MemoryDescriptorList);
        if (it == g_mdls.end())
        {
            Violation("MmUnmapLockedPages with an unknown MDL");
            return;
        }
        auto& v = it->second.UserMappings;
        auto m = std::find_if(v.begin(), v.end(), [&](auto& p) { return p.Address == BaseAddress; });
        if (m == v.end())
        {
            Violation("MmUnmapLockedPages of an address the MDL did not map");
            return;
        }
        // A user address means something only in its own process.
        if (m->Process != PsGetCurrentProcess())
        {
            Violation("MmUnmapLockedPages of a user mapping of process %lu from process %lu",
                      (unsigned long)m->Process->Pid, (unsigned long)PsGetCurrentProcess()->Pid);
            return;
        }
        // The record goes first and the view after the lock is released; BaseAddress still holds
        // the address that is needed.
        v.erase(m);
    }
    KsimUnmapUserView(BaseAddress);
}

extern "C" PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress)
{
    PHYSICAL_ADDRESS p;
    // Physical and virtual addresses are the same number in this model.
    p.QuadPart = (LONGLONG)(ULONG_PTR)BaseAddress;
    return p;
}

extern "C" BOOLEAN NTAPI MmIsAddressValid(PVOID VirtualAddress)
{
    // Only null counts as invalid; a true result does not show that the address can be read.
    return VirtualAddress != nullptr;
}

extern "C" PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes,
                                                  PHYSICAL_ADDRESS HighestAcceptableAddress)
{
    // Served from the ordinary non-paged pool. The tag ties the block to MmFreeContiguousMemory,
    // which frees with the same one.
    return ExAllocatePoolWithTag(NonPagedPool, NumberOfBytes, 'tnoC');
}

extern "C" VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress)
{
    ExFreePoolWithTag(BaseAddress, 'tnoC');
}

extern "C" PVOID NTAPI MmAllocateNonCachedMemory(SIZE_T NumberOfBytes)
{
    // Also a pool block, under its own tag, to be released through MmFreeNonCachedMemory.
    return ExAllocatePoolWithTag(NonPagedPool, NumberOfBytes, 'CNmM');
}

extern "C" VOID NTAPI MmFreeNonCachedMemory(PVOID BaseAddress, SIZE_T NumberOfBytes)
{
    ExFreePoolWithTag(BaseAddress, 'CNmM');
}
