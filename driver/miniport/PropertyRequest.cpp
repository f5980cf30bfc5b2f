// The property handlers' shared pieces.
#include "PropertyRequest.h"

namespace
{

// Gives the property handlers their common steps: finding the miniport behind a request, checking
// a driver-settings request and laying out the answers. The miniport is found by querying the
// request's major target for one of its interfaces, and the reference is dropped again at once.
// The answer helpers write straight into the request's value without looking at its size, so a
// handler checks the size before it calls them.
template <class I> CMainMiniport* MiniportThrough(PPCPROPERTY_REQUEST pRequest, REFIID riid)
{
    I* pInterface = nullptr;
    if (!pRequest->MajorTarget ||
        !NT_SUCCESS(pRequest->MajorTarget->QueryInterface(riid, reinterpret_cast<PVOID*>(&pInterface))) ||
        !pInterface)
    {
        return nullptr;
    }
    // The cast has to start from the interface type that was queried, since the bases of one
    // object can sit at different addresses.
    CMainMiniport* pMiniport = static_cast<CMainMiniport*>(pInterface);
    pInterface->Release();
    return pMiniport;
}

} // namespace

CMainMiniport* TopologyMiniportOf(PPCPROPERTY_REQUEST pRequest)
{
    return MiniportThrough<IMiniportTopology>(pRequest, IID_IMiniportTopology);
}

CMainMiniport* WaveMiniportOf(PPCPROPERTY_REQUEST pRequest)
{
    return MiniportThrough<IMiniportWaveCyclic>(pRequest, IID_IMiniportWaveCyclic);
}

BOOLEAN ChannelOf(PPCPROPERTY_REQUEST pRequest, LONG* plChannel)
{
    if (!pRequest->Instance || pRequest->InstanceSize < sizeof(LONG))
        return FALSE;
    *plChannel = *static_cast<const LONG*>(pRequest->Instance);
    return TRUE;
}

NTSTATUS ReturnLong(PPCPROPERTY_REQUEST pRequest, LONG lValue)
{
    *static_cast<PLONG>(pRequest->Value) = lValue;
    pRequest->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
}

// Sets the answered size to the 40 bytes of the description, even when cbDescription announces
// more. A handler that adds a range calls AnswerSteppedRange afterwards, which raises the size to
// 72.
void AnswerDescription(PPCPROPERTY_REQUEST pRequest, ULONG ulAccess, ULONG ulType, ULONG cbDescription,
                       ULONG ulMembers)
{
    KSPROPERTY_DESCRIPTION* pDescription = static_cast<KSPROPERTY_DESCRIPTION*>(pRequest->Value);
    RtlZeroMemory(pDescription, sizeof(*pDescription));
    pDescription->AccessFlags = ulAccess;
    pDescription->DescriptionSize = cbDescription;
    pDescription->PropTypeSet.Set = KSPROPTYPESETID_General;
    pDescription->PropTypeSet.Id = ulType;
    pDescription->MembersListCount = ulMembers;
    pRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
}

void AnswerSteppedRange(PPCPROPERTY_REQUEST pRequest, const KSPROPERTY_STEPPING_LONG& Range)
{
    PUCHAR pValue = static_cast<PUCHAR>(pRequest->Value);
    // The members header starts at byte 40 and takes 16 bytes, so the range copied behind it fills
    // bytes 56 to 71.
    KSPROPERTY_MEMBERSHEADER* pHeader =
        reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(pValue + sizeof(KSPROPERTY_DESCRIPTION));
    pHeader->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    pHeader->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    pHeader->MembersCount = 1;
    pHeader->Flags = 0;
    RtlCopyMemory(pHeader + 1, &Range, sizeof(Range));
    pRequest->ValueSize = kVolumeDescriptionSize;
}

CMainMiniport* PrepareSettingsRequest(PPCPROPERTY_REQUEST pRequest, ULONG ulId, NTSTATUS* pStatus)
{
    *pStatus = STATUS_INVALID_PARAMETER;
    if (!pRequest || !pRequest->PropertyItem || pRequest->PropertyItem->Id != ulId ||
        !pRequest->PropertyItem->Set ||
        !IsEqualGUIDAligned(*pRequest->PropertyItem->Set, KSPROPSETID_DriverSettings))
    {
        return nullptr;
    }
    if (pRequest->Verb != KSPROPERTY_TYPE_GET && pRequest->Verb != KSPROPERTY_TYPE_SET)
        return nullptr;
    // An id that is not in the table keeps a minimum of 0, and then neither a short nor a null
    // value is refused here.
    ULONG ulMinimum = 0;
    for (ULONG i = 0; i < g_ulDriverSettingsItemCount; i++)
    {
        if (g_aDriverSettingsItems[i].Id == ulId)
            ulMinimum = g_aDriverSettingsItems[i].MinimumSize;
    }
    // The size is saved before a get clears it, because the check below still needs it. With
    // ValueSize at 0 a get that fails later answers no bytes; a handler that succeeds sets the
    // size itself.
    const ULONG ulSize = pRequest->ValueSize;
    if (pRequest->Verb == KSPROPERTY_TYPE_GET)
        pRequest->ValueSize = 0;
    if (ulSize < ulMinimum || (ulMinimum && !pRequest->Value))
        return nullptr;
    CMainMiniport* pMiniport = TopologyMiniportOf(pRequest);
    if (pMiniport)
        *pStatus = STATUS_SUCCESS;
    return pMiniport;
}
