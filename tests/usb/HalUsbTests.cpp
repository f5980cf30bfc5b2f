// CHalUsb against the simulated host controller and handset, on the deterministic virtual clock.

#include "HalFixture.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace
{

using hvsim::SimHandset;
using hvsim::SimUsbBus;

// Checks how CHalUsb recognises a chip, refuses bad descriptors, sends requests, notices a lost
// device and gives back its holders, IRPs and timer request. The table tests build a HalFixture
// per row from a handset profile, which may be altered first, call Init and then look at both
// sides: what the hal returns, and what the simulated bus and handset recorded. The fixture lives
// in an inner scope there, because KsimCheckClean only makes sense once the hal and its devices
// are gone. Time is virtual, so queued work that the test does not itself wait for moves on only
// through KsimRunFor.
class HalUsbTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override { EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText(); }
};

// Returns a copy, so a test can alter its profile without touching the next row's.
hvsim::HandsetProfile Profile(const char* name)
{
    auto p = hvsim::MakeHandsetProfile(name);
    EXPECT_TRUE(p) << name;
    return *p;
}

// Every descriptor set of the simulated handset gives the class the configuration length or string 50 names,
// or the refusal.
TEST_F(HalUsbTest, ChipClassByDescriptorSet)
{
    struct Row
    {
        const char* profile;
        NTSTATUS status;
        USB_CHIP_CLASS chip;
        const char* debugText; // must appear in the debug output, or null
    };
    const Row rows[] = {
        {"t4b0-110", STATUS_SUCCESS, USB_CHIP_T4B0, nullptr},
        {"t4c0-113", STATUS_SUCCESS, USB_CHIP_T4C0, nullptr},
        {"t4c0-199", STATUS_SUCCESS, USB_CHIP_T4C0, nullptr},
        {"t4c0-228", STATUS_SUCCESS, USB_CHIP_T4C0, nullptr},
        {"t4d0-116", STATUS_SUCCESS, USB_CHIP_T4D0, nullptr},
        {"t4d0-116-nostr50", STATUS_SUCCESS, USB_CHIP_T4D0, nullptr},
        {"t4a0-119", STATUS_SUCCESS, USB_CHIP_T4A0, nullptr},
        {"t4a0-315", STATUS_SUCCESS, USB_CHIP_T4A0, nullptr},
        {"t4a0alt-120a", STATUS_SUCCESS, USB_CHIP_T4A0_ALT, "data = a 21 59\n"},
        {"t4a0alt-120b", STATUS_SUCCESS, USB_CHIP_T4A0_ALT, "data = b 5 50\n"},
        {"t4a0alt-440", STATUS_SUCCESS, USB_CHIP_T4A0_ALT, "data = a 21 59\n"},
        {"unknown-120-sig", STATUS_UNSUCCESSFUL, USB_CHIP_NONE, "Error Not March\n"},
        // No string 50: the request's own failure, the device still connected.
        {"unknown-120", STATUS_UNSUCCESSFUL, USB_CHIP_NONE, nullptr},
    };
    for (const Row& r : rows)
    {
        KsimReset(KsimDeterministic);
        {
            // Destroyed at the end of this scope, so that the clean check below sees what is left
            // after teardown.
            HalFixture f(Profile(r.profile));
            EXPECT_EQ(f.Init(), r.status) << r.profile;
            EXPECT_EQ(f.m_hal->GetChipClass(), r.status == STATUS_SUCCESS ? r.chip : USB_CHIP_NONE)
                << r.profile;
            // A chip that is not recognised is still plugged in: the refusal must not be taken for
            // a lost device.
            EXPECT_TRUE(f.m_common->IsConnected()) << r.profile;
            if (r.debugText)
            {
                EXPECT_NE(KsimDebugText().find(r.debugText), std::string::npos)
                    << r.profile << KsimDebugText();
            }
            if (r.status == STATUS_SUCCESS)
            {
                EXPECT_STREQ(UsbChipClassName(r.chip), Profile(r.profile).expectedClass.c_str());
                // The device is configured and the retained descriptor is the device's own.
                EXPECT_EQ(f.m_handset.ConfigurationValue(), 1);
                PUSB_CONFIGURATION_DESCRIPTOR c = f.m_hal->GetConfigurationDescriptor();
                ASSERT_NE(c, nullptr);
                // The whole configuration has to be kept, with its interfaces and endpoints, not
                // just the 9-byte header.
                EXPECT_EQ(c->wTotalLength, f.m_handset.Profile().configuration.size());
            }
            else
            {
                // After a refusal no descriptor may be handed out, or a caller could use a
                // configuration that was never selected.
                EXPECT_EQ(f.m_hal->GetConfigurationDescriptor(), nullptr);
            }
        }
        EXPECT_TRUE(KsimCheckClean()) << r.profile << KsimPoolReportText();
    }
}

