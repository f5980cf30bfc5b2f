// Driver start, removal and dispatch in the stand-in, with doubles behind the device layer and the miniport.
#include "AdapterDoubles.h"

#include "Adapter.h"
#include "HardwareId.h"
#include "Settings.h"
#include "PeriodicTimer.h"
#include "UserEvent.h"

#include <ksim.h>
#include <pcsim.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace
{

// Registry path that Add gives the physical device as its driver key, so that lookups of
// per-device settings resolve inside the simulated registry.
const char16_t kDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E96C-"
                              u"E325-11CE-BFC1-08002BE10318}\\0000";
const char16_t kSettingsKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                                u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000\\Settings";

// Maps a kernel path to its place in the host sandbox and replaces the file there. Binary mode
// keeps the \r\n line ends as written. A failed ASSERT_TRUE returns from this helper only; the
// calling test carries on with the failure recorded.
void WriteSandboxFile(const char16_t* pwszKernelPath, const std::string& strContent)
{
    char szHost[1024];
    ASSERT_TRUE(KsimSandboxPath(pwszKernelPath, szHost, sizeof(szHost)));
    std::filesystem::create_directories(std::filesystem::path(szHost).parent_path());
    std::ofstream out(szHost, std::ios::binary | std::ios::trunc);
    out << strContent;
}

// Holds one driver, one physical device and one functional device per test. A test calls Add and
// usually Start; TearDown undoes whatever is left and then checks for leaks, so each test also
// checks removal without asking for it.
class AdapterTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The simulator is reset before the port-class layer and the log, and before the WDM
        // version is set. Tests that need another version, a free-running simulator or a failing
        // double change it after this point.
        KsimReset(KsimDeterministic);
        pcsim::Reset();
        ResetLog();
        KsimSetWdmVersion(1, 0x30);
    }

    // Takes things down in the reverse order of Add: the functional device, the physical device,
    // the driver. The leak checks come last, because anything still alive before that would count
    // as a leak. m_Pdo and m_Driver are not cleared here, so a test that calls TearDown itself
    // must null them before the next SetUp.
    void TearDown() override
    {
        // Null when the test has already removed the device, so removal is not sent twice.
        if (m_Fdo)
        {
            Remove();
        }
        if (m_Pdo)
        {
            pcsim::DeletePhysicalDevice(m_Pdo);
        }
        if (m_Driver)
        {
            pcsim::UnloadDriver(m_Driver);
        }
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(pcsim::LiveObjectCount(), 0u);
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText();
        pcsim::Reset();
    }

    // Loads the driver and attaches it to a new physical device without starting it. A null ID
    // makes a device whose hardware ID cannot be read.
    void Add(const char16_t* pwszHardwareId = u"USB\\VID_ABCD&PID_000E&MI_00")
    {
        ASSERT_EQ(pcsim::LoadDriver(DriverEntry, &m_Driver), STATUS_SUCCESS);
        m_Pdo = pcsim::CreatePhysicalDevice(pwszHardwareId);
        ASSERT_NE(m_Pdo, nullptr);
        // Set before AddDevice, so the key is in place for anything the driver looks up from then
        // on.
        KsimSetDeviceRegistryPath(m_Pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
        ASSERT_EQ(pcsim::AddDevice(m_Driver, m_Pdo, &m_Fdo), STATUS_SUCCESS);
        ASSERT_NE(m_Fdo, nullptr);
    }

    NTSTATUS Start() { return pcsim::StartDevice(m_Fdo); }

    // Clears m_Fdo, which keeps TearDown from removing the device again. Extension() reads m_Fdo
    // and may not be used after this.
    void Remove()
    {
        EXPECT_EQ(pcsim::RemoveDevice(m_Fdo), STATUS_SUCCESS);
        m_Fdo = nullptr;
    }

    ADAPTER_EXTENSION* Extension() { return GetAdapterExtension(m_Fdo); }

    PDRIVER_OBJECT m_Driver = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
};

