// An adapter device of the port class (for the registry) over the simulated handset, with CHalUsb started on
// it, a test chip class on the chip device base, and a main-miniport double that records registrations.
#pragma once

#include "AdapterExtension.h"
#include "HalUsb.h"
#include "MainMiniport.h"
#include "Settings.h"
#include "UsbAudioDevice.h"
#include "../support/engine_stubs.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// SetUp assigns this path to the physical device as its driver key, so registry access through the
// device ends up here.
inline const char16_t kDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{"
                                     u"4D36E96C-E325-11CE-BFC1-08002BE10318}\\0001";

inline std::u16string SettingsKey()
{
    return std::u16string(kDriverKey) + u"\\Settings";
}

// A control node that counts its resends.
class CCountingNode : public CControlNode
{
  public:
    CCountingNode(ULONG id, UCHAR flag, NTSTATUS resendStatus = STATUS_SUCCESS)
        : CControlNode(nullptr, id), m_status(resendStatus)
    {
        m_bFlag = flag;
    }
    // Returns the status chosen at construction, so a test can make a resend fail and still see
    // that it was attempted.
    NTSTATUS Reset() override
    {
        ++m_resends;
        return m_status;
    }
    int m_resends = 0;
    NTSTATUS m_status;
};

// What a test chip class builds in InitChip.
struct ChipPlan
{
    struct Switch
    {
        bool line;
        ULONG id;
        bool defaultOn;
        const char16_t* name;
    };
    std::vector<Switch> switches;
    std::vector<ULONG> nodes; // control node ids, flag = id & 1
    CAPABILITY_TABLE table{};
    // Bits 0, 5 and 6. InitChip clears from it whatever the HideExtendFunction setting names.
    ULONG mask = 0x61;
    ULONG chipVersion = 39;
    // A failure status here makes InitChip stop before it builds anything; restore below is simply
    // returned by RestoreRegisters.
    NTSTATUS initChip = STATUS_SUCCESS;
    NTSTATUS restore = STATUS_SUCCESS;
};

// Carries out a ChipPlan in place of real chip setup and counts the calls the base class makes to
// its overrides.
class CTestChip : public CUsbAudioDevice
{
  public:
    CTestChip(PUNKNOWN outer, const ChipPlan& plan) : CUsbAudioDevice(outer, KsimTag("T4A0")), m_plan(plan) {}

    NTSTATUS InitChip() override
    {
        // Counted before the planned failure, so failed attempts are included.
        ++m_initChips;
        if (!NT_SUCCESS(m_plan.initChip))
            return m_plan.initChip;
        for (const auto& s : m_plan.switches)
            if (!CreateSwitchNode(s.line, 0, s.id, s.defaultOn, s.name))
                return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG id : m_plan.nodes)
        {
            auto* node = new (NonPagedPool, KsimTag("T4A0")) CCountingNode(id, UCHAR(id & 1));
            if (!node)
                return STATUS_INSUFFICIENT_RESOURCES;
            // This reference is not for m_nodes, which holds plain pointers for the tests to
            // inspect.
            node->AddRef();
            m_nodes.push_back(node);
            AddControlNode(0, node);
        }
        m_CapabilityTable = m_plan.table;
        // One past the last index: with 3 entries the valid indices are 0 to 2 and this is 3, so
        // no entry is selected at the start.
        m_ulSelectedEntry = m_CapabilityTable.EntryCount;
        m_FunctionInfo.HasCapture = 1;
        m_FunctionInfo.CapabilityBits = 0xFF;
        m_FunctionInfo.FlagWordA = 0x30;
        m_FunctionInfo.FlagWordB = 0x30;
        m_FunctionInfo.ExtendedFunctionMask = m_plan.mask;
        m_ulChipVersion = m_plan.chipVersion;
        // Starts at 0, so the mask stays whole if the setting is absent. With a mask of 0x61, a
        // stored 0x20 leaves 0x41.
        ULONG hide = 0;
        AccessSetting(DeviceObject(), SETTING_READ, &hide, sizeof(hide), u"HideExtendFunction");
        m_FunctionInfo.ExtendedFunctionMask &= ~hide;
        return STATUS_SUCCESS;
    }
    NTSTATUS RestoreRegisters() override
    {
        ++m_restores;
        return m_plan.restore;
    }
    NTSTATUS CreateStreams() override
    {
        ++m_createStreams;
        return STATUS_SUCCESS;
    }

    // A copy, so the plan passed to the constructor may be a temporary.
    ChipPlan m_plan;
    int m_initChips = 0;
    int m_restores = 0;
    int m_createStreams = 0;
    std::vector<CCountingNode*> m_nodes; // no reference
};

// The main miniport's private interface as the device layer sees it: registrations only.
class CMiniportDouble : public MiniportPrivateStub
{
  public:
    NTSTATUS RegisterNode(ULONG ulId, IProcessingNode* pNode, ULONG ulRoute) override
    {
        pNode->AddRef();
        // Keeps the order of the calls with their routes, which the map below cannot show.
        // ReleaseAll does not clear it.
        m_registrations.push_back({ulId, ulRoute});
        m_nodes[ulId] = pNode;
        return STATUS_SUCCESS;
    }
    // Empties the map after releasing, so a second call does nothing.
    void ReleaseAll()
    {
        for (auto& [id, node] : m_nodes)
            node->Release();
        m_nodes.clear();
    }
    std::vector<std::pair<ULONG, ULONG>> m_registrations;
    std::map<ULONG, IProcessingNode*> m_nodes; // one reference each
};