// Descriptors that break their own rules are refused without a read past what arrived (sanitizer build).
TEST_F(HalUsbTest, MalformedDescriptorsAreRefused)
{
    // Each row breaks one thing in a profile that otherwise starts, so the status can be put down
    // to that one change.
    struct Row
    {
        const char* what;
        std::function<void(hvsim::HandsetProfile&)> spoil;
        NTSTATUS status;
    };
    // wTotalLength is little-endian in bytes 2 and 3: 400 is 0x190 and becomes 0x90, 0x01.
    auto setTotal = [](hvsim::HandsetProfile& p, unsigned total) {
        p.configuration[2] = uint8_t(total & 0xFF);
        p.configuration[3] = uint8_t(total >> 8);
    };
    const Row rows[] = {
        {"short device descriptor", [](auto& p) { p.deviceDescriptor.resize(8); }, STATUS_DEVICE_DATA_ERROR},
        {"device descriptor bLength 0", [](auto& p) { p.deviceDescriptor[0] = 0; }, STATUS_DEVICE_DATA_ERROR},
        {"configuration header of 5 bytes", [](auto& p) { p.configuration.resize(5); },
         STATUS_DEVICE_DATA_ERROR},
        {"total length below 9", [&](auto& p) { setTotal(p, 4); }, STATUS_DEVICE_DATA_ERROR},
        {"total length past the data", [&](auto& p) { setTotal(p, 400); }, STATUS_DEVICE_DATA_ERROR},
        {"zero bLength inside", [](auto& p) { p.configuration[9] = 0; }, STATUS_DEVICE_DATA_ERROR},
        {"descriptor running past the end",
         [](auto& p) {
             // Walks the chain by bLength to the last descriptor, whose end is the end of the
             // data.
             size_t pos = 0;
             while (pos + p.configuration[pos] < p.configuration.size())
                 pos += p.configuration[pos];
             // One byte more than remains: a last descriptor of 7 bytes now claims 8 and ends one
             // past the data.
             p.configuration[pos] = uint8_t(p.configuration.size() - pos + 1);
         },
         STATUS_DEVICE_DATA_ERROR},
        {"more interfaces claimed than present", [](auto& p) { p.configuration[4] = 7; },
         STATUS_DEVICE_DATA_ERROR},
        {"interface claims more endpoints than it has",
         [](auto& p) {
             // interface 1, alternate 0 is the third descriptor after the AC header
             size_t pos = 9;
             // Starts behind the 9-byte configuration header and steps by bLength to the interface
             // descriptor (type 4) with number 1 and alternate setting 0. The loop has no other
             // end, so the profile must contain that interface.
             for (;;)
             {
                 uint8_t* d = &p.configuration[pos];
                 if (d[1] == 4 && d[2] == 1 && d[3] == 0)
                 {
                     // The endpoint count. The descriptor chain itself stays well formed, and this
                     // row expects a different status from the ones whose lengths are broken.
                     d[4] = 3;
                     break;
                 }
                 pos += d[0];
             }
         },
         STATUS_INVALID_PARAMETER},
        {"string 50 of 6 bytes",
         [](auto& p) {
             // Two bytes of header and two units of two bytes make 6 bytes, one unit short of the
             // three that the row below starts from.
             p.strings[50] = hvsim::BuildStringDescriptorUnits({0x000A, 0x0021});
         },
         STATUS_DEVICE_DATA_ERROR},
        {"string 50 longer than it is",
         [](auto& p) {
             p.strings[50] = hvsim::BuildStringDescriptorUnits({0x000A, 0x0021, 0x0059});
             // The three units make 8 bytes, but the length byte now promises 40, so it cannot be
             // relied on for how much arrived.
             p.strings[50][0] = 40;
         },
         STATUS_DEVICE_DATA_ERROR},
        {"string 50 missing", [](auto& p) { p.strings.erase(50); }, STATUS_UNSUCCESSFUL},
    };
    for (const Row& r : rows)
    {
        KsimReset(KsimDeterministic);
        {
            // This profile's class is read from string 50, so the rows that spoil the string reach
            // the code that reads it.
            hvsim::HandsetProfile p = Profile("t4a0alt-120a");
            r.spoil(p);
            HalFixture f(std::move(p));
            EXPECT_EQ(f.Init(), r.status) << r.what;
            EXPECT_EQ(f.m_hal->GetConfigurationDescriptor(), nullptr) << r.what;
            // A failed Init must leave no timer resolution request open, already before the object
            // is released.
            EXPECT_EQ(KsimTimerResolutionBalance(), 0) << r.what;
        }
        EXPECT_TRUE(KsimCheckClean()) << r.what << KsimPoolReportText();
    }
}

