// Floating point outside a save traps in every context that runs driver code; saves and stand-in code do not.
#include "fixture.h"

#include <string>

namespace
{
// The base fixture resets the simulated kernel for each test but not the globals below. A test
// that turns on g_x87 must therefore turn it off again, or later tests in the same process would
// run the wrong arithmetic.
class FloatTrap : public KernelFixture
{
};

// Volatile operands and sink keep the division at run time; with plain constants the compiler
// could fold 1/3 and leave no instruction to trap. The quotient has no finite binary form, so it
// has to be rounded, which raises the inexact exception.
volatile float g_a = 1.0f;
volatile float g_b = 3.0f;
volatile float g_sink;

// Inexact: traps unless a save masks it.
__attribute__((noinline)) void FloatWork()
{
    g_sink = g_a / g_b;
}

// Long double is what puts this division on the x87 unit, while float arithmetic normally uses SSE
// on 64-bit x86.
volatile long double g_la = 1.0L;
volatile long double g_lb = 3.0L;
volatile long double g_lsink;

// The same on the x87 unit: seen in its sticky flags when the context's call ends.
__attribute__((noinline)) void X87Work()
{
    g_lsink = g_la / g_lb;
}

bool g_x87 = false;

void Arithmetic()
{
    if (g_x87)
        X87Work();
    else
        FloatWork();
}

enum class Bracket
{
    None,
    KernelSave,
    OwnFxsave,
    OwnFnsave,
    StandIn,
};
// Set before a context runs and read inside Work. It is global because the driver routines have
// fixed signatures and Context::Run takes no arguments.
Bracket g_bracket = Bracket::None;
ULONG g_irql;

// Common body that the driver routines below call from their own contexts. A failed ASSERT_EQ
// returns from Work only, so the calling routine still completes its IRP or sets its event.
void Work()
{
    g_irql = KeGetCurrentIrql();
    switch (g_bracket)
    {
    case Bracket::None:
        Arithmetic();
        break;
    case Bracket::KernelSave: {
        KFLOATING_SAVE save;
        ASSERT_EQ(KeSaveFloatingPointState(&save), STATUS_SUCCESS);
        Arithmetic();
        KeRestoreFloatingPointState(&save);
        break;
    }
    case Bracket::OwnFxsave: {
        // FXSAVE writes 512 bytes and faults unless the area is aligned to 16 bytes.
        alignas(16) UCHAR area[544];
        __fxsave(area);
        // FXSAVE leaves the x87 registers and control word as they were, whereas FNSAVE also
        // reinitialises the unit. That is why this case has an explicit FNINIT and the next one
        // does not.
        __fninit();
        Arithmetic();
        __fxrstor(area);
        break;
    }
    case Bracket::OwnFnsave: {
        alignas(16) UCHAR area[544];
        __fnsave(area);
        Arithmetic();
        __frstor(area);
        break;
    }
    case Bracket::StandIn: {
        // A named local, so it lives until the closing brace and covers the call to Arithmetic.
        KsimStandInCode standIn;
        Arithmetic();
        break;
    }
    }
}

VOID WorkDpc(PKDPC, PVOID, PVOID, PVOID)
{
    Work();
}

VOID WorkThread(PVOID)
{
    Work();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID WorkItem(PDEVICE_OBJECT, PVOID Event)
{
    Work();
    // Signalled after Work, because the waiter goes on to free the work item and holds this event
    // on its own stack.
    KeSetEvent(static_cast<PKEVENT>(Event), 0, FALSE);
}

NTSTATUS WorkDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    Work();
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS CompleteDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Stops completion processing here, so the IRP still belongs to SendIrp, which frees it.
NTSTATUS WorkCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    Work();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID WorkCancel(PDEVICE_OBJECT, PIRP Irp)
{
    // A cancel routine is entered with the cancel spin lock held at DISPATCH_LEVEL. Releasing it
    // first returns to the saved IRQL, so Work runs at the IRQL 0 that the table expects.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Work();
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Leaves the IRP outstanding with WorkCancel attached; the IoCancelIrp call in SendIrp then
// triggers that routine, which completes it.
NTSTATUS PendDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, WorkCancel);
    return STATUS_PENDING;
}

// Runs Work in one driver context and returns its kind as the report names it.
struct Context
{
    const char* Name;
    // Substring looked for in the violation text, so it must match both the kind of routine and
    // the IRQL.
    const char* Kind;
    void (*Run)();
};

// Sends one IRP through a temporary driver and device. A Completion passed in must return
// STATUS_MORE_PROCESSING_REQUIRED, since the IRP is freed here afterwards. Cancel is meant for a
// dispatch routine that leaves the IRP pending.
void SendIrp(PDRIVER_DISPATCH Dispatch, PIO_COMPLETION_ROUTINE Completion, bool Cancel)
{
    PDRIVER_OBJECT drv = KsimCreateDriverObject(u"\\Driver\\Float");
    drv->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    PDEVICE_OBJECT dev;
    ASSERT_EQ(IoCreateDevice(drv, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev), STATUS_SUCCESS);
    // Two stack locations: the next call makes one current for the sender, and IoCallDriver
    // advances to the other for the target device.
    PIRP irp = IoAllocateIrp(2, FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    if (Completion)
        IoSetCompletionRoutine(irp, Completion, nullptr, TRUE, TRUE, TRUE);
    else
    {
        // A completion of the sender's own that takes the IRP back for freeing.
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
            nullptr, TRUE, TRUE, TRUE);
    }
    IoCallDriver(dev, irp);
    if (Cancel)
        IoCancelIrp(irp);
    IoFreeIrp(irp);
    IoDeleteDevice(dev);
    KsimDeleteDriverObject(drv);
}

const Context kContexts[] = {
    {"an interrupting DPC", "(DPC) at IRQL 2", [] { KsimInterruptWithDpc(WorkDpc, nullptr); }},
    {"a timer DPC", "(DPC) at IRQL 2",
     [] {
         KTIMER timer;
         KDPC dpc;
         KeInitializeTimer(&timer);
         KeInitializeDpc(&dpc, WorkDpc, nullptr);
         LARGE_INTEGER due;
         // Negative means relative, in units of 100 ns: 10000 units are 1 ms. Running for 2 ms
         // passes the due time, so the DPC fires while the timer and DPC locals still exist.
         due.QuadPart = -10000;
         KeSetTimer(&timer, due, &dpc);
         KsimRunFor(KSIM_MS(2));
     }},
    {"a system thread", "(system thread) at IRQL 0",
     [] {
         HANDLE h;
         ASSERT_EQ(
             PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkThread, nullptr),
             STATUS_SUCCESS);
         PVOID thread;
         // The wait needs the thread object rather than its handle. The reference taken here and
         // the handle are separate and are released separately.
         ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
         KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
         ObDereferenceObject(thread);
         ZwClose(h);
     }},
    {"a work item", "(work item) at IRQL 0",
     [] {
         PDRIVER_OBJECT drv = KsimCreateDriverObject(u"\\Driver\\Work");
         PDEVICE_OBJECT dev;
         ASSERT_EQ(IoCreateDevice(drv, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev), STATUS_SUCCESS);
         PIO_WORKITEM item = IoAllocateWorkItem(dev);
         KEVENT done;
         KeInitializeEvent(&done, NotificationEvent, FALSE);
         IoQueueWorkItem(item, WorkItem, DelayedWorkQueue, &done);
         KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
         // The event is set before the work routine returns, so pending work is run before the
         // item and its device are freed.
         KsimRunPending();
         IoFreeWorkItem(item);
         IoDeleteDevice(dev);
         KsimDeleteDriverObject(drv);
     }},
    {"a dispatch routine", "(dispatch routine) at IRQL 0", [] { SendIrp(WorkDispatch, nullptr, false); }},
    {"a completion routine", "(completion routine) at IRQL 0",
     [] { SendIrp(CompleteDispatch, WorkCompletion, false); }},
    {"a cancel routine", "(cancel routine) at IRQL 0", [] { SendIrp(PendDispatch, nullptr, true); }},
};

