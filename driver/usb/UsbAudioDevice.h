// CUsbAudioDevice: the common base of the chip device classes. It holds the registry switches, the control
// lists, the function record, the capability table with its three private properties, the chip version and
// the adapter power state, and serves IUsbAudioDevice and IAdapterPowerManagement for the adapter.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "AdapterCommon.h"
#include "ChipDevice.h"
#include "ControlNode.h"
#include "IHalUsb.h"
#include "ProcessingNodeBase.h"
#include "PoolTag.h"

// The maker's product whose extended functions are all offered.
#define HANDSET_FULL_FEATURE_DEVICE_ID 0x1234
#define HANDSET_FULL_FEATURE_MASK 0x6F

// Pool tag of the list heads.
#define USBAUDIODEVICE_TAG_LISTS PoolTag("HALB")

// Lists kept per audio function (only function 0 is used).
#define USBAUDIODEVICE_LISTS 3

// Private property ids answered by the capability nodes.
#define CAPABILITY_PROPERTY_LIST 42
#define CAPABILITY_PROPERTY_MASKS 43
#define CAPABILITY_PROPERTY_SELECT 44

// A line or node switch read from a "Disable..." registry value.
typedef struct _SWITCH_NODE
{
    BOOLEAN On;
    ULONG Id;
    struct _SWITCH_NODE* Next;
} SWITCH_NODE, *PSWITCH_NODE;

// The head of one list, a separate allocation as the lists are kept.
typedef struct _SWITCH_LIST_HEAD
{
    PSWITCH_NODE First;
} SWITCH_LIST_HEAD;

typedef struct _CONTROL_LIST_HEAD
{
    CControlNode* First; // each node holds one reference of the list
} CONTROL_LIST_HEAD;