TEST_F(HalUsbTest, CallUsbdStatusAndConnectedState)
{
    // How the request itself ends. Fails and FailsInCall carry the same status and differ in where
    // it appears: through completion or as the return value of IoCallDriver.
    enum class Outcome
    {
        Ok,
        Fails,
        FailsInCall, // IoCallDriver itself answers the failure
        DeviceGone,  // the request answers STATUS_DEVICE_NOT_CONNECTED
    };
    // What the port says when the hal asks it after a failed request. A query that itself fails
    // counts the same as a port with nothing on it.
    enum class Port
    {
        Connected,
        Gone,
        QueryFails,
    };
    struct Row
    {
        SimUsbBus::Completion timing;
        Outcome outcome;
        Port port;
        NTSTATUS status;
        bool connected;
        // A success needs no look at the port, and neither does a request that already says the
        // device is gone. Other failures cost exactly one query.
        size_t portQueries;
    };
    using C = SimUsbBus::Completion;
    // Chosen to differ from STATUS_DEVICE_NOT_CONNECTED, so the result shows whether the failure
    // was passed on or replaced. For Fails with Port::Gone the request ends in a timeout, the port
    // reports 0, and the caller sees STATUS_DEVICE_NOT_CONNECTED.
    const NTSTATUS failure = STATUS_IO_TIMEOUT;
    const Row rows[] = {
        {C::Immediate, Outcome::Ok, Port::Connected, STATUS_SUCCESS, true, 0},
        {C::Pending, Outcome::Ok, Port::Connected, STATUS_SUCCESS, true, 0},
        {C::Immediate, Outcome::Fails, Port::Connected, failure, true, 1},
        {C::Pending, Outcome::Fails, Port::Connected, failure, true, 1},
        {C::Pending, Outcome::FailsInCall, Port::Connected, failure, true, 1},
        {C::Immediate, Outcome::Fails, Port::Gone, STATUS_DEVICE_NOT_CONNECTED, false, 1},
        {C::Pending, Outcome::Fails, Port::Gone, STATUS_DEVICE_NOT_CONNECTED, false, 1},
        {C::Pending, Outcome::FailsInCall, Port::Gone, STATUS_DEVICE_NOT_CONNECTED, false, 1},
        {C::Immediate, Outcome::Fails, Port::QueryFails, STATUS_DEVICE_NOT_CONNECTED, false, 1},
        {C::Pending, Outcome::Fails, Port::QueryFails, STATUS_DEVICE_NOT_CONNECTED, false, 1},
        {C::Pending, Outcome::DeviceGone, Port::Connected, STATUS_DEVICE_NOT_CONNECTED, false, 0},
    };
    int n = 0;
    for (const Row& r : rows)
    {
        ++n;
        KsimReset(KsimDeterministic);
        {
            HalFixture f(Profile("t4b0-110"));
            ASSERT_EQ(f.Init(), STATUS_SUCCESS);
            // Timing, faults and port state are set only after Init, so that the start runs
            // undisturbed, and the log is cleared so that only the request under test is counted.
            f.m_bus->SetControlCompletion(r.timing);
            f.m_bus->SetPortStatusCompletion(r.timing);
            f.m_bus->ClearLog();
            if (r.outcome == Outcome::Fails || r.outcome == Outcome::FailsInCall)
            {
                SimUsbBus::FaultRule rule;
                // The rule matches the descriptor request alone, so the port status query that
                // follows is not caught by it.
                rule.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
                rule.status = failure;
                rule.usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;
                rule.synchronous = r.outcome == Outcome::FailsInCall;
                f.m_bus->AddFault(rule);
            }
            if (r.outcome == Outcome::DeviceGone)
                f.m_bus->Unplug();
            // A port status of 0 has no connected bit set.
            if (r.port == Port::Gone)
                f.m_bus->ReportPortStatus(0);
            if (r.port == Port::QueryFails)
                f.m_bus->FailPortStatusQueries(STATUS_UNSUCCESSFUL);

            UCHAR buffer[18] = {};
            EXPECT_EQ(ReadDeviceDescriptor(f.m_hal, buffer), r.status) << "row " << n;
            EXPECT_EQ(f.m_common->IsConnected(), r.connected) << "row " << n;
            EXPECT_EQ(f.m_bus->CountRequests("GET_PORT_STATUS"), r.portQueries) << "row " << n;
            if (r.status == STATUS_SUCCESS)
            {
                // The first byte of a device descriptor is its own length, 18, which shows that
                // data really came back.
                EXPECT_EQ(buffer[0], 18) << "row " << n;
            }

            // Once the device is gone every request fails at once, without touching the bus.
            if (!r.connected)
            {
                // The disconnected state sticks: the second read has to be refused before it is
                // sent, so a log emptied here must stay empty.
                f.m_bus->ClearLog();
                EXPECT_EQ(ReadDeviceDescriptor(f.m_hal, buffer), STATUS_DEVICE_NOT_CONNECTED);
                EXPECT_TRUE(f.m_bus->Log().empty());
            }
            // Every holder is back on its free list.
            EXPECT_EQ(KsimLiveIrpCount(), f.m_ulIrpsAfterInit) << "row " << n;
        }
        EXPECT_TRUE(KsimCheckClean()) << "row " << n << KsimPoolReportText();
    }
}

