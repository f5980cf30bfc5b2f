// The whole start: the driver loaded into the port class stand-in, the simulated handset on a port below the
// adapter's device, PnP start, power changes and removal.

#include "Adapter.h"
#include "AdapterExtension.h"
#include "IHalUsb.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <gtest/gtest.h>

#include <memory>

namespace
{

// Brings the whole driver up the way the system would and takes it down again, watching the timer
// resolution requests and the pool. Rig loads the driver, makes a physical device with the
// simulated bus and handset on it and adds the adapter's device above; the tests then start that
// device themselves, so a refused start can be tested too. Rig's destructor undoes these steps
// before the fixture's TearDown checks that nothing is left.
struct Rig
{
    explicit Rig(const char* profile) : handset(*hvsim::MakeHandsetProfile(profile))
    {
        EXPECT_EQ(pcsim::LoadDriver(DriverEntry, &driver), STATUS_SUCCESS);
        pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_ABCD&PID_000E&MI_00");
        bus = std::make_unique<hvsim::SimUsbBus>(handset, pdo);
        EXPECT_EQ(pcsim::AddDevice(driver, pdo, &fdo), STATUS_SUCCESS);
    }
    ~Rig()
    {
        // Teardown runs from the top down: the adapter's device goes while the bus below it can
        // still answer, the bus goes before the physical device it sits on, and the driver is
        // unloaded last.
        if (fdo)
            pcsim::RemoveDevice(fdo);
        bus.reset();
        pcsim::DeletePhysicalDevice(pdo);
        pcsim::UnloadDriver(driver);
    }
    // Reads the class through the adapter's own interfaces and gives back the reference
    // QueryInterface took. After a refused start there is no common object and the answer is
    // USB_CHIP_NONE.
    USB_CHIP_CLASS ChipClass()
    {
        IAdapterCommon* common = GetAdapterExtension(fdo)->m_pAdapterCommon;
        IHalUsb* hal = nullptr;
        if (!common || !NT_SUCCESS(common->QueryInterface(IID_IHalUsb, (PVOID*)&hal)))
            return USB_CHIP_NONE;
        USB_CHIP_CLASS c = hal->GetChipClass();
        hal->Release();
        return c;
    }

    hvsim::SimHandset handset;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::unique_ptr<hvsim::SimUsbBus> bus;
    PDEVICE_OBJECT fdo = nullptr;
};

class AdapterStartTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
    }
    void TearDown() override
    {
        EXPECT_EQ(KsimTimerResolutionBalance(), 0);
        EXPECT_TRUE(KsimCheckClean()) << KsimViolationText() << KsimPoolReportText();
    }
};

TEST_F(AdapterStartTest, TimerResolutionBalancedOverStartPowerAndRemoval)
{
    Rig r("t4a0-315");
    ASSERT_EQ(pcsim::StartDevice(r.fdo), STATUS_SUCCESS);
    EXPECT_EQ(r.ChipClass(), USB_CHIP_T4A0);
    EXPECT_TRUE(pcsim::HasPowerManagement(r.fdo));
    // More than one request may be open after the start. One is the device layer's, so the steps
    // expect the others to stay: with started at 2, D3 gives 1 and D0 gives 2 again.
    const LONG started = KsimTimerResolutionBalance();
    EXPECT_GE(started, 1);
    const struct
    {
        // Repeated states must change nothing, and D1 releases the request just as D3 does. The
        // last step leaves the device in D3, so removal must not release a second time.
        DEVICE_POWER_STATE state;
        LONG held; // the device layer's request
    } steps[] = {{PowerDeviceD0, 1}, {PowerDeviceD3, 0}, {PowerDeviceD3, 0}, {PowerDeviceD0, 1},
                 {PowerDeviceD0, 1}, {PowerDeviceD1, 0}, {PowerDeviceD0, 1}, {PowerDeviceD3, 0}};
    for (const auto& s : steps)
    {
        pcsim::ChangeAdapterPowerState(r.fdo, s.state);
        EXPECT_EQ(KsimTimerResolutionBalance(), started - 1 + s.held) << s.state;
    }
}

TEST_F(AdapterStartTest, RefusedHandsetFailsTheStartAndLeavesNothing)
{
    for (const char* name : {"unknown-120", "unknown-120-sig"})
    {
        // A new Rig for each name, so removal after a failed start is exercised as well.
        Rig r(name);
        EXPECT_FALSE(NT_SUCCESS(pcsim::StartDevice(r.fdo))) << name;
        EXPECT_EQ(GetAdapterExtension(r.fdo)->m_pAdapterCommon, nullptr) << name;
    }
}

} // namespace
