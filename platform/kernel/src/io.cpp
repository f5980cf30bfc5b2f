// I/O manager: IRPs, device and driver objects, device stacks, work items, power calls, device properties.
#include "internal.h"

#include <algorithm>
#include <cstdlib>

using namespace ksim;

// IoOpenDeviceRegistryKey hands its result over to this: it works out the path, and the status and
// handle come from here.
NTSTATUS KsimOpenKeyPath(const std::u16string& Path, ACCESS_MASK Access, PHANDLE Handle,
                         bool Create); // registry

namespace
{
// Per-device state that DEVICE_OBJECT has no room for. IoCreateDevice stores its address in
// DeviceObjectExtension, and Ext() reads it back from there.
struct DeviceExt
{
    // The device directly below, the reverse of that device's AttachedDevice. Attach and detach
    // must change both ends together, since Bottom() walks down by this link and
    // IoGetAttachedDevice walks up by the other.
    PDEVICE_OBJECT AttachedTo = nullptr;
    // Set by IoDeleteDevice. References can keep the object alive after that, so calls that still
    // reach it test this flag.
    bool Deleted = false;
    // True for devices made by KsimCreatePhysicalDevice. Property and registry key queries work
    // only on a stack with such a device at the bottom.
    bool Physical = false;
    std::map<int, std::vector<UCHAR>> Properties;
    // Paths set by KsimSetDeviceRegistryPath, by key type; they win over the built-in defaults in
    // IoOpenDeviceRegistryKey.
    std::map<ULONG, std::u16string> KeyPaths;
    DEVICE_POWER_STATE Power = PowerDeviceD0;
    std::u16string Name;
};

// The memory block behind one device object. Device must stay the first member: the object is
// created as a DeviceAlloc but referenced and dereferenced through the DEVICE_OBJECT pointer, so
// both must have the same address.
struct DeviceAlloc
{
    DEVICE_OBJECT Device;
    DeviceExt Ext;
    void* Extension = nullptr;
    // The driver's own extension comes from aligned_alloc, so it goes back with free when the last
    // reference is dropped. A null pointer, for a device without an extension, is fine here.
    ~DeviceAlloc() { free(Extension); }
};

// The memory block behind one driver object. As with DeviceAlloc, the public structure comes first
// so that its address is also the object's.
struct DriverAlloc
{
    DRIVER_OBJECT Driver;
    DRIVER_EXTENSION Extension;
    std::u16string Name;
};

// Bookkeeping for one IRP, kept beside it in g_irps rather than in it, so the checks can look an
// IRP up by address without reading its memory.
struct IrpInfo
{
    bool Built = false;    // from IoBuild*: freed by completion
    bool Buffered = false; // copy SystemBuffer back to OutputBuffer
    PVOID OutputBuffer = nullptr;
    ULONG OutputLength = 0;
    bool Completed = false;
    // Sent with IoCallDriver and not yet handed back: no completion routine has taken it (returning
    // STATUS_MORE_PROCESSING_REQUIRED) and its completion has not reached the top.
    bool InFlight = false;
    // Per stack location: the dispatch routine that returned STATUS_PENDING there before the completion
    // reached the location, which must then find it marked pending.
    std::vector<const void*> AwaitingMark;
    // Needed whenever the IRP starts over: a mark left from an earlier trip would blame a dispatch
    // routine for the next completion.
    void ClearLocations() { AwaitingMark.clear(); }
};

// A dispatch routine that is running: the completion may reach its location before it returns.
struct CallRecord
{
    // Used only as a key to compare with. The IRP may already be freed while its dispatch routine
    // is still returning.
    PIRP Irp;
    int Location;
    const Context* Caller; // the context the dispatch routine runs in
    // Set when a completion passes Location while the routine still runs; Marked has a meaning
    // only once this is true.
    bool Reached;
    bool Marked;
    bool Reported; // a driver below broke the protocol on this IRP already: one report per fault
};

// Guards g_irps, g_calls and g_liveDevices. It is not recursive, so it must be released before
// calling a driver routine or a function that takes it, such as IoFreeIrp or SetInFlight.
std::mutex g_ioLock;
std::map<PIRP, IrpInfo> g_irps;
// Points at records on the stacks of running IofCallDriver calls, so each call must remove its own
// before it returns.
std::vector<CallRecord*> g_calls;

// Grows the vector on demand, filling the gap with null entries: location 3 in an empty vector
// makes four entries, 0 to 3. The reference is good only until the vector grows again.
template <class T> T& At(std::vector<T>& v, int Index)
{
    if (Index < 0)
        Index = 0;
    if ((size_t)Index >= v.size())
        v.resize((size_t)Index + 1);
    return v[(size_t)Index];
}

// The completion has reached location K with the location's pending mark as given (g_ioLock held). Returns
// the dispatch routine that returned STATUS_PENDING there without marking the IRP pending, or null.
const void* CompletionReached(PIRP Irp, int K, bool Marked)
{
    // The dispatch routine is still running, so its return value is unknown. What was seen is left
    // in its record, and IofCallDriver judges it once the routine returns.
    for (CallRecord* r : g_calls)
    {
        if (r->Irp == Irp && r->Location == K && !r->Reached)
        {
            r->Reached = true;
            r->Marked = Marked;
        }
    }
    // In the other order the routine has already returned and IofCallDriver has left its address
    // in AwaitingMark, so the verdict can be given here.
    auto it = g_irps.find(Irp);
    if (it == g_irps.end())
        return nullptr;
    const void*& awaiting = At(it->second.AwaitingMark, K);
    const void* bad = awaiting && !Marked ? awaiting : nullptr;
    // Cleared whether or not the mark was found, so one return of STATUS_PENDING is judged once.
    awaiting = nullptr;
    return bad;
}

ULONG g_liveDevices = 0;
KSPIN_LOCK g_cancelLock = 0;

DeviceExt* Ext(PDEVICE_OBJECT d)
{
    // Null for a null device and for one without the extension set by IoCreateDevice; callers must
    // check.
    return d && d->DeviceObjectExtension ? static_cast<DeviceExt*>(d->DeviceObjectExtension) : nullptr;
}

// The default for each major function of a new driver object. It returns the constant rather than
// reading the status back, since completion may already have freed the IRP.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The stand-in bus driver behind KsimCreatePhysicalDevice.
NTSTATUS BusDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    // Starts from the status the IRP came with, so a PnP minor code not listed below is completed
    // with it unchanged. A request from BuildIrp starts with STATUS_NOT_SUPPORTED, which is then
    // what the sender gets.
    NTSTATUS st = Irp->IoStatus.Status;
    switch (sp->MajorFunction)
    {
    case IRP_MJ_PNP:
        switch (sp->MinorFunction)
        {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            st = STATUS_SUCCESS;
            break;
        default:
            break;
        }
        break;
    case IRP_MJ_POWER:
        st = STATUS_SUCCESS;
        break;
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        st = STATUS_SUCCESS;
        break;
    default:
        st = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // The status is also kept in st because the IRP must not be read after IoCompleteRequest.
    Irp->IoStatus.Status = st;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return st;
}

PDRIVER_OBJECT g_busDriver = nullptr; // one for the process, kept across resets

// Last step of a completion that has reached the top. For an IRP from IoBuild* it delivers the
// results to the requester and frees everything; for one from IoAllocateIrp it only updates the
// bookkeeping, as the IRP still belongs to its allocator.
void FinishIrp(PIRP Irp)
{
    IrpInfo info;
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        auto it = g_irps.find(Irp);
        if (it == g_irps.end())
            return;
        it->second.Completed = true;
        it->second.InFlight = false;
        // Copied so that the rest can run without g_ioLock, which IoFreeIrp takes again and whose
        // entry it erases.
        info = it->second;
    }
    if (!info.Built)
        return;
    if (info.Buffered && info.OutputBuffer && NT_SUCCESS(Irp->IoStatus.Status))
    {
        // Information is set by the driver and may exceed the caller's buffer: with 100 reported
        // and an OutputLength of 64, 64 bytes are copied.
        ULONG_PTR n = Irp->IoStatus.Information;
        if (n > info.OutputLength)
            n = info.OutputLength;
        memcpy(info.OutputBuffer, Irp->AssociatedIrp.SystemBuffer, n);
    }
    if (Irp->UserIosb)
        *Irp->UserIosb = Irp->IoStatus;
    // Read before the IRP is freed and signalled as the last step: a waiter may use the output and
    // the status block as soon as it wakes, so both must be filled in by then.
    PKEVENT ev = Irp->UserEvent;
    // The flag tells a pool copy made by IoBuildDeviceIoControlRequest from the caller's own
    // buffer, which IoBuildSynchronousFsdRequest puts in the same field without the flag.
    if (Irp->AssociatedIrp.SystemBuffer && (Irp->Flags & IRP_DEALLOCATE_BUFFER))
        ExFreePoolWithTag(Irp->AssociatedIrp.SystemBuffer, 'prIs');
    while (Irp->MdlAddress)
    {
        // The next pointer is taken first because IoFreeMdl ends the life of the MDL that holds
        // it.
        PMDL next = Irp->MdlAddress->Next;
        IoFreeMdl(Irp->MdlAddress);
        Irp->MdlAddress = next;
    }
    IoFreeIrp(Irp);
    if (ev)
        KeSetEvent(ev, IO_NO_INCREMENT, FALSE);
}
// An IRP without an entry in g_irps is passed over silently, so it takes no part in the in-flight
// checks.
void SetInFlight(PIRP Irp, bool InFlight)
{
    std::lock_guard<std::mutex> lk(g_ioLock);
    auto it = g_irps.find(Irp);
    if (it != g_irps.end())
        it->second.InFlight = InFlight;
}