// What a thread is given and where it leaves its result. It lives on the test's stack, and hal is
// borrowed, so the test has to wait for the thread before either goes.
struct HeldRequest
{
    IHalUsb* hal;
    NTSTATUS status;
    UCHAR buffer[18];
};

// CallUSBD blocks until its request completes, so each held request needs a thread of its own. The
// result is stored before the thread ends, which is what the test waits for.
VOID HeldRequestThread(PVOID Context)
{
    auto* r = static_cast<HeldRequest*>(Context);
    r->status = ReadDeviceDescriptor(r->hal, r->buffer);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Ten requests held open take every IRP holder; the eleventh fails without marking the device gone.
TEST_F(HalUsbTest, EleventhRequestFindsNoHolder)
{
    HalFixture f(Profile("t4b0-110"));
    ASSERT_EQ(f.Init(), STATUS_SUCCESS);
    // Set after Init, whose own control requests would otherwise be held with nobody to release
    // them.
    f.m_bus->HoldControlRequests(true);

    HeldRequest requests[HALUSB_POOL_HOLDERS] = {};
    PKTHREAD threads[HALUSB_POOL_HOLDERS] = {};
    for (int i = 0; i < HALUSB_POOL_HOLDERS; ++i)
    {
        // STATUS_PENDING is a value the finished request should not leave behind, so a thread that
        // never got its answer cannot pass for a success.
        requests[i] = {f.m_hal, STATUS_PENDING, {}};
        HANDLE h = nullptr;
        ASSERT_EQ(
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, NULL, NULL, NULL, HeldRequestThread, &requests[i]),
            STATUS_SUCCESS);
        // The wait needs the thread object, not the handle. The reference taken here keeps the
        // object alive after ZwClose and is dropped once the wait is over.
        ASSERT_EQ(
            ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, NULL, KernelMode, (PVOID*)&threads[i], NULL),
            STATUS_SUCCESS);
        ZwClose(h);
    }
    // Lets the threads run until their requests are parked at the bus. The count that follows has
    // to be right, or the pools would not be empty for the checks after it.
    KsimRunFor(KSIM_MS(5));
    ASSERT_EQ(f.m_bus->HeldCount(), size_t(HALUSB_POOL_HOLDERS));

    // URB holders are a separate pool: the threads hold ten of them as well.
    EXPECT_EQ(f.m_hal->AllocateUrb(), nullptr);
    EXPECT_EQ(f.m_hal->AllocateIrp(), nullptr);
    // The eleventh request: a pipe reset needs no URB holder but finds no IRP holder.
    URB urb = {};
    // A zeroed pipe is enough here: the call gives up for want of an IRP holder, so the request is
    // never sent.
    USBD_PIPE_INFORMATION pipe = {};
    f.m_hal->BuildResetPipeUrb(0, &pipe, &urb);
    EXPECT_EQ(f.m_hal->CallUSBD(&urb), STATUS_UNSUCCESSFUL);
    // Running out of holders is a local shortage. If it counted as a disconnect, a burst of
    // requests would shut off a working device.
    EXPECT_TRUE(f.m_common->IsConnected());

    f.m_bus->ReleaseHeld();
    for (PKTHREAD t : threads)
    {
        // The threads use the hal and the requests array, so they must all be finished before the
        // results are read and before f is destroyed.
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(t);
    }
    for (const HeldRequest& r : requests)
    {
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.buffer[0], 18);
    }
    // Everything is back: ten URB holders can be taken again.
    PURB_HOLDER taken[HALUSB_POOL_HOLDERS] = {};
    for (PURB_HOLDER& h : taken)
    {
        h = f.m_hal->AllocateUrb();
        EXPECT_NE(h, nullptr);
    }
    // Still exactly ten: a holder that was lost would have failed the loop above, and one put back
    // twice could show up here as an eleventh.
    EXPECT_EQ(f.m_hal->AllocateUrb(), nullptr);
    for (PURB_HOLDER h : taken)
        f.m_hal->FreeUrb(h);
}

