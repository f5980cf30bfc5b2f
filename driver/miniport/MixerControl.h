// Mixer controls: the value record behind every topology node. A control holds one or two channel values,
// persists them by name in the registry and forwards each change to the processing nodes bound to it: first
// the device's own control node, then the nodes other objects register.
#pragma once

#include <ntddk.h>

#include "ProcessingNode.h"
#include "PoolTag.h"

#define MIXER_CONTROL_TAG PoolTag("TOPO")

// Where the controls of one list persist their values.
typedef NTSTATUS (*PFN_PERSIST_MIXER_VALUE)(struct MIXER_PERSISTENCE* pContext, ULONG ulOperation,
                                            LONG lChannel, PLONG plData, PCWSTR pwszBaseName);
struct MIXER_PERSISTENCE
{
    PFN_PERSIST_MIXER_VALUE pfnPersist;
    PDEVICE_OBJECT pDeviceObject;
    ULONG ulInstance; // the audio-function index
};

struct MIXER_BINDING
{
    ULONG ulType;
    IProcessingNode* pNode; // one reference
    MIXER_BINDING* pNext;
};

// A control with one channel keeps its second value unused; ulChannels says which kind it is (a value of -1
// is a level like any other).
struct CMixerControl
{
    LONG Value[2];
    CMixerControl* pNext;
    MIXER_PERSISTENCE* pPersistence;
    MIXER_BINDING* pBindings;
    LONG lNodeId; // -1 for a control without a topology node
    LONG lType;
    ULONG ulChannels; // 1 or 2

    BOOLEAN IsStereo() const { return ulChannels == 2; }

    // Channel 0 or -1: the left (or only) value; 1: the right value of a two-channel control (nothing on a
    // one-channel control); other channels do nothing. Every bound node gets the value in list order; the
    // first failure stops the set and nothing is stored. Persisted on success.
    NTSTATUS SetValue(LONG lValue, LONG lChannel);
    // Binds a node (one reference) and hands it the current values.
    NTSTATUS Bind(IProcessingNode* pNode);
    // The 32-byte record: the first bound node's parameter block (zeros when it has none), the control type
    // in word 0, word 2 cleared for a one-channel control. STATUS_UNSUCCESSFUL without a node that answers.
    NTSTATUS GetNodeValue(ULONG* pulRecord);
    // The bound node that answered GetNodeValue last (for the range of a volume).
    IProcessingNode* FirstBinding() const { return pBindings ? pBindings->pNode : nullptr; }
};

#define MIXER_NODE_VALUE_WORDS 8

// Creates a control: values from the initial value, the device node bound when given (its flag 0 makes a
// one-channel control, else bStereo decides), the stored values read over them and handed to the device node.
NTSTATUS CreateMixerControl(MIXER_PERSISTENCE* pPersistence, LONG lType, LONG lNodeId,
                            IProcessingNode* pDeviceNode, BOOLEAN bHasDeviceInfo, ULONG ulDeviceFlag,
                            BOOLEAN bStereo, LONG lInitial, CMixerControl** ppControl);
void DeleteMixerControl(CMixerControl* pControl);
// Deletes every control of the list.
void DeleteMixerControls(CMixerControl* pList);

// STATUS_INVALID_PARAMETER when the list has no control of the type.
NTSTATUS FindNodeByType(CMixerControl* pList, LONG lType, CMixerControl** ppControl);
// The control of a topology node (never the node-less one), or null.
CMixerControl* FindControlByNode(CMixerControl* pList, ULONG ulNodeId);
// Channel 0 or -1: Value[0]; 1: Value[1]; other: -1.
LONG GetNodeChannelValue(const CMixerControl* pControl, LONG lChannel);

// Value name: base name, the instance in decimal when non-zero, then "L" for channel 0 or "R" for channel 1
// (channel -1 adds nothing); four bytes through AccessSetting. STATUS_UNSUCCESSFUL without a device object or
// a base name.
NTSTATUS PersistMixerControlValue(MIXER_PERSISTENCE* pContext, ULONG ulOperation, LONG lChannel, PLONG plData,
                                  PCWSTR pwszBaseName);
// The registry value name of a control type, or null.
PCWSTR MixerValueName(LONG lType);