TEST_F(AdapterTest, StartBuildsTheAdapterAndRemovalReleasesEverything)
{
    // The settings file writes a value that the device layer reads in its Init.
    WriteSandboxFile(u"\\SystemRoot\\hvphone.ini", "[VERSION]\r\nHALVORA=3\r\n[HALVORA]\r\n"
                                                   "PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = DEV\r\n"
                                                   "[DEV]\r\nProbe = 0x00000007\r\n");
    // The device is a USB one, yet the settings file names it in PCI form. VID_ABCD and PID_000E
    // become vendor ABCD and device 000E, and the missing subsystem becomes 00000000, which
    // selects the section [DEV] and its Probe value of 7.
    Add();
    // Nothing else is on the stack, so the lower device and the physical device are the same
    // object.
    EXPECT_EQ(Extension()->m_pLowerDevice, m_Pdo);
    EXPECT_EQ(Extension()->m_pPhysicalDevice, m_Pdo);
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    // A reference to the live log, not a snapshot.
    const DoubleLog& log = Log();
    EXPECT_EQ(log.InitHardwareId.VendorId, 0xABCD);
    EXPECT_EQ(log.InitHardwareId.DeviceId, 0x000E);
    EXPECT_EQ(log.InitHardwareId.SubsystemId, 0u);
    EXPECT_EQ(log.ulSettingSeenByInit, 7u) << "the settings file is applied before the device layer starts";
    ASSERT_TRUE(log.Happened("adapter.init"));
    // IndexOf gives the size of the list for a missing event, so the assertion above makes sure
    // that the left side was really logged.
    EXPECT_LT(log.IndexOf("adapter.init"), log.IndexOf("miniport.create"));
    EXPECT_LT(log.IndexOf("miniport.topology_init"), log.IndexOf("miniport.wave_init"));
    // The capability handlers may rely on the miniport's private interface, so it has to be in the
    // extension before they are registered.
    EXPECT_TRUE(log.bPrivateSetAtRegister);

    EXPECT_NE(Extension()->m_pUserEvent, nullptr);
    EXPECT_NE(Extension()->m_pTimer, nullptr);
    EXPECT_NE(Extension()->m_pAdapterCommon, nullptr);
    EXPECT_NE(Extension()->m_apWavePorts[0], nullptr);
    EXPECT_NE(Extension()->m_apMiniportPrivate[0], nullptr);
    EXPECT_EQ(Extension()->m_apWavePorts[1], nullptr);

    EXPECT_EQ(pcsim::SubdeviceNames(m_Fdo), (std::vector<std::string>{"AA_Topology", "AA_Wave"}));
    const std::vector<pcsim::PhysicalConnection> connections = pcsim::PhysicalConnections(m_Fdo);
    // The default aulPins {0, 1, 2, 0, 1, 2} supply the numbers below: wave kinds 3, 1 and 5 are
    // pins 0, 1 and 2, and topology kinds 0, 14 and 12 are pins 0, 1 and 2. The assertion also
    // guards the indexing that follows.
    ASSERT_EQ(connections.size(), 3u);
    // Capture: topology pin of kind 14 to wave pin of kind 1; render: wave kind 3 to topology kind 0;
    // digital: wave kind 5 to topology kind 12.
    EXPECT_EQ(connections[0].From, "AA_Topology");
    EXPECT_EQ(connections[0].FromPin, 1u);
    EXPECT_EQ(connections[0].To, "AA_Wave");
    EXPECT_EQ(connections[0].ToPin, 1u);
    EXPECT_EQ(connections[1].From, "AA_Wave");
    EXPECT_EQ(connections[1].FromPin, 0u);
    EXPECT_EQ(connections[1].To, "AA_Topology");
    EXPECT_EQ(connections[1].ToPin, 0u);
    EXPECT_EQ(connections[2].From, "AA_Wave");
    EXPECT_EQ(connections[2].FromPin, 2u);
    EXPECT_EQ(connections[2].ToPin, 2u);
    EXPECT_TRUE(pcsim::HasPowerManagement(m_Fdo));

    // Removed here rather than in TearDown, so that the destruction of both doubles can be
    // checked.
    Remove();
    EXPECT_TRUE(Log().Happened("adapter.destroy"));
    EXPECT_TRUE(Log().Happened("miniport.destroy"));
}

