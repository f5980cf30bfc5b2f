// Control nodes: a mixer value of the topology filter becomes a USB Audio Class SET_CUR to a feature or
// selector unit, or a bit field in a chip register. The chip classes create them; the chip device base keeps
// them in its control list (threaded through the nodes) and resends them at Init and at every D0 (Reset).
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "ProcessingNode.h"

class CChipRegisters;

// Levels are 16.16 fixed-point dB; this one means minus infinity.
#define LEVEL_MINUS_INFINITY ((LONG)0x80000000)
// Wire value of minus infinity in the audio class volume control.
#define WIRE_MINUS_INFINITY 0x8000

// Absent channel or control selector.
#define NODE_NONE 0xFF

// Audio class request and control selectors.
#define UAC_SET_CUR 0x01
#define UAC_SELECTOR_CONTROL 0x00
#define UAC_MUTE_CONTROL 0x01
#define UAC_VOLUME_CONTROL 0x02
#define UAC_AUTOMATIC_GAIN_CONTROL 0x07

// A node range: three levels {maximum, minimum, step}.
typedef struct _NODE_RANGE
{
    LONG Maximum;
    LONG Minimum;
    LONG Step;
} NODE_RANGE;

// What the feature controls send: selectors and channels of both sides, and the unit.
typedef struct _FEATURE_ADDRESS
{
    UCHAR LeftSelector;
    UCHAR LeftChannel;
    UCHAR RightSelector;
    UCHAR RightChannel;
    UCHAR UnitId;
    UCHAR Interface;
    UCHAR DataBytes; // 1 or 2
} FEATURE_ADDRESS;

// The 32-byte parameter block of GetParam.
#define NODE_PARAM_BYTES 32

class CControlNode : public IProcessingNode, public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    CControlNode(PUNKNOWN Hal, ULONG Id);

    // IProcessingNode
    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS Process(PVOID pBuffer, ULONG ulCount) override;
    NTSTATUS Reset() override;

    ULONG Id() const { return m_ulId; }
    UCHAR Flag() const { return m_bFlag; }
    // The link of the chip's control list.
    CControlNode* Next() const { return m_pNext; }
    void SetNext(CControlNode* pNext) { m_pNext = pNext; }
    // A name for people ("MasterVol", ...), or null.
    virtual const char* Name() const;
    // What the node is, for its owner (the driver has no RTTI).
    virtual BOOLEAN IsVolume() const { return FALSE; }
    virtual BOOLEAN IsMute() const { return FALSE; }
    // The class for people ("CMuteControl", ...).
    virtual const char* ClassName() const { return "CControlNode"; }

  protected:
    PUNKNOWN m_pHal; // CHalUsb's unknown, no reference
    UCHAR m_bFlag;
    CControlNode* m_pNext;
    ULONG m_ulId;
};

class CRegisterSwitchNode : public CControlNode
{
  public:
    // Inverted: the register bit is set when the switch value is 0.
    CRegisterSwitchNode(PUNKNOWN Hal, ULONG Id, CChipRegisters* pRegisters, ULONG Register, UCHAR Shift,
                        UCHAR Width, BOOLEAN Inverted);
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    const char* ClassName() const override { return "CRegisterSwitchNode"; }
    ULONG Register() const { return m_ulRegister; }

  private:
    ULONG m_ulRegister;
    UCHAR m_ucShift;
    UCHAR m_ucWidth;
    BOOLEAN m_bInverted;
    CChipRegisters* m_pRegisters; // the chip's, no reference
};

class CFeatureControl : public CControlNode
{
  public:
    CFeatureControl(PUNKNOWN Hal, ULONG Id, USHORT LeftWire, USHORT RightWire,
                    const FEATURE_ADDRESS& Address);

    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS Reset() override;
    virtual NTSTATUS Enable(UCHAR Flag, BOOLEAN Enabled);

    USHORT LeftWire() const { return m_usLeftWire; }
    USHORT RightWire() const { return m_usRightWire; }
    LONG LeftLevel() const { return m_lLeftLevel; }
    LONG RightLevel() const { return m_lRightLevel; }
    BOOLEAN Enabled() const { return m_bEnabled; }
    const FEATURE_ADDRESS& Address() const { return m_Address; }
    const NODE_RANGE* Range() const { return m_pRange; }

  protected:
    // The wire form of every feature control: SET_CUR of the given values (low 16 bits) to the sides that
    // exist, left first; 0 when nothing was sent.
    NTSTATUS SendFeatureRequest(const LONG* plLeft, const LONG* plRight);
    NTSTATUS SendOne(UCHAR Selector, UCHAR Channel, USHORT Wire);
    BOOLEAN HasLeft() const
    {
        return m_Address.LeftChannel != NODE_NONE && m_Address.LeftSelector != NODE_NONE;
    }
    BOOLEAN HasRight() const
    {
        return m_Address.RightChannel != NODE_NONE && m_Address.LeftSelector != NODE_NONE;
    }

    USHORT m_usLeftWire;
    USHORT m_usRightWire;
    FEATURE_ADDRESS m_Address;
    LONG m_lLeftLevel;
    LONG m_lRightLevel;
    BOOLEAN m_bEnabled;
    const NODE_RANGE* m_pRange;
};