bool IsInFlight(PIRP Irp)
{
    std::lock_guard<std::mutex> lk(g_ioLock);
    auto it = g_irps.find(Irp);
    return it != g_irps.end() && it->second.InFlight;
}
} // namespace

namespace ksim
{
// Forgets the IRPs without freeing their memory or completing them. After this an old IRP is
// unknown here, and IoFreeIrp reports it as not live.
void IoReset()
{
    std::lock_guard<std::mutex> lk(g_ioLock);
    g_irps.clear();
    g_calls.clear();
    g_liveDevices = 0;
    g_cancelLock = 0;
}
} // namespace ksim

// ---------------------------------------------------------------------------------------------------------------
// IRPs.
extern "C" VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    // Checked before the memset wipes the fields a driver may still be using. IoAllocateIrp gets
    // here before it has registered the new IRP, so a missing entry is normal.
    if (IsInFlight(Irp))
        Violation("IRP re-initialised while it is still with a driver");
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        auto it = g_irps.find(Irp);
        if (it != g_irps.end())
            it->second.ClearLocations();
    }
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // Locations are numbered from 1, the lowest driver's, to StackCount, the top driver's. A fresh
    // IRP stands one above the top: with two locations it starts at 3, and the first send moves it
    // to 2.
    Irp->CurrentLocation = (CHAR)(StackSize + 1);
    Irp->ApcEnvironment = 0;
    InitializeListHead(&Irp->ThreadListEntry);
    // The stack locations follow the IRP in the same memory block, location n at index n - 1. This
    // pointer and CurrentLocation describe one position and must move together.
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("IoAllocateIrp at IRQL %u", c.Irql);
    if (StackSize <= 0)
    {
        Violation("IoAllocateIrp with stack size %d", StackSize);
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, ' prI'));
    if (!irp)
        return nullptr;
    IoInitializeIrp(irp, size, StackSize);
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    std::lock_guard<std::mutex> lk(g_ioLock);
    // A full assignment, so an entry left under the same address cannot pass its state on to the
    // new IRP.
    g_irps[irp] = IrpInfo();
    return irp;
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp)
{
    bool inFlight = false;
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        auto it = g_irps.find(Irp);
        if (it == g_irps.end())
        {
            Violation("IoFreeIrp of %p, which is no live IRP", (void*)Irp);
            return;
        }
        inFlight = it->second.InFlight;
        // Erased before the memory is freed. In the other order another thread could be given the
        // same address and have its new entry erased here.
        g_irps.erase(it);
    }
    if (inFlight)
        Violation("IoFreeIrp of an IRP that is still with a driver");
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST))
        Violation("IoFreeIrp of an IRP that still has a cancel routine");
    ExFreePoolWithTag(Irp, ' prI');
}