TEST_F(HalUsbTest, TimerResolutionBalancedOverStartPowerAndRemoval)
{
    HalFixture f(Profile("t4a0-315"));
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
    ASSERT_EQ(f.Init(), STATUS_SUCCESS);
    // Init leaves the device powered, with one request held.
    EXPECT_EQ(KsimTimerResolutionBalance(), 1);

    IAdapterPowerManagement* power = nullptr;
    ASSERT_EQ(f.m_common->QueryInterface(IID_IAdapterPowerManagement, (PVOID*)&power), STATUS_SUCCESS);
    const struct
    {
        // Only D0 holds the request. Repeating a state must neither add a second request nor
        // release one that is already gone, and going from D2 to D1 keeps it at 0.
        DEVICE_POWER_STATE state;
        LONG balance;
    } steps[] = {{PowerDeviceD0, 1}, {PowerDeviceD0, 1}, {PowerDeviceD3, 0}, {PowerDeviceD3, 0},
                 {PowerDeviceD0, 1}, {PowerDeviceD2, 0}, {PowerDeviceD1, 0}, {PowerDeviceD0, 1}};
    for (const auto& s : steps)
    {
        POWER_STATE ps;
        ps.DeviceState = s.state;
        power->PowerChangeState(ps);
        EXPECT_EQ(KsimTimerResolutionBalance(), s.balance) << s.state;
    }
    // Removal from D3 comes first: the request is already released, so Teardown must leave the
    // balance at 0 and not take it to -1.
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    power->PowerChangeState(d3);
    // This reference has to be dropped before Teardown, or the object would outlive the bus and
    // device it uses.
    power->Release();
    // Done by hand because the simulator is reset below while f is still in scope; its destructor
    // then finds nothing to do.
    f.Teardown();
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);

    // Removal while powered releases the request too.
    KsimReset(KsimDeterministic);
    {
        HalFixture g(Profile("t4a0-315"));
        ASSERT_EQ(g.Init(), STATUS_SUCCESS);
    }
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
}

