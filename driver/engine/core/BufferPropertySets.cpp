// The property sets of a 3D sound buffer (IDsDriverPropertySet): the listener part (DirectSound 3D
// listener and speaker configuration) and the buffer part (everything else), and the buffer's 3D update.
#include <string.h>

#include "EaxListener.h"
#include "FloatScope.h"
#include "ListenerEnvironment.h"
#include "Panning.h"
#include "PropertySetIds.h"
#include "SoundBuffer.h"
#include "SoundEngine.h"
#include "Source3D.h"
#include "SourceEnvironment.h"

namespace
{
enum : ULONG
{
    SUPPORT_NONE = 0,
    SUPPORT_GET = DSPROPERTY_SUPPORT_GET,
    SUPPORT_SET = DSPROPERTY_SUPPORT_SET,
    SUPPORT_BOTH = DSPROPERTY_SUPPORT_GET | DSPROPERTY_SUPPORT_SET,
};

// Size of a DirectSound 3D listener item (0: unknown).
ULONG ListenerItemSize(ULONG ulId)
{
    // Indexed by property id. Item 3 is 24 bytes because the front and top vectors travel
    // together; ids 7 and 8 are single words that have no field in DS3DLISTENER.
    static const ULONG s[] = {sizeof(DS3DLISTENER), 12, 12, 24, 4, 4, 4, 4, 4};
    return ulId < 9 ? s[ulId] : 0;
}

ULONG BufferItemSize(ULONG ulId)
{
    // Item 3 is 8 bytes: the inside and outside cone angles are set as a pair, starting at
    // dwInsideConeAngle.
    static const ULONG s[] = {sizeof(DS3DBUFFER), 12, 12, 8, 12, 4, 4, 4, 4};
    return ulId < 9 ? s[ulId] : 0;
}

// Offsets of the DirectSound 3D buffer items in the record.
ULONG BufferItemOffset(ULONG ulId)
{
    // The index is not checked here, so callers first make sure that BufferItemSize returned a
    // nonzero size for the id.
    static const ULONG o[] = {0,
                              offsetof(DS3DBUFFER, vPosition),
                              offsetof(DS3DBUFFER, vVelocity),
                              offsetof(DS3DBUFFER, dwInsideConeAngle),
                              offsetof(DS3DBUFFER, vConeOrientation),
                              offsetof(DS3DBUFFER, lConeOutsideVolume),
                              offsetof(DS3DBUFFER, flMinDistance),
                              offsetof(DS3DBUFFER, flMaxDistance),
                              offsetof(DS3DBUFFER, dwMode)};
    return o[ulId];
}

ULONG ListenerItemOffset(ULONG ulId)
{
    // Covers ids 0 to 6 only. Batch (7) and allocation (8) are not fields of the record, so
    // callers have to deal with them before asking for an offset.
    static const ULONG o[] = {0,
                              offsetof(DS3DLISTENER, vPosition),
                              offsetof(DS3DLISTENER, vVelocity),
                              offsetof(DS3DLISTENER, vOrientFront),
                              offsetof(DS3DLISTENER, flDistanceFactor),
                              offsetof(DS3DLISTENER, flRolloffFactor),
                              offsetof(DS3DLISTENER, flDopplerFactor)};
    return o[ulId];
}

ULONG Eax2ListenerSize(ULONG ulItem)
{
    // Item 0 carries no data and serves to commit deferred values, item 1 is the whole record, and
    // the others are one word. The caller checks the upper limit of the item number.
    return ulItem == 0 ? 0 : ulItem == 1 ? sizeof(EAX2_LISTENER) : 4;
}
ULONG Eax2BufferSize(ULONG ulItem)
{
    return ulItem == 0 ? 0 : ulItem == 1 ? sizeof(EAX2_BUFFER) : 4;
}
ULONG I3DL2BufferSize(ULONG ulId)
{
    // Items 1 and 2 take two words each. The caller checks the upper limit of the id.
    return ulId == 0 ? sizeof(I3DL2_BUFFER) : ulId <= 2 ? 8 : 4;
}

BOOL FiniteWords(const void* p, ULONG cb)
{
    const float* pf = static_cast<const float*>(p);
    // Looks at whole words only; up to three trailing bytes are left unchecked.
    for (ULONG i = 0; i < cb / 4; i++)
    {
        if (!FiniteFloat(pf[i]))
        {
            return FALSE;
        }
    }
    return TRUE;
}

// The float values of an I3DL2 listener item (all twelve for item 0) are finite; the millibel words
// (room, room HF, reflections, reverb) are integers and any value is taken.
BOOL FiniteI3DL2Listener(const void* p, ULONG ulId)
{
    const ULONG kIntegerWords = (1u << 0) | (1u << 1) | (1u << 5) | (1u << 7);
    const UCHAR* pb = static_cast<const UCHAR*>(p);
    // Item n is word n - 1 of the record, while the data holds that word alone. Item 6 maps to
    // word 5, which is in the mask and passes with any value; item 3 maps to word 2 and has to be
    // finite. Item 0 walks words 0 to 11.
    ULONG ulFirst = ulId ? ulId - 1 : 0, ulCount = ulId ? 1 : 12;
    for (ULONG i = 0; i < ulCount; i++)
    {
        if (!(kIntegerWords & (1u << (ulFirst + i))) && !FiniteWords(pb + i * 4, 4))
        {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The buffer's 3D update

ULONG CSoundBuffer::Source3DUpdate(const LISTENER3D_VIEW& listener)
{
    // The returned change bits decide which inputs of the source environment are refreshed below.
    // A buffer without an environment keeps the gain that this update computed.
    ULONG ulFlags = m_Src3D.Update(listener, m_pEngine->Settings()->m_fSourceScale);
    CSourceEnvironmentBase* pEnvironment = m_pSourceEnvironment;
    if (!pEnvironment)
    {
        return ulFlags;
    }
    if (ulFlags & CHANGE_DISTANCE)
    {
        pEnvironment->SetDistance(static_cast<float>(m_Src3D.m_dDistance));
    }
    if ((ulFlags & CHANGE_ANGLES) && pEnvironment->Model() == SOURCE_ENV_EAX2)
    {
        // At distance zero there is no direction to give, so the zero vector stands. Otherwise
        // only the horizontal part counts: y stays 0 and the vector is held to unit length.
        float afDirection[3] = {0.0f, 0.0f, 0.0f};
        if (m_Src3D.m_dDistance != 0.0)
        {
            afDirection[0] = m_Src3D.m_Components.x / 2.0f;
            afDirection[2] = m_Src3D.m_Components.z / 2.0f;
            ClampToUnitLength(afDirection);
        }
        pEnvironment->SetDirection(afDirection);
    }
    if ((ulFlags & (CHANGE_CONE_ANGLE | CHANGE_CONE_ATTENUATION | CHANGE_LEVEL)) && pEnvironment->Model() > 7)
    {
        float flInside = static_cast<float>(m_Src3D.m_Applied.dwInsideConeAngle);
        float flOutside = static_cast<float>(m_Src3D.m_Applied.dwOutsideConeAngle);
        float flAngle = m_Src3D.ConeAngle();
        // Runs from 0 inside the inner cone to 1 outside the outer one: with cones of 60 and 120,
        // an angle of 90 gives 0.5. The two comparisons come first, so the division happens only
        // when the angle lies strictly between the cones, and equal cones cannot divide by zero.
        float flFactor = flAngle <= flInside    ? 0.0f
                         : flAngle >= flOutside ? 1.0f
                                                : (flAngle - flInside) / (flOutside - flInside);
        pEnvironment->SetConeFactor(flFactor);
    }
    // Property sets can change the environment while the geometry stands still, so HasChanges also
    // leads here. CHANGE_LEVEL is then added to the result, otherwise Update3DLocked could see no
    // flags and skip the new gain.
    if ((ulFlags & CHANGE_LEVEL) || pEnvironment->HasChanges())
    {
        pEnvironment->Commit();
        float flGain = MillibelsToGain(static_cast<float>(pEnvironment->DirectLevel())) *
                       m_Src3D.m_fLinearGain * 65535.0f;
        // Limits the gain to 0..0xFFFF before the conversion, as a float beyond the range of ULONG
        // has no defined result. A product of 0.5 gives 32767; a NaN fails both comparisons and
        // ends as 0.
        m_Src3D.m_ul3DGain = flGain >= 65535.0f ? 0xFFFF : flGain > 0.0f ? static_cast<ULONG>(flGain) : 0;
        return ulFlags | CHANGE_LEVEL;
    }
    return ulFlags;
}

// Needs the render lock, which RunPending3D and Update3D take around it. It recomputes the source
// against its listener and passes the result to the voice.
void CSoundBuffer::Update3DLocked()
{
    // Whoever runs the update takes the pending sets with it.
    m_pEngine->Clear3DPending(this);
    // Tested after the pending mark is cleared, so a buffer that is not 3D does not stay marked.
    if (!m_ul3D)
    {
        return;
    }
    CListener3D* pListener = m_pEngine->FindListener(m_ulListenerId);
    // The head listener is the fallback when no listener has the bound id. A listener that is
    // found replaces the record, the right vector and the change flags, and the rest of the view
    // stays as HeadListener filled it.
    LISTENER3D_VIEW view = HeadListener();
    if (pListener)
    {
        // Uses the applied record, not the set one, so deferred listener values have no effect
        // until they are applied.
        view.pRecord = &pListener->Applied();
        view.right = pListener->Right();
        view.ulChanges = pListener->Changes();
    }
    ULONG ulFlags = Source3DUpdate(view);
    // No change bits means that the voice already has these values, so it is left alone.
    if (!ulFlags)
    {
        return;
    }
    SOURCE3D_PARAMETERS& s = m_Source3D;
    // The whole block is refreshed whichever bit was set, and before the voice parameters are
    // applied.
    s.ulMode = m_Src3D.m_Applied.dwMode;
    s.ulGain = m_Src3D.m_ul3DGain;
    s.ulDoppler = m_Src3D.m_ulDoppler;
    s.lAzimuth = m_Src3D.m_lAzimuthIndex;
    s.lElevation = m_Src3D.m_lElevationIndex;
    s.ulFront = m_Src3D.m_ulFront;
    s.ulRear = m_Src3D.m_ulRear;
    s.ulNearField = m_Src3D.m_ulNearField;
    s.ulNearGain = m_Src3D.m_ulNearGain;
    s.ulFarGain = m_Src3D.m_ulFarGain;
    // Every caller runs the update (float arithmetic) inside its floating-point save.
    ApplyVoiceParametersSaved();
}

void CSoundBuffer::RunPending3D()
{
    m_pEngine->LockRender();
    // Tested under the lock because Buffer3DSet stores its item and marks the buffer under the
    // same lock; a set is thus seen complete or left for a later run.
    if (m_ul3DPending)
    {
        Update3DLocked();
    }
    m_pEngine->UnlockRender();
}

// Binds the buffer to the listener with this id and updates at once, whether or not a set is
// pending. It takes the render lock itself, so the property handlers call it after releasing
// theirs.
void CSoundBuffer::Update3D(ULONG ulInstanceId)
{
    // Under the lock: the listener's apply step reads the binding.
    m_pEngine->LockRender();
    m_ulListenerId = ulInstanceId;
    Update3DLocked();
    m_pEngine->UnlockRender();
}

// ---------------------------------------------------------------------------------------------------------
// Listener part

HRESULT CSoundBuffer::CListenerPropertySet::ListenerGet(PDSPROPERTY p, PVOID pData, ULONG cbData,
                                                        PULONG pcbReturned)
{
    // PAGED_CODE asserts that the caller runs at an IRQL where page faults are allowed, that is at
    // APC_LEVEL or below.
    PAGED_CODE();
    if (IsEqualGUID(p->Set, DSPROPSETID_DirectSoundSpeakerConfig))
    {
        if (p->Id != 0)
        {
            return E_NOTIMPL;
        }
        if (cbData < 4)
        {
            return E_INVALIDARG;
        }
        *static_cast<PULONG>(pData) = m_pBuffer->m_pEngine->CurrentSpeakerConfig();
        *pcbReturned = 4;
        return S_OK;
    }
    if (!IsEqualGUID(p->Set, DSPROPSETID_DirectSound3DListener))
    {
        return S_FALSE; // not the listener part's
    }
    ULONG cb = ListenerItemSize(p->Id);
    // Allocation can only be set, and it has no offset in the record, so it has to leave before
    // the copy below.
    if (!cb || p->Id == DSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION)
    {
        return E_NOTIMPL;
    }
    // A larger buffer is accepted; only cb bytes are written and reported.
    if (cbData < cb)
    {
        return E_INVALIDARG;
    }
    CListener3D* pListener = m_pBuffer->m_pEngine->FindListener(p->InstanceId);
    if (!pListener)
    {
        return E_FAIL;
    }
    // The batch state is kept beside the record in the listener, so it cannot go through the
    // offset table.
    if (p->Id == DSPROPERTY_DIRECTSOUND3DLISTENER_BATCH)
    {
        *static_cast<PULONG>(pData) = pListener->Deferred();
    }
    else if (p->Id == DSPROPERTY_DIRECTSOUND3DLISTENER_ORIENTATION)
    {
        // Two vectors of 12 bytes fill exactly the 24 bytes that the size table demands for this
        // item.
        D3DVECTOR aOrientation[2];
        pListener->GetOrientation(&aOrientation[0], &aOrientation[1]);
        memcpy(pData, aOrientation, sizeof(aOrientation));
    }
    else
    {
        // Reads the set record, so a caller gets back what it last set even while the listener is
        // deferring changes.
        memcpy(pData, reinterpret_cast<const UCHAR*>(&pListener->SetRecord()) + ListenerItemOffset(p->Id),
               cb);
    }
    *pcbReturned = cb;
    return S_OK;
}

// S_FALSE tells PropertySet to go on to the buffer's own sets, while another result ends the
// request. A listener item is merged into a copy of the record, checked there, and then handed to
// the matching setter.
HRESULT CSoundBuffer::CListenerPropertySet::ListenerSet(PDSPROPERTY p, PVOID pData, ULONG cbData)
{
    PAGED_CODE();
    if (IsEqualGUID(p->Set, DSPROPSETID_DirectSoundSpeakerConfig))
    {
        if (p->Id != 0)
        {
            return E_NOTIMPL;
        }
        if (cbData < 4)
        {
            return E_INVALIDARG;
        }
        return m_pBuffer->m_pEngine->ChangeSpeakerConfig(*static_cast<PULONG>(pData));
    }
    if (!IsEqualGUID(p->Set, DSPROPSETID_DirectSound3DListener))
    {
        return S_FALSE;
    }
    ULONG cb = ListenerItemSize(p->Id);
    if (!cb)
    {
        return E_NOTIMPL;
    }
    if (cbData < cb)
    {
        return E_INVALIDARG;
    }
    // Handled before the lookup, because the listener to be added does not exist yet. A nonzero
    // word adds the listener with this instance id, zero removes it.
    if (p->Id == DSPROPERTY_DIRECTSOUND3DLISTENER_ALLOCATION)
    {
        ULONG ulOk = *static_cast<PULONG>(pData) ? m_pBuffer->m_pEngine->AddListener(p->InstanceId)
                                                 : m_pBuffer->m_pEngine->RemoveListener(p->InstanceId);
        return ulOk ? S_OK : E_FAIL;
    }
    CListener3D* pListener = m_pBuffer->m_pEngine->FindListener(p->InstanceId);
    if (!pListener)
    {
        return E_FAIL;
    }
    if (p->Id == DSPROPERTY_DIRECTSOUND3DLISTENER_BATCH)
    {
        pListener->SetDeferred(*static_cast<PULONG>(pData));
        return S_OK;
    }
    // Works on a copy, so a rejected value leaves the listener as it was. Item 3 overwrites 24
    // bytes from vOrientFront, which covers vOrientTop as well.
    DS3DLISTENER record = pListener->SetRecord();
    memcpy(reinterpret_cast<UCHAR*>(&record) + ListenerItemOffset(p->Id), pData, cb);
    // Item 0 has just copied the caller's dwSize over this field; the true size is put back before
    // the check.
    record.dwSize = sizeof(DS3DLISTENER);
    if (!ValidListenerRecord(record))
    {
        return E_INVALIDARG;
    }
    switch (p->Id)
    {
    case DSPROPERTY_DIRECTSOUND3DLISTENER_ALL:
        pListener->SetAll(record);
        break;
    case DSPROPERTY_DIRECTSOUND3DLISTENER_POSITION:
        pListener->SetPosition(record.vPosition);
        break;
    case DSPROPERTY_DIRECTSOUND3DLISTENER_VELOCITY:
        pListener->SetVelocity(record.vVelocity);
        break;
    case DSPROPERTY_DIRECTSOUND3DLISTENER_ORIENTATION:
        pListener->SetOrientation(record.vOrientFront, record.vOrientTop);
        break;
    case DSPROPERTY_DIRECTSOUND3DLISTENER_DISTANCEFACTOR:
        pListener->SetDistanceFactor(record.flDistanceFactor);
        break;
    case DSPROPERTY_DIRECTSOUND3DLISTENER_ROLLOFFFACTOR:
        pListener->SetRolloffFactor(record.flRolloffFactor);
        break;
    // Reached by the Doppler item (6) alone: ids 7 and 8 have returned above, and larger ids have
    // no size.
    default:
        pListener->SetDopplerFactor(record.flDopplerFactor);
        break;
    }
    return S_OK;
}

ULONG CSoundBuffer::CListenerPropertySet::ListenerSupport(REFGUID set, ULONG ulId)
{
    if (IsEqualGUID(set, DSPROPSETID_DirectSound3DListener))
    {
        // Id 8 is allocation, which ListenerGet refuses, so it is offered for setting only.
        return ulId <= 7 ? SUPPORT_BOTH : ulId == 8 ? SUPPORT_SET : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_DirectSoundSpeakerConfig))
    {
        return ulId == 0 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    return SUPPORT_NONE;
}

// ---------------------------------------------------------------------------------------------------------
// Buffer part

HRESULT CSoundBuffer::PropertyGet(PDSPROPERTY p, PVOID pData, ULONG cbData, PULONG pcbReturned)
{
    PAGED_CODE();
    // The listener part is asked first; only its S_FALSE lets the request reach the sets below.
    HRESULT hr = m_PropertySet.ListenerGet(p, pData, cbData, pcbReturned);
    if (hr != S_FALSE)
    {
        return hr;
    }
    const GUID& set = p->Set;
    if (IsEqualGUID(set, DSPROPSETID_DirectSound3DBuffer))
    {
        ULONG cb = BufferItemSize(p->Id);
        if (!cb)
        {
            return E_NOTIMPL;
        }
        if (cbData < cb)
        {
            return E_INVALIDARG;
        }
        // Copies from the set record, so a get straight after a set returns the new value although
        // the 3D update may still be pending.
        memcpy(pData, reinterpret_cast<const UCHAR*>(&m_Src3D.m_Set) + BufferItemOffset(p->Id), cb);
        *pcbReturned = cb;
        return S_OK;
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax20Listener) || IsEqualGUID(set, DSPROPSETID_I3DL2Listener) ||
        IsEqualGUID(set, DSPROPSETID_Eax10Listener) || IsEqualGUID(set, DSPROPSETID_Eax20Buffer) ||
        IsEqualGUID(set, DSPROPSETID_I3DL2Buffer) || IsEqualGUID(set, DSPROPSETID_Eax10Buffer))
    {
        return EnvironmentGet(p, pData, cbData, pcbReturned);
    }
    if (IsEqualGUID(set, DSPROPSETID_VoiceManager) || IsEqualGUID(set, DSPROPSETID_VoiceManager2))
    {
        ULONG ulValue;
        switch (p->Id)
        {
        case 0:
            ulValue = m_pEngine->VoiceStealMode();
            // The steal mode can be read as a single byte as well as a full word; the other items
            // need four bytes.
            if (cbData == 1)
            {
                *static_cast<PUCHAR>(pData) = static_cast<UCHAR>(ulValue);
                *pcbReturned = 1;
                return S_OK;
            }
            break;
        case 1:
            ulValue = m_ulPriority;
            break;
        case 2:
            ulValue = m_ulVoiceState;
            break;
        default:
            return E_NOTIMPL;
        }
        if (cbData < 4)
        {
            return E_INVALIDARG;
        }
        *static_cast<PULONG>(pData) = ulValue;
        *pcbReturned = 4;
        return S_OK;
    }
    if (IsEqualGUID(set, DSPROPSETID_SourceExtent))
    {
        SOURCE_EXTENT extent;
        m_Src3D.GetExtent(&extent);
        // Sizes and offsets by id: whole record, box, orientation pair, near-field word. The id
        // has to be checked against 3 before either table is indexed.
        static const ULONG s[] = {sizeof(SOURCE_EXTENT), 24, 24, 4};
        static const ULONG o[] = {0, offsetof(SOURCE_EXTENT, box), offsetof(SOURCE_EXTENT, front),
                                  offsetof(SOURCE_EXTENT, ulNearField)};
        if (p->Id > 3)
        {
            return E_NOTIMPL;
        }
        if (cbData < s[p->Id])
        {
            return E_INVALIDARG;
        }
        memcpy(pData, reinterpret_cast<const UCHAR*>(&extent) + o[p->Id], s[p->Id]);
        *pcbReturned = s[p->Id];
        return S_OK;
    }
    if (IsEqualGUID(set, DSPROPSETID_EngineControl))
    {
        switch (p->Id)
        {
        case 0:
            if (cbData < sizeof(EngineVersionRecord))
            {
                return E_INVALIDARG;
            }
            // The byte count is written on success only, so a refused version request reports
            // nothing.
            hr = m_pEngine->GetVersionRecord(static_cast<EngineVersionRecord*>(pData));
            if (SUCCEEDED(hr))
            {
                *pcbReturned = sizeof(EngineVersionRecord);
            }
            return hr;
        case 1:
        // Item 9 returns the same value as the speaker configuration set, so both routes agree.
        case 9:
            if (cbData < 4)
            {
                return E_INVALIDARG;
            }
            *static_cast<PULONG>(pData) =
                p->Id == 1 ? m_pEngine->ControlWord() : m_pEngine->CurrentSpeakerConfig();
            *pcbReturned = 4;
            return S_OK;
        default:
            return E_NOTIMPL;
        }
    }
    return E_NOTIMPL;
}

// Stores one item and leaves the recalculation for later. CBufferPropertySet::Set calls it without
// saving the floating-point state, so no float arithmetic may be added here.
HRESULT CSoundBuffer::Buffer3DSet(PDSPROPERTY p, PVOID pData, ULONG cbData)
{
    PAGED_CODE();
    ULONG cb = BufferItemSize(p->Id);
    if (!cb)
    {
        return E_NOTIMPL;
    }
    if (cbData < cb)
    {
        return E_INVALIDARG;
    }
    // Taken only after the size check, since the offset table does not check its index.
    const ULONG ulOffset = BufferItemOffset(p->Id);
    // The item is read once, into this copy, which is checked and stored. The stored record holds only
    // checked items (its defaults and earlier sets), so checking the item checks the record it makes.
    DS3DBUFFER item;
    // The item lies at the start of the local record, not at its own field's offset; that is why
    // ValidBufferItem needs the id to know what it is looking at.
    memcpy(&item, pData, cb);
    if (!ValidBufferItem(p->Id, &item))
    {
        return E_INVALIDARG;
    }
    // The record and the binding under the render lock (a listener's apply step reads both); the update
    // waits for the next pass, or for the first reader of the 3D values before it.
    m_pEngine->LockRender();
    memcpy(reinterpret_cast<UCHAR*>(&m_Src3D.m_Set) + ulOffset, &item, cb);
    // An item 0 set brings the caller's dwSize along, so the true size is written back.
    m_Src3D.m_Set.dwSize = sizeof(DS3DBUFFER);
    // The id is not looked up here. If no listener has it when the update runs, the head listener
    // is used.
    m_ulListenerId = p->InstanceId;
    m_pEngine->Mark3DPending(this);
    m_pEngine->UnlockRender();
    return S_OK;
}

HRESULT CSoundBuffer::PropertySet(PDSPROPERTY p, PVOID pData, ULONG cbData)
{
    PAGED_CODE();
    // As in PropertyGet, S_FALSE means that the set belongs to neither listener group and the
    // search goes on.
    HRESULT hr = m_PropertySet.ListenerSet(p, pData, cbData);
    if (hr != S_FALSE)
    {
        return hr;
    }
    const GUID& set = p->Set;
    if (IsEqualGUID(set, DSPROPSETID_DirectSound3DBuffer))
    {
        return Buffer3DSet(p, pData, cbData);
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax20Listener) || IsEqualGUID(set, DSPROPSETID_I3DL2Listener) ||
        IsEqualGUID(set, DSPROPSETID_Eax10Listener) || IsEqualGUID(set, DSPROPSETID_Eax20Buffer) ||
        IsEqualGUID(set, DSPROPSETID_I3DL2Buffer) || IsEqualGUID(set, DSPROPSETID_Eax10Buffer))
    {
        return EnvironmentSet(p, pData, cbData);
    }
    if (IsEqualGUID(set, DSPROPSETID_SourceExtent))
    {
        static const ULONG s[] = {sizeof(SOURCE_EXTENT), 24, 24, 4};
        if (p->Id > 3)
        {
            return E_NOTIMPL;
        }
        // The near-field word may come in a larger buffer; the record and the two vector pairs
        // have to match their size exactly.
        if (p->Id == 3 ? cbData < 4 : cbData != s[p->Id])
        {
            return E_INVALIDARG;
        }
        // For item 0 the last four bytes are left out of the check, because the near-field value
        // is an integer and its bits need not form a finite float. Item 3 is that integer alone
        // and skips the check.
        if (p->Id != 3 && !FiniteWords(pData, s[p->Id] - (p->Id == 0 ? 4 : 0)))
        {
            return E_INVALIDARG;
        }
        m_pEngine->LockRender();
        switch (p->Id)
        {
        case 0:
            m_Src3D.SetExtent(*static_cast<const SOURCE_EXTENT*>(pData));
            break;
        case 1:
            m_Src3D.SetExtentBox(static_cast<const D3DVECTOR*>(pData));
            break;
        case 2:
            m_Src3D.SetOrientation(static_cast<const D3DVECTOR*>(pData)[0],
                                   static_cast<const D3DVECTOR*>(pData)[1]);
            break;
        default:
            m_Src3D.SetNearField(*static_cast<PULONG>(pData));
            break;
        }
        // Released before the rebuild and before Update3D, which takes the lock itself.
        m_pEngine->UnlockRender();
        if (!m_pEngine->MainBus())
        {
            return E_NOTIMPL;
        }
        hr = m_pEngine->RebuildOnce();
        if (FAILED(hr))
        {
            return hr;
        }
        // Runs after the rebuild and also binds the buffer to the listener named in the request.
        Update3D(p->InstanceId);
        return S_OK;
    }
    if (IsEqualGUID(set, DSPROPSETID_EngineControl))
    {
        switch (p->Id)
        {
        case 0:
            // A set needs the exact record size, while the matching get also accepts a larger
            // buffer.
            if (cbData != sizeof(EngineVersionRecord))
            {
                return E_INVALIDARG;
            }
            m_pEngine->SetVersionKey(static_cast<const EngineVersionRecord*>(pData));
            return S_OK;
        case 1:
            if (cbData != 4)
            {
                return E_INVALIDARG;
            }
            m_pEngine->SetControlWord(*static_cast<PULONG>(pData));
            return S_OK;
        case 9:
            if (cbData < 4)
            {
                return E_INVALIDARG;
            }
            return m_pEngine->ChangeSpeakerConfig(*static_cast<PULONG>(pData));
        default:
            return E_NOTIMPL;
        }
    }
    if (IsEqualGUID(set, DSPROPSETID_VoiceManager) || IsEqualGUID(set, DSPROPSETID_VoiceManager2))
    {
        switch (p->Id)
        {
        case 0: {
            if (cbData < 1)
            {
                return E_INVALIDARG;
            }
            // Four bytes are read as a full word; with another length only the first byte counts,
            // which matches the one-byte form of the get.
            ULONG ulMode = cbData == 4 ? *static_cast<PULONG>(pData) : *static_cast<PUCHAR>(pData);
            return m_pEngine->SetVoiceStealMode(ulMode);
        }
        case 1:
            if (cbData != 4)
            {
                return E_INVALIDARG;
            }
            m_ulPriority = *static_cast<PULONG>(pData);
            return S_OK;
        // The voice state (item 2) ends up here, as it can only be read.
        default:
            return E_NOTIMPL;
        }
    }
    return E_NOTIMPL;
}

ULONG CSoundBuffer::PropertySupport(REFGUID set, ULONG ulId)
{
    // Zero can mean a foreign set or an unknown item of a listener set. Going on is harmless in
    // the second case, because none of the sets below matches and the answer stays SUPPORT_NONE.
    ULONG ul = m_PropertySet.ListenerSupport(set, ulId);
    if (ul)
    {
        return ul;
    }
    // The EAX and I3DL2 sets are offered only while the engine has a main bus; the plain 3D buffer
    // set does not depend on it.
    ULONG ulGraph = m_pEngine->MainBus() ? 1 : 0;
    if (IsEqualGUID(set, DSPROPSETID_DirectSound3DBuffer))
    {
        return ulId <= 8 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax20Listener))
    {
        // The highest ids given for the environment sets have to stay equal to the limits in
        // EnvironmentGetLocked and EnvironmentSetLocked, or a caller would be promised items that
        // the handlers refuse.
        return ulGraph && ulId <= 15 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax20Buffer))
    {
        return ulGraph && ulId <= 14 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_I3DL2Listener))
    {
        return ulGraph && ulId <= 12 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_I3DL2Buffer))
    {
        return ulGraph && ulId <= 11 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax10Listener))
    {
        return ulGraph && ulId <= 4 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax10Buffer))
    {
        return ulGraph && ulId <= 1 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_VoiceManager) || IsEqualGUID(set, DSPROPSETID_VoiceManager2))
    {
        // Item 2, the voice state, is read-only, as PropertySet has no case for it.
        return ulId <= 1 ? SUPPORT_BOTH : ulId == 2 ? SUPPORT_GET : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_SourceExtent))
    {
        // Source extents are offered only while the engine is not on its float path.
        return !m_pEngine->FloatPath() && ulId <= 3 ? SUPPORT_BOTH : SUPPORT_NONE;
    }
    if (IsEqualGUID(set, DSPROPSETID_EngineControl))
    {
        switch (ulId)
        {
        case 0:
        case 1:
        case 5:
        case 9:
            return SUPPORT_BOTH;
        case 2:
            return SUPPORT_SET;
        case 3:
            return SUPPORT_GET;
        }
    }
    return SUPPORT_NONE;
}