extern "C" VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    // Saved because IoInitializeIrp zeroes the whole packet, including the size and stack count it
    // needs as arguments and the owning thread.
    USHORT size = Irp->Size;
    CCHAR stack = Irp->StackCount;
    PETHREAD thread = Irp->Tail.Overlay.Thread;
    IoInitializeIrp(Irp, size, stack);
    Irp->IoStatus.Status = Iostatus;
    Irp->Tail.Overlay.Thread = thread;
    std::lock_guard<std::mutex> lk(g_ioLock);
    auto it = g_irps.find(Irp);
    if (it != g_irps.end())
    {
        it->second.Completed = false;
        it->second.ClearLocations();
    }
}

// Sends the IRP one location down and runs the target's dispatch routine. It also checks the
// pending protocol with IofCompleteRequest: a routine that returns STATUS_PENDING must have marked
// its location, and whichever of return and completion comes second makes the check.
extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("IoCallDriver at IRQL %u", c.Irql);
    if (DeviceObject == nullptr)
    {
        Violation("IoCallDriver with no device object");
        return STATUS_INVALID_PARAMETER;
    }
    // An IRP with a driver is passed on only by that driver, from its dispatch routine for it: sent again
    // from anywhere else, it has not come back (no completion routine took it back, its completion has not
    // reached the top).
    bool again = false;
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        auto it = g_irps.find(Irp);
        if (it != g_irps.end() && it->second.InFlight)
        {
            again = true;
            // A dispatch routine for this IRP is running in the calling context, so this is a
            // driver passing the request down, which is allowed.
            for (CallRecord* r : g_calls)
                if (r->Irp == Irp && r->Caller == &c)
                    again = false;
        }
    }
    if (again)
    {
        // For the report only. An IRP standing above its top location has no current one to read,
        // so the next location, which the sender filled in, gives the major function.
        PIO_STACK_LOCATION sent = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)
                                                                          : IoGetNextIrpStackLocation(Irp);
        PDRIVER_DISPATCH target = DeviceObject->DriverObject->MajorFunction[sent->MajorFunction];
        Violation("IoCallDriver of an IRP still in flight (to %s): it was sent before and has not come back",
                  SymbolName((const void*)target).c_str());
        return STATUS_INVALID_DEVICE_STATE;
    }
    // With two locations the position goes 3, 2, 1 over two sends; a third gives 0, which is
    // caught below and undone so the IRP is left as the caller had it.
    IoSetNextIrpStackLocation(Irp);
    if (Irp->CurrentLocation <= 0)
    {
        Violation("IoCallDriver: no more IRP stack locations (stack count %d)", Irp->StackCount);
        IoSkipCurrentIrpStackLocation(Irp);
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    sp->DeviceObject = DeviceObject;
    DeviceExt* e = Ext(DeviceObject);
    if (e && e->Deleted)
        Violation("IoCallDriver to a deleted device object");
    PDRIVER_DISPATCH fn = DeviceObject->DriverObject->MajorFunction[sp->MajorFunction];
    // Set before the dispatch routine runs, because the IRP may be completed, and even freed,
    // before that routine returns.
    SetInFlight(Irp, true);
    // The location is noted now; once the routine has run, the IRP's own position may have moved
    // or its memory may be gone.
    CallRecord rec{Irp, Irp->CurrentLocation, &c, false, false, false};
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        g_calls.push_back(&rec);
    }
    NTSTATUS st;
    {
        // The braces end the call object's life when the routine returns, before its result is
        // judged.
        KsimDriverCall call(KsimCallDispatch, (const void*)fn);
        st = fn(DeviceObject, Irp);
    }
    bool unmarked = false;
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        // From here on the IRP pointer is only compared and looked up, not followed, since a
        // completion may have freed the IRP.
        g_calls.erase(std::remove(g_calls.begin(), g_calls.end(), &rec), g_calls.end());
        if (st == STATUS_PENDING)
        {
            // The completion came first: CompletionReached has stored whether the mark was set, so
            // the check is made here.
            if (rec.Reached)
            {
                unmarked = !rec.Marked && !rec.Reported;
                if (unmarked)
                {
                    // The drivers above return this STATUS_PENDING as theirs.
                    for (CallRecord* r : g_calls)
                        if (r->Irp == Irp)
                            r->Reported = true;
                }
            }
            else
            {
                auto it = g_irps.find(Irp);
                // The completion is still to come. The routine's address is left for
                // CompletionReached, which reports it if the location turns out unmarked.
                if (it != g_irps.end())
                    At(it->second.AwaitingMark, rec.Location) = (const void*)fn;
            }
        }
    }
    if (unmarked)
        Violation("dispatch routine %s returned STATUS_PENDING without IoMarkIrpPending",
                  SymbolName((const void*)fn).c_str());
    return st;
}

