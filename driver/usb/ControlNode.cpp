// Control nodes: register switches, feature-unit volume, value, mute and selector controls, volume groups.

#include "ControlNode.h"

#include "ChipRegisters.h"
#include "IHalUsb.h"

namespace
{

// The attenuation table: {threshold in 1/100 dB, wire value}, wire values 0.75 dB apart from -0.0625 dB.
const struct
{
    // Rows must stay in ascending order, since AttenuationWireValue takes the first threshold that
    // is not below the request.
    LONG Threshold;
    USHORT Wire;
} g_AttenuationTable[] = {
    {0, 0xFFF0},    {25, 0xFF3F},    {50, 0xFE7F},   {75, 0xFDBF},   {101, 0xFCFF},  {128, 0xFC3F},
    {157, 0xFB7F},  {186, 0xFABF},   {216, 0xF9FF},  {248, 0xF93F},  {280, 0xF87F},  {314, 0xF7BF},
    {349, 0xF6FF},  {386, 0xF63F},   {425, 0xF57F},  {464, 0xF4BF},  {506, 0xF3FF},  {551, 0xF33F},
    {596, 0xF27F},  {646, 0xF1BF},   {697, 0xF0FF},  {753, 0xF03F},  {813, 0xEF7F},  {875, 0xEEBF},
    {944, 0xEDFF},  {1020, 0xED3F},  {1099, 0xEC7F}, {1190, 0xEBBF}, {1287, 0xEAFF}, {1402, 0xEA3F},
    {1534, 0xE97F}, {1683, 0xE8BF},  {1871, 0xE7FF}, {2111, 0xE73F}, {2429, 0xE67F}, {2962, 0xE5BF},
    {4443, 0xE4FF}, {65535, 0xE43F},
};
// AttenuationWireValue falls back to row 37 by number, so a change in the row count has to be made
// there too.
static_assert(sizeof(g_AttenuationTable) / sizeof(g_AttenuationTable[0]) == 38, "38 rows");

// 1.5 dB in 16.16 dB: the step of the "A" mappings; 34.5 dB: their lowest level.
const LONG kStep15 = 0x18000;
const LONG kMinus345 = 0x228000;

// Clamping keeps minus infinity; other levels are held inside the range.
LONG Clamp(LONGLONG Level, const NODE_RANGE* pRange)
{
    if (Level == LEVEL_MINUS_INFINITY)
        return LEVEL_MINUS_INFINITY;
    if (!pRange)
        return (LONG)Level;
    if (Level < pRange->Minimum)
        return pRange->Minimum;
    if (Level > pRange->Maximum)
        return pRange->Maximum;
    return (LONG)Level;
}

void FillParam(PULONG pWords, UCHAR Flag, const NODE_RANGE* pRange)
{
    pWords[2] = Flag;
    pWords[3] = pRange ? (ULONG)pRange->Maximum : 0;
    pWords[4] = pRange ? (ULONG)pRange->Minimum : 0;
    pWords[5] = pRange ? (ULONG)pRange->Step : 0;
}

} // namespace

// Picks the first row whose threshold is at least the attenuation, which rounds towards the
// quieter row: 30 (0.30 dB) passes 0 and 25 and stops at 50, giving 0xFE7F. An attenuation of 0 or
// less takes the first row, one above 65535 the last.
USHORT AttenuationWireValue(LONG Attenuation)
{
    for (const auto& row : g_AttenuationTable)
        if (row.Threshold >= Attenuation)
            return row.Wire;
    return g_AttenuationTable[37].Wire;
}

// The id is the index, so the NULL at 18 keeps MasterVol at 19 and must stay. Id 52 lies beyond
// the table and is handled apart; id 18 and other ids from 38 up give NULL, which callers must
// expect.
const char* ControlNodeName(ULONG Id)
{
    static const char* const names[] = {
        "WaveOutVol",
        "WaveOutMute",
        "LineInVol",
        "LineInMute",
        "AuxVol",
        "AuxMute",
        "CDVol",
        "CDMute",
        "MicVol",
        "MicMute",
        "MicBoost",
        "MicSel",
        "PcBeepVol",
        "PcBeepMute",
        "VideoVol",
        "VideoMute",
        "PhoneVol",
        "PhoneMute",
        NULL,
        "MasterVol",
        "MasterMute",
        "RecordSel",
        "InputLineInVol",
        "InputAuxVol",
        "InputCDVol",
        "InputMicVol",
        "InputVideoVol",
        "InputPhoneVol",
        "InputSpdifVol",
        "InputWaveOutVol",
        "InputSMixVol",
        "InputMMixVol",
        "tRearVol",
        "tCentreLfeVol",
        "tSideVol",
        "tRearMute",
        "tCentrelfeMute",
        "tSideMute",
    };
    if (Id == 52)
        return "SpdifOut";
    return Id < sizeof(names) / sizeof(names[0]) ? names[Id] : NULL;
}