TEST_F(HalUsbTest, InterfacesAndBuilders)
{
    HalFixture f(Profile("t4a0alt-440"));
    ASSERT_EQ(f.Init(), STATUS_SUCCESS);

    // QueryInterface: the object's own interfaces and the chip's, one reference each; anything else refused.
    const GUID* known[] = {&IID_IUnknown, &IID_IAdapterCommon, &IID_IHalUsb, &IID_IUsbAudioDevice,
                           &IID_IAdapterPowerManagement};
    for (const GUID* iid : known)
    {
        PUNKNOWN p = nullptr;
        EXPECT_EQ(f.m_common->QueryInterface(*iid, (PVOID*)&p), STATUS_SUCCESS);
        ASSERT_NE(p, nullptr);
        p->Release();
    }
    // Starts as something other than null, so the check below proves that a refused query clears
    // the pointer.
    PVOID p = (PVOID)1;
    EXPECT_EQ(f.m_common->QueryInterface(IID_IUsbAudioStream, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);

    // A select-interface request sized for fewer pipes than the interface has is refused.
    PUSB_CONFIGURATION_DESCRIPTOR c = f.m_hal->GetConfigurationDescriptor();
    // Looks for interface 1, alternate setting 1, with class 1 (audio) and subclass 2 (streaming);
    // -1 leaves the protocol open.
    PUSB_INTERFACE_DESCRIPTOR alt1 = USBD_ParseConfigurationDescriptorEx(c, c, 1, 1, 1, 2, -1);
    ASSERT_NE(alt1, nullptr);
    ASSERT_EQ(alt1->bNumEndpoints, 1);
    // A URB holds pointers, so the byte buffer needs their alignment. 512 bytes leave room for the
    // pipe entries behind the header.
    alignas(8) UCHAR buffer[512] = {};
    PURB urb = (PURB)buffer;
    // Room for no pipes, while the setting has one endpoint: accepting this size would put the
    // pipe entry past the end the caller stated.
    EXPECT_EQ(f.m_hal->BuildSelectInterfaceUrb(alt1, GET_SELECT_INTERFACE_REQUEST_SIZE(0), urb),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(f.m_hal->BuildSelectInterfaceUrb(nullptr, sizeof(buffer), urb), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(f.m_hal->BuildSelectInterfaceUrb(alt1, GET_SELECT_INTERFACE_REQUEST_SIZE(1), urb),
              STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Length, GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ(urb->UrbSelectInterface.Interface.Pipes[0].MaximumTransferSize, 192000u);
    ASSERT_EQ(f.m_hal->CallUSBD(urb), STATUS_SUCCESS);
    EXPECT_EQ(f.m_handset.AlternateSetting(1), 1);
    // Copied only after the request has succeeded, because it is the bus driver that fills in the
    // pipe handle and the endpoint address.
    USBD_PIPE_INFORMATION pipe = urb->UrbSelectInterface.Interface.Pipes[0];
    // Bit 7 is clear, so this is an OUT endpoint, number 1.
    EXPECT_EQ(pipe.EndpointAddress, 0x01);

    // Pipe requests: synchronous reset, asynchronous abort whose copy and IRP free themselves.
    URB pipeUrb = {};
    ASSERT_EQ(f.m_hal->BuildResetPipeUrb(0, &pipe, &pipeUrb), STATUS_SUCCESS);
    EXPECT_EQ(pipeUrb.UrbHeader.Function, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(pipeUrb.UrbHeader.Length, sizeof(struct _URB_PIPE_REQUEST));
    EXPECT_EQ(f.m_hal->CallUSBD(&pipeUrb), STATUS_SUCCESS);
    ASSERT_EQ(f.m_hal->BuildAbortPipeUrb(0, &pipe, &pipeUrb), STATUS_SUCCESS);
    EXPECT_EQ(pipeUrb.UrbHeader.Function, URB_FUNCTION_ABORT_PIPE);
    // The call may return before the request is done, so STATUS_PENDING is as good as
    // STATUS_SUCCESS here, and NT_SUCCESS accepts both.
    NTSTATUS s = f.m_hal->SubmitUrbAsync(&pipeUrb);
    EXPECT_TRUE(NT_SUCCESS(s)) << std::hex << s;
    // Gives the abort time to complete. Only then can the live IRP count be back at its value
    // after Init.
    KsimRunFor(KSIM_MS(3));
    EXPECT_EQ(f.m_bus->CountRequests("ABORT_PIPE"), 1u);
    EXPECT_EQ(KsimLiveIrpCount(), f.m_ulIrpsAfterInit);

    // Device information: ids from the hardware ID, the chip version from the chip.
    DEVICE_INFO info = {};
    EXPECT_EQ(f.m_common->GetDeviceInfo(&info), STATUS_SUCCESS);
    // The vendor is in the low 16 bits and the product in the high 16: vendor 0x1234 and product
    // 0x0056 would give 0x00561234.
    EXPECT_EQ(info.DeviceId, ULONG(hvsim::kHandsetVendorId) | ULONG(hvsim::kHandsetProductId) << 16);
    EXPECT_EQ(info.DeviceIdCopy, info.DeviceId);
    EXPECT_EQ(f.m_common->GetDeviceObject(), f.m_fdo);
    EXPECT_EQ(f.m_hal->GetStackSize(), f.m_bus->DeviceObject()->StackSize + 1);
}

TEST_F(HalUsbTest, InitWithoutLowerDeviceOrMemory)
{
    {
        HalFixture f(Profile("t4b0-110"));
        // The extension is where Init looks for the device below, so clearing it after the fixture
        // is built is enough to make Init fail.
        GetAdapterExtension(f.m_fdo)->m_pLowerDevice = nullptr;
        EXPECT_EQ(f.Init(), STATUS_INSUFFICIENT_RESOURCES);
    }
    EXPECT_TRUE(KsimCheckClean()) << KsimPoolReportText();
    // Every allocation of Init in turn fails: Init reports it and nothing leaks.
    for (ULONG n = 1; n < 200; ++n)
    {
        KsimReset(KsimDeterministic);
        bool done = false;
        {
            HalFixture f(Profile("t4b0-110"));
            // Armed after the fixture is built, so that the count starts with Init's allocations,
            // and switched off with 0 right after, so that teardown is not hit.
            KsimPoolFailNth(n);
            NTSTATUS s = f.Init();
            KsimPoolFailNth(0);
            done = s == STATUS_SUCCESS;
            if (!done)
            {
                EXPECT_FALSE(NT_SUCCESS(s)) << n;
            }
        }
        // Checked for the successful round as well, after the fixture has been torn down.
        EXPECT_TRUE(KsimCheckClean()) << "allocation " << n << KsimPoolReportText();
        if (done)
            break;
    }
}

} // namespace