// Walks the IRP back up from the current location to the top, running the completion routines the
// drivers left. With two locations and the IRP at 1, it handles 1, then 2, and leaves the loop at
// 3. A routine can stop the walk by keeping the IRP; a later call then goes on from where it
// stopped.
extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    Context& c = Cur();
    if (c.Irql > DISPATCH_LEVEL)
        Violation("IoCompleteRequest at IRQL %u", c.Irql);
    // The end of a full completion moves the position one past its starting value. With two
    // locations that is 4, and 4 > 3 identifies an IRP that has already been through here.
    if (Irp->CurrentLocation > Irp->StackCount + 1)
    {
        Violation("IRP completed twice");
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        Violation("IRP completed with STATUS_PENDING");
    // The submitter may be cancelling this IRP on another processor right now: IoCancelIrp sets the cancel
    // flag and swaps the cancel routine out without the completer's knowledge, so both are read atomically.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST))
        Violation("IRP completed with a cancel routine still set");
    while (Irp->CurrentLocation <= Irp->StackCount)
    {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
        // Tells the completion routine whether the driver below marked the request pending. It is
        // set afresh for each location.
        Irp->PendingReturned = (BOOLEAN)((sp->Control & SL_PENDING_RETURNED) != 0);
        const void* unmarked;
        {
            std::lock_guard<std::mutex> lk(g_ioLock);
            unmarked = CompletionReached(Irp, Irp->CurrentLocation, Irp->PendingReturned);
        }
        if (unmarked)
        {
            Violation("dispatch routine %s returned STATUS_PENDING without IoMarkIrpPending",
                      SymbolName(unmarked).c_str());
            // Marked now, so the completion goes on as the pending IRP it is and the drivers above pass.
            sp->Control |= SL_PENDING_RETURNED;
            Irp->PendingReturned = TRUE;
        }
        // All of this is copied out first: the location is cleared below, and the routine may
        // reuse or free the IRP.
        PIO_COMPLETION_ROUTINE routine = sp->CompletionRoutine;
        PVOID context = sp->Context;
        UCHAR control = sp->Control;
        // Read again at each location, since a routine lower down may have changed the status and
        // so which routines above are due.
        NTSTATUS status = Irp->IoStatus.Status;
        // A completion routine is stored in the location below the driver that set it. Stepping up
        // first lets the routine run with its own driver's location as the current one.
        IoSkipCurrentIrpStackLocation(Irp);
        sp->CompletionRoutine = nullptr;
        sp->Context = nullptr;
        sp->Control = 0;
        // The outcome must match a flag the driver asked for: a failed, uncancelled request with
        // only SL_INVOKE_ON_SUCCESS set skips its routine. Cancel counts separately, whatever the
        // status.
        bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                      (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL));
        // Null when the routine belongs to the originator of the IRP, which has no stack location
        // and so no device of its own.
        PDEVICE_OBJECT dev = Irp->CurrentLocation <= Irp->StackCount
                                 ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                 : nullptr;
        if (routine && invoke)
        {
            // The routine may take the IRP back (and the I/O manager then never touches it again) or let the
            // completion go on up the stack.
            SetInFlight(Irp, false);
            BOOLEAN pendingReturned = Irp->PendingReturned;
            NTSTATUS r;
            {
                KsimDriverCall call(KsimCallCompletion, (const void*)routine);
                r = routine(dev, Irp, context);
            }
            // The IRP now belongs to the routine's driver, which may have freed it already, so
            // nothing here may touch it again.
            if (r == STATUS_MORE_PROCESSING_REQUIRED)
                return;
            // The completion goes on, so the IRP again counts as being with the drivers until
            // FinishIrp or the next routine.
            SetInFlight(Irp, true);
            if (pendingReturned && Irp->CurrentLocation <= Irp->StackCount &&
                !(IoGetCurrentIrpStackLocation(Irp)->Control & SL_PENDING_RETURNED))
            {
                Violation(
                    "completion routine %s let the completion go on without propagating PendingReturned "
                    "(IoMarkIrpPending)",
                    SymbolName((const void*)routine).c_str());
                // Marked on the routine's behalf after the report, so that the drivers above see
                // the correct state and are not blamed for the same omission.
                IoMarkIrpPending(Irp);
            }
        }
        else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount)
        {
            IoMarkIrpPending(Irp);
        }
    }
    Irp->CurrentLocation++; // past the top: a second completion is caught
    Irp->Tail.Overlay.CurrentStackLocation++;
    FinishIrp(Irp);
}

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    // Held over both steps below. If a routine is found the lock is passed on to it, otherwise it
    // is released here.
    IoAcquireCancelSpinLock(&irql);
    // Set before the cancel routine is taken: a driver that puts its routine in place and then finds the
    // flag clear knows that this call will find the routine.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    // The exchange takes the routine out in one step, so two callers cannot both get it and run
    // it.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine)
    {
        // The cancel routine needs this value to restore the caller's IRQL when it calls
        // IoReleaseCancelSpinLock.
        Irp->CancelIrql = irql;
        PDEVICE_OBJECT dev = Irp->CurrentLocation <= Irp->StackCount
                                 ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                 : nullptr;
        KsimDriverCall call(KsimCallCancel, (const void*)routine);
        routine(dev, Irp); // releases the cancel spin lock
        // TRUE means that a cancel routine was called, not that the IRP has completed.
        return TRUE;
    }
    IoReleaseCancelSpinLock(irql);
    return FALSE;
}

