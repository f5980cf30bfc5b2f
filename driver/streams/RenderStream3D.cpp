// A render stream's node properties: channel levels, frequency and the DirectSound 3D, EAX, I3DL2 and
// engine-control property traffic towards its engine buffer.
#include <string.h>

#include "Levels.h"
#include "RenderStream.h"
#include "WaveFilterTables.h"

namespace
{
// The engine's private control set; its item 6 carries a global reverb record.
DEFINE_GUID(kEngineControlSet, 0x24A4A6C0, 0x900D, 0x11D1, 0xB9, 0xD1, 0xD9, 0xD0, 0x9B, 0xDE, 0x7E, 0x20);
// Matched together with the set's GUID in BufferPropertyLocked and BufferPropertySupportLocked.
// The same item number in another set goes to the engine buffer instead.
constexpr ULONG kGlobalReverbItem = 6;
// The reverb record plus one trailing ULONG. BufferPropertyLocked reads word 12 of the value
// (bytes 48 to 51), and this size covers that read as long as the record is at least 48 bytes
// long.
constexpr ULONG kGlobalReverbValueBytes = sizeof(GlobalReverbParams) + 4;
constexpr ULONG kDs3dKsRecordBytes = 60; // the kernel-streaming layout: the record without its size word

NTSTATUS ToStatus(HRESULT hr)
{
    return EngineResultToStatus(hr);
}
} // namespace

// Stores the level in one of the two level arrays, then pushes the combination of both arrays to
// the engine buffer. The pointer must be m_alLevel or m_alLevel2, and the caller holds the owner's
// mutex.
NTSTATUS CRenderStream::ApplyChannelLevel(LONG* pl, LONG lChannel, LONG lLevel)
{
    // A mono stream counts as two channels, so channel 1 is accepted there too. The clamp to 8
    // matches the length of the level arrays.
    ULONG ulCount = m_Format.nChannels > 2 ? m_Format.nChannels : 2;
    if (ulCount > 8)
    {
        ulCount = 8;
    }
    if (lChannel == -1)
    {
        for (ULONG i = 0; i < ulCount; i++)
        {
            pl[i] = lLevel;
        }
    }
    else
    {
        // A channel the stream does not have is refused.
        if (lChannel < 0 || static_cast<ULONG>(lChannel) >= ulCount)
        {
            return STATUS_INVALID_PARAMETER;
        }
        // With 4, 6 or 8 channels the switch below overwrites channel 2 and up from the front
        // pair, so a level set on one of those does not last. Example with 6 channels and a front
        // pair of 0 and -6 dB: channels 2, 3 and 4 get 0 and channel 5 gets -6 dB.
        pl[lChannel] = lLevel;
        LONG lFront = pl[0] > pl[1] ? pl[0] : pl[1];
        // Counts without a case (2, 3, 5 and 7) keep their other channels as they are.
        switch (ulCount)
        {
        case 4:
            pl[2] = pl[0];
            pl[3] = pl[1];
            break;
        case 6:
            pl[4] = pl[0];
            pl[5] = pl[1];
            pl[2] = pl[3] = lFront;
            break;
        case 8:
            pl[6] = pl[4] = pl[0];
            pl[7] = pl[5] = pl[1];
            pl[2] = pl[3] = lFront;
            break;
        }
    }
    // Without an engine buffer the level is just stored and the call still succeeds.
    if (m_pSoundBuffer)
    {
        // The whole range is sent again, because setting one front channel may have moved its
        // followers as well. Both member arrays are read here, not the array that was passed in,
        // so the other node's level stays in effect.
        for (ULONG i = 0; i < ulCount; i++)
        {
            m_pSoundBuffer->SetChannelVolume(static_cast<LONG>(i), DbToLinear(m_alLevel[i], m_alLevel2[i]));
        }
    }
    return STATUS_SUCCESS;
}

// Every node property of the stream runs under the owner's mutex, as SetState and SetFormat do: it may
// create the engine buffer (and for a 3D buffer take another buffer's voice), and the 3D sets may rebuild
// the engine's graph or free a listener.

