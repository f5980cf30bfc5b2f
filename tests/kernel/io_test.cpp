// IRPs and device stacks, registry, sandbox files, user handles and user mappings.
#include "fixture.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace
{
// Drives the kernel's I/O API as a driver would and checks the statuses, the completion order and
// the violations recorded. The IRP tests share a three-device stack: ForwardDispatch in the top
// driver hands a request to a lower dispatch routine chosen by the test, and completion climbs
// back through g_upperCompletion to the sender's own routine, if one was set. These routines
// report through the globals g_order and g_pending, so g_order must point at a live vector before
// anything is sent. The registry, file, handle and mapping tests do without the stack; the last
// two depend on which process is attached at the time.
class Io : public KernelFixture
{
};

// ---- IRPs ----
struct Stack
{
    // The upper driver, which owns Fdo. The lower driver has no field here; DestroyStack finds it
    // through Lower->DriverObject.
    PDRIVER_OBJECT Driver;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Fdo;
    // Sits between Pdo and Fdo, and is the device ForwardDispatch sends to.
    PDEVICE_OBJECT Lower;
};

// Points at a vector local to the running test, so it is valid only until that test returns. Each
// test that builds a stack sets it before sending.
std::vector<std::string>* g_order;

// Context is the name to record, so the order vector shows which driver's routine ran and when.
NTSTATUS UpperCompletion(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context)
{
    g_order->push_back(std::string("completion:") + static_cast<const char*>(Context));
    // PendingReturned tells whether the location below was marked pending. Once a completion
    // routine is set, passing the mark up is that routine's job; without this the sender would see
    // a request that returned STATUS_PENDING but carries no mark.
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    return STATUS_CONTINUE_COMPLETION;
}

// The sender's own completion routine. STATUS_MORE_PROCESSING_REQUIRED stops completion here, so
// the IRP stays allocated and belongs to the sender again, who must reuse or free it. Context is
// the event to signal.
NTSTATUS Claim(PDEVICE_OBJECT, PIRP Irp, PVOID Context)
{
    g_order->push_back("claimed");
    KeSetEvent(static_cast<PKEVENT>(Context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The request a lower dispatch routine kept, for the test to complete later. Null means there is
// nothing left to complete.
PIRP g_pending;

NTSTATUS PendingDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    // The mark comes before the IRP is handed out through g_pending, because whoever completes it
    // may do so at once, and it must not be touched after that.
    IoMarkIrpPending(Irp);
    g_pending = Irp;
    return STATUS_PENDING;
}

// Read by ForwardDispatch at the moment of sending, so a test can swap the routine without
// building a different driver. A test that changes it has to put UpperCompletion back for those
// that follow.
PIO_COMPLETION_ROUTINE g_upperCompletion = UpperCompletion;

// Passes the request down and returns the lower driver's status, STATUS_PENDING included, without marking the
// IRP itself: its completion routine propagates PendingReturned.
NTSTATUS ForwardDispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
    // MakeStack stored the result of the attach in the extension, which is just large enough for
    // this one pointer.
    auto* lower = *static_cast<PDEVICE_OBJECT*>(Device->DeviceExtension);
    // The copy has to come first: it resets the control flags of the next location, which is where
    // IoSetCompletionRoutine then records the routine and when to call it. In the other order the
    // routine would never run.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, g_upperCompletion, (PVOID) "fdo", TRUE, TRUE, TRUE);
    return IoCallDriver(lower, Irp);
}

// Builds Pdo, Lower and Fdo from the bottom up. LowerDispatch handles internal device control
// only, so requests meant for it must carry that major function.
Stack MakeStack(PDRIVER_DISPATCH LowerDispatch)
{
    Stack s;
    s.Pdo = KsimCreatePhysicalDevice(u"\\Device\\Pdo");
    PDRIVER_OBJECT lowerDriver = KsimCreateDriverObject(u"\\Driver\\Lower");
    lowerDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
    EXPECT_EQ(IoCreateDevice(lowerDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &s.Lower),
              STATUS_SUCCESS);
    // Lower has to be attached before Fdo. The later attach names Pdo as its target but lands on
    // whatever is then on top, so it returns Lower, the device to forward to.
    IoAttachDeviceToDeviceStack(s.Lower, s.Pdo);
    s.Driver = KsimCreateDriverObject(u"\\Driver\\Upper");
    s.Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ForwardDispatch;
    EXPECT_EQ(
        IoCreateDevice(s.Driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &s.Fdo),
        STATUS_SUCCESS);
    *static_cast<PDEVICE_OBJECT*>(s.Fdo->DeviceExtension) = IoAttachDeviceToDeviceStack(s.Fdo, s.Pdo);
    // Each attach makes the stack size one more than that of the device below: 1 for Pdo, 2 for
    // Lower, 3 for Fdo. Senders size their IRPs from this.
    EXPECT_EQ(s.Fdo->StackSize, 3);
    return s;
}

// Takes the stack apart from the top. IoDetachDevice is given the device below, so the first call
// frees Lower of Fdo and the second frees Pdo of Lower; each device is deleted only when nothing
// is attached to it any more.
void DestroyStack(Stack& s)
{
    // Fetched first, since Lower is gone by the time its driver object is deleted.
    PDRIVER_OBJECT lowerDriver = s.Lower->DriverObject;
    IoDetachDevice(s.Lower);
    IoDeleteDevice(s.Fdo);
    IoDetachDevice(s.Pdo);
    IoDeleteDevice(s.Lower);
    IoDeleteDevice(s.Pdo);
    KsimDeleteDriverObject(s.Driver);
    KsimDeleteDriverObject(lowerDriver);
}

TEST_F(Io, PendingIrpCompletesThroughTheStackAndStopsAtMoreProcessingRequired)
{
    std::vector<std::string> order;
    g_order = &order;
    Stack s = MakeStack(PendingDispatch);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Three locations for the devices and one more for the sender, four in all.
    PIRP irp = IoAllocateIrp(s.Fdo->StackSize + 1, FALSE);
    IoSetNextIrpStackLocation(irp); // the caller's own location
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Claim, &done, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(s.Fdo, irp), STATUS_PENDING);
    // Nothing may have completed yet: the lower driver is still holding the request.
    EXPECT_TRUE(order.empty());
    // A failure status is used on purpose. The routines were registered for success, error and
    // cancel alike, so both must still run and the status must reach the sender unchanged.
    g_pending->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    IoCompleteRequest(g_pending, IO_NO_INCREMENT);
    EXPECT_EQ(order, (std::vector<std::string>{"completion:fdo", "claimed"}));
    // PendingDispatch set the mark two levels down; it is visible here because UpperCompletion
    // passed it on.
    EXPECT_TRUE(irp->PendingReturned);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    // Claim stopped the completion, so freeing the IRP is left to the test, and the live count
    // then drops to zero.
    IoFreeIrp(irp);
    EXPECT_EQ(KsimLiveIrpCount(), 0u);
    DestroyStack(s);
}

TEST_F(Io, AnIrpIsTheSendersAgainOnlyOnceItsCompletionRoutineTookItBack)
{
    std::vector<std::string> order;
    g_order = &order;
    Stack s = MakeStack(PendingDispatch);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(s.Fdo->StackSize + 1, FALSE);
    // One full round of sending. IoReuseIrp rewinds the stack location and clears the old
    // routines, so the sender's location, major function and Claim have to be set up again each
    // time.
    auto send = [&] {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        IoSetNextIrpStackLocation(irp); // the sender's own location
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Claim, &done, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(s.Fdo, irp), STATUS_PENDING);
    };
    send();
    g_pending->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(g_pending, IO_NO_INCREMENT);
    EXPECT_EQ(order, (std::vector<std::string>{"completion:fdo", "claimed"}));
    // The first round ended in Claim, so the sender owns the IRP and may reuse it. This second
    // round is left pending, which sets up the two checks below.
    EXPECT_EQ(Violations(send), 0u) << "taken back by the sender's routine, past the middle driver's";
    EXPECT_EQ(Violations([&] { IoReuseIrp(irp, STATUS_SUCCESS); }), 1u) << "still pending below";
    // The violation is recorded but the IRP is released all the same, as the live count of zero
    // shows. It must not be completed through g_pending after this.
    EXPECT_EQ(Violations([&] { IoFreeIrp(irp); }), 1u) << "still pending below";
    EXPECT_EQ(KsimLiveIrpCount(), 0u);
    DestroyStack(s);
}