namespace
{
// Common part of the IoBuild* functions. It gives the IRP one location for each device from
// DeviceObject down, so DeviceObject should be the device the IRP is sent to.
PIRP BuildIrp(ULONG Major, PDEVICE_OBJECT DeviceObject, PKEVENT Event, PIO_STATUS_BLOCK Iosb)
{
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp)
        return nullptr;
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        // Hands the IRP's end over to FinishIrp; the requester must not free it after a completion
        // that reaches the top.
        g_irps[irp].Built = true;
    }
    irp->UserEvent = Event;
    irp->UserIosb = Iosb;
    irp->RequestorMode = KernelMode;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The requester has no location of its own, so it fills in the next one, which becomes the
    // target's current location when the IRP is sent.
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = (UCHAR)Major;
    return irp;
}
} // namespace

extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                    PVOID InputBuffer, ULONG InputBufferLength,
                                                    PVOID OutputBuffer, ULONG OutputBufferLength,
                                                    BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                    PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = BuildIrp(InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
                        DeviceObject, Event, IoStatusBlock);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sp->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sp->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    if (method == METHOD_BUFFERED)
    {
        // One system buffer serves both directions, so it takes the larger size: 16 bytes in and
        // 64 out need 64. If both are zero, none is allocated and SystemBuffer stays null.
        ULONG len = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (len)
        {
            PVOID buf = ExAllocatePoolWithTag(NonPagedPool, len, 'prIs');
            if (!buf)
            {
                // The IRP is not sent yet, so it is freed directly; this also removes its entry
                // from g_irps.
                IoFreeIrp(irp);
                return nullptr;
            }
            if (InputBuffer && InputBufferLength)
                memcpy(buf, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBuffer ? IRP_INPUT_OPERATION : 0);
        }
        std::lock_guard<std::mutex> lk(g_ioLock);
        auto& info = g_irps[irp];
        // Tells FinishIrp to copy the result from the system buffer to the caller's. The driver
        // works on the copy and does not need the caller's buffer.
        info.Buffered = true;
        info.OutputBuffer = OutputBuffer;
        info.OutputLength = OutputBufferLength;
        irp->UserBuffer = OutputBuffer;
    }
    else if (method == METHOD_NEITHER)
    {
        // Neither buffer is copied or described: the driver gets the caller's pointers as they
        // are, and they must stay valid until it is done.
        sp->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    }
    else
    {
        // The direct methods: the input is copied into a system buffer, while the output buffer is
        // described by an MDL and written in place, so Buffered stays false and FinishIrp copies
        // nothing back.
        if (InputBuffer && InputBufferLength)
        {
            PVOID buf = ExAllocatePoolWithTag(NonPagedPool, InputBufferLength, 'prIs');
            if (!buf)
            {
                IoFreeIrp(irp);
                return nullptr;
            }
            memcpy(buf, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buf;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer && OutputBufferLength)
        {
            // Passing the IRP makes IoAllocateMdl hang the MDL on MdlAddress, where FinishIrp
            // finds and frees it.
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (mdl)
                MmBuildMdlForNonPagedPool(mdl);
        }
    }
    return irp;
}