// The miniport's streams hold slots of the device's timer until the port class releases the miniport during
// removal; the timer must outlive them, and no tick may reach the miniport after it is gone.
TEST_F(AdapterTest, TheTimerOutlivesTheMiniportThatUsesIt)
{
    // Read by the wave Init, so it must be set before the start.
    Log().bMiniportUsesTimer = true;
    Add();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    KsimRunFor(KSIM_MS(10));
    // A loose lower bound: it shows that the callback runs at all, not how often.
    EXPECT_GE(Log().ulTimerTicks, 5u);
    Remove();
    // Set by the miniport's destructor when RemoveCallback succeeds, which needs a timer that
    // still exists at that moment.
    EXPECT_TRUE(Log().bTimerSlotFreed);
    const ULONG ulTicks = Log().ulTimerTicks;
    // As long a run as before the removal; a slot left behind would raise the count again.
    KsimRunFor(KSIM_MS(10));
    EXPECT_EQ(Log().ulTimerTicks, ulTicks);
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
}

TEST_F(AdapterTest, PowerChangesReachTheAdapterAndTheMiniport)
{
    Add();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Taken as a baseline, since the start itself already reports at least one power change.
    const ULONG ulAdapter = Log().ulAdapterPowerChanges;
    EXPECT_GE(ulAdapter, 1u) << "the start powers the adapter up";
    pcsim::ChangeAdapterPowerState(m_Fdo, PowerDeviceD3);
    EXPECT_EQ(Log().ulAdapterPowerChanges, ulAdapter + 1);
    // The topology and the wave port each notify the miniport they hold, and both hold the same
    // object, so one change to D3 counts twice.
    EXPECT_EQ(Log().ulPowerNotifyD3, 2u) << "one miniport behind two subdevices";
}

// Pins has the order of DoubleLog::aulPins, so it can be copied over as a whole.
struct PinCase
{
    const char* Name;
    NTSTATUS PinsStatus;
    ULONG Pins[6];
    std::vector<std::pair<ULONG, ULONG>> Expected; // {from pin, to pin} in registration order
};

TEST_F(AdapterTest, PhysicalConnectionsOnlyBetweenExistingPins)
{
    const ULONG X = PIN_NOT_PRESENT;
    // A connection needs both of its pins. In "no capture" wave kind 1 is missing, so the pair {1,
    // 1} drops out although its topology pin 1 exists, and the other two keep their order. In the
    // fourth case wave pin 0 exists but has no partner, so nothing is connected. In the last one
    // the pins are valid but the query fails; the start still succeeds, without connections.
    const PinCase cases[] = {
        {"all", STATUS_SUCCESS, {0, 1, 2, 0, 1, 2}, {{1, 1}, {0, 0}, {2, 2}}},
        {"no capture", STATUS_SUCCESS, {0, X, 2, 0, 1, 2}, {{0, 0}, {2, 2}}},
        {"no digital", STATUS_SUCCESS, {0, 1, X, 0, 1, X}, {{1, 1}, {0, 0}}},
        {"no render pin on the topology", STATUS_SUCCESS, {0, X, X, X, X, X}, {}},
        {"no pin lists", STATUS_UNSUCCESSFUL, {0, 1, 2, 0, 1, 2}, {}},
    };
    for (const PinCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        // Each case needs a fresh driver. The first pass tears down the empty state that the
        // framework's SetUp left; later ones remove the previous case's device and run its leak
        // checks. The pointers are nulled because TearDown leaves them set and would otherwise
        // delete the same objects again.
        TearDown();
        m_Driver = nullptr;
        m_Pdo = nullptr;
        SetUp();
        // After SetUp, whose ResetLog would wipe the setting.
        Log().GetConnectionPinsStatus = c.PinsStatus;
        std::memcpy(Log().aulPins, c.Pins, sizeof(c.Pins));
        Add();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        const std::vector<pcsim::PhysicalConnection> connections = pcsim::PhysicalConnections(m_Fdo);
        // Ends the test on a mismatch, so the loop below cannot index past Expected.
        ASSERT_EQ(connections.size(), c.Expected.size());
        for (size_t i = 0; i < connections.size(); i++)
        {
            EXPECT_EQ(connections[i].FromPin, c.Expected[i].first);
            EXPECT_EQ(connections[i].ToPin, c.Expected[i].second);
        }
    }
}