// ---- the pending protocol ----
NTSTATUS DroppingCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    return STATUS_CONTINUE_COMPLETION;
}

// Differs from PendingDispatch only in leaving out the mark, so the caller sees STATUS_PENDING
// with nothing in the stack location to back it.
NTSTATUS UnmarkedPendingDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    g_pending = Irp;
    return STATUS_PENDING;
}

NTSTATUS CompletedButPendingDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    // Cleared so that the test does not complete the request a second time, or pick up a pointer
    // left by an earlier case.
    g_pending = nullptr;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

// The lower routine decides whether the mark is set and the upper one whether it is passed on.
// Every case still has to finish with the event signalled, and a faulty one must yield exactly one
// report, naming the routine at fault rather than the one that merely forwarded the status.
TEST_F(Io, PendingReturnedWithoutItsMarkIsCaughtAndNamesTheRoutine)
{
    struct Case
    {
        const char* Name;
        PDRIVER_DISPATCH Lower;
        PIO_COMPLETION_ROUTINE Upper;
        const char* Report; // null: no violation
    };
    const Case cases[] = {
        {"marked below, propagated by the pass-through driver's routine", PendingDispatch, UpperCompletion,
         nullptr},
        {"pending without IoMarkIrpPending", UnmarkedPendingDispatch, UpperCompletion,
         "dispatch routine UnmarkedPendingDispatch returned STATUS_PENDING without IoMarkIrpPending"},
        {"completed at once, then STATUS_PENDING unmarked", CompletedButPendingDispatch, UpperCompletion,
         "dispatch routine CompletedButPendingDispatch returned STATUS_PENDING without IoMarkIrpPending"},
        {"a completion routine that drops PendingReturned", PendingDispatch, DroppingCompletion,
         "completion routine DroppingCompletion let the completion go on without propagating "
         "PendingReturned"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> order;
        g_order = &order;
        // Has to be set before the request is sent, as ForwardDispatch reads it then.
        g_upperCompletion = c.Upper;
        Stack s = MakeStack(c.Lower);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(s.Fdo->StackSize + 1, FALSE);
        IoSetNextIrpStackLocation(irp);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, Claim, &done, TRUE, TRUE, TRUE);
        // The report text is searched below, so it must hold nothing from the case before.
        KsimClearViolations();
        // Both the send and the completion run inside the counted call, because a missing mark is
        // noticed when dispatch returns while a dropped one shows only during completion.
        ULONG n = Violations([&] {
            EXPECT_EQ(IoCallDriver(s.Fdo, irp), STATUS_PENDING);
            // Null after CompletedButPendingDispatch, which has already completed the request.
            if (g_pending)
            {
                g_pending->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(g_pending, IO_NO_INCREMENT);
            }
        });
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        EXPECT_EQ(n, c.Report ? 1u : 0u) << KsimViolationText();
        if (c.Report)
        {
            EXPECT_NE(KsimViolationText().find(c.Report), std::string::npos) << KsimViolationText();
        }
        IoFreeIrp(irp);
        DestroyStack(s);
    }
    // Restores the routine that the other tests count on.
    g_upperCompletion = UpperCompletion;
}