extern "C" PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                   PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = BuildIrp(MajorFunction, DeviceObject, Event, IoStatusBlock);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    // For other major functions Buffer, Length and StartingOffset are ignored. Read and write
    // parameters share one layout, so the Read member serves both.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE)
    {
        sp->Parameters.Read.Length = Length;
        if (StartingOffset)
            sp->Parameters.Read.ByteOffset = *StartingOffset;
        irp->UserBuffer = Buffer;
        // The caller's buffer itself, without a copy. IRP_DEALLOCATE_BUFFER stays clear, so
        // FinishIrp does not free it.
        irp->AssociatedIrp.SystemBuffer = Buffer;
    }
    return irp;
}

extern "C" PIRP NTAPI IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                                    PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset,
                                                    PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IoBuildSynchronousFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset,
                                            nullptr, IoStatusBlock);
    if (irp)
    {
        // The caller frees an asynchronous request from its completion routine.
        std::lock_guard<std::mutex> lk(g_ioLock);
        // Undoes what BuildIrp set, so FinishIrp returns early and neither frees the IRP nor
        // touches the status block.
        g_irps[irp].Built = false;
    }
    return irp;
}

// An IRP counts from its allocation until IoFreeIrp or a reset, completed or not, so one left over
// after a test was not freed.
extern "C" ULONG KsimLiveIrpCount(VOID)
{
    std::lock_guard<std::mutex> lk(g_ioLock);
    return (ULONG)g_irps.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Driver and device objects.
extern "C" PDRIVER_OBJECT KsimCreateDriverObject(PCWSTR DriverName)
{
    Cur();
    auto* d = ObCreate<DriverAlloc>(&g_DriverType, ObDestroyAs<DriverAlloc>);
    memset(&d->Driver, 0, sizeof d->Driver);
    memset(&d->Extension, 0, sizeof d->Extension);
    d->Driver.Type = IO_TYPE_DRIVER;
    d->Driver.Size = sizeof(DRIVER_OBJECT);
    d->Driver.DriverExtension = &d->Extension;
    d->Extension.DriverObject = &d->Driver;
    if (DriverName)
        d->Name = DriverName;
    // The name points into the string held by the same object, so that string must not change
    // while the driver object lives. The lengths are in bytes: 8 characters give 16.
    d->Driver.DriverName.Buffer = d->Name.data();
    d->Driver.DriverName.Length = (USHORT)(d->Name.size() * sizeof(WCHAR));
    d->Driver.DriverName.MaximumLength = d->Driver.DriverName.Length;
    // Fills the whole table, so IofCallDriver can call an entry without a null check. A driver
    // then replaces those it handles.
    for (auto& f : d->Driver.MajorFunction)
        f = InvalidRequest;
    return &d->Driver;
}

extern "C" VOID KsimDeleteDriverObject(PDRIVER_OBJECT DriverObject)
{
    if (DriverObject->DeviceObject)
        Violation("driver object deleted while it still has device objects");
    ObfDereferenceObject(DriverObject);
}

extern "C" NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                         PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                         ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                         PDEVICE_OBJECT* DeviceObject)
{
    Context& c = Cur();
    if (c.Irql != PASSIVE_LEVEL)
        Violation("IoCreateDevice at IRQL %u", c.Irql);
    auto* a = ObCreate<DeviceAlloc>(&g_DeviceType, ObDestroyAs<DeviceAlloc>);
    PDEVICE_OBJECT d = &a->Device;
    memset(d, 0, sizeof *d);
    d->Type = IO_TYPE_DEVICE;
    d->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    d->DriverObject = DriverObject;
    d->Flags =
        DO_DEVICE_INITIALIZING | (DeviceName ? DO_DEVICE_HAS_NAME : 0) | (Exclusive ? DO_EXCLUSIVE : 0);
    d->Characteristics = DeviceCharacteristics;
    d->DeviceType = DeviceType;
    // A device alone needs one location; IoAttachDeviceToDeviceStack raises this when the device
    // goes on top of others.
    d->StackSize = 1;
    KeInitializeEvent(&d->DeviceLock, SynchronizationEvent, TRUE);
    d->DeviceObjectExtension = &a->Ext;
    if (DeviceName)
        a->Ext.Name = Wide(DeviceName);
    if (DeviceExtensionSize)
    {
        // Rounded up to a multiple of 16, as aligned_alloc wants a size that is a multiple of the
        // alignment: 20 becomes 32.
        size_t n = (DeviceExtensionSize + 15) & ~15u;
        a->Extension = aligned_alloc(16, n);
        if (!a->Extension)
        {
            // The device is not yet in the driver's list or in the live count, so dropping the
            // reference is all the cleanup needed.
            ObfDereferenceObject(d);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(a->Extension, 0, n);
        d->DeviceExtension = a->Extension;
    }
    // New devices go to the front of the driver's list, so a driver walking it meets the latest
    // one first.
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        g_liveDevices++;
    }
    *DeviceObject = d;
    return STATUS_SUCCESS;
}

