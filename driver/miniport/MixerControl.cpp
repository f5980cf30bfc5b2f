// Mixer controls: values, bindings and persistence.
#include "MixerControl.h"

#include "Settings.h"
#include "TopologyFilterTables.h"

// Keeps each mixer control's values in step with the processing nodes bound to it and with its
// registry values. CreateMixerControl seeds a control, reads the stored values over the seed and
// hands them to the device node. After that a change goes through SetValue, which asks the bound
// nodes first, then updates the control and writes the registry through the persistence callback.
// Value names come from the control type, so a type outside the name table works but is not
// persisted. Each binding owns one node reference, which DeleteMixerControl gives back.
PCWSTR MixerValueName(LONG lType)
{
    if (lType < 0 || lType >= LONG(CONTROL_TYPES))
        return nullptr;
    return MIXER_VALUE_NAMES[lType];
}

// Reads and writes share this path, so both build the same name. With base name "X", instance 12
// and channel 1 the value is "X12R"; with instance 0 and channel -1 it is just "X".
NTSTATUS PersistMixerControlValue(MIXER_PERSISTENCE* pContext, ULONG ulOperation, LONG lChannel, PLONG plData,
                                  PCWSTR pwszBaseName)
{
    PAGED_CODE();
    if (!pContext || !pContext->pDeviceObject || !pwszBaseName || !plData)
        return STATUS_UNSUCCESSFUL;
    WCHAR awszName[64];
    ULONG n = 0;
    // Cutting the base name at 40 characters keeps the buffer large enough: 40, at most 10 digits,
    // one channel letter and the terminator make 52 of 64.
    for (; pwszBaseName[n] && n < 40; n++)
        awszName[n] = pwszBaseName[n];
    if (pContext->ulInstance)
    {
        // Ten digits hold the largest ULONG, 4294967295. The digits come out lowest first, so 12
        // is collected as '2', '1' and the second loop turns it round.
        WCHAR awszDigits[10];
        ULONG ulDigits = 0;
        for (ULONG v = pContext->ulInstance; v; v /= 10)
            awszDigits[ulDigits++] = WCHAR(u'0' + v % 10);
        while (ulDigits)
            awszName[n++] = awszDigits[--ulDigits];
    }
    if (lChannel == 0)
        awszName[n++] = u'L';
    else if (lChannel == 1)
        awszName[n++] = u'R';
    awszName[n] = 0;
    return AccessSetting(pContext->pDeviceObject, ulOperation, plData, sizeof(LONG), awszName);
}

namespace
{

// The callers ignore a failure here, so a control without a name or a persistence context simply
// lives in memory.
NTSTATUS Persist(CMixerControl* pControl, ULONG ulOperation, LONG lChannel, PLONG plData)
{
    PCWSTR pwszName = MixerValueName(pControl->lType);
    MIXER_PERSISTENCE* pContext = pControl->pPersistence;
    if (!pwszName || !pContext || !pContext->pfnPersist)
        return STATUS_UNSUCCESSFUL;
    return pContext->pfnPersist(pContext, ulOperation, lChannel, plData, pwszName);
}

} // namespace

