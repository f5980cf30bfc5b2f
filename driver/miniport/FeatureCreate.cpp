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
    // The non-delegating query asks the object itself, even when it is aggregated with an outer
    // unknown.
    const NTSTATUS ntStatus =
        pObject->NonDelegatingQueryInterface(IID_IProcessingNode, reinterpret_cast<PVOID*>(ppNode));
    if (!NT_SUCCESS(ntStatus))
    {
        *ppNode = nullptr;
        // After a failure pObject is gone, so the caller must not touch it again.
        delete pObject;
    }
    return ntStatus;
}

// Hands out a new object's node, loaded and registered for ulId. An object whose node cannot be had is
// gone, and there is nothing to hand out.
template <class T>
NTSTATUS PublishNode(T* pObject, IProcessingNode** ppNode, IMiniportPrivate* pMiniport, ULONG ulId)
{
    if (!pObject)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Success with *ppNode null is a possible result, so a caller that goes on to use the node
    // must test the pointer and not the status.
    if (!NT_SUCCESS(QueryNode(pObject, ppNode)))
        return STATUS_SUCCESS;
    // Load comes before registration, so the stored settings have been read by the time the
    // miniport knows the node. Its status is not passed on: the node is registered even when there
    // is no engine to apply the settings to.
    pObject->Load(pMiniport);
    pMiniport->RegisterNode(ulId, *ppNode, 1);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS FeatureEngine(IMiniportPrivate* pMiniport, ISoundEngine** ppEngine)
{
    *ppEngine = nullptr;
    NTSTATUS ntStatus = pMiniport ? pMiniport->GetSoundEngine(ppEngine) : STATUS_UNSUCCESSFUL;
    // A success that yields no engine is turned into a failure, so callers need to test only the
    // status.
    if (!NT_SUCCESS(ntStatus) || !*ppEngine)
        return NT_SUCCESS(ntStatus) ? STATUS_UNSUCCESSFUL : ntStatus;
    return STATUS_SUCCESS;
}

NTSTATUS CreateChannelVolumes(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                              PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter, ULONG ulChannelMask)
{
    PAGED_CODE();
    *ppNode = nullptr;
    const NTSTATUS ntStatus = PublishNode(new (NonPagedPool, CHANNEL_VOLUMES_POOL_TAG)
                                              CChannelVolumes(pOuter, pDeviceObject, ulChannelMask),
                                          ppNode, pMiniport, KSPROPERTY_SETTINGS_CHANNEL_VOLUMES);
    // The status alone does not prove that there is a node. The ids 20 and 19 are the control
    // types that CChannelVolumes::SetParam takes as master mute and master level, so the one node
    // serves them besides its settings property.
    if (*ppNode)
    {
        pMiniport->RegisterNode(20, *ppNode, 0);
        pMiniport->RegisterNode(19, *ppNode, 0);
    }
    return ntStatus;
}

NTSTATUS CreateUpmixSettings(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                             PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter)
{
    PAGED_CODE();
    *ppNode = nullptr;
    return PublishNode(new (NonPagedPool, UPMIX_SETTINGS_POOL_TAG) CUpmixSettings(pOuter, pDeviceObject),
                       ppNode, pMiniport, KSPROPERTY_SETTINGS_UPMIX);
}

NTSTATUS CreateSpeakerManagement(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                                 PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter)
{
    PAGED_CODE();
    *ppNode = nullptr;
    return PublishNode(new (NonPagedPool, SPEAKER_MANAGEMENT_POOL_TAG)
                           CSpeakerManagement(pOuter, pDeviceObject),
                       ppNode, pMiniport, KSPROPERTY_SETTINGS_SPEAKER_MANAGEMENT);
}

NTSTATUS CreateTarvel(IProcessingNode** ppNode, IMiniportPrivate* pMiniport, PDEVICE_OBJECT pDeviceObject,
                      PUNKNOWN pOuter, CCaptureClient* pClient)
{
    PAGED_CODE();
    *ppNode = nullptr;
    ULONG ulSupport = 0;
    // Absent, the preset 0 (no voice changer) stands.
    AccessSetting(pDeviceObject, SETTING_READ, &ulSupport, sizeof(ulSupport), SETTING_KARAOKE_SUPPORT);
    // Leaves before anything is allocated, so the capture client has not been handed to an object
    // yet.
    if (!ulSupport)
        return STATUS_NOT_SUPPORTED;
    CTarvel* p = new (NonPagedPool, TARVEL_POOL_TAG) CTarvel(pOuter, pDeviceObject, pClient);
    if (!p)
        return STATUS_NOT_SUPPORTED;
    // Unlike in PublishNode, a failed Load is fatal here: the node is queried only after Load
    // succeeds, and either failure takes the same cleanup path below.
    NTSTATUS ntStatus = p->Load(pMiniport);
    if (NT_SUCCESS(ntStatus))
        ntStatus = p->NonDelegatingQueryInterface(IID_IProcessingNode, reinterpret_cast<PVOID*>(ppNode));
    // The client must be taken back before the delete, while the object still exists to give it
    // up. *ppNode is cleared so that the caller never sees a pointer into the deleted object.
    if (!NT_SUCCESS(ntStatus))
    {
        // The client goes back to the caller, which deletes it once.
        p->TakeCaptureClient();
        *ppNode = nullptr;
        delete p;
        return ntStatus;
    }
    pMiniport->RegisterNode(KSPROPERTY_SETTINGS_VOICE_EFFECT, *ppNode, 1);
    // Id 21 is registered only when there is a capture client; without one the node answers just
    // the voice-effect property. From here on the client stays with the object.
    if (pClient)
        pMiniport->RegisterNode(21, *ppNode, 0);
    return STATUS_SUCCESS;
}