TEST_F(Io, AnIrpSentAgainWhileStillInFlightIsRefused)
{
    std::vector<std::string> order;
    g_order = &order;
    Stack s = MakeStack(PendingDispatch);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(s.Fdo->StackSize + 1, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Claim, &done, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(s.Fdo, irp), STATUS_PENDING);
    PIRP pending = g_pending;
    // The first send has not completed, so its stack locations are still in use. The second is
    // turned away with an error status instead of reaching ForwardDispatch.
    EXPECT_EQ(Violations([&] { EXPECT_EQ(IoCallDriver(s.Fdo, irp), STATUS_INVALID_DEVICE_STATE); }), 1u);
    EXPECT_NE(KsimViolationText().find("IoCallDriver of an IRP still in flight (to ForwardDispatch)"),
              std::string::npos)
        << KsimViolationText();
    EXPECT_EQ(g_pending, pending) << "not sent again";
    pending->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(pending, IO_NO_INCREMENT);
    // One entry from each routine: the refused send left the original request intact and added no
    // second completion.
    EXPECT_EQ(order, (std::vector<std::string>{"completion:fdo", "claimed"}));
    IoFreeIrp(irp);
    DestroyStack(s);
}

VOID CancelPending(PDEVICE_OBJECT, PIRP Irp)
{
    // A cancel routine is entered with the cancel spin lock held and must release it at the IRQL
    // saved in the IRP. That comes before completing, since completion runs other drivers'
    // routines and may free the IRP.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS CancellableDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    // Marked before the cancel routine is set, because from then on a cancel can complete the
    // request at any moment.
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, CancelPending);
    return STATUS_PENDING;
}