// ---------------------------------------------------------------------------------------------------------------
// CControlNode

CControlNode::CControlNode(PUNKNOWN Hal, ULONG Id) : CUnknown(NULL)
{
    // Stored without AddRef, so the hal has to outlive the node.
    m_pHal = Hal;
    m_bFlag = 0;
    m_pNext = NULL;
    m_ulId = Id;
}

NTSTATUS CControlNode::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    *ppvObject = NULL;
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IProcessingNode))
        *ppvObject = static_cast<IProcessingNode*>(this);
    else
        return STATUS_INVALID_PARAMETER;
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

const char* CControlNode::Name() const
{
    return ControlNodeName(m_ulId);
}

NTSTATUS CControlNode::Init(PVOID, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CControlNode::SetParam(PLONG, PLONG, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CControlNode::GetParam(PVOID, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CControlNode::Process(PVOID, ULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CControlNode::Reset()
{
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// CRegisterSwitchNode

CRegisterSwitchNode::CRegisterSwitchNode(PUNKNOWN Hal, ULONG Id, CChipRegisters* pRegisters, ULONG Register,
                                         UCHAR Shift, UCHAR Width, BOOLEAN Inverted)
    : CControlNode(Hal, Id)
{
    m_ulRegister = Register;
    m_ucShift = Shift;
    m_ucWidth = Width;
    m_bInverted = Inverted;
    m_pRegisters = pRegisters;
}

// Turns the level into a bit field of one register and lets WriteRegister merge it, so
// neighbouring bits survive. The right level is ignored.
NTSTATUS CRegisterSwitchNode::SetParam(PLONG plLeft, PLONG, ULONG)
{
    PAGED_CODE();
    if (!plLeft || !m_pRegisters)
        return STATUS_UNSUCCESSFUL;
    // Width 2 and shift 4 give (4 - 1) << 4 = 0x30. A level too wide for the field is cut by this
    // mask: 5 becomes 0x50 and ends as 0x10.
    USHORT mask = (USHORT)(((1u << m_ucWidth) - 1) << m_ucShift);
    USHORT bits;
    if (m_bInverted)
        bits = (USHORT)((*plLeft == 0 ? 1u : 0u) << m_ucShift);
    else
        bits = (USHORT)(((ULONG)*plLeft & 0xFF) << m_ucShift);
    return m_pRegisters->WriteRegister(m_ulRegister, bits, mask);
}

// ---------------------------------------------------------------------------------------------------------------
// CFeatureControl

CFeatureControl::CFeatureControl(PUNKNOWN Hal, ULONG Id, USHORT LeftWire, USHORT RightWire,
                                 const FEATURE_ADDRESS& Address)
    : CControlNode(Hal, Id)
{
    m_usLeftWire = LeftWire;
    m_usRightWire = RightWire;
    m_Address = Address;
    m_lLeftLevel = 0;
    m_lRightLevel = 0;
    // Requests are held back while this is FALSE; Enable or Bind sets it. Until a level has been
    // sent, Reset uses the wire values given here.
    m_bEnabled = FALSE;
    m_pRange = NULL;
}

NTSTATUS CFeatureControl::Enable(UCHAR Flag, BOOLEAN Enabled)
{
    m_bFlag = Flag;
    m_bEnabled = Enabled;
    return STATUS_SUCCESS;
}

// The size must match exactly. Words 0 and 1 are left as the caller passed them, and the limits
// read 0 because no range is reported here.
NTSTATUS CFeatureControl::GetParam(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock != NODE_PARAM_BYTES)
        return STATUS_UNSUCCESSFUL;
    PULONG words = static_cast<PULONG>(pBlock);
    words[2] = m_bFlag;
    words[3] = words[4] = words[5] = 0;
    return STATUS_SUCCESS;
}

// Builds an audio class SET_CUR request: selector 2 on channel 1 gives Value 0x0201, unit 10 on
// interface 0 gives Index 0x0A00. DataBytes must not exceed 2, the size of data; with 1 the low
// byte alone is sent.
NTSTATUS CFeatureControl::SendOne(UCHAR Selector, UCHAR Channel, USHORT Wire)
{
    PAGED_CODE();
    USHORT data = Wire; // little endian on the wire
    return ChipControlRequest(
        m_pHal, URB_FUNCTION_CLASS_INTERFACE, FALSE, UAC_SET_CUR, (USHORT)(Selector << 8 | Channel),
        (USHORT)(m_Address.UnitId << 8 | m_Address.Interface), &data, m_Address.DataBytes);
}

// A null side is skipped, and so is a side the control lacks or a disabled control; those cases
// still return success, so success does not prove that something was sent. The right side is tried
// after the left has gone through.
NTSTATUS CFeatureControl::SendFeatureRequest(const LONG* plLeft, const LONG* plRight)
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (plLeft && m_bEnabled && HasLeft())
    {
        // The wire value is kept before sending, so Reset repeats it even if this transfer fails.
        m_usLeftWire = (USHORT)(*plLeft & 0xFFFF);
        ntStatus = SendOne(m_Address.LeftSelector, m_Address.LeftChannel, m_usLeftWire);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    if (plRight && m_bEnabled && HasRight())
    {
        m_usRightWire = (USHORT)(*plRight & 0xFFFF);
        ntStatus = SendOne(m_Address.RightSelector, m_Address.RightChannel, m_usRightWire);
    }
    return ntStatus;
}

NTSTATUS CFeatureControl::Reset()
{
    PAGED_CODE();
    if (!m_bEnabled)
        return STATUS_SUCCESS;
    // This result stands when an enabled control has neither a left nor a right side.
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    if (HasLeft())
    {
        ntStatus = SendOne(m_Address.LeftSelector, m_Address.LeftChannel, m_usLeftWire);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    if (HasRight())
        ntStatus = SendOne(m_Address.RightSelector, m_Address.RightChannel, m_usRightWire);
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Volume classes

CVolumeControl::CVolumeControl(PUNKNOWN Hal, ULONG Id, VOLUME_MAPPING Mapping, USHORT LeftWire,
                               USHORT RightWire, const FEATURE_ADDRESS& Address, BOOLEAN Word1)
    : CFeatureControl(Hal, Id, LeftWire, RightWire, Address)
{
    m_Mapping = Mapping;
    m_bWord1 = Word1;
    m_lLeftOffset = 0;
    m_lRightOffset = 0;
}

const char* CVolumeControl::ClassName() const
{
    switch (m_Mapping)
    {
    case VOLUME_PLAIN:
        return "CVolumeControl";
    case VOLUME_MEMBER_A:
        return "member volume A";
    case VOLUME_STEP_A:
        return "step volume A";
    case VOLUME_ATTENUATION:
        return "attenuation table volume";
    case VOLUME_OFFSET:
        return "offset volume";
    case VOLUME_MEMBER_B:
        return "member volume B";
    case VOLUME_PLAIN_B:
        return "plain volume B";
    case VOLUME_GROUP:
        return "CVolumeGroupControl";
    }
    return "CVolumeControl";
}

// The range is kept by pointer and must outlive the control; null means levels are not clamped.
// Nothing is sent here.
NTSTATUS CVolumeControl::Bind(const NODE_RANGE* pRange, UCHAR Flag, BOOLEAN Enabled)
{
    m_pRange = pRange;
    m_bFlag = Flag;
    m_bEnabled = Enabled;
    return STATUS_SUCCESS;
}

void CVolumeControl::SetGroupOffset(BOOLEAN Right, LONG Offset)
{
    if (Right)
        m_lRightOffset = Offset;
    else
        m_lLeftOffset = Offset;
}

BOOLEAN CVolumeControl::Mirrors() const
{
    return m_Mapping == VOLUME_MEMBER_A || m_Mapping == VOLUME_STEP_A || m_Mapping == VOLUME_MEMBER_B ||
           m_Mapping == VOLUME_PLAIN_B;
}

NTSTATUS CVolumeControl::GetParam(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock != NODE_PARAM_BYTES)
        return STATUS_UNSUCCESSFUL;
    PULONG words = static_cast<PULONG>(pBlock);
    RtlZeroMemory(words, NODE_PARAM_BYTES);
    if (m_bWord1)
        words[1] = 1;
    FillParam(words, m_bFlag, m_pRange);
    return STATUS_SUCCESS;
}

// Converts a 16.16 dB level into the value the device expects. Group members add the group's
// offset before clamping, so the range limits the sum and not the member's own level; other
// mappings ignore Offset.
USHORT CVolumeControl::WireValue(LONG Level, LONG Offset) const
{
    if (IsGroupMember())
    {
        // The sum is taken in 64 bits: minus infinity on either side stays minus infinity, and a sum outside
        // the range is held inside it.
        if (Level == LEVEL_MINUS_INFINITY || Offset == LEVEL_MINUS_INFINITY)
            return WIRE_MINUS_INFINITY;
        LONG s = Clamp((LONGLONG)Level + Offset, m_pRange);
        // The lowest level, -34.5 dB, becomes 0 and a step of 1.5 dB (98304) becomes 98304 / 384 =
        // 256, so 0 dB gives 2260992 / 384 = 5888, or 0x1700.
        if (m_Mapping == VOLUME_MEMBER_A)
            return (USHORT)((s + kMinus345) / 384);
        return (USHORT)(s >> 8);
    }
    LONG l = Clamp(Level, m_pRange);
    if (l == LEVEL_MINUS_INFINITY)
        return WIRE_MINUS_INFINITY;
    switch (m_Mapping)
    {
    case VOLUME_STEP_A:
        // The same 256 per 1.5 dB, but with 0 dB at 0: -3 dB gives -196608 / 384 = -512, sent as
        // 0xFE00.
        return (USHORT)(l / 384);
    case VOLUME_ATTENUATION: {
        // From 16.16 to 1/16 dB, then to 1/100 dB; shifting first keeps the product within 32
        // bits. For -1 dB: -65536 >> 12 = -16, times -100 is 1600, over 16 is 100, which the table
        // answers with 0xFCFF. Levels above 0 dB count as no attenuation.
        LONG attenuation = l < 0 ? ((l >> 12) * -100) / 16 : 0;
        return AttenuationWireValue(attenuation);
    }
    case VOLUME_OFFSET:
        // 0x2280 is 34.5 in 8.8 form, so -34.5 dB gives 0 and 0 dB gives 0x2280.
        return (USHORT)((l >> 8) + 0x2280);
    default:
        return (USHORT)(l >> 8);
    }
}

// Stores the levels as asked and clamps just what goes on the wire. With both sides given, a
// failed left transfer leaves the right level and its wire value unchanged.
NTSTATUS CVolumeControl::SetParam(PLONG plLeft, PLONG plRight, ULONG)
{
    PAGED_CODE();
    if (!plLeft && !plRight)
        return STATUS_UNSUCCESSFUL;
    // Other mappings accept a level while disabled: it is stored, nothing is sent and success is
    // returned.
    if (m_Mapping == VOLUME_PLAIN && !m_bEnabled)
        return STATUS_UNSUCCESSFUL;
    BOOLEAN mirror = !plRight && m_bFlag == 0 && Mirrors();
    if (plLeft)
    {
        m_lLeftLevel = *plLeft;
        LONG wire = WireValue(m_lLeftLevel, m_lLeftOffset);
        NTSTATUS ntStatus = SendFeatureRequest(&wire, NULL);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        if (!mirror)
        {
            if (!plRight)
                return ntStatus;
        }
        else
        {
            m_lRightLevel = m_lLeftLevel;
            // The copied level is combined with the right side's own offset, so separate left and
            // right group levels still apply.
            LONG right = WireValue(m_lRightLevel, m_lRightOffset);
            return SendFeatureRequest(NULL, &right);
        }
    }
    // plRight is not null here: left-only calls have returned above and a call with neither was
    // refused.
    m_lRightLevel = *plRight;
    LONG wire = WireValue(m_lRightLevel, m_lRightOffset);
    return SendFeatureRequest(NULL, &wire);
}

CVolumeGroupControl::CVolumeGroupControl(PUNKNOWN Hal, ULONG Id, USHORT LeftWire, USHORT RightWire,
                                         const FEATURE_ADDRESS& Address)
    : CVolumeControl(Hal, Id, VOLUME_GROUP, LeftWire, RightWire, Address, FALSE)
{
    m_ulMembers = 0;
    m_apMembers[0] = m_apMembers[1] = NULL;
}

// Takes no reference, so a member must live as long as the group uses it; a third member is
// refused.
NTSTATUS CVolumeGroupControl::AddMember(CVolumeControl* pMember)
{
    if (!pMember || m_ulMembers >= 2)
        return STATUS_UNSUCCESSFUL;
    m_apMembers[m_ulMembers++] = pMember;
    return STATUS_SUCCESS;
}

// Sends nothing for the group itself: its level becomes the offset of its members, which then send
// their own level again with it. A member at -6 dB under a group at -3 dB aims at -9 dB. The
// offset is replaced rather than added to, so repeated calls do not accumulate.
NTSTATUS CVolumeGroupControl::SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType)
{
    PAGED_CODE();
    if (!plLeft && !plRight)
        return STATUS_UNSUCCESSFUL;
    if (plLeft)
    {
        m_lLeftLevel = *plLeft;
        for (ULONG i = 0; i < m_ulMembers; ++i)
        {
            m_apMembers[i]->SetGroupOffset(FALSE, m_lLeftLevel);
            LONG level = m_apMembers[i]->LeftLevel();
            // The group answers 0 whatever its members answer; each member keeps its own state.
            m_apMembers[i]->SetParam(&level, NULL, ulControlType);
        }
    }
    if (plRight)
    {
        m_lRightLevel = *plRight;
        for (ULONG i = 0; i < m_ulMembers; ++i)
        {
            m_apMembers[i]->SetGroupOffset(TRUE, m_lRightLevel);
            LONG level = m_apMembers[i]->RightLevel();
            // The group answers 0 whatever its members answer; each member keeps its own state.
            m_apMembers[i]->SetParam(NULL, &level, ulControlType);
        }
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// CValueControl, CMuteControl

CValueControl::CValueControl(PUNKNOWN Hal, ULONG Id, const FEATURE_ADDRESS& Address)
    : CFeatureControl(Hal, Id, 0, 0, Address)
{
}

NTSTATUS CValueControl::GetParam(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    return CFeatureControl::GetParam(pBlock, cbBlock);
}

NTSTATUS CValueControl::SetParam(PLONG plLeft, PLONG plRight, ULONG)
{
    PAGED_CODE();
    if (!plLeft && !plRight)
        return STATUS_UNSUCCESSFUL;
    // Levels are stored even when the control is disabled and the call is then refused.
    if (plLeft)
        m_lLeftLevel = *plLeft;
    if (plRight)
        m_lRightLevel = *plRight;
    if (!m_bEnabled)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (plLeft)
    {
        ntStatus = SendFeatureRequest(plLeft, NULL);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    if (plRight)
        ntStatus = SendFeatureRequest(NULL, plRight);
    return ntStatus;
}

CMuteControl::CMuteControl(PUNKNOWN Hal, ULONG Id, const FEATURE_ADDRESS& Address, BOOLEAN UnchangedIsSuccess)
    : CValueControl(Hal, Id, Address)
{
    m_lHoldCount = 0;
    m_bDeviceMuted = FALSE;
    m_bUnchangedIsSuccess = UnchangedIsSuccess;
    ExInitializeFastMutex(&m_Mutex);
}

NTSTATUS CMuteControl::SendMute(LONG Value)
{
    PAGED_CODE();
    // Both sides; the right only when the left went through.
    return SendFeatureRequest(&Value, &Value);
}

void CMuteControl::SetLed(BOOLEAN On)
{
    PAGED_CODE();
    // The LED follows the device's mute; a failed LED write does not undo the mute.
    PHALUSB pHal = NULL;
    if (!m_pHal || !NT_SUCCESS(m_pHal->QueryInterface(IID_IHalUsb, (PVOID*)&pHal)) || !pHal)
        return;
    IUsbAudioChip* pChip = pHal->GetChip();
    if (pChip)
        // The LED only mirrors the mute; the mute request's status is the one returned.
        pChip->SetMuteLed(On);
    pHal->Release();
}

// A hold taken here stays counted when the device refuses the request, so the caller must still
// release it; the holds SetParam takes are rolled back instead.
NTSTATUS CMuteControl::MuteHold(BOOLEAN On)
{
    return Hold(On, TRUE);
}

// Counts the holders of the mute, left and right levels and MuteHold callers alike. Left on (0 to
// 1) sends the mute, right on (1 to 2) sends nothing, left off (2 to 1) nothing, right off (1 to
// 0) the unmute. A release at count 0 changes nothing and succeeds.
NTSTATUS CMuteControl::Hold(BOOLEAN On, BOOLEAN bKeepOnFailure)
{
    PAGED_CODE();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Held over the request and the LED as well, so that two callers cannot send in the opposite
    // order to their counts. A fast mutex is not recursive: nothing reached from SendMute or
    // SetLed may call Hold on this control.
    ExAcquireFastMutex(&m_Mutex);
    const LONG lBefore = m_lHoldCount;
    if (On)
        m_lHoldCount++;
    else if (m_lHoldCount > 0)
        m_lHoldCount--;
    // The device follows the count: muted while anyone holds it. The first hold and the last release send;
    // so does any change of the count while the device, having refused a request, is not in that state.
    const BOOLEAN bMute = m_lHoldCount > 0;
    const BOOLEAN bCrossed = (lBefore > 0) != bMute;
    // If MuteHold(TRUE) was refused at count 1, the device is still unmuted; the next hold takes
    // the count to 2 without crossing zero, yet bMute differs from m_bDeviceMuted and the mute is
    // sent again.
    if (m_lHoldCount != lBefore && (bCrossed || bMute != m_bDeviceMuted))
    {
        ntStatus = SendMute(bMute ? 1 : 0);
        if (NT_SUCCESS(ntStatus))
        {
            m_bDeviceMuted = bMute;
            SetLed(bMute);
        }
        else if (!bKeepOnFailure)
        {
            m_lHoldCount = lBefore;
        }
    }
    ExReleaseFastMutex(&m_Mutex);
    return ntStatus;
}

// Each side owns at most one hold, recorded by its level being non-zero; the level is stored after
// Hold has succeeded, so the two stay in step.
NTSTATUS CMuteControl::SetParam(PLONG plLeft, PLONG plRight, ULONG)
{
    PAGED_CODE();
    if (!plLeft && !plRight)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS unchanged = m_bUnchangedIsSuccess ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    NTSTATUS ntStatus = unchanged;
    // Any non-zero level means muted: a change between two non-zero values takes no second hold. A level
    // that is not kept keeps no hold either.
    if (plLeft)
    {
        if (m_bEnabled && (*plLeft != 0) != (m_lLeftLevel != 0))
        {
            ntStatus = Hold(*plLeft != 0, FALSE);
            if (!NT_SUCCESS(ntStatus))
                return ntStatus;
            m_lLeftLevel = *plLeft;
        }
    }
    if (plRight)
    {
        if (m_bEnabled && (*plRight != 0) != (m_lRightLevel != 0))
        {
            ntStatus = Hold(*plRight != 0, FALSE);
            if (NT_SUCCESS(ntStatus))
                m_lRightLevel = *plRight;
        }
        else
            ntStatus = unchanged;
    }
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// CSelectorControl

CSelectorControl::CSelectorControl(PUNKNOWN Hal, ULONG Id, const FEATURE_ADDRESS& Address, SELECTOR_MAP Map)
    : CFeatureControl(Hal, Id, 1, 0, Address)
{
    // Level 4 and the wire value 1 given above belong together in both maps of SetParam, so Reset
    // on an enabled control sends input 1 until another is chosen.
    m_lLeftLevel = 4;
    m_Map = Map;
}

NTSTATUS CSelectorControl::GetParam(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    NTSTATUS ntStatus = CFeatureControl::GetParam(pBlock, cbBlock);
    if (NT_SUCCESS(ntStatus))
        static_cast<PULONG>(pBlock)[1] = 1;
    return ntStatus;
}

NTSTATUS CSelectorControl::SetParam(PLONG plLeft, PLONG, ULONG)
{
    PAGED_CODE();
    if (!plLeft)
        return STATUS_UNSUCCESSFUL;
    LONG input;
    if (m_Map == SELECTOR_MAP_T4A0)
    {
        switch (*plLeft)
        {
        case 1:
            input = 2;
            break;
        case 4:
            input = 1;
            break;
        case 7:
            input = 3;
            break;
        case 8:
        case 9:
            input = 4;
            break;
        default:
            return STATUS_UNSUCCESSFUL;
        }
    }
    else
    {
        // Levels 1 to 11 are accepted and lead to input 1. 4, 8 and 9 are kept; the others are
        // replaced by 4 in the caller's variable too, so 7 comes back as 4.
        if (*plLeft < 1 || *plLeft > 11)
            return STATUS_UNSUCCESSFUL;
        if (*plLeft != 4 && *plLeft != 8 && *plLeft != 9)
            *plLeft = 4;
        input = 1;
    }
    // Stored before sending, so the new level stays even when the request fails.
    m_lLeftLevel = *plLeft;
    return SendFeatureRequest(&input, NULL);
}