// ---------------------------------------------------------------------------------------------------------
// EAX and I3DL2 sets: the engine switches its listener environment to the set's model first.

HRESULT CSoundBuffer::SelectModelFor(const GUID& set, CListenerEnvironment** ppListener,
                                     CSourceEnvironment** ppSource)
{
    // A listener set and its buffer set select the same model; whatever is neither EAX 2 nor I3DL2
    // takes the EAX 1 branch, so callers pass only the six environment sets.
    HRESULT hr;
    if (IsEqualGUID(set, DSPROPSETID_Eax20Listener) || IsEqualGUID(set, DSPROPSETID_Eax20Buffer))
    {
        hr = m_pEngine->SelectEax2Model();
    }
    else if (IsEqualGUID(set, DSPROPSETID_I3DL2Listener) || IsEqualGUID(set, DSPROPSETID_I3DL2Buffer))
    {
        hr = m_pEngine->SelectI3DL2Model();
    }
    else
    {
        hr = m_pEngine->SelectEax1Model();
    }
    // Whatever the reason for the failure, the caller is told that the set is not available.
    if (FAILED(hr))
    {
        return E_NOTIMPL;
    }
    *ppListener = m_pEngine->ListenerEnvironment();
    *ppSource = m_pSourceEnvironment ? m_pSourceEnvironment->Record() : nullptr;
    // Only the listener environment is required. *ppSource may be null along with S_OK, and the
    // buffer sets check for that themselves.
    return *ppListener ? S_OK : E_FAIL;
}