TEST_F(Io, CancelCallsTheCancelRoutineAndCompletionSeesTheCancel)
{
    std::vector<std::string> order;
    g_order = &order;
    Stack s = MakeStack(CancellableDispatch);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    // The TRUE asks for an internal device control request, the only major function the stack
    // handles. The sender needs no location or completion routine of its own: completion fills
    // iosb and signals the event.
    PIRP irp = IoBuildDeviceIoControlRequest(0x220003, s.Fdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(s.Fdo, irp), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(irp));
    // iosb and the event live on this stack frame, so the test waits for completion before it
    // reads the status or returns.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    // Only the upper driver's entry appears, as no Claim was set to take the request back.
    EXPECT_EQ(order, (std::vector<std::string>{"completion:fdo"}));
    EXPECT_EQ(KsimLiveIrpCount(), 0u) << "a built request is freed by its completion";
    DestroyStack(s);
}

// Adds one to each input byte in place. With buffered I/O the system buffer serves for both input
// and output, so what is left in it is what the caller gets back.
NTSTATUS EchoDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    // The input length is found here because ForwardDispatch copied its own location down to this
    // one.
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    auto* buf = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    for (ULONG i = 0; i < in; ++i)
        buf[i] = (UCHAR)(buf[i] + 1);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    // Information limits how many bytes are copied back to the caller, so 3 bytes in means 3 bytes
    // out even though the output buffer holds 8.
    Irp->IoStatus.Information = in;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(Io, BufferedControlRequestCopiesTheOutputBack)
{
    std::vector<std::string> order;
    g_order = &order;
    Stack s = MakeStack(EchoDispatch);
    UCHAR in[3] = {1, 2, 3}, out[8] = {};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    PIRP irp =
        IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                      s.Fdo, in, 3, out, sizeof out, TRUE, &done, &iosb);
    EXPECT_EQ(IoCallDriver(s.Fdo, irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    // The bytes 1, 2, 3 come back as 2, 3, 4. The fourth stays zero, as it lies beyond the
    // reported length.
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 4);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(KsimLiveIrpCount(), 0u);
    DestroyStack(s);
}

TEST_F(Io, CompletingTwiceAndRunningOutOfStackAreCaught)
{
    // A single location is enough for the physical device alone, with none to spare for the
    // sender.
    PIRP irp = IoAllocateIrp(1, FALSE);
    PDEVICE_OBJECT pdo = KsimCreatePhysicalDevice(nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_START_DEVICE;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
    // The device has already completed the start request, so this is the second completion.
    EXPECT_EQ(Violations([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }), 1u);
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    // Uses up the only location, leaving none for the device the next call sends to.
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(Violations([&] { IoCallDriver(pdo, irp); }), 1u);
    IoFreeIrp(irp);
    IoDeleteDevice(pdo);
}

TEST_F(Io, AttachedDeviceReferenceAndPropertiesComeFromTheBottomOfTheStack)
{
    PDEVICE_OBJECT pdo = KsimCreatePhysicalDevice(u"\\Device\\Usb0");
    // The written \0 plus the literal's own terminator give the double null that ends a
    // multi-string. That makes 21 characters and 2 nulls, 46 bytes in all, the length expected
    // below.
    const WCHAR id[] = u"USB\\VID_1234&PID_5678\0";
    KsimSetDeviceProperty(pdo, DevicePropertyHardwareID, id, sizeof id);
    PDRIVER_OBJECT drv = KsimCreateDriverObject(u"\\Driver\\Hv");
    PDEVICE_OBJECT fdo;
    ASSERT_EQ(IoCreateDevice(drv, 16, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo), STATUS_SUCCESS);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, fdo);
    // IoGetAttachedDeviceReference takes a reference on the top device, which has to be dropped
    // before that device is deleted.
    ObDereferenceObject(top);
    ULONG len = 0;
    WCHAR buf[64];
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 4, buf, &len), STATUS_BUFFER_TOO_SMALL);
    // The failed call still reports the full size needed, so a caller can allocate that much and
    // ask again.
    EXPECT_EQ(len, sizeof id);
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof buf, buf, &len), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buf), u"USB\\VID_1234&PID_5678");
    IoDetachDevice(pdo);
    IoDeleteDevice(fdo);
    IoDeleteDevice(pdo);
    KsimDeleteDriverObject(drv);
    EXPECT_EQ(KsimLiveDeviceCount(), 0u);
}

// ---- registry ----
HANDLE OpenKey(PCWSTR path, ACCESS_MASK access, NTSTATUS* st, bool create = false)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    ULONG disp;
    *st = create ? ZwCreateKey(&h, access, &oa, 0, nullptr, 0, &disp) : ZwOpenKey(&h, access, &oa);
    return h;
}