class DeviceFixture : public ::testing::Test
{
  protected:
    static NTSTATUS NoAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
    static NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

    // Builds the stack from the bottom up: driver, physical device, adapter device, simulated bus,
    // then the hal. The hal's Init comes last because it needs the registry path and the lower
    // device to be in place.
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        // Violations are recorded rather than aborting the run; TearDown then checks that there
        // were none.
        KsimSetViolationMode(KsimViolationRecord);
        pcsim::Reset();
        m_driver = KsimCreateDriverObject(u"\\Driver\\hvphone");
        ASSERT_EQ(PcInitializeAdapterDriver(m_driver, nullptr, NoAddDevice), STATUS_SUCCESS);
        m_pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_ABCD&PID_000E&MI_00");
        KsimSetDeviceRegistryPath(m_pdo, PLUGPLAY_REGKEY_DRIVER, kDriverKey);
        ASSERT_EQ(PcAddAdapterDevice(m_driver, m_pdo, NoStart, 5, ADAPTER_DEVICE_EXTENSION_SIZE),
                  STATUS_SUCCESS);
        m_fdo = IoGetAttachedDeviceReference(m_pdo);
        // The reference is dropped at once, as the device object stays alive until TearDown
        // removes it.
        ObDereferenceObject(m_fdo);
        auto profile = hvsim::MakeHandsetProfile("t4a0-315");
        m_handset = std::make_unique<hvsim::SimHandset>(*profile);
        m_bus = std::make_unique<hvsim::SimUsbBus>(*m_handset);
        // The bus is not attached below the adapter device in the normal way, so the stack size is
        // raised by hand. An IRP sized for this device needs one location more than the bus uses.
        if (m_fdo->StackSize < m_bus->DeviceObject()->StackSize + 1)
            m_fdo->StackSize = (CCHAR)(m_bus->DeviceObject()->StackSize + 1);
        GetAdapterExtension(m_fdo)->m_pLowerDevice = m_bus->DeviceObject();
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateHalUsb(&unknown), STATUS_SUCCESS);
        ASSERT_EQ(unknown->QueryInterface(IID_IAdapterCommon, (PVOID*)&m_common), STATUS_SUCCESS);
        // The query gave m_common its own reference, so the one from creation is released here.
        unknown->Release();
        HARDWARE_ID id{hvsim::kHandsetVendorId, hvsim::kHandsetProductId, 0};
        ASSERT_EQ(m_common->Init(nullptr, m_fdo, &id), STATUS_SUCCESS);
        // A baseline, so tests can count the list blocks of their own chip without those of the
        // hal.
        m_ulListBlocksAfterInit = KsimPoolOutstandingBlocks(USBAUDIODEVICE_TAG_LISTS);
    }

    // List heads alive once the hal started: those of its own chip object.
    ULONG m_ulListBlocksAfterInit = 0;

    // Takes things down in reverse order of use: the chip goes before the hal that is its outer
    // unknown, and the hal before the bus. The pool, violation and timer checks follow once the
    // devices are gone.
    void TearDown() override
    {
        ReleaseChip();
        m_miniport.ReleaseAll();
        GetAdapterExtension(m_fdo)->m_apMiniportPrivate[0] = nullptr;
        GetAdapterExtension(m_fdo)->m_pLowerDevice = nullptr;
        if (m_common)
            m_common->Release();
        m_bus.reset();
        EXPECT_EQ(pcsim::RemoveDevice(m_fdo), STATUS_SUCCESS);
        pcsim::DeletePhysicalDevice(m_pdo);
        KsimDeleteDriverObject(m_driver);
        // Tag 0 counts the blocks of all tags.
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
        EXPECT_EQ(KsimTimerResolutionBalance(), 0);
        KsimSetViolationMode(KsimViolationAbort);
    }

    // A chip object of the test class with CHalUsb as its outer unknown; Init is the test's.
    CTestChip* MakeChip(const ChipPlan& plan)
    {
        // Only one chip object exists at a time; making a new one releases the previous one.
        ReleaseChip();
        m_chip = new (NonPagedPool, KsimTag("T4A0")) CTestChip(m_common, plan);
        // The chip is aggregated, so an ordinary AddRef would go to the outer hal object. The
        // non-delegating unknown holds the chip's own count, and ReleaseChip releases through it
        // as well.
        m_chip->GetNonDelegatingUnknown()->AddRef();
        return m_chip;
    }

    void ReleaseChip()
    {
        if (m_chip)
        {
            m_chip->GetNonDelegatingUnknown()->Release();
            m_chip = nullptr;
        }
    }

    void SetDword(const char16_t* name, ULONG value)
    {
        // Stored as four raw bytes under the Settings key. Set it before InitChip if the value is
        // read during initialization.
        ASSERT_EQ(KsimRegSetValue(SettingsKey().c_str(), name, REG_BINARY, &value, sizeof(value)),
                  STATUS_SUCCESS);
    }

    // Passing another device id lets a test start the chip as a different product on the same bus.
    NTSTATUS InitChip(CTestChip* chip, USHORT deviceId = hvsim::kHandsetProductId)
    {
        HARDWARE_ID id{hvsim::kHandsetVendorId, deviceId, 0};
        return chip->Init(m_fdo, &id);
    }

    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;
    PDEVICE_OBJECT m_fdo = nullptr;
    std::unique_ptr<hvsim::SimHandset> m_handset;
    std::unique_ptr<hvsim::SimUsbBus> m_bus;
    IAdapterCommon* m_common = nullptr;
    CTestChip* m_chip = nullptr;
    CMiniportDouble m_miniport;
};
