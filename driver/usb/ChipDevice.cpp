// The chip parts: steps shared by the five chip classes, and each class's register cache, InitChip,
// SetNonPcmMode and mute LED.

#include "ChipDevice.h"

#include "IHalUsb.h"
#include "SettingNames.h"
#include "Settings.h"
#include "UsbAudioStreamImpl.h"

namespace
{

// Ranges in 16.16 dB: {maximum, minimum, step}.
const NODE_RANGE g_MasterRange = {0, -0x2E8000, 0x4000};              // 0 / -46.5 / 0.25
// The upper 16 bits hold whole dB: 0xC0000 is 12 times 65536 and 0x18000 is 1.5 times 65536. The
// range spans 46.5 dB, which makes 31 steps.
const NODE_RANGE g_MicRangeA = {0xC0000, -0x228000, 0x18000};         // +12 / -34.5 / 1.5
// 22.5 dB in 15 steps of 1.5, with no attenuation below 0.
const NODE_RANGE g_InputRangeA = {0x168000, 0, 0x18000};              // +22.5 / 0 / 1.5
// The negative end is written as a two's complement pattern, hence the cast: 0xFFE80000 is
// -0x180000, or -24 dB. The step 0x100 is 1/256 dB, the resolution of a USB audio volume word.
const NODE_RANGE g_MemberRangeB = {0x78100, (LONG)0xFFE80000, 0x100}; // +7.50390625 / -24 / 1/256
const NODE_RANGE g_InputRangeB = {0xB1000, (LONG)0xFFF00000, 0x100};  // +11.0625 / -16 / 1/256

// Builds the address of a control in a USB audio unit. Both channels use the same selector, and
// NODE_NONE as the right channel also clears the right selector, which leaves a single-channel
// control. Unit(13, UAC_VOLUME_CONTROL, 1, 2, 2) addresses channels 1 and 2 of unit 13 with 2-byte
// values; Unit(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1) addresses its master channel 0 with one
// byte.
FEATURE_ADDRESS Unit(UCHAR UnitId, UCHAR Selector, UCHAR Left, UCHAR Right, UCHAR Bytes)
{
    FEATURE_ADDRESS a;
    a.LeftSelector = Selector;
    a.LeftChannel = Left;
    a.RightSelector = Right == NODE_NONE ? (UCHAR)NODE_NONE : Selector;
    a.RightChannel = Right;
    a.UnitId = UnitId;
    a.Interface = 0;
    a.DataBytes = Bytes;
    return a;
}

// The first row of entry 0 in every class.
const CAPABILITY_ROW g_FirstRow = {1, 1, 0x21, 0};

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared steps

CChipPart::CChipPart(USB_CHIP_CLASS ChipClass)
{
    m_ChipClass = ChipClass;
    // CreateStreams and CommonInit fail while this is null, so the context has to be set before
    // either runs.
    m_pContext = NULL;
    m_pHal = NULL;
    m_pDeviceObject = NULL;
    m_bHasCapture = FALSE;
    m_bNonPcm = FALSE;
    m_bHasLedOptions = FALSE;
    m_bNeedMuteLed = FALSE;
    m_bReverseMuteLed = FALSE;
    m_ulChipVersion = 0;
    m_ulMask = 0;
    // Null marks a slot as empty. ReleaseStreams relies on that to clean up a part whose streams
    // were built partly or not at all.
    m_apPipes[0] = m_apPipes[1] = NULL;
    m_apFrontEnds[0] = m_apFrontEnds[1] = m_apFrontEnds[2] = NULL;
}

// Builds and starts the pipes first, then the front ends on top of them. Any failure releases
// everything made so far, so the part ends up with either the full set or none.
NTSTATUS CChipPart::CreateStreams()
{
    PAGED_CODE();
    if (!m_pContext)
        return STATUS_UNSUCCESSFUL;
    // Covers a call made before CommonInit has stored the HAL.
    if (!m_pHal)
        m_pHal = m_pContext->GetHal();
    NTSTATUS ntStatus = STATUS_SUCCESS;
    // Pipe 0 is playback, pipe 1 capture; without a capture path slot 1 stays null.
    ULONG pipes = HasCapturePath() ? 2 : 1;
    for (ULONG i = 0; i < pipes && NT_SUCCESS(ntStatus); ++i)
    {
        ntStatus =
            CreateUsbAudioPipe(m_ChipClass, m_pHal, i == 0 ? PIPE_PLAYBACK_INTERFACE : PIPE_CAPTURE_INTERFACE,
                               NonPagedPool, PoolTag(), &m_apPipes[i]);
        // Success with a null pipe counts as a failure too. The slot is cleared so that
        // ReleaseStreams skips it, and the creator's own status is replaced by
        // STATUS_INSUFFICIENT_RESOURCES.
        if (!NT_SUCCESS(ntStatus) || !m_apPipes[i])
        {
            m_apPipes[i] = NULL;
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // When Start fails the loop ends through its condition; the pipe stays in its slot and is
        // released below.
        ntStatus = m_apPipes[i]->Start();
    }
    // Capture comes last so that the loop can leave it out by stopping at 2. The kind is also the
    // index into m_apFrontEnds, which has three slots.
    const ULONG kinds[3] = {PIPE_KIND_PCM, PIPE_KIND_NONPCM, PIPE_KIND_CAPTURE};
    for (ULONG i = 0; i < (HasCapturePath() ? 3u : 2u) && NT_SUCCESS(ntStatus); ++i)
    {
        ULONG kind = kinds[i];
        // The PCM and the non-PCM front end share the playback pipe; capture has its own.
        PUSBAUDIOPIPE pPipe = kind == PIPE_KIND_CAPTURE ? m_apPipes[1] : m_apPipes[0];
        ntStatus = CreateUsbAudioStream(m_pHal, pPipe, kind, PoolTag(), &m_apFrontEnds[kind]);
    }
    if (!NT_SUCCESS(ntStatus))
        ReleaseStreams();
    return ntStatus;
}

// Front ends go before pipes, because they were created on top of them. Each slot is cleared after
// its release, so a second call finds nothing to do; the function serves both a failed
// CreateStreams and Destroy.
void CChipPart::ReleaseStreams()
{
    for (ULONG i = 0; i < 3; ++i)
    {
        if (m_apFrontEnds[i])
        {
            // Teardown: a front end that fails to close is released all the same.
            m_apFrontEnds[i]->Close();
            m_apFrontEnds[i]->Release();
            m_apFrontEnds[i] = NULL;
        }
    }
    for (ULONG i = 0; i < 2; ++i)
    {
        if (m_apPipes[i])
        {
            m_apPipes[i]->Release();
            m_apPipes[i] = NULL;
        }
    }
}

// Picks the ready-made front end for the requested direction and format and opens it. No reference
// is added here for the returned pointer, and the part keeps its own in m_apFrontEnds until
// ReleaseStreams.
NTSTATUS CChipPart::OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream)
{
    PAGED_CODE();
    // Cleared before the checks, so the caller sees null on every failure.
    if (Stream)
        *Stream = NULL;
    // Function 0 is the one served here; any other number is refused.
    if (!Request || !Stream || Request->Function != 0)
        return STATUS_UNSUCCESSFUL;
    ULONG kind;
    // Capture is tested first, so a capture request ignores NonPcm when the front end is chosen.
    if (Request->Capture)
    {
        if (!HasCapturePath())
            return STATUS_UNSUCCESSFUL;
        kind = PIPE_KIND_CAPTURE;
    }
    else
        kind = Request->NonPcm ? PIPE_KIND_NONPCM : PIPE_KIND_PCM;
    CUsbAudioStream* pFrontEnd = m_apFrontEnds[kind];
    // The slot is empty when CreateStreams has not run or has failed.
    if (!pFrontEnd)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS ntStatus = pFrontEnd->Open(&Request->Format, (UCHAR)(Request->Capture & 0xFF),
                                        (UCHAR)(Request->NonPcm & 0xFF), Request->FormatCallback);
    if (NT_SUCCESS(ntStatus))
        *Stream = pFrontEnd;
    return ntStatus;
}

NTSTATUS CChipPart::SetPipeState(ULONG State)
{
    for (ULONG i = 0; i < 2; ++i)
        if (m_apPipes[i])
            // Every pipe gets the state; a pipe answers only STATUS_SUCCESS.
            m_apPipes[i]->SetPipeState(State);
    return STATUS_SUCCESS;
}

// The default covers both T4A0 classes, which share one tag, as they do in Create.
ULONG CChipPart::PoolTag() const
{
    switch (m_ChipClass)
    {
    case USB_CHIP_T4B0:
        return CHIP_TAG_T4B0;
    case USB_CHIP_T4C0:
        return CHIP_TAG_T4C0;
    case USB_CHIP_T4D0:
        return CHIP_TAG_T4D0;
    default:
        return CHIP_TAG_T4A0;
    }
}

// The first step of every InitChip: takes the HAL and the device object from the context, sets up
// the register cache and finds out whether the device captures. The settings, nodes and records
// that follow depend on these members.
NTSTATUS CChipPart::CommonInit(CHIP_REGISTER_PROTOCOL Protocol, ULONG Count,
                               const CHIP_REGISTER_INIT* Entries, ULONG EntryCount,
                               BOOLEAN CaptureByInterfaces)
{
    PAGED_CODE();
    if (!m_pContext)
        return STATUS_UNSUCCESSFUL;
    m_pHal = m_pContext->GetHal();
    m_pDeviceObject = m_pContext->GetDeviceObject();
    // Later register access in InitChip goes through this cache, so protocol, size and entries are
    // in place before the chip is addressed.
    m_Registers.Initialize(m_pHal, Protocol, Count);
    m_Registers.SetEntries(Entries, EntryCount);
    m_bHasCapture = FALSE;
    if (CaptureByInterfaces && m_pHal)
    {
        PHALUSB pHal = NULL;
        if (NT_SUCCESS(m_pHal->QueryInterface(IID_IHalUsb, (PVOID*)&pHal)) && pHal)
        {
            PUSB_CONFIGURATION_DESCRIPTOR pConfig = pHal->GetConfigurationDescriptor();
            // Exactly two interfaces mean a playback-only device; any other count means capture.
            // If the HAL interface or the descriptor cannot be had, the flag stays FALSE and
            // initialisation still succeeds.
            m_bHasCapture = pConfig && pConfig->bNumInterfaces != 2;
            pHal->Release();
        }
    }
    return STATUS_SUCCESS;
}

ULONG CChipPart::ReadSettingWord(PCWSTR ValueName, ULONG Preset)
{
    PAGED_CODE();
    ULONG value = Preset;
    // Absent or unreadable, the preset stands.
    AccessSetting(m_pDeviceObject, SETTING_READ, &value, sizeof(value), ValueName);
    return value;
}

void CChipPart::WriteSetting(PCWSTR ValueName, const VOID* Data, ULONG Size)
{
    PAGED_CODE();
    // A failed write only leaves the stored value behind.
    AccessSetting(m_pDeviceObject, SETTING_WRITE, const_cast<PVOID>(Data), Size, ValueName);
}

// Writes the value 1 for settings that cannot be read, on devices with capture. An existing value
// is left alone, and nothing read here is kept in the part.
void CChipPart::ReadFeatureAvailability(BOOLEAN Tarvel)
{
    PAGED_CODE();
    // Stays 1 when the read fails, which the second condition further down depends on.
    ULONG karaoke = 1;
    NTSTATUS ntStatus =
        AccessSetting(m_pDeviceObject, SETTING_READ, &karaoke, sizeof(karaoke), SETTING_KARAOKE_SUPPORT);
    if (!NT_SUCCESS(ntStatus) && m_bHasCapture)
    {
        ULONG one = 1;
        WriteSetting(SETTING_KARAOKE_SUPPORT, &one, sizeof(one));
    }
    if (!Tarvel)
        return;
    ULONG tarvel = 1;
    ntStatus = AccessSetting(m_pDeviceObject, SETTING_READ, &tarvel, sizeof(tarvel), SETTING_TARVEL_SUPPORT);
    // The second default depends on the first setting: with karaoke stored as 0, a missing value
    // is not written.
    if (!NT_SUCCESS(ntStatus) && karaoke == 1 && m_bHasCapture)
    {
        ULONG one = 1;
        WriteSetting(SETTING_TARVEL_SUPPORT, &one, sizeof(one));
    }
}

// Reads the LED and output settings. The reversed LED takes precedence over the plain one, and the
// GPIO setting counts when neither is on.
void CChipPart::ReadLedOptions()
{
    PAGED_CODE();
    // Must come before the SetMuteLed call below, which does nothing until this flag is set.
    m_bHasLedOptions = TRUE;
    // Just sets the flag; the plain LED is not written until the next SetMuteLed.
    if (ReadSettingWord(SETTING_NEED_MUTE_LED, 0))
        m_bNeedMuteLed = TRUE;
    if (ReadSettingWord(SETTING_REVERSE_MUTE_LED, 0))
    {
        m_bReverseMuteLed = TRUE;
        // Together with the line above, this leaves one of the two LED flags set at most.
        // SetMuteLed(FALSE) then lights the reversed LED at once, as its lit state stands for not
        // muted.
        m_bNeedMuteLed = FALSE;
        // A failed register write leaves the LED as it was; Init goes on.
        SetMuteLed(FALSE);
    }
    // Kept apart from the LED options because DriveGpioHigh writes the same register bits as a lit
    // LED and would fight with it.
    if (ReadSettingWord(SETTING_SET_GPIO0_HIGH, 0) && !m_bNeedMuteLed && !m_bReverseMuteLed)
        // A failed register write leaves the outputs as they were; Init goes on.
        DriveGpioHigh();
}

// The last step of every InitChip: it reads m_ulMask and m_ulChipVersion, so both must be final by
// now. Bits set in the setting are removed from the mask: 0x61 with a setting of 0x01 becomes
// 0x60.
void CChipPart::ApplyHideExtendFunction()
{
    PAGED_CODE();
    ULONG hide = ReadSettingWord(SETTING_HIDE_EXTEND_FUNCTION, 0);
    AUDIO_FUNCTION_INFO* pInfo = m_pContext->GetFunctionInfo();
    m_ulMask &= ~hide;
    if (pInfo)
        pInfo->ExtendedFunctionMask = m_ulMask;
    // The version is handed over even when there is no function record.
    m_pContext->SetChipVersion(m_ulChipVersion);
}

void CChipPart::FillFunctionInfo(ULONG CapabilityBits, ULONG FlagWords, ULONG Mask)
{
    AUDIO_FUNCTION_INFO* pInfo = m_pContext->GetFunctionInfo();
    // Stored before the null test, so ApplyHideExtendFunction finds the right mask even without a
    // record.
    m_ulMask = Mask;
    if (!pInfo)
        return;
    pInfo->HasCapture = m_bHasCapture ? 1 : 0;
    pInfo->CapabilityBits = CapabilityBits;
    pInfo->FlagWordA = FlagWords;
    pInfo->FlagWordB = FlagWords;
    pInfo->ExtendedFunctionMask = Mask;
}

// Rebuilds the table from zero. Entry 0 always begins with g_FirstRow, so a null Entry0 with 0
// rows is valid; a null Entry1 leaves the table with one entry. Rows beyond CAPABILITY_MAX_ROWS
// are dropped without an error.
void CChipPart::FillCapabilities(const CAPABILITY_ROW* Entry0, ULONG Entry0Rows, const CAPABILITY_ROW* Entry1,
                                 ULONG Entry1Rows)
{
    CAPABILITY_TABLE* pTable = m_pContext->GetCapabilityTable();
    if (!pTable)
        return;
    RtlZeroMemory(pTable, sizeof(*pTable));
    CAPABILITY_ENTRY& e0 = pTable->Entries[0];
    e0.EntryId = 0;
    // RowCount starts at 0 thanks to the clearing above and doubles as the write index.
    e0.Rows[e0.RowCount++] = g_FirstRow;
    for (ULONG i = 0; i < Entry0Rows && e0.RowCount < CAPABILITY_MAX_ROWS; ++i)
        e0.Rows[e0.RowCount++] = Entry0[i];
    pTable->EntryCount = 1;
    if (Entry1)
    {
        CAPABILITY_ENTRY& e1 = pTable->Entries[1];
        e1.EntryId = 1;
        for (ULONG i = 0; i < Entry1Rows && e1.RowCount < CAPABILITY_MAX_ROWS; ++i)
            e1.Rows[e1.RowCount++] = Entry1[i];
        pTable->EntryCount = 2;
    }
}

// The pattern of the Add methods: allocate the node from non-paged pool under the chip's tag, take
// a reference, store its settings, then give it to the context. The one failure reported is a
// failed allocation.
NTSTATUS CChipPart::AddVolume(ULONG Id, VOLUME_MAPPING Mapping, const FEATURE_ADDRESS& Address,
                              const NODE_RANGE* Range, UCHAR Flag, BOOLEAN Enabled, USHORT LeftWire,
                              USHORT RightWire, BOOLEAN Word1)
{
    CVolumeControl* p = new (NonPagedPool, PoolTag())
        CVolumeControl(m_pHal, Id, Mapping, LeftWire, RightWire, Address, Word1);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This reference is not released here; it goes to the context along with the node.
    p->AddRef();
    // Bind, Enable and AddMember only store; the group has room for its two members.
    p->Bind(Range, Flag, Enabled);
    // Comes last, so the context receives a node that is already bound. From here on
    // FindControlNode can return it, which AddGroup depends on.
    m_pContext->AddControlNode(p);
    return STATUS_SUCCESS;
}

// Creates a master volume that covers other volume nodes. The members must have been added to the
// context before this call, since they are looked up by id.
NTSTATUS CChipPart::AddGroup(ULONG Id, const FEATURE_ADDRESS& Address, USHORT LeftWire, USHORT RightWire,
                             const ULONG* Members, ULONG MemberCount)
{
    CVolumeGroupControl* p =
        new (NonPagedPool, PoolTag()) CVolumeGroupControl(m_pHal, Id, LeftWire, RightWire, Address);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    p->AddRef();
    p->Bind(&g_MasterRange, 1, FALSE);
    // Members are found among the nodes made so far; a member that does not exist is left out.
    for (ULONG i = 0; i < MemberCount; ++i)
    {
        CControlNode* pMember = m_pContext->FindControlNode(Members[i]);
        // IsVolume has to be tested before the cast, because the lookup returns the base class and
        // an id could belong to another kind of node.
        if (pMember && pMember->IsVolume() && static_cast<CVolumeControl*>(pMember)->IsGroupMember())
            p->AddMember(static_cast<CVolumeControl*>(pMember));
    }
    m_pContext->AddControlNode(p);
    return STATUS_SUCCESS;
}

NTSTATUS CChipPart::AddValue(ULONG Id, const FEATURE_ADDRESS& Address, UCHAR Flag)
{
    CValueControl* p = new (NonPagedPool, PoolTag()) CValueControl(m_pHal, Id, Address);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    p->AddRef();
    // Enable only stores.
    p->Enable(Flag, TRUE);
    m_pContext->AddControlNode(p);
    return STATUS_SUCCESS;
}

NTSTATUS CChipPart::AddMute(ULONG Id, const FEATURE_ADDRESS& Address, UCHAR Flag, BOOLEAN UnchangedIsSuccess)
{
    CMuteControl* p = new (NonPagedPool, PoolTag()) CMuteControl(m_pHal, Id, Address, UnchangedIsSuccess);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    p->AddRef();
    // Enable only stores.
    p->Enable(Flag, TRUE);
    m_pContext->AddControlNode(p);
    return STATUS_SUCCESS;
}

NTSTATUS CChipPart::AddSelector(ULONG Id, const FEATURE_ADDRESS& Address, SELECTOR_MAP Map)
{
    CSelectorControl* p = new (NonPagedPool, PoolTag()) CSelectorControl(m_pHal, Id, Address, Map);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    p->AddRef();
    // Enable only stores.
    p->Enable(0, TRUE);
    m_pContext->AddControlNode(p);
    return STATUS_SUCCESS;
}

// The node gets a pointer to this part's register cache, so the part must outlive it. Register 1
// with shift 1, width 1 and Inverted set describes bit 1 of register 1, where a cleared bit means
// on.
NTSTATUS CChipPart::AddRegisterSwitch(ULONG Id, ULONG Register, UCHAR Shift, UCHAR Width, BOOLEAN Inverted)
{
    CRegisterSwitchNode* p = new (NonPagedPool, PoolTag())
        CRegisterSwitchNode(m_pHal, Id, &m_Registers, Register, Shift, Width, Inverted);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    p->AddRef();
    m_pContext->AddControlNode(p);
    return STATUS_SUCCESS;
}

// A change of mode writes the mode bit and moves the mute hold; the output bit is written on every
// call that gets past that, as it also depends on the phase.
NTSTATUS CChipPart::SetNonPcmMode(BOOLEAN On, ULONG Phase)
{
    PAGED_CODE();
    // Reduced to TRUE or FALSE because it is compared with the stored flag; a nonzero value such
    // as 2 would otherwise look like a change each time.
    On = On ? TRUE : FALSE;
    if (On != m_bNonPcm)
    {
        NTSTATUS ntStatus = WriteModeBit(On);
        // The hold follows the stored flag, so that every hold is released exactly once.
        CControlNode* pMute = m_pContext ? m_pContext->FindControlNode(NODE_MASTER_MUTE) : NULL;
        if (pMute && pMute->IsMute())
            // The hold count follows the flag whatever the mute request answered; the mode bit's status is
            // returned.
            static_cast<CMuteControl*>(pMute)->MuteHold(On);
        // Stored even when the mode bit could not be written, in step with the hold. A repeated
        // call with the same mode therefore skips this block and goes straight to the output bit.
        m_bNonPcm = On;
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    // Compressed output keeps the bit on in any phase. For PCM it is on in phases 0 and 1 and off
    // in the others.
    if (m_bNonPcm || Phase == 0 || Phase == 1)
        return WriteOutputBit(TRUE);
    return WriteOutputBit(FALSE);
}

NTSTATUS CChipPart::SetMuteLed(BOOLEAN On)
{
    PAGED_CODE();
    // Chip classes whose InitChip does not call ReadLedOptions always leave here with success.
    if (!m_bHasLedOptions || (!m_bNeedMuteLed && !m_bReverseMuteLed))
        return STATUS_SUCCESS;
    // The comparison inverts the request for a reversed LED: muted gives lit on a plain LED (TRUE
    // against FALSE) and dark on a reversed one (TRUE against TRUE).
    return DriveLed((On ? TRUE : FALSE) != m_bReverseMuteLed);
}

// The mask 0x30 matters because register 1 holds other fields too: the SPDIF switch in bit 1 and,
// on CChipT4A0Alt, the output switch in bit 3.
NTSTATUS CChipPart::DriveLed(BOOLEAN Lit)
{
    PAGED_CODE();
    // Register 1, bits 4-5: 11 lit, 01 dark (the HID chips).
    return m_Registers.WriteRegister(1, Lit ? 0x30 : 0x10, 0x30);
}

// Sets both bits, the same value DriveLed writes for lit.
NTSTATUS CChipPart::DriveGpioHigh()
{
    PAGED_CODE();
    return m_Registers.WriteRegister(1, 0x30, 0x30);
}

// ---------------------------------------------------------------------------------------------------------------
// CDeviceT4A0: 16-bit registers 0-3 behind HID output reports.

namespace
{

class CChipT4A0 : public CChipPart
{
  public:
    CChipT4A0() : CChipPart(USB_CHIP_T4A0) {}

    // Sets up the registers, then the line and node switches, the control nodes, and last the
    // capability and function records. The order matters: CreateNodes and FillHidCapabilities ask
    // the context which lines are enabled, and the switches decide that.
    NTSTATUS InitChip() override
    {
        PAGED_CODE();
        static const CHIP_REGISTER_INIT regs[] = {{0, 0x0004, CHIP_REG_RESTORE},
                                                  {1, 0xB000, CHIP_REG_RESTORE},
                                                  {2, 0x8004, CHIP_REG_RESTORE},
                                                  {3, 0x003F, CHIP_REG_RESTORE}};
        NTSTATUS ntStatus = CommonInit(CHIP_REGISTERS_HID, 4, regs, 4, TRUE);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        UCHAR r = 3; // kept when the read fails
        m_Registers.ReadChipByte(CHIP_BONDING_REGISTER, &r);

        // Lines that record are offered as off when the device has no capture.
        BOOLEAN cap = m_bHasCapture;
        const struct
        {
            ULONG Id;
            BOOLEAN On;
            PCWSTR Name;
        } lines[] = {{LINE_SURROUND, TRUE, SETTING_DISABLE_SURROUND},
                     {LINE_CENTER_LFE, TRUE, SETTING_DISABLE_CENTER_LFE},
                     {LINE_BACK, TRUE, SETTING_DISABLE_BACK},
                     {LINE_MIC, cap, SETTING_DISABLE_MIC},
                     {LINE_LINE_IN, cap, SETTING_DISABLE_LINE_IN},
                     {LINE_STEREO_MIX, cap, SETTING_DISABLE_STEREO_MIX},
                     {LINE_SPDIF_OUT, TRUE, SETTING_DISABLE_SPDIF_OUT},
                     {LINE_SPDIF_IN, cap, SETTING_DISABLE_SPDIF_IN}};
        // FALSE as the first argument adds a line switch, TRUE in the loop below a node switch.
        // The first failure ends the initialisation.
        for (const auto& l : lines)
            if (!NT_SUCCESS(ntStatus = m_pContext->AddSwitch(FALSE, l.Id, l.On, l.Name)))
                return ntStatus;
        const struct
        {
            ULONG Id;
            PCWSTR Name;
        } nodes[] = {{2, NULL}, {9, NULL}, {6, SETTING_DISABLE_MIC_BOOST}, {0, NULL}, {7, NULL}, {14, NULL}};
        for (const auto& n : nodes)
            if (!NT_SUCCESS(ntStatus = m_pContext->AddSwitch(TRUE, n.Id, TRUE, n.Name)))
                return ntStatus;

        ntStatus = CreateNodes();
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;

        FillHidCapabilities();
        // Bits 0-1 of the bonding byte choose mask and first letter, bit 4 the second letter. 0x12
        // gives mask 0x61, '+' and 'L'; 0x00 gives mask 0, 'D' and 'F'. The preset 3, kept after a
        // failed read, gives mask 0, no first letter and 'F'.
        ULONG mask = (r & 3) == 2 ? 0x61 : 0;
        FillFunctionInfo(0xFF, 0x30, mask);
        char first = (r & 3) == 2 ? '+' : (r & 3) == 0 ? 'D' : 0;
        char second = (r & 0x10) ? 'L' : 'F';
        m_ulChipVersion = MakeChipVersion(39, first, second);

        // This and the LED step depend on m_bHasCapture and the register cache; the hide step
        // closes the sequence.
        ReadFeatureAvailability(TRUE);
        ReadLedOptions();
        ApplyHideExtendFunction();
        return STATUS_SUCCESS;
    }

  protected:
    // The chain stops at the first node that fails and returns its status; nodes added before that
    // stay with the context.
    NTSTATUS CreateNodes()
    {
        NTSTATUS s;
        // Both ids must be created in the chain before AddGroup, which is why the master volume
        // comes last.
        static const ULONG members[] = {NODE_MIC_VOL, NODE_LINE_IN_VOL};
        if (!NT_SUCCESS(
                s = AddMute(NODE_MASTER_MUTE, Unit(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 1, TRUE)) ||
            !NT_SUCCESS(s = AddVolume(NODE_MIC_VOL, VOLUME_MEMBER_A, Unit(9, UAC_VOLUME_CONTROL, 1, 2, 2),
                                      &g_MicRangeA, 0, TRUE)) ||
            !NT_SUCCESS(s = AddValue(NODE_MIC_MUTE, Unit(9, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 0)) ||
            !NT_SUCCESS(s = AddVolume(NODE_LINE_IN_VOL, VOLUME_MEMBER_A,
                                      Unit(11, UAC_VOLUME_CONTROL, 1, 2, 2), &g_MicRangeA, 1, TRUE)) ||
            !NT_SUCCESS(s = AddValue(NODE_LINE_IN_MUTE, Unit(11, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 1)) ||
            !NT_SUCCESS(
                s = AddValue(NODE_MIC_BOOST, Unit(8, UAC_AUTOMATIC_GAIN_CONTROL, 0, NODE_NONE, 1), 0)) ||
            !NT_SUCCESS(s = AddVolume(NODE_INPUT_MIC_VOL, VOLUME_STEP_A, Unit(8, UAC_VOLUME_CONTROL, 1, 2, 2),
                                      &g_InputRangeA, 0, TRUE)) ||
            !NT_SUCCESS(s = AddVolume(NODE_INPUT_LINE_IN_VOL, VOLUME_STEP_A,
                                      Unit(15, UAC_VOLUME_CONTROL, 1, 2, 2), &g_InputRangeA, 1, TRUE)) ||
            !NT_SUCCESS(s = AddVolume(NODE_INPUT_SMIX_VOL, VOLUME_STEP_A,
                                      Unit(2, UAC_VOLUME_CONTROL, 1, 2, 2), &g_InputRangeA, 1, TRUE, 0, 0,
                                      TRUE)) ||
            !NT_SUCCESS(s = AddSelector(NODE_RECORD_SEL, Unit(7, UAC_SELECTOR_CONTROL, 0, NODE_NONE, 1),
                                        SELECTOR_MAP_T4A0)) ||
            !NT_SUCCESS(s = AddGroup(NODE_MASTER_VOL, Unit(13, UAC_VOLUME_CONTROL, 0, NODE_NONE, 2), 0, 0,
                                     members, 2)))
            return s;
        // The switch node exists only for an enabled line. It drives bit 1 of register 1 inverted,
        // so clearing the bit turns the output on.
        if (m_pContext->IsLineEnabled(LINE_SPDIF_OUT))
            return AddRegisterSwitch(NODE_SPDIF_OUT, 1, 1, 1, TRUE);
        return STATUS_SUCCESS;
    }

    // The mode bit is bit 1 of register 0 and the output bit below is bit 12 of the same register,
    // so the masks keep the two writes apart.
    NTSTATUS WriteModeBit(BOOLEAN On) override
    {
        return m_Registers.WriteRegister(0, On ? 0x0002 : 0, 0x0002);
    }
    NTSTATUS WriteOutputBit(BOOLEAN On) override
    {
        return m_Registers.WriteRegister(0, On ? 0x1000 : 0, 0x1000);
    }
};

} // namespace

// Shared by the two HID chip classes. It must run after the switches were added, because the rows
// follow the lines the context reports as enabled.
void CChipPart::FillHidCapabilities()
{
    IChipContext* pContext = m_pContext;
    BOOLEAN HasCapture = m_bHasCapture;
    // Sized for the most rows the conditions below can produce: five in the first array and two in
    // the second. A new row needs a larger array.
    CAPABILITY_ROW e0[5], e1[2];
    ULONG n0 = 0, n1 = 0;
    if (pContext->IsLineEnabled(LINE_SURROUND))
        e0[n0++] = {4, 2, 2, 0};
    if (pContext->IsLineEnabled(LINE_CENTER_LFE))
        e0[n0++] = {5, 4, 4, 0};
    if (pContext->IsLineEnabled(LINE_BACK))
        e0[n0++] = {4, 8, 8, 0};
    if (pContext->IsLineEnabled(LINE_MIC))
        e0[n0++] = {3, 0x80, 0x80, 0};
    if (pContext->IsLineEnabled(LINE_LINE_IN))
        e0[n0++] = {2, 0x40, 0x40, 0};
    BOOLEAN spdifOut = pContext->IsLineEnabled(LINE_SPDIF_OUT);
    BOOLEAN spdifIn = pContext->IsLineEnabled(LINE_SPDIF_IN);
    // SPDIF input alone justifies a second entry only on a device without capture. With capture
    // and no SPDIF output, the input row is built but not passed on.
    BOOLEAN entry1 = spdifOut || (spdifIn && !HasCapture);
    if (spdifOut)
        e1[n1++] = {11, 0x10, 0x10, 4};
    if (spdifIn)
        e1[n1++] = {11, 0x100, 0x100, 4};
    FillCapabilities(e0, n0, entry1 ? e1 : NULL, n1);
}

namespace
{

// ---------------------------------------------------------------------------------------------------------------
// CDeviceT4A0Alt: 16-bit registers 0-5 behind HID output reports; multichannel by bonding.

class CChipT4A0Alt : public CChipPart
{
  public:
    CChipT4A0Alt() : CChipPart(USB_CHIP_T4A0_ALT) {}

    // The same sequence as in CChipT4A0, except that bit 0 of the bonding byte decides how many
    // lines, switches and nodes are made.
    NTSTATUS InitChip() override
    {
        PAGED_CODE();
        static const CHIP_REGISTER_INIT regs[] = {
            {0, 0x2004, CHIP_REG_RESTORE}, {1, 0x3000, CHIP_REG_RESTORE}, {2, 0x8004, CHIP_REG_RESTORE},
            {3, 0x103F, CHIP_REG_RESTORE}, {4, 0x0000, CHIP_REG_RESTORE}, {5, 0x3000, CHIP_REG_RESTORE}};
        NTSTATUS ntStatus = CommonInit(CHIP_REGISTERS_HID, 6, regs, 6, TRUE);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        UCHAR r = 3;
        // A failed read leaves the preset.
        m_Registers.ReadChipByte(CHIP_BONDING_REGISTER, &r);
        // The preset 3 has bit 0 set, so a failed read leads to the multichannel setup.
        BOOLEAN multi = (r & 1) != 0;
        BOOLEAN cap = m_bHasCapture;

        const struct
        {
            ULONG Id;
            BOOLEAN On;
            PCWSTR Name;
            BOOLEAN MultiOnly;
        } lines[] = {{LINE_SURROUND, TRUE, SETTING_DISABLE_SURROUND, TRUE},
                     {LINE_CENTER_LFE, TRUE, SETTING_DISABLE_CENTER_LFE, TRUE},
                     {LINE_BACK, TRUE, SETTING_DISABLE_BACK, TRUE},
                     {LINE_MIC, cap, SETTING_DISABLE_MIC, FALSE},
                     {LINE_LINE_IN, cap, SETTING_DISABLE_LINE_IN, TRUE},
                     {LINE_STEREO_MIX, cap, SETTING_DISABLE_STEREO_MIX, TRUE},
                     {LINE_SPDIF_OUT, TRUE, SETTING_DISABLE_SPDIF_OUT, TRUE},
                     {LINE_SPDIF_IN, cap, SETTING_DISABLE_SPDIF_IN, TRUE}};
        // Without the multichannel bonding the microphone line is the one line that gets a switch.
        for (const auto& l : lines)
            if ((multi || !l.MultiOnly) &&
                !NT_SUCCESS(ntStatus = m_pContext->AddSwitch(FALSE, l.Id, l.On, l.Name)))
                return ntStatus;
        // Node switches 2 and 9 are added for both bondings, the other three just for
        // multichannel.
        static const ULONG always[] = {2, 9}, multiOnly[] = {0, 7, 14};
        for (ULONG id : always)
            if (!NT_SUCCESS(ntStatus = m_pContext->AddSwitch(TRUE, id, TRUE, NULL)))
                return ntStatus;
        if (multi)
            for (ULONG id : multiOnly)
                if (!NT_SUCCESS(ntStatus = m_pContext->AddSwitch(TRUE, id, TRUE, NULL)))
                    return ntStatus;

        ntStatus = CreateNodes(multi);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;

        FillHidCapabilities();
        FillFunctionInfo(0xFF, 0x30, 0);
        // No letters here: the bonding shows in the number alone, 47 for multichannel and 46
        // otherwise.
        m_ulChipVersion = MakeChipVersion(multi ? 47 : 46, 0, 0);

        ReadFeatureAvailability(TRUE);
        ReadLedOptions();
        ApplyHideExtendFunction();
        return STATUS_SUCCESS;
    }

  protected:
    // Creates the nodes in an order that puts the member volumes before the master group. Nodes
    // that belong to the multichannel bonding are skipped without it, including the microphone and
    // line-in volumes.
    NTSTATUS CreateNodes(BOOLEAN Multi)
    {
        NTSTATUS s;
        if (!NT_SUCCESS(s = AddMute(NODE_MASTER_MUTE, Unit(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 1, FALSE)))
            return s;
        if (Multi &&
            !NT_SUCCESS(s = AddVolume(NODE_MIC_VOL, VOLUME_MEMBER_B, Unit(9, UAC_VOLUME_CONTROL, 1, 2, 2),
                                      &g_MemberRangeB, 1, TRUE)))
            return s;
        if (!NT_SUCCESS(s = AddValue(NODE_MIC_MUTE, Unit(9, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 1)))
            return s;
        if (Multi &&
            (!NT_SUCCESS(s = AddVolume(NODE_LINE_IN_VOL, VOLUME_MEMBER_B,
                                       Unit(11, UAC_VOLUME_CONTROL, 1, 2, 2), &g_MemberRangeB, 1, TRUE)) ||
             !NT_SUCCESS(s = AddValue(NODE_LINE_IN_MUTE, Unit(11, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 1))))
            return s;
        if (!NT_SUCCESS(s = AddVolume(NODE_INPUT_MIC_VOL, VOLUME_PLAIN_B,
                                      Unit(8, UAC_VOLUME_CONTROL, 1, 2, 2), &g_InputRangeB, 1, TRUE)))
            return s;
        if (Multi &&
            (!NT_SUCCESS(s = AddVolume(NODE_INPUT_LINE_IN_VOL, VOLUME_PLAIN_B,
                                       Unit(15, UAC_VOLUME_CONTROL, 1, 2, 2), &g_InputRangeB, 1, TRUE)) ||
             !NT_SUCCESS(s = AddVolume(NODE_INPUT_SMIX_VOL, VOLUME_PLAIN_B,
                                       Unit(2, UAC_VOLUME_CONTROL, 1, 2, 2), &g_InputRangeB, 1, TRUE, 0, 0,
                                       TRUE))))
            return s;
        if (!NT_SUCCESS(s = AddSelector(NODE_RECORD_SEL, Unit(7, UAC_SELECTOR_CONTROL, 0, NODE_NONE, 1),
                                        SELECTOR_MAP_T4A0)))
            return s;
        // The master groups: 19 with its members, and for the multichannel bonding 33, 32 and 34 without.
        ULONG members[2] = {NODE_MIC_VOL, NODE_LINE_IN_VOL};
        // Without the multichannel bonding the microphone volume was not created, so AddGroup's
        // lookup finds nothing and the group has no members.
        if (!NT_SUCCESS(s = AddGroup(NODE_MASTER_VOL, Unit(13, UAC_VOLUME_CONTROL, 1, 2, 2), 0xFFF0, 0xFFF0,
                                     members, Multi ? 2 : 1)))
            return s;
        if (Multi)
        {
            // The further channel pairs of unit 13: 3 and 4, 5 and 6, 7 and 8.
            if (!NT_SUCCESS(s = AddGroup(NODE_CENTRE_LFE_VOL, Unit(13, UAC_VOLUME_CONTROL, 3, 4, 2), 0, 0,
                                         NULL, 0)) ||
                !NT_SUCCESS(
                    s = AddGroup(NODE_REAR_VOL, Unit(13, UAC_VOLUME_CONTROL, 5, 6, 2), 0, 0, NULL, 0)) ||
                !NT_SUCCESS(
                    s = AddGroup(NODE_SIDE_VOL, Unit(13, UAC_VOLUME_CONTROL, 7, 8, 2), 0, 0, NULL, 0)))
                return s;
        }
        if (m_pContext->IsLineEnabled(LINE_SPDIF_OUT))
            return AddRegisterSwitch(NODE_SPDIF_OUT, 1, 1, 1, TRUE);
        return STATUS_SUCCESS;
    }

    // The same bit as in CChipT4A0; the output switch is what differs between the two.
    NTSTATUS WriteModeBit(BOOLEAN On) override
    {
        return m_Registers.WriteRegister(0, On ? 0x0002 : 0, 0x0002);
    }
    // The output switch of this chip is register 1 bit 3, low while compressed output or nothing plays.
    NTSTATUS WriteOutputBit(BOOLEAN On) override
    {
        return m_Registers.WriteRegister(1, On ? 0 : 0x0008, 0x0008);
    }
};

// ---------------------------------------------------------------------------------------------------------------
// CDeviceT4B0 and CDeviceT4D0: 8-bit registers 0-15 behind vendor requests 0x81 / 0x01; playback only.

const CHIP_REGISTER_INIT g_VendorIndexRegisters[] = {{0, 0x00, CHIP_REG_VOLATILE},
                                                     {2, 0x10, CHIP_REG_RESTORE},
                                                     {3, 0x20, CHIP_REG_RESTORE},
                                                     {8, 0x00, CHIP_REG_VOLATILE},
                                                     {9, 0x02, CHIP_REG_READ_ONCE | CHIP_REG_RESTORE}};

// The common half of the two vendor-request classes. Their InitChip calls CommonSteps, reads the
// bonding register, calls CreateNodes, sets the version and m_ulMask, then calls FillRecords and
// ApplyHideExtendFunction.
class CChipVendorIndex : public CChipPart
{
  public:
    explicit CChipVendorIndex(USB_CHIP_CLASS ChipClass) : CChipPart(ChipClass) {}

  protected:
    NTSTATUS CommonSteps()
    {
        // The 5 is the number of rows in g_VendorIndexRegisters and has to change with the table.
        // The final FALSE skips the interface count, so m_bHasCapture stays FALSE.
        NTSTATUS ntStatus = CommonInit(CHIP_REGISTERS_VENDOR_INDEX, 16, g_VendorIndexRegisters, 5, FALSE);
        if (NT_SUCCESS(ntStatus))
            ntStatus = m_pContext->AddSwitch(FALSE, LINE_SPDIF_OUT, TRUE, SETTING_DISABLE_SPDIF_OUT_0);
        return ntStatus;
    }
    // Makes a plain master volume instead of a group, as there are no input volumes to include.
    // With NODE_NONE on the right, the right wire value is 0.
    NTSTATUS CreateNodes(UCHAR Left, UCHAR Right, USHORT Wire)
    {
        NTSTATUS s;
        if (!NT_SUCCESS(s = AddVolume(NODE_MASTER_VOL, VOLUME_PLAIN,
                                      Unit(13, UAC_VOLUME_CONTROL, Left, Right, 2), &g_MasterRange, 1, FALSE,
                                      Wire, Right == NODE_NONE ? 0 : Wire)) ||
            !NT_SUCCESS(s = AddMute(NODE_MASTER_MUTE, Unit(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 1, FALSE)))
            return s;
        // Bit 1 of register 9, inverted: a cleared bit means on.
        if (m_pContext->IsLineEnabled(LINE_SPDIF_OUT))
            return AddRegisterSwitch(NODE_SPDIF_OUT, 9, 1, 1, TRUE);
        return STATUS_SUCCESS;
    }
    // Reads m_ulMask, so the caller must have set it; FillFunctionInfo stores the same value back.
    void FillRecords(ULONG FlagWords)
    {
        static const CAPABILITY_ROW spdif = {11, 0x10, 0x10, 4};
        BOOLEAN entry1 = m_pContext->IsLineEnabled(LINE_SPDIF_OUT);
        // Entry 0 gets no rows beyond the fixed first one. The second entry exists just for an
        // enabled SPDIF output.
        FillCapabilities(NULL, 0, entry1 ? &spdif : NULL, entry1 ? 1 : 0);
        FillFunctionInfo(0xFF, FlagWords, m_ulMask);
    }
    // Bit 1 of register 2 is the mode bit; bit 7 of register 3, below, is the output bit.
    NTSTATUS WriteModeBit(BOOLEAN On) override { return m_Registers.WriteRegister(2, On ? 0x02 : 0, 0x02); }
    NTSTATUS WriteOutputBit(BOOLEAN On) override { return m_Registers.WriteRegister(3, On ? 0x80 : 0, 0x80); }
    // Reports success without touching a register, in place of the HID chips' write to register 1.
    NTSTATUS DriveLed(BOOLEAN) override { return STATUS_SUCCESS; }
};

class CChipT4B0 : public CChipVendorIndex
{
  public:
    CChipT4B0() : CChipVendorIndex(USB_CHIP_T4B0) {}

    NTSTATUS InitChip() override
    {
        PAGED_CODE();
        NTSTATUS ntStatus = CommonSteps();
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        UCHAR r = 0x02; // the cache's preset stays when the read fails
        m_Registers.ReadRegister(CHIP_BONDING_REGISTER, &r);
        if (!NT_SUCCESS(ntStatus = CreateNodes(0, NODE_NONE, 0x0200)))
            return ntStatus;
        // Bit 0 of the bonding value picks the model. The preset 0x02 has it clear, so a failed
        // read gives 36 with 'S' and mask 1; 0x03 gives 37 and mask 0.
        if (!(r & 1))
        {
            m_ulChipVersion = MakeChipVersion(36, 0, 'S');
            m_ulMask = 1;
        }
        else
        {
            m_ulChipVersion = MakeChipVersion(37, 0, 0);
            m_ulMask = 0;
        }
        // Comes after m_ulMask is set above, since FillRecords publishes it.
        FillRecords(0x20);
        ApplyHideExtendFunction();
        return STATUS_SUCCESS;
    }
};

class CChipT4D0 : public CChipVendorIndex
{
  public:
    CChipT4D0() : CChipVendorIndex(USB_CHIP_T4D0) {}

    NTSTATUS InitChip() override
    {
        PAGED_CODE();
        NTSTATUS ntStatus = CommonSteps();
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        // The answer affects two things below: the wire value of the volume node and the table
        // that turns the bonding byte into a model.
        BOOLEAN string50 = ReadString50();
        UCHAR r = 0x02;
        // A failed read leaves the preset.
        m_Registers.ReadRegister(CHIP_BONDING_REGISTER, &r);
        if (!NT_SUCCESS(ntStatus = CreateNodes(1, 2, string50 ? 0xFFFF : 0x012D)))
            return ntStatus;
        ULONG model = 37;
        char first = 0, second = 0;
        m_ulMask = 0;
        if (!string50)
        {
            // Without the string, bits 0 and 5 must both be clear for model 36. The preset 0x02
            // meets that; 0x20 leaves 37 without letters and mask 0.
            if ((r & 0x21) == 0)
            {
                model = 36;
                second = 'S';
                m_ulMask = 1;
            }
        }
        else
        {
            // Bits 0, 5 and 6 select the model. Of their eight combinations 0x60 has no case and
            // keeps 37, no letters and mask 0. Example: a bonding byte of 0x23 is masked to 0x21
            // and gives 38 with '+' and 'S'.
            switch (r & 0x61)
            {
            case 0x00:
                model = 36, first = '+', second = 'S', m_ulMask = 1;
                break;
            case 0x01:
                model = 38, first = 'D', second = 'D', m_ulMask = 0x61;
                break;
            case 0x20:
                model = 37, first = '+', second = 'S';
                break;
            case 0x21:
                model = 38, first = '+', second = 'S';
                break;
            case 0x40:
                model = 37, first = '+', second = 'A';
                break;
            case 0x41:
                model = 38, first = '+', second = 'A';
                break;
            case 0x61:
                model = 38, second = '+';
                break;
            default:
                break;
            }
        }
        m_ulChipVersion = MakeChipVersion(model, first, second);
        FillRecords(0x30);
        ApplyHideExtendFunction();
        return STATUS_SUCCESS;
    }

  private:
    // Only whether the chip answers string descriptor 50 matters.
    BOOLEAN ReadString50()
    {
        // Requests the string and reports whether the request succeeded; the returned text is not
        // looked at. A missing HAL interface, buffer or URB counts as not readable.
        PHALUSB pHal = NULL;
        if (!m_pHal || !NT_SUCCESS(m_pHal->QueryInterface(IID_IHalUsb, (PVOID*)&pHal)) || !pHal)
            return FALSE;
        BOOLEAN readable = FALSE;
        PUCHAR pBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 104, CHIP_TAG_T4D0));
        // The URB is taken only once the buffer exists, so a failed allocation sends no request.
        PURB_HOLDER pHolder = pBuffer ? pHal->AllocateUrb() : NULL;
        if (pHolder)
        {
            RtlZeroMemory(pHolder->Urb, sizeof(URB));
            // Index 50 in language 0x0409, US English. The same 104 bytes are given as the length
            // of the buffer allocated above.
            UsbBuildGetDescriptorRequest(pHolder->Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                         USB_STRING_DESCRIPTOR_TYPE, 50, 0x0409, pBuffer, NULL, 104, NULL);
            readable = NT_SUCCESS(pHal->CallUSBD(pHolder->Urb));
            // FreeUrb only moves the holder back to its free list (always 0).
            pHal->FreeUrb(pHolder);
        }
        // Freed with the tag it was allocated under, whether or not a request was sent.
        if (pBuffer)
            ExFreePoolWithTag(pBuffer, CHIP_TAG_T4D0);
        pHal->Release();
        return readable;
    }
};

// ---------------------------------------------------------------------------------------------------------------
// CDeviceT4C0: 8-bit addresses 0-28 behind vendor requests 0x00 / 0x08; mono microphone.

class CChipT4C0 : public CChipPart
{
  public:
    CChipT4C0() : CChipPart(USB_CHIP_T4C0) {}

    // Reads the bonding byte and four id bytes first, because they decide on the microphone
    // volume, the model and the speaker settings. Then come switches, nodes and records, in the
    // same order as in the other chip classes.
    NTSTATUS InitChip() override
    {
        PAGED_CODE();
        static const CHIP_REGISTER_INIT regs[] = {
            {4, 0x00, CHIP_REG_RESTORE},    {5, 0x00, CHIP_REG_RESTORE},
            {6, 0x00, CHIP_REG_RESTORE},    {7, 0x00, CHIP_REG_RESTORE},
            {9, 0x00, CHIP_REG_READ_ONCE},  {10, 0x00, CHIP_REG_VOLATILE},
            {11, 0x00, CHIP_REG_VOLATILE},  {12, 0x98, CHIP_REG_RESTORE},
            {13, 0x0D, CHIP_REG_READ_ONCE}, {16, 0x00, CHIP_REG_READ_ONCE},
            {17, 0x00, CHIP_REG_READ_ONCE}, {18, 0x00, CHIP_REG_READ_ONCE},
            {19, 0x00, CHIP_REG_READ_ONCE}, {22, 0x0D, 0},
            {26, 0x0D, CHIP_REG_READ_ONCE}, {27, 0x20, CHIP_REG_RESTORE},
            {28, 0x00, CHIP_REG_READ_ONCE}};
        // 29 covers addresses 0 to 28. The number of entries is computed from the table, so rows
        // can be added without touching this call.
        NTSTATUS ntStatus =
            CommonInit(CHIP_REGISTERS_VENDOR_VALUE, 29, regs, sizeof(regs) / sizeof(regs[0]), TRUE);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        UCHAR bonding = 0x0D, ids[4] = {0, 0, 0, 0};
        // A failed read leaves its preset (bonding 0x0D, ids 0).
        m_Registers.ReadRegister(26, &bonding);
        // Registers 16 to 19 hold the ids as four single bytes, put together further down.
        for (ULONG i = 0; i < 4; ++i)
            m_Registers.ReadRegister(16 + i, &ids[i]);

        if (!NT_SUCCESS(ntStatus =
                            m_pContext->AddSwitch(FALSE, LINE_MIC, m_bHasCapture, SETTING_DISABLE_MIC)) ||
            !NT_SUCCESS(ntStatus =
                            m_pContext->AddSwitch(FALSE, LINE_SPDIF_OUT, TRUE, SETTING_DISABLE_SPDIF_OUT)))
            return ntStatus;
        // Bit 4 of the bonding byte. The preset 0x0D has it clear, so after a failed read there is
        // no microphone volume node or switch.
        BOOLEAN micVolume = (bonding & 0x10) != 0;
        if ((micVolume && !NT_SUCCESS(ntStatus = m_pContext->AddSwitch(TRUE, 2, TRUE, NULL))) ||
            !NT_SUCCESS(ntStatus = m_pContext->AddSwitch(TRUE, 9, TRUE, NULL)) ||
            !NT_SUCCESS(ntStatus = m_pContext->AddSwitch(TRUE, 6, TRUE, SETTING_DISABLE_MIC_BOOST)))
            return ntStatus;

        if (!NT_SUCCESS(ntStatus = CreateNodes(micVolume)))
            return ntStatus;

        ULONG bits = 0xFC, mask = 0, model = 45;
        // Bits 2-3 pick the model, and bit 1 refines the second case. 0x04 gives 41; 0x06 gives
        // 44, raises the capability bits from 0xFC to 0xFF and sets mask 8. The preset 0x0D is
        // masked to 0x0C and lands in the default, 42.
        switch (bonding & 0x0C)
        {
        case 0x00:
            model = 45;
            break;
        case 0x04:
            if (bonding & 0x02)
            {
                model = 44;
                bits |= 3;
                mask = 8;
            }
            else
                model = 41;
            break;
        default:
            model = 42;
            break;
        }
        DbgPrint("T4C Bond = 0x%x ChipVersion =%d\n", bonding, model);
        // Low byte first: 0x34 and 0x12 make 0x1234. After failed reads both values are 0.
        USHORT vendor = (USHORT)(ids[0] | ids[1] << 8), product = (USHORT)(ids[2] | ids[3] << 8);
        // For this one product the settings are overwritten at every initialisation. The sizes
        // differ on purpose of the calls: the first two values are single bytes, the speaker
        // configuration is a ULONG.
        if (vendor == USB_MAKER_VENDOR_ID && product == USB_T4C0_SPEAKER_PRODUCT_ID)
        {
            UCHAR disabled = 0xFE;
            ULONG speakerConfig = 1;
            WriteSetting(SETTING_DISABLE_COMM_SPK, &disabled, 1);
            WriteSetting(SETTING_DISABLE_SONVIA_SPK, &disabled, 1);
            WriteSetting(SETTING_SPEAKER_CONFIG, &speakerConfig, sizeof(speakerConfig));
            // Replaces the mask chosen from the bonding byte instead of adding to it.
            mask = 0x48;
        }

        CAPABILITY_ROW e0[1], e1[1];
        ULONG n0 = 0;
        if (m_pContext->IsLineEnabled(LINE_MIC))
            e0[n0++] = {3, 0x80, 0x80, 0};
        // The row below is filled in either way, but it is passed on only for an enabled SPDIF
        // output.
        BOOLEAN entry1 = m_pContext->IsLineEnabled(LINE_SPDIF_OUT);
        e1[0] = {11, 0x10, 0x10, 4};
        FillCapabilities(e0, n0, entry1 ? e1 : NULL, entry1 ? 1 : 0);
        FillFunctionInfo(bits, 0x30, mask);
        m_ulChipVersion = MakeChipVersion(model, 0, 0);

        // FALSE stops after the first setting, so the second default is not written for this chip.
        ReadFeatureAvailability(FALSE);
        ReadLedOptions();
        ApplyHideExtendFunction();
        return STATUS_SUCCESS;
    }

  protected:
    // Unit numbers differ from the T4A0 classes: here unit 9 is the master and unit 13 the
    // microphone, the other way round from there.
    NTSTATUS CreateNodes(BOOLEAN MicVolume)
    {
        NTSTATUS s;
        if (!NT_SUCCESS(s = AddVolume(NODE_MASTER_VOL, VOLUME_ATTENUATION,
                                      Unit(9, UAC_VOLUME_CONTROL, 1, 2, 2), &g_MasterRange, 1, TRUE, 0xFFF0,
                                      0xFFF0)) ||
            !NT_SUCCESS(s = AddMute(NODE_MASTER_MUTE, Unit(9, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 1, TRUE)))
            return s;
        // Goes with the microphone volume switch in InitChip; both depend on the same bonding bit.
        if (MicVolume &&
            (!NT_SUCCESS(s = AddVolume(NODE_MIC_VOL, VOLUME_OFFSET,
                                       Unit(13, UAC_VOLUME_CONTROL, 0, NODE_NONE, 2), &g_MicRangeA, 0,
                                       TRUE)) ||
             !NT_SUCCESS(s = AddValue(NODE_MIC_MUTE, Unit(13, UAC_MUTE_CONTROL, 0, NODE_NONE, 1), 0))))
            return s;
        if (!NT_SUCCESS(
                s = AddValue(NODE_MIC_BOOST, Unit(10, UAC_AUTOMATIC_GAIN_CONTROL, 0, NODE_NONE, 1), 0)) ||
            !NT_SUCCESS(s = AddVolume(NODE_INPUT_MIC_VOL, VOLUME_PLAIN,
                                      Unit(10, UAC_VOLUME_CONTROL, 0, NODE_NONE, 2), &g_InputRangeA, 0,
                                      TRUE)) ||
            !NT_SUCCESS(s = AddSelector(NODE_RECORD_SEL, Unit(8, UAC_SELECTOR_CONTROL, 0, NODE_NONE, 1),
                                        SELECTOR_MAP_T4C0)))
            return s;
        // Bit 6 of register 27, not inverted on this chip: a set bit means on.
        if (m_pContext->IsLineEnabled(LINE_SPDIF_OUT))
            return AddRegisterSwitch(NODE_SPDIF_OUT, 27, 6, 1, FALSE);
        return STATUS_SUCCESS;
    }

    // Register 27 carries three fields: this mode bit (bit 1), the output bit (bit 4) and the
    // SPDIF switch (bit 6). The masks keep a write to one from changing the others.
    NTSTATUS WriteModeBit(BOOLEAN On) override { return m_Registers.WriteRegister(27, On ? 0x02 : 0, 0x02); }
    NTSTATUS WriteOutputBit(BOOLEAN On) override
    {
        return m_Registers.WriteRegister(27, On ? 0x10 : 0, 0x10);
    }
    // Uses bit 0 of register 5 for the state, next to fixed values in registers 4, 6 and 7. The
    // first failed write ends the sequence, and the later registers are then not written.
    NTSTATUS DriveLed(BOOLEAN Lit) override
    {
        NTSTATUS s;
        if (!NT_SUCCESS(s = m_Registers.WriteRegister(4, 0x00, 0xFF)) ||
            !NT_SUCCESS(s = m_Registers.WriteRegister(5, Lit ? 1 : 0, 0x01)) ||
            !NT_SUCCESS(s = m_Registers.WriteRegister(6, 0x01, 0x01)))
            return s;
        return m_Registers.WriteRegister(7, 0x00, 0xFF);
    }
    // Writes the same bits of registers 5 and 6 as a lit LED does, which is why ReadLedOptions
    // keeps the two uses apart.
    NTSTATUS DriveGpioHigh() override
    {
        NTSTATUS s = m_Registers.WriteRegister(5, 0x01, 0x01);
        return NT_SUCCESS(s) ? m_Registers.WriteRegister(6, 0x01, 0x01) : s;
    }
};

} // namespace

// Allocates the class for the chip and does nothing else; the context, InitChip and CreateStreams
// are still to follow. An unknown class gives null. The part is to be freed with Destroy, which
// also releases its streams.
CChipPart* CChipPart::Create(USB_CHIP_CLASS ChipClass, POOL_TYPE PoolType)
{
    switch (ChipClass)
    {
    case USB_CHIP_T4A0:
        return PcNewPoolObject<CChipT4A0>(PoolType, CHIP_TAG_T4A0);
    case USB_CHIP_T4A0_ALT:
        return PcNewPoolObject<CChipT4A0Alt>(PoolType, CHIP_TAG_T4A0);
    case USB_CHIP_T4B0:
        return PcNewPoolObject<CChipT4B0>(PoolType, CHIP_TAG_T4B0);
    case USB_CHIP_T4C0:
        return PcNewPoolObject<CChipT4C0>(PoolType, CHIP_TAG_T4C0);
    case USB_CHIP_T4D0:
        return PcNewPoolObject<CChipT4D0>(PoolType, CHIP_TAG_T4D0);
    default:
        return NULL;
    }
}

void CChipPart::Destroy(CChipPart* pPart)
{
    // The streams go first, while the part that holds their pointers still exists.
    if (pPart)
        pPart->ReleaseStreams();
    PcDeletePoolObject(pPart);
}