// How a volume class turns a level into a wire value.
typedef enum _VOLUME_MAPPING
{
    VOLUME_PLAIN = 1,   // CVolumeControl: clamp, L >> 8; needs enabled
    VOLUME_MEMBER_A,    // group member: (S + 34.5 dB) / 1.5 dB step index in the high byte
    VOLUME_STEP_A,      // clamp, L / 384
    VOLUME_ATTENUATION, // the 38-row attenuation table
    VOLUME_OFFSET,      // clamp, (L >> 8) + 0x2280
    VOLUME_MEMBER_B,    // group member: S >> 8
    VOLUME_PLAIN_B,     // clamp, L >> 8, mirroring
    VOLUME_GROUP,       // CVolumeGroupControl
} VOLUME_MAPPING;

class CVolumeControl : public CFeatureControl
{
  public:
    CVolumeControl(PUNKNOWN Hal, ULONG Id, VOLUME_MAPPING Mapping, USHORT LeftWire, USHORT RightWire,
                   const FEATURE_ADDRESS& Address, BOOLEAN Word1);
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    const char* ClassName() const override;
    BOOLEAN IsVolume() const override { return TRUE; }
    NTSTATUS Bind(const NODE_RANGE* pRange, UCHAR Flag, BOOLEAN Enabled);

    // Group members: the group's level added to each side.
    void SetGroupOffset(BOOLEAN Right, LONG Offset);
    BOOLEAN IsGroupMember() const { return m_Mapping == VOLUME_MEMBER_A || m_Mapping == VOLUME_MEMBER_B; }
    VOLUME_MAPPING Mapping() const { return m_Mapping; }
    // The wire value for a level with a group offset (ignored by the classes that are no members).
    USHORT WireValue(LONG Level, LONG Offset) const;

  protected:
    BOOLEAN Mirrors() const;

    VOLUME_MAPPING m_Mapping;
    BOOLEAN m_bWord1;
    LONG m_lLeftOffset;
    LONG m_lRightOffset;
};

// Sets its members' group offsets and makes them resend; sends nothing itself.
class CVolumeGroupControl : public CVolumeControl
{
  public:
    CVolumeGroupControl(PUNKNOWN Hal, ULONG Id, USHORT LeftWire, USHORT RightWire,
                        const FEATURE_ADDRESS& Address);
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    const char* ClassName() const override { return "CVolumeGroupControl"; }
    // Up to two members (no references: the control list owns them).
    NTSTATUS AddMember(CVolumeControl* pMember);
    ULONG MemberCount() const { return m_ulMembers; }

  private:
    ULONG m_ulMembers;
    CVolumeControl* m_apMembers[2];
};

class CValueControl : public CFeatureControl
{
  public:
    CValueControl(PUNKNOWN Hal, ULONG Id, const FEATURE_ADDRESS& Address);
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    const char* ClassName() const override { return "CValueControl"; }
};

// A mute whose hold is shared between the topology mute and the chip's non-PCM mode: the device is muted
// while either holds it.
class CMuteControl : public CValueControl
{
  public:
    // UnchangedIsSuccess: what SetParam answers for an unchanged value or a disabled node.
    CMuteControl(PUNKNOWN Hal, ULONG Id, const FEATURE_ADDRESS& Address, BOOLEAN UnchangedIsSuccess);
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    const char* ClassName() const override { return "CMuteControl"; }
    BOOLEAN IsMute() const override { return TRUE; }
    // Takes (TRUE) or releases (FALSE) one hold; the first hold mutes, the last release unmutes. The count
    // changes whatever the request answers.
    NTSTATUS MuteHold(BOOLEAN On);
    LONG HoldCount() const { return m_lHoldCount; }

  private:
    // With bKeepOnFailure clear a hold whose request failed is given back (the caller keeps no level).
    NTSTATUS Hold(BOOLEAN On, BOOLEAN bKeepOnFailure);
    NTSTATUS SendMute(LONG Value);
    void SetLed(BOOLEAN On);

    LONG m_lHoldCount;
    BOOLEAN m_bDeviceMuted; // what the device last took
    FAST_MUTEX m_Mutex;
    BOOLEAN m_bUnchangedIsSuccess;
};

typedef enum _SELECTOR_MAP
{
    SELECTOR_MAP_T4A0 = 1, // 1 -> 2, 4 -> 1, 7 -> 3, 8/9 -> 4
    SELECTOR_MAP_T4C0,     // 1..11 accepted, always input 1
} SELECTOR_MAP;

class CSelectorControl : public CFeatureControl
{
  public:
    CSelectorControl(PUNKNOWN Hal, ULONG Id, const FEATURE_ADDRESS& Address, SELECTOR_MAP Map);
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    const char* ClassName() const override { return "CSelectorControl"; }

  private:
    SELECTOR_MAP m_Map;
};

// The name of a mixer control type ("MasterVol" for 19, ...), or null.
const char* ControlNodeName(ULONG Id);

// The attenuation table's wire value for an attenuation in 1/100 dB.
USHORT AttenuationWireValue(LONG Attenuation);