TEST_F(Io, RegistryQueryReportsShortBuffersAsThePlatformDoes)
{
    const WCHAR* key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Hv\\Settings";
    ULONG v = 0x1234;
    ASSERT_EQ(KsimRegSetValue(key, u"Level", REG_DWORD, &v, 4), STATUS_SUCCESS);
    NTSTATUS st;
    HANDLE h =
        OpenKey(u"\\REGISTRY\\machine\\system\\currentcontrolset\\services\\HV\\settings", KEY_READ, &st);
    ASSERT_EQ(st, STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"level");
    UCHAR buf[32];
    ULONG result = 0;
    // The fixed part before the data is three ULONGs, 12 bytes. With 4 bytes of data the lengths
    // tried are 0, 11, 12, 15 and 16: below 12 nothing fits, from 12 to 15 the header fits but the
    // data does not, and 16 is enough.
    const ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    struct Case
    {
        ULONG Length;
        NTSTATUS Status;
    } cases[] = {{0, STATUS_BUFFER_TOO_SMALL},
                 {header - 1, STATUS_BUFFER_TOO_SMALL},
                 {header, STATUS_BUFFER_OVERFLOW},
                 {header + 3, STATUS_BUFFER_OVERFLOW},
                 {header + 4, STATUS_SUCCESS}};
    for (const Case& c : cases)
    {
        // Refilled each time so that fields left by an earlier round cannot satisfy the checks.
        memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, c.Length, &result), c.Status)
            << c.Length;
        // The size needed, 16, is reported whatever length was passed in.
        EXPECT_EQ(result, header + 4);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
        // On overflow the header is already filled in, so type and data length can be relied on;
        // only the data itself is incomplete.
        if (c.Status != STATUS_BUFFER_TOO_SMALL)
        {
            EXPECT_EQ(info->Type, (ULONG)REG_DWORD);
            EXPECT_EQ(info->DataLength, 4u);
        }
        if (c.Status == STATUS_SUCCESS)
        {
            EXPECT_EQ(*reinterpret_cast<ULONG*>(info->Data), 0x1234u);
        }
    }
    RtlInitUnicodeString(&name, u"Missing");
    EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buf, sizeof buf, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    RtlInitUnicodeString(&name, u"New");
    EXPECT_EQ(ZwSetValueKey(h, &name, 0, REG_DWORD, &v, 4), STATUS_ACCESS_DENIED) << "opened for reading";
    ZwClose(h);
}