NTSTATUS CreateMixerControl(MIXER_PERSISTENCE* pPersistence, LONG lType, LONG lNodeId,
                            IProcessingNode* pDeviceNode, BOOLEAN bHasDeviceInfo, ULONG ulDeviceFlag,
                            BOOLEAN bStereo, LONG lInitial, CMixerControl** ppControl)
{
    PAGED_CODE();
    *ppControl = nullptr;
    CMixerControl* pControl = static_cast<CMixerControl*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CMixerControl), MIXER_CONTROL_TAG));
    if (!pControl)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing also leaves pNext and pBindings null, which the list walks, FirstBinding and the
    // delete loop rely on.
    RtlZeroMemory(pControl, sizeof(*pControl));
    pControl->Value[0] = pControl->Value[1] = lInitial;
    pControl->pPersistence = pPersistence;
    pControl->lNodeId = lNodeId;
    pControl->lType = lType;
    // Two channels is the starting point, and only the device-info branch below can lower it.
    // Without device info bStereo is not looked at.
    pControl->ulChannels = 2;
    if (bHasDeviceInfo)
    {
        if (pDeviceNode)
        {
            MIXER_BINDING* pBinding = static_cast<MIXER_BINDING*>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(MIXER_BINDING), MIXER_CONTROL_TAG));
            if (!pBinding)
            {
                ExFreePoolWithTag(pControl, MIXER_CONTROL_TAG);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            pBinding->ulType = ULONG(lType);
            pBinding->pNode = pDeviceNode;
            pBinding->pNext = nullptr;
            // This reference belongs to the binding and is released in DeleteMixerControl; the
            // caller keeps its own.
            pDeviceNode->AddRef();
            pControl->pBindings = pBinding;
        }
        const ULONG ulFlag = pDeviceNode ? ulDeviceFlag : (bStereo ? 1 : 0);
        if (ulFlag == 0)
            pControl->ulChannels = 1;
    }

    // The stored values, each handed to the device node (whose answer does not stop the start).
    IProcessingNode* pNode = pControl->FirstBinding();
    // Absent values keep the control's default; a node that refuses it stays as the device has it.
    Persist(pControl, SETTING_READ, pControl->IsStereo() ? 0 : -1, &pControl->Value[0]);
    // The node gets the address of the control's own value, so a value it adjusts is the one the
    // control starts with. The null pointer stands for the channel that is not being set.
    if (pNode)
        pNode->SetParam(&pControl->Value[0], nullptr, ULONG(lType));
    if (pControl->IsStereo())
    {
        Persist(pControl, SETTING_READ, 1, &pControl->Value[1]);
        if (pNode)
            pNode->SetParam(nullptr, &pControl->Value[1], ULONG(lType));
    }
    *ppControl = pControl;
    return STATUS_SUCCESS;
}

// Frees the control without unlinking it, so a caller that deletes one control of a list must take
// it out first.
void DeleteMixerControl(CMixerControl* pControl)
{
    if (!pControl)
        return;
    while (MIXER_BINDING* pBinding = pControl->pBindings)
    {
        // The head moves on before the binding is freed, because pNext is gone afterwards.
        pControl->pBindings = pBinding->pNext;
        pBinding->pNode->Release();
        ExFreePoolWithTag(pBinding, MIXER_CONTROL_TAG);
    }
    ExFreePoolWithTag(pControl, MIXER_CONTROL_TAG);
}

void DeleteMixerControls(CMixerControl* pList)
{
    while (pList)
    {
        // The next pointer is read first, since deleting the control frees the memory that holds
        // it.
        CMixerControl* pNext = pList->pNext;
        DeleteMixerControl(pList);
        pList = pNext;
    }
}

