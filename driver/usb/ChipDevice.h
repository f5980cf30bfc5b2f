// The five chip device classes of the handset family, as the chip-specific part of the chip device object:
// register cache and protocol, InitChip (registry switches, control nodes, function record, capability table,
// chip version, extended-function mask), RestoreRegisters, SetNonPcmMode and SetMuteLed.
//
// A chip part works on the chip device base through IChipContext (switch lists, control list, records), so it
// carries no knowledge of how the base keeps them.
#pragma once

#include <portcls.h>

#include "AdapterCommon.h"
#include "ChipRegisters.h"
#include "ControlNode.h"
#include "IUsbAudioPipe.h"
#include "UsbChipClass.h"
#include "PoolTag.h"

class CUsbAudioStream;

// The maker's USB vendor id.
#define USB_MAKER_VENDOR_ID 0xABCD
// The product whose chip identifies itself through addresses 16-19 of a T4C0 chip.
#define USB_T4C0_SPEAKER_PRODUCT_ID 0x1235

// Pool tags of the chip classes (the four letters read in memory order).
#define CHIP_TAG_T4A0 ::PoolTag("T4A0") // also CDeviceT4A0Alt
#define CHIP_TAG_T4B0 ::PoolTag("T4B0")
#define CHIP_TAG_T4C0 ::PoolTag("T4C0")
#define CHIP_TAG_T4D0 ::PoolTag("T4D0")

// Line and node switch ids.
#define LINE_LINE_IN 0
#define LINE_MIC 3
#define LINE_STEREO_MIX 6
#define LINE_SURROUND 9
#define LINE_CENTER_LFE 10
#define LINE_BACK 11
#define LINE_SPDIF_OUT 12
#define LINE_SPDIF_IN 13

// Control node ids (the mixer control types they serve).
#define NODE_LINE_IN_VOL 2
#define NODE_LINE_IN_MUTE 3
#define NODE_MIC_VOL 8
#define NODE_MIC_MUTE 9
#define NODE_MIC_BOOST 10
#define NODE_MASTER_VOL 19
#define NODE_MASTER_MUTE 20
#define NODE_RECORD_SEL 21
#define NODE_INPUT_LINE_IN_VOL 22
#define NODE_INPUT_MIC_VOL 25
#define NODE_INPUT_SMIX_VOL 30
#define NODE_REAR_VOL 32
#define NODE_CENTRE_LFE_VOL 33
#define NODE_SIDE_VOL 34
#define NODE_SPDIF_OUT 52

// The capability table that user mode reads through the private properties 42-44.
#define CAPABILITY_MAX_ENTRIES 3
#define CAPABILITY_MAX_ROWS 10
#pragma pack(push, 1)
typedef struct _CAPABILITY_ROW
{
    ULONG A; // id
    ULONG B; // mask
    ULONG C; // mask
    ULONG D; // flags
} CAPABILITY_ROW;
typedef struct _CAPABILITY_ENTRY
{
    ULONG EntryId;
    ULONG RowCount;
    CAPABILITY_ROW Rows[CAPABILITY_MAX_ROWS];
} CAPABILITY_ENTRY;
typedef struct _CAPABILITY_TABLE
{
    ULONG EntryCount;
    CAPABILITY_ENTRY Entries[CAPABILITY_MAX_ENTRIES];
} CAPABILITY_TABLE;
#pragma pack(pop)
static_assert(sizeof(CAPABILITY_ROW) == 16, "four words");
static_assert(sizeof(CAPABILITY_ENTRY) == 168, "two words and ten rows");
static_assert(sizeof(CAPABILITY_TABLE) == 508, "a count and three entries");

// Chip version: the model in bits 0-15, the first suffix character in bits 16-23, the second in bits 24-31.
inline ULONG MakeChipVersion(ULONG Model, char First, char Second)
{
    return (Model & 0xFFFF) | (ULONG)(UCHAR)First << 16 | (ULONG)(UCHAR)Second << 24;
}

// What a chip part needs of the chip device base (function 0 throughout).
struct IChipContext
{
    // CHalUsb's unknown: the outer unknown of the chip object and the hal of every node and request.
    virtual PUNKNOWN GetHal() = 0;
    // The adapter's functional device object (the key of every registry access).
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    // CreateSwitchNode and a push onto the line (Node FALSE) or node (Node TRUE) switch list. ValueName may
    // be null: the switch keeps its default.
    virtual NTSTATUS AddSwitch(BOOLEAN Node, ULONG Id, BOOLEAN DefaultOn, PCWSTR ValueName) = 0;
    virtual BOOLEAN IsLineEnabled(ULONG Id) = 0;
    virtual BOOLEAN IsNodeEnabled(ULONG Id) = 0;
    // The control list takes over the node's one reference.
    virtual void AddControlNode(CControlNode* Node) = 0;
    virtual CControlNode* FindControlNode(ULONG Id) = 0;
    virtual AUDIO_FUNCTION_INFO* GetFunctionInfo() = 0;
    virtual CAPABILITY_TABLE* GetCapabilityTable() = 0;
    virtual void SetChipVersion(ULONG ChipVersion) = 0;
};

// The chip-specific part of a chip device object; one class per chip kind.
class CChipPart
{
  public:
    // The part for a chip class, in pool with the class's tag; null for USB_CHIP_NONE or no memory.
    static CChipPart* Create(USB_CHIP_CLASS ChipClass, POOL_TYPE PoolType);
    static void Destroy(CChipPart* pPart);