// Takes the device out of its driver's list and the live count, then drops the creation reference.
// The memory stays while others hold references, and Deleted marks it as dead for them.
extern "C" VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceExt* e = Ext(DeviceObject);
    if (!e || e->Deleted)
    {
        Violation("IoDeleteDevice of a device object that is not live");
        return;
    }
    if (e->AttachedTo)
        Violation("IoDeleteDevice of a device object still attached to a lower device");
    e->Deleted = true;
    // Walks the addresses of the links rather than the devices, so removing the first device,
    // whose link is in the driver object, needs no special case.
    PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
    while (*link && *link != DeviceObject)
        link = &(*link)->NextDevice;
    if (*link)
        *link = DeviceObject->NextDevice;
    {
        std::lock_guard<std::mutex> lk(g_ioLock);
        g_liveDevices--;
    }
    ObfDereferenceObject(DeviceObject);
}

extern "C" ULONG KsimLiveDeviceCount(VOID)
{
    std::lock_guard<std::mutex> lk(g_ioLock);
    return g_liveDevices;
}

extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    while (DeviceObject->AttachedDevice)
        DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

// The caller owns the added reference and must release it with ObDereferenceObject.
extern "C" PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObfReferenceObject(top);
    return top;
}

extern "C" PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                            PDEVICE_OBJECT TargetDevice)
{
    if (!SourceDevice || !TargetDevice)
        return nullptr;
    // The new device goes on top of the whole stack, not directly on TargetDevice if something is
    // already attached there. The return value is the device it landed on, to which its driver
    // must pass requests.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    DeviceExt* e = Ext(top);
    if (e && e->Deleted)
        return nullptr;
    top->AttachedDevice = SourceDevice;
    // An IRP sent to the new top needs one location more: on a bus device with 1, the first
    // driver's device gets 2 and the next one 3.
    SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    if (DeviceExt* se = Ext(SourceDevice))
        se->AttachedTo = top;
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device being
// removed. StackSize of the upper device is left as it was.
extern "C" VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    PDEVICE_OBJECT up = TargetDevice->AttachedDevice;
    if (!up)
    {
        Violation("IoDetachDevice of a device with nothing attached");
        return;
    }
    if (DeviceExt* e = Ext(up))
        e->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Links are not recorded: any name succeeds, and a repeated one is not noticed.
extern "C" NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    return STATUS_SUCCESS;
}

