// A port class adapter device over the simulated bus with CHalUsb started on it, and a chip part attached to
// a plain chip context (the switch lists, control list and records a chip device base keeps).
#pragma once

#include "ChipDevice.h"
#include "HalUsb.h"

#include "AdapterExtension.h"
#include "Settings.h"
#include "hvsim/Handset.h"
#include "hvsim/UsbBus.h"

#include <ksim.h>
#include <pcsim.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// Start gives this path to the simulated device as its driver key, and SetSetting and Setting
// reach the same key through ChipSettingsKey, so what a test stores is what the driver reads back.
inline const char16_t kChipDriverKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{"
                                         u"4D36E96C-E325-11CE-BFC1-08002BE10318}\\0001";
inline std::u16string ChipSettingsKey()
{
    return std::u16string(kChipDriverKey) + u"\\Settings";
}

// Stands in for the chip device base. The hal and device pointers are borrowed from the fixture,
// while the node list owns one reference per node and gives it back in ReleaseNodes.
class TestChipContext : public IChipContext
{
  public:
    ~TestChipContext() { ReleaseNodes(); }
    // Next is read before Release, which may destroy the node. The head moves along with the walk,
    // so a second call, such as the destructor's after TearDown, finds an empty list.
    void ReleaseNodes()
    {
        while (m_pNodes)
        {
            CControlNode* p = m_pNodes;
            m_pNodes = p->Next();
            p->Release();
        }
    }

    PUNKNOWN GetHal() override { return m_pHal; }
    PDEVICE_OBJECT GetDeviceObject() override { return m_pDevice; }
    // The stored values are "disable" words, so the sense is inverted: 0 switches on, 1 switches
    // off whatever DefaultOn says. DefaultOn counts when there is no value name or the read fails.
    NTSTATUS AddSwitch(BOOLEAN Node, ULONG Id, BOOLEAN DefaultOn, PCWSTR ValueName) override
    {
        BOOLEAN on = DefaultOn;
        ULONG word = 0;
        if (ValueName && NT_SUCCESS(AccessSetting(m_pDevice, SETTING_READ, &word, sizeof(word), ValueName)))
            on = word == 0;
        (Node ? m_nodeSwitches : m_lineSwitches).push_back({Id, on});
        return STATUS_SUCCESS;
    }
    BOOLEAN IsLineEnabled(ULONG Id) override { return Find(m_lineSwitches, Id); }
    BOOLEAN IsNodeEnabled(ULONG Id) override { return Find(m_nodeSwitches, Id); }
    // Takes over the caller's reference without adding one, and links at the head, so the list
    // runs from newest to oldest.
    void AddControlNode(CControlNode* Node) override
    {
        Node->SetNext(m_pNodes);
        m_pNodes = Node;
    }
    CControlNode* FindControlNode(ULONG Id) override
    {
        for (CControlNode* p = m_pNodes; p; p = p->Next())
            if (p->Id() == Id)
                return p;
        return nullptr;
    }
    AUDIO_FUNCTION_INFO* GetFunctionInfo() override { return &m_info; }
    CAPABILITY_TABLE* GetCapabilityTable() override { return &m_table; }
    void SetChipVersion(ULONG ChipVersion) override { m_ulChipVersion = ChipVersion; }

    // Node ids in creation order.
    std::vector<ULONG> NodeIds() const
    {
        // Inserting at the front undoes the head-first order: the list 52, 20, 19 comes out as 19,
        // 20, 52.
        std::vector<ULONG> ids;
        for (CControlNode* p = m_pNodes; p; p = p->Next())
            ids.insert(ids.begin(), p->Id());
        return ids;
    }
    std::vector<std::pair<ULONG, BOOLEAN>> m_lineSwitches, m_nodeSwitches;

    PUNKNOWN m_pHal = nullptr;
    PDEVICE_OBJECT m_pDevice = nullptr;
    CControlNode* m_pNodes = nullptr;
    AUDIO_FUNCTION_INFO m_info{};
    CAPABILITY_TABLE m_table{};
    ULONG m_ulChipVersion = 0;

  private:
    // A repeated id resolves to its latest entry: {5, TRUE} followed by {5, FALSE} gives FALSE. An
    // id that was not added counts as disabled.
    static BOOLEAN Find(const std::vector<std::pair<ULONG, BOOLEAN>>& list, ULONG id)
    {
        for (auto it = list.rbegin(); it != list.rend(); ++it) // the last one pushed is the list head
            if (it->first == id)
                return it->second;
        return FALSE;
    }
};

// The order of use is SetSetting, Start, InitChip, then the checks. Settings have to be stored
// before InitChip, because the switches are read while it runs.
class ChipFixture : public ::testing::Test
{
  protected:
    static NTSTATUS NoAddDevice(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
    static NTSTATUS NoStart(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }

    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        pcsim::Reset();
    }

    // Plugs in the handset (registers changed before the start where given) and starts CHalUsb on it.
    void Start(const char* profile, const std::map<unsigned, uint16_t>& registers = {})
    {
        // The handset gets its registers before the bus and the hal exist, so the reads made
        // during Init already see the changed values.
        m_handset = std::make_unique<hvsim::SimHandset>(*hvsim::MakeHandsetProfile(profile));
        for (const auto& [reg, value] : registers)
            m_handset->SetRegister(reg, value);
        m_driver = KsimCreateDriverObject(u"\\Driver\\chips");
        ASSERT_EQ(PcInitializeAdapterDriver(m_driver, nullptr, NoAddDevice), STATUS_SUCCESS);
        m_pdo = pcsim::CreatePhysicalDevice(u"USB\\VID_ABCD&PID_000E&MI_00");
        KsimSetDeviceRegistryPath(m_pdo, PLUGPLAY_REGKEY_DRIVER, kChipDriverKey);
        m_bus = std::make_unique<hvsim::SimUsbBus>(*m_handset, m_pdo);
        ASSERT_EQ(PcAddAdapterDevice(m_driver, m_pdo, NoStart, 5, ADAPTER_DEVICE_EXTENSION_SIZE),
                  STATUS_SUCCESS);
        // The call returns a referenced pointer and the reference is dropped at once. m_fdo is
        // therefore borrowed and stays valid until TearDown removes the device.
        m_fdo = IoGetAttachedDeviceReference(m_pdo);
        ObDereferenceObject(m_fdo);
        // Has to precede Init, so that the hal's requests go to the simulated bus and end up in
        // its log.
        GetAdapterExtension(m_fdo)->m_pLowerDevice = m_bus->DeviceObject();
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateHalUsb(&unknown), STATUS_SUCCESS);
        // QueryInterface adds a reference of its own. Once the first one is released, m_common
        // holds the reference that TearDown gives back.
        ASSERT_EQ(unknown->QueryInterface(IID_IAdapterCommon, (PVOID*)&m_common), STATUS_SUCCESS);
        unknown->Release();
        HARDWARE_ID id{hvsim::kHandsetVendorId, hvsim::kHandsetProductId, 0};
        ASSERT_EQ(m_common->Init(nullptr, m_fdo, &id), STATUS_SUCCESS);
        // Drops the traffic of Init, so a test sees just the requests made after Start.
        m_bus->ClearLog();
        m_context.m_pHal = m_common;
        m_context.m_pDevice = m_fdo;
    }

    // Creates the chip part of the class the hal chose and runs InitChip.
    NTSTATUS InitChip()
    {
        IHalUsb* hal = nullptr;
        EXPECT_EQ(m_common->QueryInterface(IID_IHalUsb, (PVOID*)&hal), STATUS_SUCCESS);
        USB_CHIP_CLASS chip = hal->GetChipClass();
        hal->Release();
        m_part = CChipPart::Create(chip, NonPagedPool);
        // ASSERT_NE would not compile in a function that returns a value, so the failure is
        // recorded and then returned as a status.
        EXPECT_NE(m_part, nullptr);
        if (!m_part)
            return STATUS_INSUFFICIENT_RESOURCES;
        // InitChip adds its switches and nodes to the context and fills its tables, so the context
        // has to be attached first.
        m_part->Attach(&m_context);
        return m_part->InitChip();
    }

    // Stores four little-endian bytes: 1 is read back by Setting as {1, 0, 0, 0}.
    void SetSetting(const char16_t* name, ULONG value)
    {
        ASSERT_EQ(KsimRegSetValue(ChipSettingsKey().c_str(), name, REG_BINARY, &value, sizeof(value)),
                  STATUS_SUCCESS);
    }
    // The stored bytes of a setting, or none.
    std::vector<uint8_t> Setting(const char16_t* name)
    {
        ULONG type = 0, size = 64;
        std::vector<uint8_t> data(size);
        if (!NT_SUCCESS(KsimRegGetValue(ChipSettingsKey().c_str(), name, &type, data.data(), &size)))
            return {};
        // The query replaced size with the stored length, so the result shows the width of the
        // value as well as its content.
        data.resize(size);
        return data;
    }

    void TearDown() override
    {
        // Goes from user to provider: nodes, chip part, hal, device, bus, physical device, driver.
        // The pointers are cleared on the way and most are tested first, because the table tests
        // call TearDown between rows and once before anything was started.
        m_context.ReleaseNodes();
        CChipPart::Destroy(m_part);
        m_part = nullptr;
        if (m_common)
            m_common->Release();
        m_common = nullptr;
        if (m_fdo)
        {
            // The device extension points at the bus's device object, so the device goes before
            // the bus.
            EXPECT_EQ(pcsim::RemoveDevice(m_fdo), STATUS_SUCCESS);
        }
        m_fdo = nullptr;
        m_bus.reset();
        if (m_pdo)
            pcsim::DeletePhysicalDevice(m_pdo);
        m_pdo = nullptr;
        if (m_driver)
            KsimDeleteDriverObject(m_driver);
        m_driver = nullptr;
        // Has to come last: a node or interface reference still held at this point shows up as an
        // outstanding block.
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }

    // The bus is built on a reference to the handset, so the handset is declared first and
    // outlives it.
    std::unique_ptr<hvsim::SimHandset> m_handset;
    std::unique_ptr<hvsim::SimUsbBus> m_bus;
    PDRIVER_OBJECT m_driver = nullptr;
    PDEVICE_OBJECT m_pdo = nullptr;
    PDEVICE_OBJECT m_fdo = nullptr;
    IAdapterCommon* m_common = nullptr;
    TestChipContext m_context;
    CChipPart* m_part = nullptr;
};