TEST_F(Io, RegistryCreateNeedsTheParentAndValuesRoundTrip)
{
    NTSTATUS st;
    // Creation adds just the last part of a path. A does not exist yet, so asking for A\B fails.
    OpenKey(u"\\Registry\\Machine\\Software\\A\\B", KEY_ALL_ACCESS, &st, true);
    EXPECT_EQ(st, STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE a = OpenKey(u"\\Registry\\Machine\\Software\\A", KEY_ALL_ACCESS, &st, true);
    ASSERT_EQ(st, STATUS_SUCCESS);
    UNICODE_STRING sub;
    RtlInitUnicodeString(&sub, u"B");
    OBJECT_ATTRIBUTES oa;
    // With a as the root directory the name is relative, so "B" means A\B.
    InitializeObjectAttributes(&oa, &sub, OBJ_KERNEL_HANDLE, a, nullptr);
    HANDLE b;
    ULONG disp;
    ASSERT_EQ(ZwCreateKey(&b, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disp), STATUS_SUCCESS);
    EXPECT_EQ(disp, (ULONG)REG_CREATED_NEW_KEY);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Names");
    // Two words of three characters, a null after each and the literal's own null make 9
    // characters, or 18 bytes, which is the size read back below.
    const WCHAR multi[] = u"one\0two\0";
    ASSERT_EQ(ZwSetValueKey(b, &name, 0, REG_MULTI_SZ, (PVOID)multi, sizeof multi), STATUS_SUCCESS);
    ULONG type = 0, size = 64;
    WCHAR back[32];
    EXPECT_EQ(KsimRegGetValue(u"\\Registry\\Machine\\Software\\A\\B", u"NAMES", &type, back, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(type, (ULONG)REG_MULTI_SZ);
    EXPECT_EQ(size, sizeof multi);
    UCHAR info[64];
    ULONG len;
    EXPECT_EQ(ZwEnumerateKey(a, 0, KeyBasicInformation, info, sizeof info, &len), STATUS_SUCCESS);
    // NameLength counts bytes, so the one-character name "B" gives 2.
    EXPECT_EQ(reinterpret_cast<PKEY_BASIC_INFORMATION>(info)->NameLength, 2u);
    EXPECT_EQ(ZwEnumerateKey(a, 1, KeyBasicInformation, info, sizeof info, &len), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwDeleteKey(a), STATUS_CANNOT_DELETE) << "it has a subkey";
    // The child goes first. Deleting a was refused while b existed and succeeds right after.
    EXPECT_EQ(ZwDeleteKey(b), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(a), STATUS_SUCCESS);
    ZwClose(b);
    ZwClose(a);
    EXPECT_FALSE(KsimRegKeyExists(u"\\Registry\\Machine\\Software\\A"));
}

TEST_F(Io, RegistryPersistsToAFileAndBack)
{
    ULONG v = 7;
    KsimRegSetValue(u"\\Registry\\Machine\\Software\\Hv", u"Seven", REG_DWORD, &v, 4);
    // Six bytes: two characters and the terminator.
    KsimRegSetValue(u"\\Registry\\Machine\\Software\\Hv", u"Text", REG_SZ, u"hi", 6);
    std::string file = std::string(HV_BINARY_DIR) + "/ksim-registry-test.txt";
    ASSERT_EQ(KsimRegSaveToFile(file.c_str()), STATUS_SUCCESS);
    // Empties the registry, as the next check confirms, so the value read after loading can only
    // have come from the file.
    KsimReset(KsimDeterministic);
    KsimSetViolationMode(KsimViolationRecord);
    EXPECT_FALSE(KsimRegKeyExists(u"\\Registry\\Machine\\Software\\Hv"));
    ASSERT_EQ(KsimRegLoadFromFile(file.c_str()), STATUS_SUCCESS);
    // size goes in as the room available in got.
    ULONG type, size = 4, got = 0;
    EXPECT_EQ(KsimRegGetValue(u"\\Registry\\Machine\\Software\\Hv", u"Seven", &type, &got, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(got, 7u);
    remove(file.c_str());
}

// ---- files ----
HANDLE OpenFile(PCWSTR path, ACCESS_MASK access, ULONG disposition, NTSTATUS* st, IO_STATUS_BLOCK* iosb)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE h = nullptr;
    *st = ZwCreateFile(&h, access, &oa, iosb, nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, disposition,
                       FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    return h;
}

TEST_F(Io, SandboxFilesAreReadAtOffsetsAndOutsidePathsAreRefused)
{
    char host[512];
    ASSERT_TRUE(KsimSandboxPath(u"\\SystemRoot\\HvPhone.ini", host, sizeof host));
    {
        std::ofstream f(host, std::ios::binary);
        f << "0123456789";
    }
    NTSTATUS st;
    IO_STATUS_BLOCK iosb;
    HANDLE h = OpenFile(u"\\SystemRoot\\HVPHONE.INI", GENERIC_READ, FILE_OPEN, &st, &iosb);
    ASSERT_EQ(st, STATUS_SUCCESS) << "names match without regard to case";
    EXPECT_EQ(iosb.Information, (ULONG_PTR)FILE_OPENED);
    char buf[8] = {};
    LARGE_INTEGER off;
    off.QuadPart = 6;
    // Asks for 8 bytes at offset 6 of a 10-byte file. A read that crosses the end succeeds with
    // what is there, the 4 bytes "6789".
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &off, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    off.QuadPart = 10;
    // Starting exactly at the end is different: there is nothing to return, so the read fails with
    // a count of zero.
    EXPECT_EQ(ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buf, sizeof buf, &off, nullptr),
              STATUS_END_OF_FILE);
    EXPECT_EQ(iosb.Information, 0u);
    FILE_STANDARD_INFORMATION info;
    EXPECT_EQ(ZwQueryInformationFile(h, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    EXPECT_EQ(info.EndOfFile.QuadPart, 10);
    EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, buf, 1, &off, nullptr), STATUS_ACCESS_DENIED);
    ZwClose(h);

    // A device path, a path that climbs out with "..", a network share and a path with no root:
    // none of them may reach a host file.
    const PCWSTR refused[] = {u"\\Device\\HarddiskVolume1\\x", u"\\SystemRoot\\..\\..\\etc\\passwd",
                              u"\\??\\UNC\\server\\share", u"relative.ini"};
    for (PCWSTR p : refused)
    {
        OpenFile(p, GENERIC_READ, FILE_OPEN, &st, &iosb);
        EXPECT_FALSE(NT_SUCCESS(st)) << KsimDebugText();
    }
    h = OpenFile(u"\\??\\C:\\HvRec.wav", GENERIC_WRITE, FILE_CREATE, &st, &iosb);
    ASSERT_EQ(st, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, (ULONG_PTR)FILE_CREATED);
    EXPECT_EQ(ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, (PVOID) "RIFF", 4, nullptr, nullptr),
              STATUS_SUCCESS);
    ZwClose(h);
    OpenFile(u"\\DosDevices\\c:\\hvrec.WAV", GENERIC_WRITE, FILE_CREATE, &st, &iosb);
    EXPECT_EQ(st, STATUS_OBJECT_NAME_COLLISION);
    OpenFile(u"\\SystemRoot\\NoSuchDir\\x", GENERIC_READ, FILE_OPEN, &st, &iosb);
    // A missing directory is told apart from a missing file in an existing directory.
    EXPECT_EQ(st, STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_F(Io, ShareAccessIsEnforcedBetweenOpens)
{
    NTSTATUS st;
    IO_STATUS_BLOCK iosb;
    HANDLE reader =
        OpenFile(u"\\SystemRoot\\Shared.bin", GENERIC_READ, FILE_OPEN_IF, &st, &iosb); // shares read
    ASSERT_EQ(st, STATUS_SUCCESS);
    HANDLE second = OpenFile(u"\\SystemRoot\\shared.bin", GENERIC_READ, FILE_OPEN, &st, &iosb);
    EXPECT_EQ(st, STATUS_SUCCESS) << "two readers that share reading";
    OpenFile(u"\\SystemRoot\\Shared.bin", GENERIC_WRITE, FILE_OPEN, &st, &iosb);
    EXPECT_EQ(st, STATUS_SHARING_VIOLATION) << "the readers do not share writing";
    ZwClose(second);
    ZwClose(reader);
    // Both readers are closed by now, so their share modes no longer count and the same open
    // succeeds.
    HANDLE writer = OpenFile(u"\\SystemRoot\\Shared.bin", GENERIC_WRITE, FILE_OPEN, &st, &iosb);
    EXPECT_EQ(st, STATUS_SUCCESS);
    ZwClose(writer);
}

// ---- user handles ----
TEST_F(Io, UserHandlesAreCheckedForModeAccessAndProcess)
{
    PEPROCESS app = KsimCreateUserProcess();
    KsimAttachProcess(app);
    // Granted only these two rights, so the request for EVENT_ALL_ACCESS further down must be
    // denied.
    HANDLE user = KsimCreateUserEvent(SynchronizationEvent, FALSE, EVENT_MODIFY_STATE | SYNCHRONIZE);
    EXPECT_LT((ULONG_PTR)user, 0x100000000ull) << "user handles fit 32 bits";
    PVOID obj = nullptr;
    EXPECT_EQ(
        ObReferenceObjectByHandle(user, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &obj, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(obj, KsimEventFromHandle(user));
    KeSetEvent(static_cast<PKEVENT>(obj), 0, FALSE);
    // A successful lookup adds a reference that the caller has to drop. The failing lookups below
    // leave nothing to release.
    ObDereferenceObject(obj);
    EXPECT_EQ(ObReferenceObjectByHandle(user, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode, &obj, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(ObReferenceObjectByHandle(user, EVENT_MODIFY_STATE, *PsThreadType, UserMode, &obj, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    HANDLE kernel;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(ZwCreateEvent(&kernel, EVENT_ALL_ACCESS, &oa, NotificationEvent, FALSE), STATUS_SUCCESS);
    // UserMode makes the lookup treat the handle as untrusted input: a kernel handle is rejected
    // even though it is open and of the right type.
    EXPECT_EQ(
        ObReferenceObjectByHandle(kernel, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &obj, nullptr),
        STATUS_INVALID_HANDLE)
        << "a kernel handle passed in from user mode";
    PEPROCESS other = KsimCreateUserProcess();
    // Handle values mean something only in their own process, so the same number must not resolve
    // here.
    KsimAttachProcess(other);
    EXPECT_EQ(
        ObReferenceObjectByHandle(user, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &obj, nullptr),
        STATUS_INVALID_HANDLE)
        << "another process's handle";
    EXPECT_EQ(ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)0x7FF0, 0, nullptr, UserMode, &obj, nullptr),
              STATUS_INVALID_HANDLE);
    KsimAttachProcess(nullptr);
    ZwClose(kernel);
    KsimDeleteUserProcess(other);
    // Only the user event is left; the test never closes it, and it goes away with the process.
    EXPECT_EQ(KsimHandleCount(app), 1u);
    KsimDeleteUserProcess(app);
}

TEST_F(Io, UserMappingSeesTheSameBytesAtASecondAddressBelowFourGiB)
{
    // With 4096-byte pages this is two full pages and 8 bytes, so the mapping spans three pages
    // and the allocation is rounded up to 12288 bytes.
    const ULONG size = 8200;
    // Whole pages of its own: a mapping shows the process every byte of the pages it touches.
    auto* ring = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, ROUND_TO_PAGES(size), 'gniR'));
    memset(ring, 0, size);
    ring[0] = 0x11;
    PMDL mdl = IoAllocateMdl(ring, size, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    PEPROCESS app = KsimCreateUserProcess();
    // A user-mode mapping goes into the attached process, so this has to come before the mapping
    // call and stay in force until the unmap.
    KsimAttachProcess(app);
    auto* user = static_cast<UCHAR*>(
        MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, ring);
    EXPECT_LT((ULONG_PTR)user + size, 0x100000000ull);
    EXPECT_EQ(user[0], 0x11) << "contents kept";
    // Offset 8199 lies in the third page, so this also shows that the mapping reaches past the
    // first two. The writes go both ways to prove shared memory rather than a copy.
    ring[size - 1] = 0x5A;
    EXPECT_EQ(user[size - 1], 0x5A);
    user[100] = 0x77;
    EXPECT_EQ(ring[100], 0x77);
    // The refused free leaves the MDL intact; it is unmapped and then freed properly below.
    EXPECT_EQ(Violations([&] { IoFreeMdl(mdl); }), 1u) << "still mapped";
    MmUnmapLockedPages(user, mdl);
    IoFreeMdl(mdl);
    KsimAttachProcess(nullptr);
    KsimDeleteUserProcess(app);
    ExFreePoolWithTag(ring, 'gniR');
}
// What a user mapping may and may not do: show pool bytes beside its block, be unmapped from another
// process (only with the owner's address space attached), outlive the process.
TEST_F(Io, UserMappingsBelongToTheirProcess)
{
    // Not rounded up, unlike the block in the test above, so its third page also holds bytes that
    // are not part of it.
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 8200, 'gniR'));
    PMDL partial = IoAllocateMdl(block, 8200, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(partial);
    PEPROCESS app = KsimCreateUserProcess();
    KsimAttachProcess(app);
    PVOID user = nullptr;
    EXPECT_EQ(Violations([&] {
                  user = MmMapLockedPagesSpecifyCache(partial, UserMode, MmCached, nullptr, FALSE,
                                                      NormalPagePriority);
              }),
              1u)
        << "the last page holds bytes past the block";
    // Covers either outcome: the violation may or may not come with a mapping, and one that exists
    // must go before the MDL is freed.
    if (user)
        MmUnmapLockedPages(user, partial);
    IoFreeMdl(partial);
    ExFreePoolWithTag(block, 'gniR');

    auto* pages = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, 'gniR'));
    PMDL mdl = IoAllocateMdl(pages, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(KsimUserMappingCount(app), 1u);
    KsimAttachProcess(nullptr);
    // No process is attached, so the address does not belong to the current one. The mapping stays
    // in place and is removed properly at the end.
    EXPECT_EQ(Violations([&] { MmUnmapLockedPages(user, mdl); }), 1u) << "from the system process";
    PEPROCESS doomed = KsimCreateUserProcess();
    KsimAttachProcess(doomed);
    // The same MDL is now mapped into two processes, each with its own mapping to answer for.
    PVOID second = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    ASSERT_NE(second, nullptr);
    KsimAttachProcess(nullptr);
    // Deleting the process while this mapping is still there is reported once.
    EXPECT_EQ(Violations([&] { KsimDeleteUserProcess(doomed); }), 1u) << "the process ends with the mapping";
    KAPC_STATE state;
    // Attaching to the owner makes its address space current, so the unmap that failed from
    // outside now works. It must be undone with the same state before the process is deleted.
    KeStackAttachProcess(app, &state);
    MmUnmapLockedPages(user, mdl);
    KeUnstackDetachProcess(&state);
    EXPECT_EQ(KsimUserMappingCount(app), 0u);
    KsimDeleteUserProcess(app);
    IoFreeMdl(mdl);
    ExFreePoolWithTag(pages, 'gniR');
}
} // namespace