extern "C" PDEVICE_OBJECT KsimCreatePhysicalDevice(PCWSTR Name)
{
    Cur();
    // Made on first use and shared by the physical devices created after that.
    if (!g_busDriver)
    {
        g_busDriver = KsimCreateDriverObject(u"\\Driver\\KsimBus");
        for (auto& f : g_busDriver->MajorFunction)
            f = BusDispatch;
    }
    PDEVICE_OBJECT pdo = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    // Without a name a null pointer is passed, not an empty string, because IoCreateDevice sets
    // DO_DEVICE_HAS_NAME for any string it gets.
    if (!NT_SUCCESS(
            IoCreateDevice(g_busDriver, 0, Name ? &name : nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo)))
        return nullptr;
    // IoCreateDevice leaves this flag set for the driver to clear once its device is ready; here
    // that is at once.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    Ext(pdo)->Physical = true;
    return pdo;
}

namespace
{
// Follows AttachedTo down to the lowest device, so a driver may ask about its own device and get
// the data stored on the physical one.
PDEVICE_OBJECT Bottom(PDEVICE_OBJECT d)
{
    while (DeviceExt* e = Ext(d))
    {
        if (!e->AttachedTo)
            break;
        d = e->AttachedTo;
    }
    return d;
}
} // namespace

extern "C" VOID KsimSetDeviceProperty(PDEVICE_OBJECT Pdo, DEVICE_REGISTRY_PROPERTY Property, const VOID* Data,
                                      ULONG Size)
{
    DeviceExt* e = Ext(Pdo);
    if (!e)
        return;
    auto* p = static_cast<const UCHAR*>(Data);
    // Replaces any earlier value with a copy, so the caller's data need not outlive the call.
    e->Properties[(int)Property] = std::vector<UCHAR>(p, p + Size);
}

extern "C" VOID KsimSetDeviceRegistryPath(PDEVICE_OBJECT Pdo, ULONG DevInstKeyType, PCWSTR KeyPath)
{
    DeviceExt* e = Ext(Pdo);
    if (e)
        e->KeyPaths[DevInstKeyType] = KeyPath;
}

extern "C" NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject,
                                              DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                              PVOID PropertyBuffer, PULONG ResultLength)
{
    Context& c = Cur();
    if (c.Irql != PASSIVE_LEVEL)
        Violation("IoGetDeviceProperty at IRQL %u", c.Irql);
    DeviceExt* e = Ext(Bottom(DeviceObject));
    if (!e || !e->Physical)
        return STATUS_INVALID_DEVICE_REQUEST;
    auto it = e->Properties.find((int)DeviceProperty);
    if (it == e->Properties.end())
        return STATUS_INVALID_PARAMETER_2;
    ULONG need = (ULONG)it->second.size();
    // Set before the size check, so a caller can ask for the size first: a 10-byte property with a
    // 4-byte buffer gives STATUS_BUFFER_TOO_SMALL and a length of 10.
    if (ResultLength)
        *ResultLength = need;
    if (BufferLength < need)
        return STATUS_BUFFER_TOO_SMALL;
    memcpy(PropertyBuffer, it->second.data(), need);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                  ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey)
{
    Context& c = Cur();
    if (c.Irql != PASSIVE_LEVEL)
        Violation("IoOpenDeviceRegistryKey at IRQL %u", c.Irql);
    DeviceExt* e = Ext(Bottom(DeviceObject));
    if (!e || !e->Physical)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path;
    // A path set for this key type comes first; the defaults cover only the driver and device
    // keys, and any other type is refused.
    auto it = e->KeyPaths.find(DevInstKeyType);
    if (it != e->KeyPaths.end())
        path = it->second;
    else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER)
        path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
               u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000";
    else if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE)
        path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\Device\\Device Parameters";
    else
        return STATUS_INVALID_PARAMETER;
    // Passes true for Create, so a test need not set the key up before a driver opens it.
    return KsimOpenKeyPath(path, DesiredAccess, DevInstRegKey, true);
}

// ---------------------------------------------------------------------------------------------------------------
// Power.
extern "C" NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Power IRPs take the same way as others, with no queue of their own, which is why
    // PoStartNextPowerIrp has nothing to do.
    return IoCallDriver(DeviceObject, Irp);
}

extern "C" VOID NTAPI PoStartNextPowerIrp(PIRP Irp) {}

extern "C" POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                             POWER_STATE State)
{
    POWER_STATE old;
    // The answer for a system power state, or for a device without an extension; in both cases
    // nothing is stored.
    old.DeviceState = PowerDeviceD0;
    DeviceExt* e = Ext(DeviceObject);
    if (e && Type == DevicePowerState)
    {
        // Returns the state set by the last call, D0 for a new device, and keeps the new one for
        // the next.
        old.DeviceState = e->Power;
        e->Power = State.DeviceState;
    }
    return old;
}