TEST_F(FloatTrap, ArithmeticOutsideASaveIsReportedInEveryDriverContext)
{
    for (const Context& c : kContexts)
    {
        SCOPED_TRACE(c.Name);
        // Clears the earlier text so that a report from the previous context cannot satisfy the
        // searches below.
        KsimClearViolations();
        g_bracket = Bracket::None;
        EXPECT_EQ(Violations(c.Run), 1u);
        std::string text = KsimViolationText();
        EXPECT_NE(
            text.find("floating point outside a save in FloatWork at tests/kernel/float_trap_test.cpp:"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find(c.Kind), std::string::npos) << text;
    }
    // The caller is named by its routine.
    KsimClearViolations();
    KsimInterruptWithDpc(WorkDpc, nullptr);
    EXPECT_NE(KsimViolationText().find("called from WorkDpc (DPC)"), std::string::npos)
        << KsimViolationText();
}

// The x87 flags are examined only when the call ends, so the report names the routine called, not
// the function that divided as in the SSE test.
TEST_F(FloatTrap, X87ArithmeticOutsideASaveIsReportedWhenTheCallEnds)
{
    g_x87 = true;
    g_bracket = Bracket::None;
    for (const Context& c : kContexts)
    {
        SCOPED_TRACE(c.Name);
        KsimClearViolations();
        EXPECT_EQ(Violations(c.Run), 1u);
        std::string text = KsimViolationText();
        EXPECT_NE(text.find("x87 floating point outside a save, called from"), std::string::npos) << text;
        EXPECT_NE(text.find(c.Kind), std::string::npos) << text;
    }
    KsimClearViolations();
    KsimInterruptWithDpc(WorkDpc, nullptr);
    EXPECT_NE(KsimViolationText().find("called from WorkDpc (DPC)"), std::string::npos)
        << KsimViolationText();
    // Test code's own x87 flags are not the driver's.
    EXPECT_EQ(Violations([] {
                  X87Work();
                  KsimInterruptWithDpc([](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
              }),
              0u)
        << KsimViolationText();
    g_x87 = false;
}

// Covers two arithmetic units, four brackets and seven contexts: 56 runs, each expected to add no
// violation.
TEST_F(FloatTrap, EitherSavePairAndStandInCodeRunUntrapped)
{
    for (bool x87 : {false, true})
    {
        g_x87 = x87;
        for (Bracket b : {Bracket::KernelSave, Bracket::OwnFxsave, Bracket::OwnFnsave, Bracket::StandIn})
        {
            g_bracket = b;
            for (const Context& c : kContexts)
            {
                SCOPED_TRACE(c.Name);
                EXPECT_EQ(Violations(c.Run), 0u) << KsimViolationText();
            }
        }
    }
    g_x87 = false;
    g_bracket = Bracket::None;
}

TEST_F(FloatTrap, ARestoredSaveArmsTheTrapAgain)
{
    // Divides once inside the save and once after the restore. Exactly one violation, naming
    // FloatWork, shows that the first division was masked and the second was not.
    auto SaveThenFloat = [](PKDPC, PVOID, PVOID, PVOID) {
        KFLOATING_SAVE save;
        KeSaveFloatingPointState(&save);
        g_sink = g_a / g_b;
        KeRestoreFloatingPointState(&save);
        FloatWork();
    };
    EXPECT_EQ(Violations([&] { KsimInterruptWithDpc(SaveThenFloat, nullptr); }), 1u);
    EXPECT_NE(KsimViolationText().find("in FloatWork"), std::string::npos) << KsimViolationText();
}

TEST_F(FloatTrap, TestCodeIsUntouchedBeforeDuringAndAfterADriverContext)
{
    EXPECT_FALSE(KsimFloatTrapsArmed());
    EXPECT_EQ(Violations([] { FloatWork(); }), 0u);
    // Filled in by the DPC through its context argument, since a lambda used as a DPC routine
    // cannot capture.
    BOOLEAN armedInDpc = FALSE;
    KsimInterruptWithDpc(
        [](PKDPC, PVOID Armed, PVOID, PVOID) { *static_cast<BOOLEAN*>(Armed) = KsimFloatTrapsArmed(); },
        &armedInDpc);
    EXPECT_TRUE(armedInDpc);
    EXPECT_FALSE(KsimFloatTrapsArmed());
    EXPECT_EQ(Violations([] { FloatWork(); }), 0u);
}
} // namespace