// The environment values are shared with the processing pass (its per-block update and the sends'
// commits): handlers read and write them under the render lock.
HRESULT CSoundBuffer::EnvironmentGet(PDSPROPERTY p, PVOID pData, ULONG cbData, PULONG pcbReturned)
{
    PAGED_CODE();
    CListenerEnvironment* pListener;
    CSourceEnvironment* pSource;
    // Selecting the model comes before the render lock is taken, and it happens for a get as well,
    // so even reading a property can switch the engine's model.
    HRESULT hr = SelectModelFor(p->Set, &pListener, &pSource);
    if (FAILED(hr))
    {
        return hr;
    }
    m_pEngine->LockRender();
    // The locked half has many early returns; keeping it in its own method leaves a single unlock
    // to cover them all.
    hr = EnvironmentGetLocked(p, pData, cbData, pcbReturned, pListener, pSource);
    m_pEngine->UnlockRender();
    return hr;
}

HRESULT CSoundBuffer::EnvironmentGetLocked(PDSPROPERTY p, PVOID pData, ULONG cbData, PULONG pcbReturned,
                                           CListenerEnvironment* pListener, CSourceEnvironment* pSource)
{
    const GUID& set = p->Set;
    ULONG ulItem = p->Id;
    // Values are gathered here first, so the caller's buffer is not touched until the item number
    // and the size have been accepted.
    UCHAR abValue[64];
    ULONG cb = 0;
    if (IsEqualGUID(set, DSPROPSETID_Eax20Listener))
    {
        // The item number is the low word; flags such as EAX2_DEFERRED lie above it and do not
        // matter for a get.
        ulItem &= 0xFFFF;
        if (ulItem > 15)
        {
            return E_NOTIMPL;
        }
        cb = ulItem ? pListener->Eax().GetEax2Item(ulItem, abValue) : 0;
        // The size has to match exactly, so item 0 is accepted only with an empty buffer.
        if (cbData != Eax2ListenerSize(ulItem))
        {
            return E_INVALIDARG;
        }
    }
    else if (IsEqualGUID(set, DSPROPSETID_I3DL2Listener))
    {
        if (ulItem > 12)
        {
            return E_NOTIMPL;
        }
        cb = ulItem ? 4 : sizeof(GlobalReverbParams);
        // The record is read as an array of words: item 3 is word 2, at byte offset 8. Item 0
        // copies the whole record.
        memcpy(abValue, reinterpret_cast<const UCHAR*>(&pListener->I3DL2()) + (ulItem ? (ulItem - 1) * 4 : 0),
               cb);
        if (cbData != cb)
        {
            return E_INVALIDARG;
        }
    }
    else if (IsEqualGUID(set, DSPROPSETID_Eax10Listener))
    {
        if (ulItem > 4)
        {
            return E_NOTIMPL;
        }
        cb = pListener->Eax().GetEax1Item(ulItem, abValue);
        if (cbData != cb)
        {
            return E_INVALIDARG;
        }
    }
    else
    {
        // The remaining sets describe this buffer's own source and mean nothing without a source
        // environment.
        if (!pSource)
        {
            return E_FAIL;
        }
        if (IsEqualGUID(set, DSPROPSETID_Eax20Buffer))
        {
            ulItem &= 0xFFFF;
            if (ulItem > 14)
            {
                return E_NOTIMPL;
            }
            cb = ulItem ? pSource->GetEax2Item(ulItem, abValue) : 0;
            if (cbData != Eax2BufferSize(ulItem))
            {
                return E_INVALIDARG;
            }
        }
        else if (IsEqualGUID(set, DSPROPSETID_I3DL2Buffer))
        {
            if (ulItem > 11)
            {
                return E_NOTIMPL;
            }
            cb = pSource->GetI3DL2Item(ulItem, abValue);
            if (cbData != cb)
            {
                return E_INVALIDARG;
            }
        }
        else
        {
            if (ulItem > 1)
            {
                return E_NOTIMPL;
            }
            // Items 0 and 1 return the same float, since the reverb mix is the only value handled
            // for this set.
            float flMix = pSource->ReverbMix();
            memcpy(abValue, &flMix, 4);
            cb = 4;
            if (cbData != 4)
            {
                return E_INVALIDARG;
            }
        }
    }
    // Item 0 of the EAX 2 sets leaves cb at 0, so it succeeds with a null pointer and reports zero
    // bytes.
    if (cb)
    {
        if (!pData)
        {
            return E_INVALIDARG;
        }
        memcpy(pData, abValue, cb);
    }
    *pcbReturned = cb;
    return S_OK;
}