TEST_F(AdapterTest, TimerFailureEndsTheStartBeforeTheDeviceLayer)
{
    Add();
    // Only the timer's tag fails, and only during the start; the removal in TearDown runs with a
    // working pool.
    KsimPoolFailTag(PERIODIC_TIMER_POOL_TAG, TRUE);
    EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
    KsimPoolFailTag(PERIODIC_TIMER_POOL_TAG, FALSE);
    // The factory was never called, which shows that the timer is created before the device layer.
    EXPECT_FALSE(Log().Happened("adapter.create"));
    EXPECT_EQ(Extension()->m_pUserEvent, nullptr);
    EXPECT_EQ(Extension()->m_pTimer, nullptr);
    EXPECT_EQ(Extension()->m_pAdapterCommon, nullptr);
}

TEST_F(AdapterTest, DeviceLayerFailureLeavesNoAdapterCommon)
{
    Add();
    // The double still allocates its work block before it returns this status, so the pool check
    // in TearDown also proves that the failed object was released.
    Log().InitStatus = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(Start(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Extension()->m_pAdapterCommon, nullptr);
    EXPECT_EQ(Extension()->m_pUserEvent, nullptr);
    EXPECT_EQ(Extension()->m_pTimer, nullptr);
    EXPECT_TRUE(Log().Happened("adapter.destroy"));
    // The start stops at the failed Init and does not go on to the miniport.
    EXPECT_FALSE(Log().Happened("miniport.create"));
}

// Every allocation of the start, failed in turn: the start fails with the failed allocation's status or
// succeeds (the allocations whose failure the start tolerates), and removal leaves nothing behind.
TEST_F(AdapterTest, EveryAllocationOfTheStartFailedInTurn)
{
    WriteSandboxFile(u"\\SystemRoot\\hvphone.ini", "[VERSION]\r\nHALVORA=3\r\n[HALVORA]\r\n"
                                                   "PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = DEV\r\n"
                                                   "[DEV]\r\nProbe = 0x00000007\r\n");
    // Has no upper limit of its own: the loop ends at the first n that the start does not reach,
    // so it follows the driver when allocations are added or removed.
    for (ULONG n = 1;; n++)
    {
        SCOPED_TRACE(testing::Message() << "failing allocation " << n);
        TearDown();
        m_Driver = nullptr;
        m_Pdo = nullptr;
        SetUp();
        // Written after the reset of each round, so the allocations made while applying the
        // settings file are among those that fail.
        WriteSandboxFile(u"\\SystemRoot\\hvphone.ini", "[VERSION]\r\nHALVORA=3\r\n[HALVORA]\r\n"
                                                       "PCI\\VEN_ABCD&DEV_000E&SUBSYS_00000000 = DEV\r\n"
                                                       "[DEV]\r\nProbe = 0x00000007\r\n");
        Add();
        // Taken after Add, so that only allocations of the start count.
        const ULONGLONG ullBefore = KsimPoolAllocationCount();
        KsimPoolFailNth(n);
        const NTSTATUS ntStatus = Start();
        // Switched off before the checks and the removal, which must not be hit by a failure still
        // pending.
        KsimPoolFailNth(0);
        // Fewer than n allocations means that the failure never struck. If the start makes 20,
        // rounds 1 to 20 inject one each, and in round 21 the difference of 20 is below 21: the
        // start must succeed and the loop ends.
        const bool bInjected = KsimPoolAllocationCount() - ullBefore >= n;
        if (!bInjected)
        {
            EXPECT_EQ(ntStatus, STATUS_SUCCESS);
            break;
        }
        EXPECT_TRUE(ntStatus == STATUS_SUCCESS || ntStatus == STATUS_INSUFFICIENT_RESOURCES)
            << std::hex << ntStatus;
        if (!NT_SUCCESS(ntStatus))
        {
            // A failed start has to leave the extension empty, because the removal in the next
            // TearDown works on the same extension.
            EXPECT_EQ(Extension()->m_pAdapterCommon, nullptr);
            EXPECT_EQ(Extension()->m_pTimer, nullptr);
            EXPECT_EQ(Extension()->m_pUserEvent, nullptr);
        }
        // Stops a start whose number of allocations keeps growing from looping forever.
        ASSERT_LT(n, 500u);
    }
}

TEST_F(AdapterTest, SurpriseRemovalWaitsForStreamsOnlyOnWindows2000)
{
    // WDM 1.10 is Windows 2000, 1.20 is Windows XP and 1.05 is Windows Me. The cases on either
    // side show that the driver tests for the exact version and not for a minimum or maximum.
    struct
    {
        UCHAR Minor;
        ULONG Expected;
    } cases[] = {{0x10, 1}, {0x20, 0}, {0x05, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(int(c.Minor));
        TearDown();
        m_Driver = nullptr;
        m_Pdo = nullptr;
        SetUp();
        // Overrides the 1.30 that SetUp has just set, and comes before Add so that the driver sees
        // one version throughout.
        KsimSetWdmVersion(1, c.Minor);
        Add();
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        EXPECT_EQ(pcsim::SendPnp(m_Fdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
        // On Windows 2000 the driver itself sends the miniport to D3 once and then waits for its
        // streams; on the others it does neither.
        EXPECT_EQ(Log().ulPowerNotifyD3, c.Expected);
        EXPECT_EQ(Log().ulWaitForStreams, c.Expected);
        // The request goes on to the port class exactly once, whatever the version.
        EXPECT_EQ(pcsim::PortClsPnpCount(m_Fdo, IRP_MN_SURPRISE_REMOVAL), 1u);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Device-control codes.

struct HookProbe
{
    ULONG cbInput = 0;
    ULONG cbBuffer = 0;
    bool bTailZero = true;
    ULONG ulCalls = 0;
};

NTSTATUS RecordingHook(PVOID Context, PFILE_OBJECT, PVOID SystemBuffer, ULONG InputLength, ULONG BufferLength)
{
    HookProbe* pProbe = static_cast<HookProbe*>(Context);
    pProbe->ulCalls++;
    pProbe->cbInput = InputLength;
    pProbe->cbBuffer = BufferLength;
    const UCHAR* p = static_cast<const UCHAR*>(SystemBuffer);
    // Checks the bytes from the end of the input to the end of the buffer: with lengths 8 and 40
    // these are bytes 8 to 39.
    for (ULONG i = InputLength; i < BufferLength; i++)
    {
        pProbe->bTailZero = pProbe->bTailZero && p[i] == 0;
    }
    return STATUS_SUCCESS;
}

TEST_F(AdapterTest, DeviceControlCodes)
{
    Add();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    PEPROCESS Process = KsimCreateUserProcess();
    // Handles belong to a process, so the thread stays attached to it while the events are created
    // and while the requests pass their handles.
    KsimAttachProcess(Process);
    const HANDLE hEvent = KsimCreateUserEvent(NotificationEvent, FALSE, EVENT_ALL_ACCESS);
    const HANDLE hOther = KsimCreateUserEvent(NotificationEvent, FALSE, EVENT_ALL_ACCESS);
    // SYNCHRONIZE alone lets a program wait on the event but not set it, and setting it is what
    // the driver needs.
    const HANDLE hNoAccess = KsimCreateUserEvent(NotificationEvent, FALSE, SYNCHRONIZE);
    // The request carries the handle as a 32-bit value, hence the four input bytes in the cases
    // below.
    const ULONG ulEvent = ULONG(ULONG_PTR(hEvent));
    const ULONG ulOther = ULONG(ULONG_PTR(hOther));
    const ULONG ulNoAccess = ULONG(ULONG_PTR(hNoAccess));
    UCHAR abOut[64];

    // Status is compared only when bSuccess is false; otherwise any success code passes.
    struct Case
    {
        const char* Name;
        ULONG Code;
        const void* Input;
        ULONG cbInput;
        ULONG cbOutput;
        bool bSuccess; // else the status below
        NTSTATUS Status;
        ULONG_PTR Information;
    };
    // The order matters, as the cases share one device. The first two are refused and leave
    // nothing held; "set" stores ulEvent, so the second set fails. A clear returns
    // STATUS_UNSUCCESSFUL whether or not an event was held, so its effect shows only in the next
    // case, where setting ulOther succeeds again.
    const Case cases[] = {
        {"set with 3 input bytes", IOCTL_DRIVER_SET_EVENT, &ulEvent, 3, 0, false, STATUS_INVALID_PARAMETER,
         0},
        {"set without the modify right", IOCTL_DRIVER_SET_EVENT, &ulNoAccess, 4, 0, false,
         STATUS_ACCESS_DENIED, 0},
        {"set", IOCTL_DRIVER_SET_EVENT, &ulEvent, 4, 0, true, STATUS_SUCCESS, 0},
        {"second set keeps the first", IOCTL_DRIVER_SET_EVENT, &ulOther, 4, 0, false, STATUS_UNSUCCESSFUL, 0},
        {"clear with an event held", IOCTL_DRIVER_CLEAR_EVENT, nullptr, 0, 0, false, STATUS_UNSUCCESSFUL, 0},
        {"set after the clear", IOCTL_DRIVER_SET_EVENT, &ulOther, 4, 0, true, STATUS_SUCCESS, 0},
        {"clear", IOCTL_DRIVER_CLEAR_EVENT, nullptr, 0, 0, false, STATUS_UNSUCCESSFUL, 0},
        {"clear with none held", IOCTL_DRIVER_CLEAR_EVENT, nullptr, 0, 0, false, STATUS_UNSUCCESSFUL, 0},
        {"user command without a hook", IOCTL_DRIVER_USER_COMMAND, &ulEvent, 4, 16, false,
         STATUS_INVALID_PARAMETER, 0},
        {"shared buffer without a hook", IOCTL_DRIVER_SHARED_BUFFER, &ulEvent, 4, 16, false,
         STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const ULONG ulPortCls = pcsim::PortClsDeviceControlCount(m_Fdo);
        // UserMode makes the driver check the handle against the rights of the caller, which the
        // case without the modify right depends on.
        const pcsim::DeviceControlResult r =
            pcsim::DeviceControl(m_Fdo, c.Code, c.Input, c.cbInput, abOut, c.cbOutput, UserMode);
        if (c.bSuccess)
        {
            EXPECT_TRUE(NT_SUCCESS(r.Status)) << std::hex << r.Status;
        }
        else
        {
            EXPECT_EQ(r.Status, c.Status);
        }
        // Neither the refused nor the accepted requests in the table return any data.
        EXPECT_EQ(r.Information, c.Information);
        EXPECT_EQ(pcsim::PortClsDeviceControlCount(m_Fdo), ulPortCls)
            << "private codes never reach the port class";
    }
    // None of the private codes got as far as the device layer either.
    EXPECT_EQ(Log().ulDispatchIoctl, 0u);

    // The shared-buffer hook: it sees the real buffer length and zeros beyond the input.
    HookProbe probe;
    // Put straight into the extension, in place of the component that would register a hook. The
    // same code was refused in the table above while the hook was null.
    Extension()->m_pSharedBufferContext = &probe;
    Extension()->m_pfnSharedBufferCommand = RecordingHook;
    const UCHAR abRequest[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const pcsim::DeviceControlResult r =
        pcsim::DeviceControl(m_Fdo, IOCTL_DRIVER_SHARED_BUFFER, abRequest, 8, abOut, 40, UserMode);
    EXPECT_EQ(r.Status, STATUS_SUCCESS);
    // The whole output length is reported back, so the caller receives all 40 bytes; that is why
    // the part beyond the 8 input bytes has to be zero.
    EXPECT_EQ(r.Information, 40u);
    EXPECT_EQ(probe.ulCalls, 1u);
    EXPECT_EQ(probe.cbInput, 8u);
    EXPECT_EQ(probe.cbBuffer, 40u);
    EXPECT_TRUE(probe.bTailZero);
    // The probe is a local variable, so the extension lets go of it before the device is used
    // again.
    Extension()->m_pSharedBufferContext = nullptr;
    Extension()->m_pfnSharedBufferCommand = nullptr;

    // Any other code: the device layer first, then the port class.
    const pcsim::DeviceControlResult other =
        pcsim::DeviceControl(m_Fdo, 0x2F0003, nullptr, 0, nullptr, 0, UserMode);
    // The adapter double answers STATUS_NOT_IMPLEMENTED, which sends the request on. The caller
    // sees the port class's STATUS_INVALID_DEVICE_REQUEST, not the status of the double.
    EXPECT_EQ(Log().ulDispatchIoctl, 1u);
    EXPECT_EQ(pcsim::PortClsDeviceControlCount(m_Fdo), 1u);
    EXPECT_EQ(pcsim::PortClsLastDeviceControlCode(m_Fdo), 0x2F0003u);
    EXPECT_EQ(other.Status, STATUS_INVALID_DEVICE_REQUEST);

    Remove(); // releases the held event
    KsimAttachProcess(nullptr);
    KsimDeleteUserProcess(Process);
}

// Control programs in several processes set and clear the user event at once (free-running: real threads).
// Every reference the driver takes is released once: afterwards each process's event holds only its
// handle's reference, and the driver holds none.
TEST_F(AdapterTest, UserEventSetAndClearFromSeveralProcessesAtOnce)
{
    // SetUp chose the deterministic simulator; real threads need the free-running one. The reset
    // comes before Add, while no driver or device exists yet, and the WDM version is set again
    // after it.
    KsimReset(KsimFreeRunning);
    pcsim::Reset();
    KsimSetWdmVersion(1, 0x30);
    Add();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    constexpr int kProcesses = 4;
    constexpr int kRounds = 4000;
    PEPROCESS aProcess[kProcesses];
    HANDLE ahEvent[kProcesses];
    for (int i = 0; i < kProcesses; i++)
    {
        aProcess[i] = KsimCreateUserProcess();
        KsimAttachProcess(aProcess[i]);
        // Created while attached to its own process, so that each handle is valid there.
        ahEvent[i] = KsimCreateUserEvent(NotificationEvent, FALSE, EVENT_ALL_ACCESS);
    }
    KsimAttachProcess(nullptr);
    // A starting gate: every thread reports in and spins until all four are there, so that the
    // rounds really overlap.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kProcesses; i++)
    {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and lives until the threads are joined.
        threads.emplace_back([&, i] {
            KsimAttachProcess(aProcess[i]);
            const ULONG ulHandle = ULONG(ULONG_PTR(ahEvent[i]));
            ready++;
            while (ready.load() < kProcesses)
                std::this_thread::yield();
            // The results are ignored on purpose. A set fails while another process's event is
            // held, and a clear may drop an event that another process has set; both are normal
            // here, and only the reference counts at the end matter.
            for (int n = 0; n < kRounds; n++)
            {
                pcsim::DeviceControl(m_Fdo, IOCTL_DRIVER_SET_EVENT, &ulHandle, 4, nullptr, 0, UserMode);
                pcsim::DeviceControl(m_Fdo, IOCTL_DRIVER_CLEAR_EVENT, nullptr, 0, nullptr, 0, UserMode);
            }
            KsimAttachProcess(nullptr);
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Every set is followed by a clear on the same thread, so after the last set of all at least
    // one more clear has run, and nothing can be held.
    EXPECT_EQ(Extension()->m_pUserEvent->m_pEvent, nullptr);
    for (int i = 0; i < kProcesses; i++)
    {
        // A reference taken and given back shows the count: the handle's reference alone is 1.
        PKEVENT pEvent = KsimEventFromHandle(ahEvent[i]);
        ASSERT_NE(pEvent, nullptr);
        // ObReferenceObject returns the new count. With only the handle's reference it returns 2,
        // and 2 - 1 gives 1; a reference the driver failed to release would give 2, and one
        // released twice would give less than 1.
        const LONG_PTR lReferences = ObReferenceObject(pEvent) - 1;
        ObDereferenceObject(pEvent);
        EXPECT_EQ(lReferences, 1) << "process " << i;
    }
    // The device goes first, then the processes whose events it could refer to.
    Remove();
    for (PEPROCESS Process : aProcess)
        KsimDeleteUserProcess(Process);
    // Done by hand instead of in TearDown, because the simulator may return to deterministic mode
    // only when the driver and its devices are gone. The nulled pointers make TearDown skip them.
    pcsim::UnloadDriver(m_Driver);
    m_Driver = nullptr;
    pcsim::DeletePhysicalDevice(m_Pdo);
    m_Pdo = nullptr;
    EXPECT_TRUE(KsimCheckClean()) << KsimViolationText();
    KsimReset(KsimDeterministic);
}

TEST_F(AdapterTest, DeviceControlBeforeStartGoesToThePortClass)
{
    Add();
    ULONG ulHandle = 4;
    // Refused by the driver itself: the count of 1 below comes from the second request alone.
    EXPECT_EQ(pcsim::DeviceControl(m_Fdo, IOCTL_DRIVER_SET_EVENT, &ulHandle, 4, nullptr, 0).Status,
              STATUS_INVALID_PARAMETER);
    // Before the start there is no adapter-common object to ask, so an unknown code goes straight
    // to the port class.
    pcsim::DeviceControl(m_Fdo, 0x222000, nullptr, 0, nullptr, 0);
    EXPECT_EQ(pcsim::PortClsDeviceControlCount(m_Fdo), 1u);
}

// ---------------------------------------------------------------------------------------------------------------
// Hardware IDs.

TEST(HardwareIdTest, ParsesTheTagsOfTheFirstString)
{
    // The vendor tag comes first: in the third case the product ID is present, but without a
    // vendor everything stays 0. Short numbers are taken as they are, so VID_AB gives 0xAB, and a
    // tag without digits, as in the fifth case, gives 0.
    struct
    {
        const char16_t* Id;
        USHORT Vendor;
        USHORT Device;
        ULONG Subsystem;
    } cases[] = {
        {u"USB\\VID_ABCD&PID_000E&MI_00", 0xABCD, 0x000E, 0},
        {u"PCI\\VEN_1234&DEV_5678&SUBSYS_9ABCDEF0&REV_01", 0x1234, 0x5678, 0x9ABCDEF0},
        {u"USB\\PID_000E&MI_00", 0, 0, 0},
        {u"USB\\VID_AB", 0xAB, 0, 0},
        {u"USB\\VID_ABCD&PID_", 0xABCD, 0, 0},
        {u"", 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        // Zeroed for each case, so a field the parser does not fill compares as 0.
        HARDWARE_ID id = {};
        std::u16string str(c.Id);
        // The length is in characters and leaves out the terminator.
        ParseHardwareIdText(str.c_str(), ULONG(str.size()), &id);
        EXPECT_EQ(id.VendorId, c.Vendor);
        EXPECT_EQ(id.DeviceId, c.Device);
        EXPECT_EQ(id.SubsystemId, c.Subsystem);
    }
}

// Covers the tags as well as the hex digits, and goes through the device's hardware ID property
// instead of a text passed in directly. No start is needed.
TEST_F(AdapterTest, LowerCaseHardwareIdParsesTheSame)
{
    Add(u"usb\\vid_abcd&pid_000e&mi_00");
    HARDWARE_ID id = {};
    EXPECT_EQ(ParseHardwareId(m_Fdo, &id), STATUS_SUCCESS);
    EXPECT_EQ(id.VendorId, 0xABCD);
    EXPECT_EQ(id.DeviceId, 0x000E);
}

TEST_F(AdapterTest, UnreadableHardwareIdLeavesTheRecordZeroAndStartGoesOn)
{
    // The null ID makes the property query fail.
    Add(nullptr);
    HARDWARE_ID id = {};
    EXPECT_FALSE(NT_SUCCESS(ParseHardwareId(m_Fdo, &id)));
    EXPECT_EQ(id.VendorId, 0);
    // An unreadable ID is no reason to refuse the device: the start goes on and hands the zeroed
    // record to the device layer.
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Log().InitHardwareId.VendorId, 0);
}

} // namespace