class CUsbAudioDevice : public IUsbAudioChip,
                        public IUsbAudioDevice,
                        public IAdapterPowerManagement,
                        public CUnknown
{
  public:
    DECLARE_STD_UNKNOWN();
    // ulPoolTag: the chip class's tag, used for its switches.
    CUsbAudioDevice(PUNKNOWN pUnknownOuter, ULONG ulPoolTag);
    ~CUsbAudioDevice() override;

    // IUsbAudioChip
    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, const HARDWARE_ID* HardwareId) override;
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream) override;
    NTSTATUS SetNonPcmMode(BOOLEAN On, ULONG Phase) override;
    NTSTATUS SetMuteLed(BOOLEAN On) override;
    NTSTATUS DispatchIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp) override;
    NTSTATUS InitChip() override;
    NTSTATUS RestoreRegisters() override;
    NTSTATUS CreateStreams() override;
    // One slot serves IUsbAudioChip and IUsbAudioDevice (the same name and arguments): a chip class passes
    // the state to its pipes and answers 0; the base has no pipes and answers 0.
    NTSTATUS SetPipeState(ULONG ulState) override;

    // IUsbAudioDevice
    NTSTATUS Reserved(PVOID pArgument1, PVOID pArgument2) override;
    NTSTATUS GetFunctionCount(PULONG pulCount) override;
    NTSTATUS RegisterCapabilityHandlers(ULONG ulFunction, PVOID pIgnored) override;
    NTSTATUS GetFunctionInfo(ULONG ulFunction, AUDIO_FUNCTION_INFO* pInfo) override;
    BOOLEAN IsLineEnabled(ULONG ulFunction, ULONG ulId) override;
    BOOLEAN IsNodeEnabled(ULONG ulFunction, ULONG ulId) override;
    NTSTATUS FindControlNode(ULONG ulFunction, ULONG ulNodeId, CONTROL_NODE_INFO* pInfo) override;
    NTSTATUS GetDeviceProperty(ULONG ulId, PULONG pulValue) override;

    // IAdapterPowerManagement
    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // The answers of the three capability properties (op SETTING_READ or SETTING_WRITE).
    NTSTATUS ListCapabilities(ULONG ulOperation, PVOID pBlock, ULONG cbBlock);
    NTSTATUS ListMasks(ULONG ulOperation, PVOID pBlock, ULONG cbBlock);
    NTSTATUS SelectCapability(ULONG ulOperation, PVOID pBlock, ULONG cbBlock);

    DEVICE_POWER_STATE PowerState() const { return m_PowerState; }
    // The base as a chip part sees it (CChipPart::Attach).
    IChipContext* ChipContext() { return &m_Context; }

  protected:
    // A switch whose registry value (4 bytes) turns it on when 0 and off when anything else; an absent value
    // (or no name) keeps the default. Pushed at the head of the function's list; null when out of memory.
    PSWITCH_NODE CreateSwitchNode(BOOLEAN bLine, ULONG ulFunction, ULONG ulId, BOOLEAN bDefaultOn,
                                  PCWSTR pwszValueName);
    // Pushes a control node (the list takes over the caller's reference).
    void AddControlNode(ULONG ulFunction, CControlNode* pNode);
    CControlNode* FindControl(ULONG ulFunction, ULONG ulId);
    // Calls each node's resend (Reset) in list order; the first failure ends it.
    NTSTATUS ResendControlList(ULONG ulFunction);
    PHALUSB Hal();
    PDEVICE_OBJECT DeviceObject() const { return m_pDeviceObject; }

    PUNKNOWN m_pOuter; // no reference
    DEVICE_POWER_STATE m_PowerState;
    ULONG m_ulFunctionCount;
    ULONG m_ulChipVersion;
    SWITCH_LIST_HEAD* m_apLineSwitches[USBAUDIODEVICE_LISTS];
    SWITCH_LIST_HEAD* m_apNodeSwitches[USBAUDIODEVICE_LISTS];
    CONTROL_LIST_HEAD* m_apControlLists[USBAUDIODEVICE_LISTS];
    AUDIO_FUNCTION_INFO m_FunctionInfo;
    CAPABILITY_TABLE m_CapabilityTable;
    ULONG m_ulSelectedEntry;
    ULONG m_ulSelectedRow;
    IProcessingNode* m_apCapabilityNodes[3]; // ids 42, 44, 43
    ULONG m_ulPoolTag;
    PDEVICE_OBJECT m_pDeviceObject;

  private:
    // IChipContext over the base's lists and records (function 0).
    class CContext : public IChipContext
    {
      public:
        explicit CContext(CUsbAudioDevice* pDevice) : m_pDevice(pDevice) {}
        PUNKNOWN GetHal() override;
        PDEVICE_OBJECT GetDeviceObject() override { return m_pDevice->m_pDeviceObject; }
        NTSTATUS AddSwitch(BOOLEAN Node, ULONG Id, BOOLEAN DefaultOn, PCWSTR ValueName) override;
        BOOLEAN IsLineEnabled(ULONG Id) override { return m_pDevice->IsLineEnabled(0, Id); }
        BOOLEAN IsNodeEnabled(ULONG Id) override { return m_pDevice->IsNodeEnabled(0, Id); }
        void AddControlNode(CControlNode* Node) override { m_pDevice->AddControlNode(0, Node); }
        CControlNode* FindControlNode(ULONG Id) override { return m_pDevice->FindControl(0, Id); }
        AUDIO_FUNCTION_INFO* GetFunctionInfo() override { return &m_pDevice->m_FunctionInfo; }
        CAPABILITY_TABLE* GetCapabilityTable() override { return &m_pDevice->m_CapabilityTable; }
        void SetChipVersion(ULONG ChipVersion) override { m_pDevice->m_ulChipVersion = ChipVersion; }

      private:
        CUsbAudioDevice* m_pDevice;
    };
    friend class CContext;
    CContext m_Context;

    NTSTATUS AllocateListHeads();
    void FreeLists();
    static PSWITCH_NODE FindSwitch(SWITCH_LIST_HEAD* pHead, ULONG ulId);
    ULONG CapabilityListBytes() const;
    NTSTATUS WriteCapabilityList(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, BOOLEAN bMasks);
    static NTSTATUS ListCallback(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, PVOID pContext);
    static NTSTATUS MasksCallback(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, PVOID pContext);
    static NTSTATUS SelectCallback(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, PVOID pContext);
};