HRESULT CSoundBuffer::EnvironmentSet(PDSPROPERTY p, PVOID pData, ULONG cbData)
{
    PAGED_CODE();
    CListenerEnvironment* pListener;
    CSourceEnvironment* pSource;
    HRESULT hr = SelectModelFor(p->Set, &pListener, &pSource);
    if (FAILED(hr))
    {
        return hr;
    }
    // Decides who has to be recalculated afterwards: a listener set concerns the buffers of that
    // listener, a buffer set just this one.
    BOOL bListenerSet = IsEqualGUID(p->Set, DSPROPSETID_Eax20Listener) ||
                        IsEqualGUID(p->Set, DSPROPSETID_I3DL2Listener) ||
                        IsEqualGUID(p->Set, DSPROPSETID_Eax10Listener);
    BOOL bUpdate = FALSE;
    m_pEngine->LockRender();
    hr = EnvironmentSetLocked(p, pData, cbData, pListener, pSource, &bUpdate);
    m_pEngine->UnlockRender();
    if (bListenerSet)
    {
        // A deferred EAX 2 value is stored but not yet committed, so there is nothing for the
        // buffers to pick up. The next set without the flag commits it and gets here.
        if (SUCCEEDED(hr) && !(IsEqualGUID(p->Set, DSPROPSETID_Eax20Listener) && (p->Id & EAX2_DEFERRED)))
        {
            m_pEngine->UpdateListenerBuffers(p->InstanceId);
        }
        return hr;
    }
    // Stays FALSE when the item number, size or pointer was refused, so a rejected request causes
    // no update.
    if (bUpdate)
    {
        Update3D(p->InstanceId);
    }
    return hr;
}