    explicit CChipPart(USB_CHIP_CLASS ChipClass);
    virtual ~CChipPart() = default;

    void Attach(IChipContext* pContext) { m_pContext = pContext; }

    virtual NTSTATUS InitChip() = 0;
    virtual NTSTATUS RestoreRegisters() { return m_Registers.RestoreRegisters(); }
    virtual NTSTATUS SetNonPcmMode(BOOLEAN On, ULONG Phase);
    virtual NTSTATUS SetMuteLed(BOOLEAN On);
    // The pipes (playback on interface 1, capture on interface 2 for the classes with a microphone path) and
    // the front ends (0 PCM and 2 compressed on the playback pipe, 1 on the capture pipe), each started at
    // once. A failure releases everything made so far.
    NTSTATUS CreateStreams();
    // The front end for the request; no reference added (the chip keeps the owning one).
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream);
    NTSTATUS SetPipeState(ULONG State);
    // Front ends first, then the pipes (which stop their threads).
    void ReleaseStreams();
    CUsbAudioStream* FrontEnd(ULONG Kind) const { return Kind < 3 ? m_apFrontEnds[Kind] : NULL; }
    PUSBAUDIOPIPE Pipe(ULONG Index) const { return Index < 2 ? m_apPipes[Index] : NULL; }
    // Whether the class has a microphone path (a capture pipe and front end 1).
    BOOLEAN HasCapturePath() const { return m_ChipClass != USB_CHIP_T4B0 && m_ChipClass != USB_CHIP_T4D0; }

    USB_CHIP_CLASS ChipClass() const { return m_ChipClass; }
    ULONG PoolTag() const;
    BOOLEAN HasCapture() const { return m_bHasCapture; }
    BOOLEAN NonPcmMode() const { return m_bNonPcm; }
    BOOLEAN NeedMuteLed() const { return m_bNeedMuteLed; }
    BOOLEAN ReverseMuteLed() const { return m_bReverseMuteLed; }
    CChipRegisters& Registers() { return m_Registers; }

  protected:
    // Steps shared by the classes.
    NTSTATUS CommonInit(CHIP_REGISTER_PROTOCOL Protocol, ULONG Count, const CHIP_REGISTER_INIT* Entries,
                        ULONG EntryCount, BOOLEAN CaptureByInterfaces);
    ULONG ReadSettingWord(PCWSTR ValueName, ULONG Preset);
    void WriteSetting(PCWSTR ValueName, const VOID* Data, ULONG Size);
    void ReadFeatureAvailability(BOOLEAN Tarvel);
    void ReadLedOptions();
    void ApplyHideExtendFunction();
    // Capability table: entry 0 with its first row, then the rows given.
    void FillCapabilities(const CAPABILITY_ROW* Entry0, ULONG Entry0Rows, const CAPABILITY_ROW* Entry1,
                          ULONG Entry1Rows);
    void FillFunctionInfo(ULONG CapabilityBits, ULONG FlagWords, ULONG Mask);
    // The table of the two HID chip classes, from their line switches.
    void FillHidCapabilities();

    // Node creation; each node goes onto the control list. STATUS_INSUFFICIENT_RESOURCES without memory.
    NTSTATUS AddVolume(ULONG Id, VOLUME_MAPPING Mapping, const FEATURE_ADDRESS& Address,
                       const NODE_RANGE* Range, UCHAR Flag, BOOLEAN Enabled, USHORT LeftWire = 0,
                       USHORT RightWire = 0, BOOLEAN Word1 = FALSE);
    NTSTATUS AddGroup(ULONG Id, const FEATURE_ADDRESS& Address, USHORT LeftWire, USHORT RightWire,
                      const ULONG* Members, ULONG MemberCount);
    NTSTATUS AddValue(ULONG Id, const FEATURE_ADDRESS& Address, UCHAR Flag);
    NTSTATUS AddMute(ULONG Id, const FEATURE_ADDRESS& Address, UCHAR Flag, BOOLEAN UnchangedIsSuccess);
    NTSTATUS AddSelector(ULONG Id, const FEATURE_ADDRESS& Address, SELECTOR_MAP Map);
    NTSTATUS AddRegisterSwitch(ULONG Id, ULONG Register, UCHAR Shift, UCHAR Width, BOOLEAN Inverted);

    // The mode and output bits of SetNonPcmMode.
    virtual NTSTATUS WriteModeBit(BOOLEAN On) = 0;
    virtual NTSTATUS WriteOutputBit(BOOLEAN On) = 0;
    // Drives the mute LED outputs to a level (the class's own registers).
    virtual NTSTATUS DriveLed(BOOLEAN Lit);
    virtual NTSTATUS DriveGpioHigh();

    USB_CHIP_CLASS m_ChipClass;
    IChipContext* m_pContext;
    PUNKNOWN m_pHal;
    PDEVICE_OBJECT m_pDeviceObject;
    CChipRegisters m_Registers;
    BOOLEAN m_bHasCapture;
    BOOLEAN m_bNonPcm;
    BOOLEAN m_bHasLedOptions;
    BOOLEAN m_bNeedMuteLed;
    BOOLEAN m_bReverseMuteLed;
    ULONG m_ulChipVersion;
    ULONG m_ulMask;
    PUSBAUDIOPIPE m_apPipes[2];        // playback, capture; one reference each
    CUsbAudioStream* m_apFrontEnds[3]; // by kind; one reference each
};