NTSTATUS CRenderStream::SetChannelLevel(LONG lChannel, LONG lLevel)
{
    LockOwner();
    const NTSTATUS status = ApplyChannelLevel(m_alLevel, lChannel, lLevel);
    UnlockOwner();
    return status;
}

// The same path as SetChannelLevel on the second array; ApplyChannelLevel combines the two.
NTSTATUS CRenderStream::SetChannelLevel2(LONG lChannel, LONG lLevel)
{
    LockOwner();
    const NTSTATUS status = ApplyChannelLevel(m_alLevel2, lChannel, lLevel);
    UnlockOwner();
    return status;
}

NTSTATUS CRenderStream::SetFrequency(ULONG ulHz)
{
    LockOwner();
    // The result is not needed: the pointer test below decides, and without a buffer the call
    // returns STATUS_UNSUCCESSFUL.
    EnsureSoundBuffer();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (m_pSoundBuffer)
    {
        status = m_pSoundBuffer->SetFrequency(ulHz);
        if (NT_SUCCESS(status))
        {
            // Stored after the buffer accepted it, so a refused rate leaves GetFrequency's answer
            // unchanged.
            m_ulFrequency = ulHz;
        }
    }
    UnlockOwner();
    return status;
}

// Zero means that no frequency was set yet; the format's sample rate is then cached and returned.
ULONG CRenderStream::GetFrequency()
{
    if (!m_ulFrequency)
    {
        m_ulFrequency = m_Format.nSamplesPerSec;
    }
    return m_ulFrequency;
}

// Returns the interface with a reference that the caller must release. The owner's mutex must be
// held, since EnsureSoundBuffer may create the buffer here.
IDsDriverPropertySet* CRenderStream::BufferPropertySet()
{
    if (!NT_SUCCESS(EnsureSoundBuffer()) || !m_pSoundBuffer)
    {
        return nullptr;
    }
    IDsDriverPropertySet* pSet = nullptr;
    if (!NT_SUCCESS(
            m_pSoundBuffer->QueryInterface(IID_IDsDriverPropertySet, reinterpret_cast<PVOID*>(&pSet))))
    {
        return nullptr;
    }
    return pSet;
}

