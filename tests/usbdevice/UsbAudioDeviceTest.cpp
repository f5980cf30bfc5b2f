// The chip device base: registry switches, the function record and its override, control lists, the three
// capability properties through callback nodes, and adapter power management.
#include "DeviceFixture.h"

namespace
{

// Only entry 0 is filled, and the caller must keep rows within what Rows can hold, as nothing
// checks it here. The four values differ within a row and from row to row, so a handler that mixes
// up columns or rows gives a visible mismatch. Row 1, for example, gets 2, 0x20, 0x101 and 4.
CAPABILITY_TABLE OneEntryTable(ULONG rows)
{
    CAPABILITY_TABLE t{};
    t.EntryCount = 1;
    t.Entries[0].EntryId = 0;
    t.Entries[0].RowCount = rows;
    for (ULONG r = 0; r < rows; ++r)
        t.Entries[0].Rows[r] = {r + 1, 0x10u << r, 0x100u + r, r * 4};
    return t;
}

class UsbAudioDeviceTest : public DeviceFixture
{
};

TEST_F(UsbAudioDeviceTest, SwitchesFollowTheInvertedRegistryValueOrKeepTheirDefault)
{
    struct Case
    {
        const char16_t* name;
        int stored; // -1 absent
        bool defaultOn;
        BOOLEAN on;
    };
    // The stored value says "disable", so 0 turns the switch on and any other value turns it off:
    // 1 and 7 both give FALSE. A stored 0 wins even over a default of off. With no value, or no
    // name to look up, the default decides.
    const Case cases[] = {
        {u"DisableMic", -1, true, TRUE},   {u"DisableMic", 0, true, TRUE},  {u"DisableMic", 1, true, FALSE},
        {u"DisableMic", -1, false, FALSE}, {u"DisableMic", 0, false, TRUE}, {u"DisableMic", 7, false, FALSE},
        {nullptr, -1, true, TRUE},         {nullptr, -1, false, FALSE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.stored << " default " << c.defaultOn);
        // The value set by the previous case would still be there, and the -1 cases would then no
        // longer test an absent value.
        KsimRegDeleteValue(SettingsKey().c_str(), u"DisableMic");
        if (c.stored >= 0)
            SetDword(u"DisableMic", ULONG(c.stored));
        ChipPlan plan;
        // The first member picks the list: true puts id 3 among the lines, false puts id 6 among
        // the nodes. DisableMicBoost is not set in this test, so node 6 keeps its default of on.
        plan.switches = {{true, 3, c.defaultOn, c.name}, {false, 6, true, u"DisableMicBoost"}};
        CTestChip* chip = MakeChip(plan);
        ASSERT_EQ(InitChip(chip), STATUS_SUCCESS);
        EXPECT_EQ(chip->IsLineEnabled(0, 3), c.on);
        EXPECT_EQ(chip->IsNodeEnabled(0, 3), FALSE) << "the lists are apart";
        EXPECT_EQ(chip->IsNodeEnabled(0, 6), TRUE);
        EXPECT_EQ(chip->IsLineEnabled(1, 3), FALSE) << "function out of range";
        EXPECT_EQ(chip->IsLineEnabled(0, 99), FALSE);
    }
}

TEST_F(UsbAudioDeviceTest, InitRunsTheChipStepsInOrderAndForcesTheMaskForTheFullFeatureProduct)
{
    // The stored value is a mask of bits to take away: 0x61 without 0x41 leaves 0x20.
    SetDword(u"HideExtendFunction", 0x41);
    ChipPlan plan;
    plan.nodes = {19, 20, 8};
    CTestChip* chip = MakeChip(plan);
    ASSERT_EQ(InitChip(chip), STATUS_SUCCESS);
    EXPECT_EQ(chip->m_initChips, 1);
    EXPECT_EQ(chip->m_createStreams, 1);
    EXPECT_EQ(chip->m_restores, 1);
    for (auto* n : chip->m_nodes)
        EXPECT_EQ(n->m_resends, 1);
    AUDIO_FUNCTION_INFO info{};
    ASSERT_EQ(chip->GetFunctionInfo(0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.ExtendedFunctionMask, 0x20u) << "0x61 without the hidden bits";
    EXPECT_EQ(chip->GetFunctionInfo(1, &info), STATUS_UNSUCCESSFUL);

    // The same plan and registry value with another product id: here the forced mask must win over
    // the bits hidden above.
    chip = MakeChip(plan);
    ASSERT_EQ(InitChip(chip, HANDSET_FULL_FEATURE_DEVICE_ID), STATUS_SUCCESS);
    ASSERT_EQ(chip->GetFunctionInfo(0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.ExtendedFunctionMask, ULONG(HANDSET_FULL_FEATURE_MASK)) << "even with HideExtendFunction";

    // Control nodes: found by id with their flag; no reference is added.
    CONTROL_NODE_INFO node{};
    ASSERT_EQ(chip->FindControlNode(0, 19, &node), STATUS_SUCCESS);
    EXPECT_EQ(node.ulFlag, 1u);
    EXPECT_NE(node.pNode, nullptr);
    EXPECT_EQ(chip->FindControlNode(0, 21, &node), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(chip->FindControlNode(1, 19, &node), STATUS_UNSUCCESSFUL);

    // The start values make the answers meaningful. The version must be written in full to turn
    // all ones into 39, and 0x1234 must survive the property that is not implemented.
    ULONG count = 0, version = 0xFFFFFFFF, other = 0x1234;
    EXPECT_EQ(chip->GetFunctionCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(chip->GetDeviceProperty(0, &version), STATUS_SUCCESS);
    EXPECT_EQ(version, 39u);
    EXPECT_EQ(chip->GetDeviceProperty(1, &other), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(other, 0x1234u);
}

TEST_F(UsbAudioDeviceTest, AFailedInitStepFreesTheListsAndReturnsItsStatus)
{
    ChipPlan plan;
    plan.switches = {{true, 3, true, u"DisableMic"}};
    // The chip's own step fails after the lists have been allocated, so Init has to undo them
    // itself. CreateStreams must not run after this failure.
    plan.initChip = STATUS_DEVICE_NOT_CONNECTED;
    CTestChip* chip = MakeChip(plan);
    EXPECT_EQ(InitChip(chip), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(KsimPoolOutstandingBlocks(USBAUDIODEVICE_TAG_LISTS), m_ulListBlocksAfterInit);
    EXPECT_EQ(chip->m_createStreams, 0);

    // InitChip succeeds again so that the status can only come from the restore step, which fails
    // while the lists are in use.
    plan.initChip = STATUS_SUCCESS;
    plan.restore = STATUS_UNSUCCESSFUL;
    chip = MakeChip(plan);
    EXPECT_EQ(InitChip(chip), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(KsimPoolOutstandingBlocks(USBAUDIODEVICE_TAG_LISTS), m_ulListBlocksAfterInit);

    // Out of memory for the list heads.
    chip = MakeChip(ChipPlan{});
    // The failure applies to the tag and not to one allocation, so it has to be switched off again
    // below. The zero count of InitChip calls shows that the list heads are allocated before the
    // chip is touched.
    KsimPoolFailTag(USBAUDIODEVICE_TAG_LISTS, TRUE);
    EXPECT_EQ(InitChip(chip), STATUS_INSUFFICIENT_RESOURCES);
    KsimPoolFailTag(USBAUDIODEVICE_TAG_LISTS, FALSE);
    EXPECT_EQ(chip->m_initChips, 0);
}

TEST_F(UsbAudioDeviceTest, CapabilityListsAnswerTheirSizeAndLayout)
{
    ChipPlan plan;
    plan.table = OneEntryTable(3);
    CTestChip* chip = MakeChip(plan);
    ASSERT_EQ(InitChip(chip), STATUS_SUCCESS);
    // Two words for the list, two words for its single entry and three words for each row: 8 + 8 +
    // 36 = 52 bytes.
    const ULONG need = 8 + 8 + 12 * 3;
    for (bool masks : {false, true})
    {
        SCOPED_TRACE(masks ? "43" : "42");
        // Both properties share size, checks and layout and differ only in the row's last two
        // words, so one body tests them both.
        auto call = [&](ULONG op, void* p, ULONG n) {
            return masks ? chip->ListMasks(op, p, n) : chip->ListCapabilities(op, p, n);
        };
        ULONG size = 0;
        // A read with room for just one ULONG is a question for the size, not a request that is
        // too short. The caller then comes back with a buffer of that size.
        ASSERT_EQ(call(SETTING_READ, &size, 4), STATUS_SUCCESS);
        EXPECT_EQ(size, need);
        // One word more than needed, 14 instead of 13. The last one must keep its pattern, which
        // shows that the handler does not write past the 52 bytes.
        std::vector<ULONG> buf(need / 4 + 1, 0xEEEEEEEE);
        EXPECT_EQ(call(SETTING_READ, buf.data(), need - 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(call(SETTING_WRITE, buf.data(), need), STATUS_INVALID_PARAMETER);
        ASSERT_EQ(call(SETTING_READ, buf.data(), need), STATUS_SUCCESS);
        std::vector<ULONG> want = {0, 1, 0, 3};
        for (ULONG r = 0; r < 3; ++r)
        {
            // Each row is sent as its index and two values. The capability list gives D and then
            // A, the mask list gives B twice.
            const CAPABILITY_ROW& row = plan.table.Entries[0].Rows[r];
            want.insert(want.end(), {r, masks ? row.B : row.D, masks ? row.B : row.A});
        }
        EXPECT_EQ(std::vector<ULONG>(buf.begin(), buf.begin() + need / 4), want);
        EXPECT_EQ(buf[need / 4], 0xEEEEEEEEu);
    }
}

TEST_F(UsbAudioDeviceTest, SelectionAnswersOneReadAndIsForgottenAfterIt)
{
    ChipPlan plan;
    plan.table = OneEntryTable(2);
    CTestChip* chip = MakeChip(plan);
    ASSERT_EQ(InitChip(chip), STATUS_SUCCESS);
    // The nines show which words a read really writes.
    ULONG out[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(chip->SelectCapability(SETTING_READ, out, 20), STATUS_INVALID_PARAMETER) << "nothing selected";

    struct Bad
    {
        ULONG w[3];
    };
    // Each selection has one word out of range. The last one asks for row 2 of a two-row table,
    // one past the end, as rows count from 0.
    for (Bad b : {Bad{{1, 0, 0}}, Bad{{0, 1, 0}}, Bad{{0, 0, 2}}})
        EXPECT_EQ(chip->SelectCapability(SETTING_WRITE, b.w, 12), STATUS_INVALID_PARAMETER);
    ULONG select[3] = {0, 0, 1};
    EXPECT_EQ(chip->SelectCapability(SETTING_WRITE, select, 8), STATUS_INVALID_PARAMETER) << "too short";
    ASSERT_EQ(chip->SelectCapability(SETTING_WRITE, select, 12), STATUS_SUCCESS);
    // A read that is too short fails without using up the selection, which is why the full read
    // after it still succeeds.
    EXPECT_EQ(chip->SelectCapability(SETTING_READ, out, 16), STATUS_INVALID_PARAMETER) << "too short";
    ASSERT_EQ(chip->SelectCapability(SETTING_READ, out, 20), STATUS_SUCCESS);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 9u) << "the third word is left alone";
    // The selected row's C comes back in both of the last words. Row 1 was selected, so an answer
    // taken from row 0 would differ.
    EXPECT_EQ(out[3], plan.table.Entries[0].Rows[1].C);
    EXPECT_EQ(out[4], plan.table.Entries[0].Rows[1].C);
    EXPECT_EQ(chip->SelectCapability(SETTING_READ, out, 20), STATUS_INVALID_PARAMETER) << "forgotten";
}

TEST_F(UsbAudioDeviceTest, CapabilityHandlersAreRegisteredOnceAsRoutedNodes)
{
    ChipPlan plan;
    plan.table = OneEntryTable(1);
    CTestChip* chip = MakeChip(plan);
    ASSERT_EQ(InitChip(chip), STATUS_SUCCESS);
    // Without a main miniport nothing is registered.
    chip->RegisterCapabilityHandlers(0, nullptr);
    EXPECT_TRUE(m_miniport.m_registrations.empty());

    // Registration finds the miniport through slot 0 of the adapter extension, which the test
    // fills only now so that the call above finds none.
    GetAdapterExtension(m_fdo)->m_apMiniportPrivate[0] = &m_miniport;
    chip->RegisterCapabilityHandlers(0, nullptr);
    // The repeated call must add nothing. The comparison below covers the whole list, so a second
    // set of entries or another order would fail.
    chip->RegisterCapabilityHandlers(0, nullptr);
    std::vector<std::pair<ULONG, ULONG>> want = {{43, 1}, {42, 1}, {44, 1}};
    EXPECT_EQ(m_miniport.m_registrations, want);

    // The routed nodes answer the private property: get through GetParam, set through Init.
    ULONG size = 0;
    EXPECT_EQ(m_miniport.m_nodes[42]->GetParam(&size, 4), STATUS_SUCCESS);
    EXPECT_EQ(size, 8u + 8 + 12);
    ULONG select[3] = {0, 0, 0};
    // A set through the node and a direct SelectCapability call do the same thing: Init stores the
    // selection and the next GetParam on that node uses it.
    EXPECT_EQ(m_miniport.m_nodes[44]->Init(select, 12), STATUS_SUCCESS);
    ULONG out[5] = {};
    EXPECT_EQ(m_miniport.m_nodes[44]->GetParam(out, 20), STATUS_SUCCESS);
    EXPECT_EQ(out[3], plan.table.Entries[0].Rows[0].C);
    EXPECT_EQ(m_miniport.m_nodes[42]->Init(&size, 4), STATUS_INVALID_PARAMETER) << "property 42 is read-only";
}

TEST_F(UsbAudioDeviceTest, PowerUpRestoresOnceAndTheTimerResolutionStaysBalanced)
{
    ChipPlan plan;
    plan.nodes = {19};
    CTestChip* chip = MakeChip(plan);
    ASSERT_EQ(InitChip(chip), STATUS_SUCCESS);
    EXPECT_EQ(KsimTimerResolutionBalance(), 1) << "CHalUsb holds it from Init";
    auto power = [&](DEVICE_POWER_STATE s) {
        POWER_STATE p;
        p.DeviceState = s;
        chip->PowerChangeState(p);
    };
    // The first D0 after Init restores and resends once more, while the second finds the device
    // already in D0 and does nothing.
    power(PowerDeviceD0);
    power(PowerDeviceD0);
    EXPECT_EQ(chip->m_restores, 2) << "Init and the first D0";
    EXPECT_EQ(chip->m_nodes[0]->m_resends, 2);
    power(PowerDeviceD3);
    EXPECT_EQ(chip->PowerState(), PowerDeviceD3);
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
    // A repeated D3 must not release the timer resolution a second time, or the balance would drop
    // to -1.
    power(PowerDeviceD3);
    EXPECT_EQ(KsimTimerResolutionBalance(), 0);
    power(PowerDeviceD0);
    EXPECT_EQ(chip->m_restores, 3);
    EXPECT_EQ(chip->m_nodes[0]->m_resends, 3);
    EXPECT_EQ(KsimTimerResolutionBalance(), 1);

    // A failed restore skips the resend but the state is D0 all the same.
    power(PowerDeviceD3);
    // The chip's own m_plan is changed because RestoreRegisters has to fail only now, after Init
    // and two power-ups have succeeded with it.
    chip->m_plan.restore = STATUS_UNSUCCESSFUL;
    power(PowerDeviceD0);
    EXPECT_EQ(chip->m_nodes[0]->m_resends, 3);
    EXPECT_EQ(chip->PowerState(), PowerDeviceD0);

    POWER_STATE q;
    // Only full power and off are accepted, the two states in between are refused.
    for (auto [state, status] : {std::pair{PowerDeviceD0, STATUS_SUCCESS},
                                 {PowerDeviceD1, STATUS_NOT_IMPLEMENTED},
                                 {PowerDeviceD2, STATUS_NOT_IMPLEMENTED},
                                 {PowerDeviceD3, STATUS_SUCCESS}})
    {
        q.DeviceState = state;
        EXPECT_EQ(chip->QueryPowerChangeState(q), status);
    }
    DEVICE_CAPABILITIES caps{};
    // Both fields start at 1 so that the zeros checked below prove that the call clears them.
    caps.WakeFromD3 = 1;
    caps.UniqueID = 1;
    EXPECT_EQ(chip->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
        EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
    EXPECT_EQ(caps.WakeFromD3, 0u);
    EXPECT_EQ(caps.UniqueID, 0u);
    EXPECT_EQ(caps.Removable, 1u);
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
    EXPECT_EQ(chip->QueryDeviceCapabilities(nullptr), STATUS_SUCCESS);
}

TEST_F(UsbAudioDeviceTest, TheBaseAnswersTheChipSlotsItDoesNotImplement)
{
    CTestChip* chip = MakeChip(ChipPlan{});
    IUsbAudioChip* base = chip;
    // The made-up address is never followed. It only makes the pointer non-null, so that the null
    // afterwards shows OpenStream cleared it.
    IUsbAudioStream* stream = reinterpret_cast<IUsbAudioStream*>(1);
    STREAM_OPEN_REQUEST request{};
    EXPECT_EQ(base->OpenStream(&request, &stream), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(base->DispatchIoctl(m_fdo, nullptr), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(base->SetNonPcmMode(TRUE, 2), STATUS_SUCCESS);
    EXPECT_EQ(base->SetMuteLed(TRUE), STATUS_SUCCESS);
    // The class name in the call bypasses virtual dispatch. Without it the overrides of the test
    // chip would answer instead of the base.
    EXPECT_EQ(chip->CUsbAudioDevice::InitChip(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(chip->CUsbAudioDevice::CreateStreams(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(chip->CUsbAudioDevice::RestoreRegisters(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(static_cast<IUsbAudioDevice*>(chip)->SetPipeState(4), STATUS_SUCCESS);
    PVOID p = nullptr;
    EXPECT_EQ(chip->GetNonDelegatingUnknown()->QueryInterface(IID_IUsbAudioDevice, &p), STATUS_SUCCESS);
    EXPECT_EQ(p, static_cast<IUsbAudioDevice*>(chip));
    // A successful query adds a reference, and this gives it back. The refused query below leaves
    // nothing to release.
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(chip->GetNonDelegatingUnknown()->QueryInterface(IID_IHalUsb, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(p, nullptr);
}

// A chip part of the chip classes attached to the base: the base keeps what the part builds and answers for
// it.
class CPartChip : public CUsbAudioDevice
{
  public:
    // The part gets the base's context and builds straight into the base. A constructor cannot
    // return a status, so a failed creation leaves m_pPart null and is reported later by InitChip.
    CPartChip(PUNKNOWN outer, USB_CHIP_CLASS chipClass) : CUsbAudioDevice(outer, CHIP_TAG_T4A0)
    {
        m_pPart = CChipPart::Create(chipClass, NonPagedPool);
        if (m_pPart)
            m_pPart->Attach(ChipContext());
    }
    // This body runs before the base's destructor, so the part is gone while the base members it
    // was attached to still exist.
    ~CPartChip() override { CChipPart::Destroy(m_pPart); }
    NTSTATUS InitChip() override
    {
        if (!m_pPart)
            return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = m_pPart->InitChip();
        // An index equal to EntryCount lies just outside the table and so means that nothing is
        // selected. It has to be set after the part's InitChip, which fills in the table and its
        // count.
        m_ulSelectedEntry = m_CapabilityTable.EntryCount;
        return status;
    }
    NTSTATUS RestoreRegisters() override { return m_pPart->RestoreRegisters(); }
    NTSTATUS CreateStreams() override { return STATUS_SUCCESS; }
    CChipPart* m_pPart = nullptr;
};

TEST_F(UsbAudioDeviceTest, AChipPartBuildsItsSwitchesNodesAndRecordsIntoTheBase)
{
    auto* chip = new (NonPagedPool, CHIP_TAG_T4A0) CPartChip(m_common, USB_CHIP_T4A0);
    // This reference keeps the chip alive through the test, and the Release on the last line gives
    // it back.
    chip->GetNonDelegatingUnknown()->AddRef();
    HARDWARE_ID id{hvsim::kHandsetVendorId, hvsim::kHandsetProductId, 0};
    ASSERT_EQ(chip->Init(m_fdo, &id), STATUS_SUCCESS);
    EXPECT_TRUE(chip->IsLineEnabled(0, LINE_SURROUND));
    EXPECT_TRUE(chip->IsLineEnabled(0, LINE_MIC)) << "the handset has a capture interface";
    CONTROL_NODE_INFO node{};
    EXPECT_EQ(chip->FindControlNode(0, NODE_MASTER_MUTE, &node), STATUS_SUCCESS);
    ULONG version = 0;
    chip->GetDeviceProperty(0, &version);
    // Only the low 16 bits are compared with 39, the upper half may hold something else.
    EXPECT_EQ(version & 0xFFFF, 39u);
    AUDIO_FUNCTION_INFO info{};
    ASSERT_EQ(chip->GetFunctionInfo(0, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.HasCapture, 1u);
    EXPECT_EQ(info.CapabilityBits, 0xFFu);
    ULONG size = 0;
    ASSERT_EQ(chip->ListCapabilities(SETTING_READ, &size, 4), STATUS_SUCCESS);
    // 28 bytes is the size of a list with one entry of one row, so a larger answer means the part
    // supplied more than that.
    EXPECT_GT(size, 8u + 8 + 12);
    ULONG select[3] = {0, 0, 0};
    EXPECT_EQ(chip->SelectCapability(SETTING_WRITE, select, 12), STATUS_SUCCESS);
    chip->GetNonDelegatingUnknown()->Release();
}

} // namespace
