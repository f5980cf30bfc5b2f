// The feature objects' create functions.
#include "FeatureObjects.h"

#include "CaptureClient.h"
#include "SettingNames.h"
#include "Settings.h"

namespace
{

// Queries the new object for its node into *ppNode (the reference the caller keeps); the object is destroyed
// when that fails.
template <class T> NTSTATUS QueryNode(T* pObject, IProcessingNode** ppNode)
{
    // On success the query's reference is the one the caller receives through ppNode.
    const NTSTATUS ntStatus =
        pObject->NonDelegatingQueryInterface(IID_IProcessingNode, reinterpret_cast<PVOID*>(ppNode));
    if (!NT_SUCCESS(ntStatus))
    {
        *ppNode = nullptr;
        delete pObject;
    }
    return ntStatus;
}

} // namespace

// Makes the object, queries its node, loads its settings and registers it. Only a failed
// allocation returns an error, so a caller must also test *ppNode for null.
NTSTATUS CreateChannelVolumes(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                              PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter, ULONG ulChannelMask)
{
    // Pageable code: it must be called below DISPATCH_LEVEL.
    PAGED_CODE();
    *ppNode = nullptr;
    CChannelVolumes* p =
        new (NonPagedPool, CHANNEL_VOLUMES_POOL_TAG) CChannelVolumes(pOuter, pDeviceObject, ulChannelMask);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // QueryNode has already deleted p and nulled *ppNode here, so p must not be touched; the
    // result is still STATUS_SUCCESS.
    if (!NT_SUCCESS(QueryNode(p, ppNode)))
        return STATUS_SUCCESS;
    // Settings are loaded before registration, so the miniport is not handed a node that is still
    // unloaded.
    p->Load(pMiniport);
    // One node is registered under three ids, the last argument being 1 for the first and 0 for
    // the other two.
    pMiniport->RegisterNode(FEATURE_ID_CHANNEL_VOLUMES, *ppNode, 1);
    pMiniport->RegisterNode(20, *ppNode, 0);
    pMiniport->RegisterNode(19, *ppNode, 0);
    return STATUS_SUCCESS;
}

NTSTATUS CreateUpmixSettings(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                             PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter)
{
    PAGED_CODE();
    *ppNode = nullptr;
    CUpmixSettings* p = new (NonPagedPool, UPMIX_SETTINGS_POOL_TAG) CUpmixSettings(pOuter, pDeviceObject);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // As in CreateChannelVolumes, a failed query gives success with a null node.
    if (!NT_SUCCESS(QueryNode(p, ppNode)))
        return STATUS_SUCCESS;
    p->Load(pMiniport);
    pMiniport->RegisterNode(FEATURE_ID_UPMIX, *ppNode, 1);
    return STATUS_SUCCESS;
}

NTSTATUS CreateSpeakerManagement(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                                 PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter)
{
    PAGED_CODE();
    *ppNode = nullptr;
    CSpeakerManagement* p =
        new (NonPagedPool, SPEAKER_MANAGEMENT_POOL_TAG) CSpeakerManagement(pOuter, pDeviceObject);
    if (!p)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Success with a null node here too; p is already gone.
    if (!NT_SUCCESS(QueryNode(p, ppNode)))
        return STATUS_SUCCESS;
    p->Load(pMiniport);
    pMiniport->RegisterNode(FEATURE_ID_SPEAKER_MANAGEMENT, *ppNode, 1);
    return STATUS_SUCCESS;
}

// Unlike the other create functions, this one reports each failure in its status. On every error
// return pClient still belongs to the caller; on success the new object keeps it.
NTSTATUS CreateTarvel(IProcessingNode** ppNode, IMiniportPrivate* pMiniport, PDEVICE_OBJECT pDeviceObject,
                      PUNKNOWN pOuter, CCaptureClient* pClient)
{
    PAGED_CODE();
    *ppNode = nullptr;
    ULONG ulSupport = 0;
    // Absent, the preset 0 (no voice changer) stands.
    AccessSetting(pDeviceObject, SETTING_READ, &ulSupport, sizeof(ulSupport), SETTING_KARAOKE_SUPPORT);
    // Returns before anything is allocated, leaving *ppNode null.
    if (!ulSupport)
        return STATUS_NOT_SUPPORTED;
    CTarvel* p = new (NonPagedPool, TARVEL_POOL_TAG) CTarvel(pOuter, pDeviceObject, pClient);
    // A failed allocation gives the same status as an unsupported feature, not
    // STATUS_INSUFFICIENT_RESOURCES.
    if (!p)
        return STATUS_NOT_SUPPORTED;
    // Load's status counts here: if it fails, the query is skipped and the cleanup below runs for
    // either failure.
    NTSTATUS ntStatus = p->Load(pMiniport);
    if (NT_SUCCESS(ntStatus))
        ntStatus = p->NonDelegatingQueryInterface(IID_IProcessingNode, reinterpret_cast<PVOID*>(ppNode));
    if (!NT_SUCCESS(ntStatus))
    {
        // The client goes back to the caller, which deletes it once.
        p->TakeCaptureClient();
        *ppNode = nullptr;
        // Must follow TakeCaptureClient, or the client would be deleted along with the object and
        // then again by the caller.
        delete p;
        return ntStatus;
    }
    // Registered only once loading and the query have both succeeded; id 21 is added only when
    // there is a capture client.
    pMiniport->RegisterNode(FEATURE_ID_VOICE_EFFECT, *ppNode, 1);
    if (pClient)
        pMiniport->RegisterNode(21, *ppNode, 0);
    return STATUS_SUCCESS;
}