NTSTATUS CRenderStream::DirectSound3DProperty(PPCPROPERTY_REQUEST pRequest, ULONG ulListener,
                                              ULONG ulNodeKind)
{
    if (!pRequest || !pRequest->PropertyItem)
    {
        return STATUS_INVALID_PARAMETER;
    }
    LockOwner();
    // Set before the request is carried out, because BufferPropertySupportLocked reports no access
    // at all for a stream that is not 3D. The flag stays set even when the request then fails.
    m_b3D = 1;
    // A support query is tested first, so a verb that also carries a get or set bit is still
    // answered as a query. That path takes the set from the property item and ignores the listener
    // flag and the node kind.
    const NTSTATUS status = (pRequest->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
                                ? BufferPropertySupportLocked(pRequest)
                                : DirectSound3DPropertyLocked(pRequest, ulListener, ulNodeKind);
    UnlockOwner();
    return status;
}

NTSTATUS CRenderStream::DirectSound3DPropertyLocked(PPCPROPERTY_REQUEST pRequest, ULONG ulListener,
                                                    ULONG ulNodeKind)
{
    IDsDriverPropertySet* pSet = BufferPropertySet();
    if (!pSet)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // Stays the answer for another node kind, an id above 8, instance data shorter than 4 bytes,
    // or a verb with neither get nor set.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG ulId = pRequest->PropertyItem->Id;
    if (ulNodeKind == WAVE_NODE_3D && ulId <= 8 && (pRequest->InstanceSize >= 4 || !pRequest->Instance))
    {
        DSPROPERTY property;
        // The set follows the listener flag, not the GUID in the property item.
        property.Set = ulListener ? DSPROPSETID_DirectSound3DListener : DSPROPSETID_DirectSound3DBuffer;
        property.Id = ulId;
        property.Flags = pRequest->PropertyItem->Flags;
        property.InstanceId =
            pRequest->Instance && pRequest->InstanceSize >= 4 ? *static_cast<PULONG>(pRequest->Instance) : 0;
        if (ulId == 0)
        {
            // The DirectSound record has a size word that the kernel-streaming value has not.
            ULONG aulRecord[16] = {64};
            // The local record has 16 words: word 0 holds its size, 64, and words 1 to 15 take the
            // caller's 60 bytes. This check comes before both copies, so neither runs past the end
            // of the caller's value.
            if (pRequest->ValueSize < kDs3dKsRecordBytes || !pRequest->Value)
            {
                status = STATUS_BUFFER_TOO_SMALL;
            }
            else if (pRequest->Verb & KSPROPERTY_TYPE_GET)
            {
                ULONG cbReturned = 0;
                status = pSet->Get(&property, nullptr, 0, aulRecord, sizeof(aulRecord), &cbReturned);
                if (NT_SUCCESS(status))
                {
                    memcpy(pRequest->Value, &aulRecord[1], kDs3dKsRecordBytes);
                    pRequest->ValueSize = kDs3dKsRecordBytes;
                }
            }
            else if (pRequest->Verb & KSPROPERTY_TYPE_SET)
            {
                memcpy(&aulRecord[1], pRequest->Value, kDs3dKsRecordBytes);
                status = pSet->Set(&property, nullptr, 0, aulRecord, sizeof(aulRecord));
            }
        }
        else if (pRequest->Verb & KSPROPERTY_TYPE_GET)
        {
            ULONG cbReturned = 0;
            status = pSet->Get(&property, nullptr, 0, pRequest->Value, pRequest->ValueSize, &cbReturned);
            // Only what the buffer wrote goes back to the caller.
            if (SUCCEEDED(status))
            {
                // The size can shrink but not grow: a 12-byte answer in a 16-byte value leaves 12,
                // while a reported count of 20 would leave 16.
                pRequest->ValueSize = cbReturned < pRequest->ValueSize ? cbReturned : pRequest->ValueSize;
            }
        }
        else if (pRequest->Verb & KSPROPERTY_TYPE_SET)
        {
            status = pSet->Set(&property, nullptr, 0, pRequest->Value, pRequest->ValueSize);
        }
    }
    pSet->Release();
    return ToStatus(status);
}

// The pointers are checked before the lock is taken; the locked body dereferences the item and its
// set without testing them again. A nonzero ulSet writes, zero reads.
NTSTATUS CRenderStream::BufferProperty(PPCPROPERTY_REQUEST pRequest, ULONG ulSet)
{
    if (!pRequest || !pRequest->PropertyItem || !pRequest->PropertyItem->Set)
    {
        return STATUS_INVALID_PARAMETER;
    }
    LockOwner();
    const NTSTATUS status = BufferPropertyLocked(pRequest, ulSet);
    UnlockOwner();
    return status;
}

NTSTATUS CRenderStream::BufferPropertyLocked(PPCPROPERTY_REQUEST pRequest, ULONG ulSet)
{
    // Refused until Set3D or a DirectSound 3D request has marked the stream.
    if (!m_b3D)
    {
        return STATUS_UNSUCCESSFUL;
    }
    const PCPROPERTY_ITEM& item = *pRequest->PropertyItem;
    // The global reverb belongs to the owner, not to this stream's buffer, so this branch finishes
    // without creating an engine buffer. It can be set but not read.
    if (IsEqualGUID(*item.Set, kEngineControlSet) && item.Id == kGlobalReverbItem)
    {
        if (!ulSet)
        {
            return STATUS_UNSUCCESSFUL;
        }
        if (pRequest->ValueSize < kGlobalReverbValueBytes || !pRequest->Value)
        {
            return STATUS_BUFFER_TOO_SMALL;
        }
        IGlobalReverb* pReverb = m_pMiniport ? m_pMiniport->GlobalReverb() : nullptr;
        if (pReverb)
        {
            // The word behind the record selects the last argument: nonzero passes 3, zero passes
            // 2.
            const ULONG* pul = static_cast<const ULONG*>(pRequest->Value);
            // The engine keeps the values whatever it answers (a stopped engine applies them at its start).
            pReverb->SetEnvironment(static_cast<const GlobalReverbParams*>(pRequest->Value), pul[12] ? 3 : 2);
        }
        return STATUS_SUCCESS;
    }
    IDsDriverPropertySet* pSet = BufferPropertySet();
    if (!pSet)
    {
        return STATUS_UNSUCCESSFUL;
    }
    DSPROPERTY property;
    property.Set = *item.Set;
    property.Id = item.Id;
    property.Flags = item.Flags;
    // Instance data that is missing or shorter than 4 bytes counts as instance 0 here, whereas
    // DirectSound3DPropertyLocked refuses short data.
    property.InstanceId =
        pRequest->Instance && pRequest->InstanceSize >= 4 ? *static_cast<PULONG>(pRequest->Instance) : 0;
    HRESULT hr;
    if (ulSet)
    {
        hr = pSet->Set(&property, nullptr, 0, pRequest->Value, pRequest->ValueSize);
    }
    else
    {
        ULONG cbReturned = 0;
        hr = pSet->Get(&property, nullptr, 0, pRequest->Value, pRequest->ValueSize, &cbReturned);
        // Only what the buffer wrote goes back to the caller.
        if (SUCCEEDED(hr))
        {
            pRequest->ValueSize = cbReturned < pRequest->ValueSize ? cbReturned : pRequest->ValueSize;
        }
    }
    pSet->Release();
    return ToStatus(hr);
}

NTSTATUS CRenderStream::BufferPropertySupport(PPCPROPERTY_REQUEST pRequest)
{
    LockOwner();
    const NTSTATUS status = BufferPropertySupportLocked(pRequest);
    UnlockOwner();
    return status;
}

// Checks its own arguments, because BufferPropertySupport calls it without any test. The caller
// holds the mutex.
NTSTATUS CRenderStream::BufferPropertySupportLocked(PPCPROPERTY_REQUEST pRequest)
{
    if (!pRequest || !pRequest->PropertyItem || !pRequest->PropertyItem->Set)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (pRequest->ValueSize < 4 || !pRequest->Value)
    {
        return STATUS_UNSUCCESSFUL;
    }
    const PCPROPERTY_ITEM& item = *pRequest->PropertyItem;
    ULONG ulAccess = 0;
    // A stream that is not 3D answers successfully with no access bits, and no engine buffer is
    // created for the question.
    if (!m_b3D)
    {
        ulAccess = 0;
    }
    else if (IsEqualGUID(*item.Set, kEngineControlSet) && item.Id == kGlobalReverbItem)
    {
        // No get bit, in line with BufferPropertyLocked, which refuses to read this item.
        ulAccess = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET;
    }
    else
    {
        IDsDriverPropertySet* pSet = BufferPropertySet();
        if (!pSet)
        {
            return STATUS_UNSUCCESSFUL;
        }
        ULONG ulSupport = 0;
        const HRESULT hr = pSet->QuerySupport(*item.Set, item.Id, &ulSupport);
        pSet->Release();
        if (FAILED(hr))
        {
            return ToStatus(hr);
        }
        // Translates the DirectSound support bits into verb bits: an item with get support alone
        // yields BASICSUPPORT and GET.
        ulAccess = KSPROPERTY_TYPE_BASICSUPPORT |
                   ((ulSupport & DSPROPERTY_SUPPORT_GET) ? KSPROPERTY_TYPE_GET : 0) |
                   ((ulSupport & DSPROPERTY_SUPPORT_SET) ? KSPROPERTY_TYPE_SET : 0);
    }
    // The answer's shape depends on the room given: a full description when it fits, otherwise
    // just the access word, for which the check above ensured 4 bytes. Clearing the structure also
    // sets its members list count to 0, so DescriptionSize is the size of the structure alone.
    if (pRequest->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION))
    {
        KSPROPERTY_DESCRIPTION* pDescription = static_cast<KSPROPERTY_DESCRIPTION*>(pRequest->Value);
        memset(pDescription, 0, sizeof(*pDescription));
        pDescription->AccessFlags = ulAccess;
        pDescription->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        pDescription->PropTypeSet.Set = KSPROPTYPESETID_General;
        pDescription->PropTypeSet.Id = 11;
        pDescription->PropTypeSet.Flags = 0;
        pRequest->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    }
    else
    {
        *static_cast<PULONG>(pRequest->Value) = ulAccess;
        pRequest->ValueSize = 4;
    }
    return STATUS_SUCCESS;
}