HRESULT CSoundBuffer::EnvironmentSetLocked(PDSPROPERTY p, PVOID pData, ULONG cbData,
                                           CListenerEnvironment* pListener, CSourceEnvironment* pSource,
                                           PBOOL pbUpdate)
{
    HRESULT hr = S_OK;
    const GUID& set = p->Set;
    // Only the EAX 2 sets use this masked number. The other sets compare the full id, so an id
    // with high bits set is out of their range.
    ULONG ulItem = p->Id & 0xFFFF;
    BOOL bDeferred = (p->Id & EAX2_DEFERRED) != 0;
    // While the listener is locked, EAX values are stored but not applied to the environment.
    BOOL bHeld = pListener->Locked() != 0;
    if (IsEqualGUID(set, DSPROPSETID_Eax20Listener))
    {
        if (ulItem > 15)
        {
            return E_NOTIMPL;
        }
        if (cbData != Eax2ListenerSize(ulItem) || (cbData && !pData))
        {
            return E_INVALIDARG;
        }
        // Item 0 has no value to store. Sent without the deferred flag, it simply commits what
        // earlier deferred sets have collected.
        if (ulItem)
        {
            pListener->Eax().SetEax2Item(ulItem, pData);
        }
        if (!bDeferred)
        {
            // The commit also happens while the listener is locked; only applying the values and
            // updating the environment are held back.
            pListener->Eax().CommitEax2();
            if (!bHeld)
            {
                pListener->Eax().ApplyEax2();
                pListener->Update();
            }
        }
        return S_OK;
    }
    if (IsEqualGUID(set, DSPROPSETID_I3DL2Listener))
    {
        if (p->Id > 12)
        {
            return E_NOTIMPL;
        }
        ULONG cb = p->Id ? 4 : sizeof(GlobalReverbParams);
        // The size is checked before the float check, which reads all twelve words for item 0.
        if (cbData != cb || !pData || !FiniteI3DL2Listener(pData, p->Id))
        {
            return E_INVALIDARG;
        }
        if (p->Id)
        {
            // Item ids start at 1 while the record's words start at 0, so item 1 changes word 0.
            pListener->SetI3DL2Value(p->Id - 1, pData);
        }
        else
        {
            pListener->SetI3DL2Parameters(*static_cast<const GlobalReverbParams*>(pData));
        }
        pListener->Update();
        return S_OK;
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax10Listener))
    {
        if (p->Id > 4)
        {
            return E_NOTIMPL;
        }
        // Item 0 is the whole EAX 1 record, items 1 to 4 are one word each.
        if (cbData != (p->Id ? 4u : sizeof(EAX1_LISTENER)) || !pData)
        {
            return E_INVALIDARG;
        }
        pListener->Eax().SetEax1Item(p->Id, pData);
        if (!bHeld)
        {
            pListener->Eax().ApplyEax1();
            pListener->Update();
        }
        return S_OK;
    }
    // The listener sets have all returned by now. What follows changes this buffer's source, which
    // may not have an environment.
    if (!pSource)
    {
        return E_FAIL;
    }
    if (IsEqualGUID(set, DSPROPSETID_Eax20Buffer))
    {
        if (ulItem > 14)
        {
            return E_NOTIMPL;
        }
        if (cbData != Eax2BufferSize(ulItem) || (cbData && !pData))
        {
            return E_INVALIDARG;
        }
        hr = ulItem ? pSource->SetEax2Item(ulItem, pData) : S_OK;
        // Commits this value together with those deferred before it; item 0 stores nothing and
        // only commits.
        if (!bDeferred)
        {
            pSource->CommitEax2();
        }
    }
    else if (IsEqualGUID(set, DSPROPSETID_I3DL2Buffer))
    {
        if (p->Id > 11)
        {
            return E_NOTIMPL;
        }
        if (cbData != I3DL2BufferSize(p->Id) || !pData)
        {
            return E_INVALIDARG;
        }
        hr = pSource->SetI3DL2Item(p->Id, pData);
    }
    else
    {
        // Both ids set the same single float, mirroring the get.
        if (p->Id > 1)
        {
            return E_NOTIMPL;
        }
        if (cbData != 4 || !pData)
        {
            return E_INVALIDARG;
        }
        hr = pSource->SetReverbMix(*static_cast<const float*>(pData));
    }
    *pbUpdate = TRUE;
    return hr;
}