NTSTATUS CMixerControl::SetValue(LONG lValue, LONG lChannel)
{
    PAGED_CODE();
    if (lChannel != 0 && lChannel != -1 && lChannel != 1)
        return STATUS_SUCCESS;
    if (lChannel == 1 && !IsStereo())
        return STATUS_SUCCESS;
    const BOOLEAN bRight = lChannel == 1;
    // A node may change the value it is given (a selector that takes only some inputs); what it leaves is
    // what is stored.
    LONG lLocal = lValue;
    for (MIXER_BINDING* p = pBindings; p; p = p->pNext)
    {
        // All nodes share lLocal, so a value changed by one node is what the next one in the list
        // receives.
        const NTSTATUS ntStatus = bRight ? p->pNode->SetParam(nullptr, &lLocal, ULONG(lType))
                                         : p->pNode->SetParam(&lLocal, nullptr, ULONG(lType));
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    // Channels 0 and -1 both land in Value[0]. On a two-channel control -1 therefore changes only
    // the left value, and it is stored under the "L" name.
    Value[bRight ? 1 : 0] = lLocal;
    // A failed write only leaves the stored value behind; the change applies all the same.
    Persist(this, SETTING_WRITE, bRight ? 1 : (IsStereo() ? 0 : -1), &Value[bRight ? 1 : 0]);
    return STATUS_SUCCESS;
}

NTSTATUS CMixerControl::Bind(IProcessingNode* pNode)
{
    PAGED_CODE();
    if (!pNode)
        return STATUS_UNSUCCESSFUL;
    MIXER_BINDING* pBinding = static_cast<MIXER_BINDING*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(MIXER_BINDING), MIXER_CONTROL_TAG));
    if (!pBinding)
        return STATUS_INSUFFICIENT_RESOURCES;
    pBinding->ulType = ULONG(lType);
    pBinding->pNode = pNode;
    pBinding->pNext = nullptr;
    pNode->AddRef();
    // ppTail points at the link to fill, so an empty list needs no special case. Appending keeps
    // the earliest binding first, and that is the node FirstBinding returns and GetNodeValue asks.
    MIXER_BINDING** ppTail = &pBindings;
    while (*ppTail)
        ppTail = &(*ppTail)->pNext;
    *ppTail = pBinding;
    // The new node starts with the current values; a one-channel control has no right value to give.
    LONG alValue[2] = {Value[0], Value[1]};
    // The node works on copies, so it cannot alter the control's values here. Its answer is
    // ignored: a node that refuses them stays bound.
    pNode->SetParam(&alValue[0], IsStereo() ? &alValue[1] : nullptr, ULONG(lType));
    return STATUS_SUCCESS;
}

NTSTATUS CMixerControl::GetNodeValue(ULONG* pulRecord)
{
    RtlZeroMemory(pulRecord, MIXER_NODE_VALUE_WORDS * sizeof(ULONG));
    IProcessingNode* pNode = FirstBinding();
    NTSTATUS ntStatus = STATUS_UNSUCCESSFUL;
    if (pNode)
    {
        ntStatus = pNode->GetParam(pulRecord, MIXER_NODE_VALUE_WORDS * sizeof(ULONG));
        // A node that fails may already have written part of the record, so it is cleared again.
        if (!NT_SUCCESS(ntStatus))
            RtlZeroMemory(pulRecord, MIXER_NODE_VALUE_WORDS * sizeof(ULONG));
    }
    // This runs on failure too, so the caller gets the control type even when no node answered.
    pulRecord[0] = ULONG(lType);
    if (!IsStereo())
        pulRecord[2] = 0;
    return ntStatus;
}

NTSTATUS FindNodeByType(CMixerControl* pList, LONG lType, CMixerControl** ppControl)
{
    for (CMixerControl* p = pList; p; p = p->pNext)
    {
        if (p->lType == lType)
        {
            *ppControl = p;
            return STATUS_SUCCESS;
        }
    }
    *ppControl = nullptr;
    return STATUS_INVALID_PARAMETER;
}

CMixerControl* FindControlByNode(CMixerControl* pList, ULONG ulNodeId)
{
    // Node-less controls carry -1, so this id must not match them. The sign test in the loop keeps
    // out other negative ids as well, which would otherwise compare as large unsigned numbers.
    if (ulNodeId == ULONG(-1))
        return nullptr;
    for (CMixerControl* p = pList; p; p = p->pNext)
    {
        if (p->lNodeId >= 0 && ULONG(p->lNodeId) == ulNodeId)
            return p;
    }
    return nullptr;
}

// The -1 for an unknown channel can also be a real level, so the result alone does not tell the
// two apart.
LONG GetNodeChannelValue(const CMixerControl* pControl, LONG lChannel)
{
    if (lChannel == 0 || lChannel == -1)
        return pControl->Value[0];
    if (lChannel == 1)
        return pControl->Value[1];
    return -1;
}