// ---------------------------------------------------------------------------------------------------------
// IDsDriverPropertySet

HRESULT CSoundBuffer::CBufferPropertySet::Get(PDSPROPERTY pProperty, PVOID, ULONG, PVOID pData, ULONG cbData,
                                              PULONG pcbReturned)
{
    // The count pointer is checked first because the count is cleared before the remaining checks,
    // so every later failure reports zero bytes.
    if (!pcbReturned || !pProperty)
    {
        return E_INVALIDARG;
    }
    *pcbReturned = 0;
    if (cbData && !pData)
    {
        return E_INVALIDARG;
    }
    // Kernel code has to save the floating-point state before it uses float registers, and the
    // handlers below may do so. If the save fails, the request is refused before any handler runs.
    CFloatSaveScope fp;
    if (!fp.Saved())
    {
        return E_FAIL;
    }
    HRESULT hr = m_pBuffer->PropertyGet(pProperty, pData, cbData, pcbReturned);
    // A handler may have written a count before it failed, so it is cleared again.
    if (FAILED(hr))
    {
        *pcbReturned = 0;
    }
    return hr;
}

HRESULT CSoundBuffer::CBufferPropertySet::Set(PDSPROPERTY pProperty, PVOID, ULONG, PVOID pData, ULONG cbData)
{
    if (!pProperty || (cbData && !pData))
    {
        return E_INVALIDARG;
    }
    // Has to stay ahead of the save scope: position and velocity sets can come often, and this
    // path manages without the cost of a save.
    if (IsEqualGUID(pProperty->Set, DSPROPSETID_DirectSound3DBuffer))
    {
        // No float arithmetic: the record's checks are on its bits, the update runs in the pass.
        return m_pBuffer->Buffer3DSet(pProperty, pData, cbData);
    }
    // The remaining sets can run the 3D update, whose float arithmetic relies on this scope
    // lasting until the handler returns.
    CFloatSaveScope fp;
    if (!fp.Saved())
    {
        return E_FAIL;
    }
    return m_pBuffer->PropertySet(pProperty, pData, cbData);
}

HRESULT CSoundBuffer::CBufferPropertySet::QuerySupport(REFGUID SetId, ULONG ulId, PULONG pulSupport)
{
    if (!pulSupport)
    {
        return E_INVALIDARG;
    }
    *pulSupport = m_pBuffer->PropertySupport(SetId, ulId);
    // An unknown set or item is not an error: the call succeeds and the mask is 0.
    return S_OK;
}
