// The engine's feature interfaces, the listener environment and listeners, the version report and the
// near-field setting.
#include <math.h>
#include <string.h>

#include "FloatScope.h"
#include "OutputMixer.h"
#include "SoundEngine.h"
#include "ListenerEnvironment.h"

namespace
{
// Smallest length that counts as a distance: SetSpeakerPosition uses it as the floor for its
// divisor, and SetReferenceDistance refuses anything at or below it.
constexpr float kTiny = 1.0f / 8388608.0f; // 2^-23
// Ceiling for the squared distance ratio, about +7.5 dB. It takes effect once a speaker is nearer
// than roughly 0.65 of the reference distance, since 1 / 0.65 squared is about 2.37.
constexpr float kMaxSpeakerGain = 2.37f;
constexpr double kRadToDeg = 57.29577951308232;

// Keeps NaN and infinity out of the speaker geometry. A NaN fails both comparisons in Clamp and
// would pass through it unchanged into the stored angles.
bool IsFinite(float f)
{
    return isfinite(f) != 0;
}

// 20 log10(gain) in 16.16, truncated; gains below -100 dB count as -100 dB.
LONG GainToDb16(double dGain)
{
    // The floor also covers zero and negative gains, for which log10 has no finite result to
    // convert to LONG. The lowest value returned is therefore about -100 * 65536 = -6553600.
    if (dGain < 1e-5)
    {
        dGain = 1e-5;
    }
    return static_cast<LONG>(20.0 * log10(dGain) * 65536.0);
}

double Clamp(double d, double lo, double hi)
{
    return d < lo ? lo : d > hi ? hi : d;
}
} // namespace

// ---------------------------------------------------------------------------------------------------------
// IGlobalReverb

HRESULT CSoundEngine::SetGlobalEnvironment(const GlobalReverbParams* pParams, ULONG ulFlags)
{
    // PAGED_CODE checks, in checked builds, that the caller runs at an IRQL where paging is
    // allowed.
    PAGED_CODE();
    if ((ulFlags & GLOBAL_REVERB_VALUES_GIVEN) && !pParams)
    {
        return E_INVALIDARG;
    }
    // The masked flag bit itself is kept, not 0 or 1, so test this member and m_ulModelLock only
    // for zero or nonzero.
    m_ulGlobalValuesGiven = ulFlags & GLOBAL_REVERB_VALUES_GIVEN;
    m_ulModelLock = ulFlags & GLOBAL_REVERB_LOCK_MODEL;
    if (ulFlags & GLOBAL_REVERB_VALUES_GIVEN)
    {
        m_GlobalParams = *pParams;
        m_ulGlobalSetOff = 0;
    }
    else
    {
        // Without values, pParams is ignored and the off set takes its place. The environment
        // stays in the graph and is merely given parameters that switch it off.
        m_GlobalParams = kGlobalReverbOff;
        m_ulGlobalSetOff = 1;
    }
    // The members are filled before this call on purpose: if there is no graph it returns
    // E_NOTIMPL, but the set is kept and ConfigureEnvironment can still hand it to the environment
    // when the graph is next built.
    return ApplyGlobalEnvironment();
}

HRESULT CSoundEngine::SetGlobalPair(LONG lFront, LONG lRear)
{
    PAGED_CODE();
    m_pSettings->m_lPairFront = lFront;
    m_pSettings->m_lPairRear = lRear;
    m_pSettings->m_ulPairSet = 1;
    return S_OK;
}

// Passes the stored global set to the listener environment, creating that environment on first
// use. Creation goes through SetEnvironmentModel, which takes the whole graph down and builds it
// again, so the first call costs far more than later ones.
HRESULT CSoundEngine::ApplyGlobalEnvironment()
{
    PAGED_CODE();
    if (!m_pMainBus)
    {
        return E_NOTIMPL;
    }
    if (!m_pListenerEnvironment)
    {
        HRESULT hr = SetEnvironmentModel(ENV_MODEL_GLOBAL);
        // The pointer is tested rather than hr, because SetEnvironmentModel can fail after the
        // environment was made, for instance when a buffer refuses the model or Configure fails.
        // Only a missing environment ends the call here.
        if (!m_pListenerEnvironment)
        {
            return FAILED(hr) ? hr : E_FAIL;
        }
        m_RenderLock.Acquire();
        m_pListenerEnvironment->ResetToModel(ENV_MODEL_GLOBAL);
        m_RenderLock.Release();
        // Reported only after the reset, so an environment that outlived a failed rebuild is
        // already on the global model.
        if (FAILED(hr))
        {
            return hr;
        }
    }
    // The pass applies the set at its next block; the lock keeps it from reading a half-written one.
    m_RenderLock.Acquire();
    m_pListenerEnvironment->SetGlobalParameters(m_GlobalParams, m_ulModelLock);
    m_RenderLock.Release();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Listener environment

HRESULT CSoundEngine::SetEnvironmentModel(ULONG ulModel)
{
    PAGED_CODE();
    if (!m_pMainBus)
    {
        return E_NOTIMPL;
    }
    if (ulModel != ENV_MODEL_EAX1 && ulModel != ENV_MODEL_I3DL2 && ulModel != ENV_MODEL_GLOBAL &&
        ulModel != ENV_MODEL_EAX2)
    {
        return E_NOTIMPL;
    }
    // Separates the first use from a plain model change. Configure makes the environment bus, node
    // and reverb only when m_pListenerEnvironment exists, so the first use needs a full rebuild;
    // later calls just switch the buffers on the running graph.
    BOOL bCreated = FALSE;
    if (!m_pListenerEnvironment)
    {
        // Made before the graph goes down, so a failure leaves the running graph alone.
        CListenerEnvironment* pEnvironment = CListenerEnvironment::Create(ulModel, this);
        if (!pEnvironment)
        {
            return E_OUTOFMEMORY;
        }
        // Teardown stops the pass and waits for a running one to end before it releases the buses,
        // so the new pointer is stored while nothing renders.
        Teardown();
        m_pListenerEnvironment = pEnvironment;
        bCreated = TRUE;
    }
    HRESULT hr = S_OK;
    // While the global reverb holds the model, the buffers keep the one they have and the call
    // still succeeds.
    if (!m_ulModelLock)
    {
        m_RenderLock.Acquire();
        for (CEngineBuffer* p = m_pBufferHead; p; p = p->m_pNextBuffer)
        {
            HRESULT hrBuffer = p->SelectEnvironmentModel(ulModel);
            // One buffer's refusal does not stop the loop: the others are still switched, and the
            // first error is the one returned.
            if (FAILED(hrBuffer) && SUCCEEDED(hr))
            {
                hr = hrBuffer;
            }
        }
        m_RenderLock.Release();
    }
    // Must run even if a buffer refused the model, because Teardown has already released the graph
    // and the engine would otherwise stay silent. Coming after the loop, it gives the buffers
    // their voices once their model has been chosen.
    if (bCreated)
    {
        HRESULT hrConfigure = Configure();
        if (FAILED(hrConfigure) && SUCCEEDED(hr))
        {
            hr = hrConfigure;
        }
    }
    return hr;
}

// Changes the model on request, unless the global reverb has locked it. Asking for the model
// already in use succeeds even under the lock, because that test comes first.
HRESULT CSoundEngine::SelectModel(ULONG ulModel)
{
    PAGED_CODE();
    if (!m_pMainBus)
    {
        return E_NOTIMPL;
    }
    if (m_pListenerEnvironment && m_pListenerEnvironment->Model() == ulModel)
    {
        return S_OK;
    }
    if (m_ulModelLock)
    {
        // The global reverb holds the model.
        return E_NOTIMPL;
    }
    HRESULT hr = SetEnvironmentModel(ulModel);
    if (m_pListenerEnvironment)
    {
        // The lock keeps the pass from reading the environment while its model changes, as
        // RenderBlockInSave branches on Model().
        m_RenderLock.Acquire();
        m_pListenerEnvironment->ResetToModel(ulModel);
        m_RenderLock.Release();
    }
    return hr;
}

// Relies on the numeric order of the ENV_MODEL_ values: the environment is returned when its
// current model is equal to or above the one asked for. A higher request, or no environment yet,
// gives null, so callers must check.
CListenerEnvironment* CSoundEngine::ListenerEnvironmentFor(ULONG ulModel)
{
    return m_pListenerEnvironment && m_pListenerEnvironment->Model() >= ulModel ? m_pListenerEnvironment
                                                                                : nullptr;
}

// Returns the number of listeners added, 1 or 0. A duplicate id, a full list and a failed
// allocation all give 0 and leave the list as it was.
ULONG CSoundEngine::AddListener(ULONG ulId)
{
    PAGED_CODE();
    // One listener per id, and a bounded number of them (the ids come from user mode).
    if (FindListener(ulId) || m_ulListenerCount >= kMaxListeners)
    {
        return 0;
    }
    CListener3D* pListener = CListener3D::Create(ulId, this);
    if (!pListener)
    {
        return 0;
    }
    // New listeners go in at the head, so the old head needs its back link set before
    // m_pListenerHead moves.
    pListener->m_pNext = m_pListenerHead;
    if (m_pListenerHead)
    {
        m_pListenerHead->m_pPrev = pListener;
    }
    m_pListenerHead = pListener;
    m_ulListenerCount++;
    return 1;
}

CListener3D* CSoundEngine::FindListener(ULONG ulId)
{
    for (CListener3D* p = m_pListenerHead; p; p = p->m_pNext)
    {
        if (p->m_ulId == ulId)
        {
            return p;
        }
    }
    return nullptr;
}

ULONG CSoundEngine::RemoveListener(ULONG ulId)
{
    PAGED_CODE();
    // pp points at the link that leads to each listener, first the head and then each m_pNext, so
    // unlinking the first one needs no special case.
    for (CListener3D** pp = &m_pListenerHead; *pp; pp = &(*pp)->m_pNext)
    {
        if ((*pp)->m_ulId == ulId)
        {
            CListener3D* p = *pp;
            *pp = p->m_pNext;
            if (p->m_pNext)
            {
                p->m_pNext->m_pPrev = p->m_pPrev;
            }
            // Destroyed only after both neighbours are joined, since the lines above still read
            // its links.
            CListener3D::Destroy(p);
            m_ulListenerCount--;
            return 1;
        }
    }
    return 0;
}

// Applies the 3D parameters again to each 3D buffer bound to this listener, at once rather than
// through the pending count that the pass works off.
void CSoundEngine::UpdateListenerBuffers(ULONG ulId)
{
    // One floating-point save for every bound buffer's 3D update.
    CFloatSaveScope fp;
    if (!fp.Saved())
    {
        // Without the save no floating-point work may be done in the kernel, so the buffers keep
        // their previous 3D state and the caller is not told.
        return;
    }
    // Held for the whole walk: it keeps the pass out and the buffer list unchanged, since
    // InsertBuffer and RemoveBuffer take the same lock.
    m_RenderLock.Acquire();
    for (CEngineBuffer* p = m_pBufferHead; p; p = p->m_pNextBuffer)
    {
        if (p->Is3D() && p->ListenerId() == ulId)
        {
            p->Apply3DParameters();
        }
    }
    m_RenderLock.Release();
}

// ---------------------------------------------------------------------------------------------------------
// IEngineStreamState, ISpeakerGeometry

HRESULT CSoundEngine::SetStreamState(ULONG ulState)
{
    PAGED_CODE();
    m_ulStreamState = ulState;
    return S_OK;
}

HRESULT CSoundEngine::SetGeometryEnable(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->SetGeometryEnable(ulOn);
    return S_OK;
}

// Turns a caller's position into azimuth, elevation, distance and an inverse-square gain, stores
// them and passes azimuth and gain to the mixer. With a reference distance of 1, the point (1, 0,
// 1) gives azimuth 45, elevation 0, distance 1.414 and gain 0.5, which is about -6.02 dB.
HRESULT CSoundEngine::SetSpeakerPosition(ULONG ulSpeaker, float fX, float fY, float fZ)
{
    PAGED_CODE();
    if (ulSpeaker > 7 || !IsFinite(fX) || !IsFinite(fY) || !IsFinite(fZ))
    {
        return E_INVALIDARG;
    }
    // A speaker on top of the listener has no direction. Moving it slightly along z puts the exact
    // origin straight ahead at azimuth 0 and gives a nonzero length to divide by.
    if (fabsf(fX) < kTiny && fabsf(fY) < kTiny && fabsf(fZ) < kTiny)
    {
        fZ = kTiny;
    }
    // Squared in double, because the square of a large finite float can overflow a float.
    double x = fX, y = fY, z = fZ;
    double dLength = sqrt(x * x + y * y + z * z);
    if (dLength < kTiny)
    {
        dLength = kTiny;
    }
    // The angle is measured from +z towards +x: a point on +z gives 0, on +x gives 90 and on -x
    // gives -90.
    double dAzimuth = Clamp(atan2(x, z) * kRadToDeg, -180.0, 180.0);
    // The inner clamp is needed because rounding can push the quotient just past 1, where asin
    // returns NaN.
    double dElevation = Clamp(asin(Clamp(y / dLength, -1.0, 1.0)) * kRadToDeg, -90.0, 90.0);
    double dRatio = m_pSettings->m_fReferenceDistance / dLength;
    double dGain = dRatio * dRatio;
    if (dGain > kMaxSpeakerGain)
    {
        dGain = kMaxSpeakerGain;
    }

    // The settings arrays use their own speaker order, so the caller's index goes through the
    // table. The check for 7 at the top also guards this lookup.
    ULONG s = kCallerToSettingsSpeaker[ulSpeaker];
    CEngineSettings* p = m_pSettings;
    p->m_afAzimuth[s] = static_cast<float>(dAzimuth);
    p->m_afElevation[s] = static_cast<float>(dElevation);
    p->m_afDistance[s] = static_cast<float>(dLength);
    p->m_afLinearGain[s] = static_cast<float>(dGain);
    p->m_alGainDb[s] = GainToDb16(static_cast<float>(dGain));
    p->MarkGeometry();
    if (m_pMixer)
    {
        m_pMixer->SetSpeakerPosition(s, p->m_afAzimuth[s], p->m_afLinearGain[s]);
    }
    return S_OK;
}

void CSoundEngine::RecomputeSpeakerGain(ULONG s)
{
    CEngineSettings* p = m_pSettings;
    float fDistance = p->m_afDistance[s];
    double dGain = kMaxSpeakerGain;
    // A stored distance at or below kTiny skips the division and keeps the ceiling set above.
    if (fDistance > kTiny)
    {
        double dRatio = static_cast<double>(p->m_fReferenceDistance) / fDistance;
        dGain = dRatio * dRatio;
        if (dGain > kMaxSpeakerGain)
        {
            dGain = kMaxSpeakerGain;
        }
    }
    p->m_afLinearGain[s] = static_cast<float>(dGain);
    p->m_alGainDb[s] = GainToDb16(static_cast<float>(dGain));
}

// Every speaker's gain depends on the reference, so all of them are computed again and sent to the
// mixer; their azimuths stay as they are.
HRESULT CSoundEngine::SetReferenceDistance(float fDistance)
{
    PAGED_CODE();
    if (!IsFinite(fDistance) || fDistance <= kTiny)
    {
        return E_INVALIDARG;
    }
    m_pSettings->m_fReferenceDistance = fDistance;
    for (ULONG s = 0; s < SETTINGS_SPEAKERS; s++)
    {
        RecomputeSpeakerGain(s);
        if (m_pMixer)
        {
            m_pMixer->SetSpeakerPosition(s, m_pSettings->m_afAzimuth[s], m_pSettings->m_afLinearGain[s]);
        }
    }
    return S_OK;
}

// Returns the stored level in 16.16 dB, so 65536 means 1 dB; nothing is computed here.
HRESULT CSoundEngine::GetSpeakerGain(ULONG ulSpeaker, LONG* plGainDb)
{
    PAGED_CODE();
    if (ulSpeaker > 7 || !plGainDb)
    {
        return E_INVALIDARG;
    }
    *plGainDb = m_pSettings->m_alGainDb[kCallerToSettingsSpeaker[ulSpeaker]];
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// IEqualizer

HRESULT CSoundEngine::SetEqualizerEnable(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->m_ulEqualizerOn = ulOn;
    return S_OK;
}

// Marks just the channels the speaker code uses, as a mask with one bit per channel: 2 channels
// give 0x03, 4 give 0x0F, 6 give 0x3F and 8 give 0xFF.
void CSoundEngine::MarkActiveEqualizerChannels()
{
    ULONG ulCount;
    switch (m_pSettings->m_ulSpeakerCode)
    {
    case SPEAKER_CODE_QUAD:
    case SPEAKER_CODE_SURROUND:
    case SPEAKER_CODE_4_1_IN_SIX:
        ulCount = 4;
        break;
    case SPEAKER_CODE_5POINT1:
        ulCount = 6;
        break;
    case SPEAKER_CODE_7POINT1:
        ulCount = 8;
        break;
    default:
        ulCount = 2;
        break;
    }
    m_pSettings->MarkEqualizerChannels((1u << ulCount) - 1);
}

HRESULT CSoundEngine::SetBandGain(ULONG ulBand, LONG lGain)
{
    PAGED_CODE();
    if (ulBand >= EQ_BANDS)
    {
        return E_INVALIDARG;
    }
    // The gain is stored for all channels, including those the present layout does not use; only
    // the marking below is limited to the layout.
    for (ULONG c = 0; c < EQ_CHANNELS; c++)
    {
        m_pSettings->SetBandGain(c, ulBand, lGain);
    }
    MarkActiveEqualizerChannels();
    return S_OK;
}

HRESULT CSoundEngine::SetChannelBandGain(ULONG ulChannel, ULONG ulBand, LONG lGain)
{
    PAGED_CODE();
    if (ulChannel >= EQ_CHANNELS || ulBand >= EQ_BANDS)
    {
        return E_INVALIDARG;
    }
    m_pSettings->SetBandGain(ulChannel, ulBand, lGain);
    // Marks this one channel whether or not the speaker code uses it. The range check above keeps
    // the shift within the mask.
    m_pSettings->MarkEqualizerChannels(1u << ulChannel);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// IKaraoke

HRESULT CSoundEngine::SetKaraokeEnable(ULONG ulOn)
{
    PAGED_CODE();
    m_ulKaraokeOn = ulOn;
    HRESULT hr = S_OK;
    // Both effects are sent to the mixer again, since this switch bears on each. Only SetKaraoke
    // reports a result, and vocal cancel is still updated when it fails.
    if (m_pMixer)
    {
        hr = m_pMixer->SetKaraoke(KeyShiftActive());
        m_pMixer->SetVocalCancel(VocalCancelActive());
    }
    return hr;
}

HRESULT CSoundEngine::SetKeyShiftEnable(ULONG ulOn)
{
    PAGED_CODE();
    m_ulKeyShiftOn = ulOn;
    // With no mixer the switch is only remembered, and that counts as success.
    return m_pMixer ? m_pMixer->SetKaraoke(KeyShiftActive()) : S_OK;
}

HRESULT CSoundEngine::SetKeyShiftLevel(LONG lLevel)
{
    PAGED_CODE();
    m_lKeyShiftLevel = lLevel;
    if (m_pMixer)
    {
        m_pMixer->SetKeyShiftLevel(lLevel);
    }
    return S_OK;
}

HRESULT CSoundEngine::SetVocalCancelEnable(ULONG ulOn)
{
    PAGED_CODE();
    m_ulVocalCancelOn = ulOn;
    if (m_pMixer)
    {
        m_pMixer->SetVocalCancel(VocalCancelActive());
    }
    return S_OK;
}

HRESULT CSoundEngine::SetVocalCancelLevel(ULONG ulLevel)
{
    PAGED_CODE();
    // Above 100 the cancel formula turns the pair over.
    m_ulVocalCancelLevel = ulLevel > 100 ? 100 : ulLevel;
    if (m_pMixer)
    {
        // Passes on the limited member, not the argument: a level of 150 reaches the mixer as 100.
        m_pMixer->SetVocalCancelLevel(m_ulVocalCancelLevel);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// IMatrixDecoder, IUpmixer, virtualisers

HRESULT CSoundEngine::SetMatrixParams(MatrixDecoderParams* pParams)
{
    PAGED_CODE();
    if (!pParams)
    {
        return E_INVALIDARG;
    }
    m_pSettings->SetMatrixParams(pParams);
    return S_OK;
}

HRESULT CSoundEngine::GetMatrixParams(MatrixDecoderParams* pParams)
{
    PAGED_CODE();
    if (!pParams)
    {
        return E_INVALIDARG;
    }
    // Cleared first so that any field the settings do not fill reads as zero instead of the
    // caller's old memory.
    memset(pParams, 0, sizeof(*pParams));
    m_pSettings->GetMatrixParams(pParams, 0);
    return S_OK;
}

HRESULT CSoundEngine::SetMatrixOption(ULONG ulOption)
{
    PAGED_CODE();
    m_pSettings->m_ulMatrixOption = ulOption;
    return S_OK;
}

HRESULT CSoundEngine::SetUpmixParams(const UpmixerParams* pParams)
{
    PAGED_CODE();
    if (!pParams)
    {
        return E_INVALIDARG;
    }
    m_pSettings->SetUpmixParams(pParams);
    return S_OK;
}

HRESULT CSoundEngine::SetHeadphoneEnable(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->SetHeadphoneEnable(ulOn);
    // The setting is stored in any case, but the mixer is touched only when headphones are the
    // current configuration. The mixer's one stereo virtualiser also serves the virtual speakers,
    // so without this test a headphone switch would alter stereo speaker output.
    if (m_pMixer && SpeakerCodeOf(m_ulCurrentConfig) == SPEAKER_CODE_HEADPHONES)
    {
        if (!m_pMixer->EnableStereoVirtualizer(ulOn))
        {
            // The setting above stays stored even though the virtualiser could not be enabled.
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT CSoundEngine::SetHeadphoneRoom(ULONG ulRoom)
{
    PAGED_CODE();
    m_pSettings->SetHeadphoneRoom(ulRoom);
    if (m_pMixer && SpeakerCodeOf(m_ulCurrentConfig) == SPEAKER_CODE_HEADPHONES)
    {
        m_pMixer->SetVirtualizerRoom(ulRoom);
    }
    return S_OK;
}

HRESULT CSoundEngine::SetVirtualSpeakerEnable(ULONG ulOn)
{
    PAGED_CODE();
    m_pSettings->SetVirtualSpeakerEnable(ulOn);
    // Counterpart of SetHeadphoneEnable: the same virtualiser, driven only while the configuration
    // is plain stereo.
    if (m_pMixer && SpeakerCodeOf(m_ulCurrentConfig) == SPEAKER_CODE_STEREO)
    {
        if (!m_pMixer->EnableStereoVirtualizer(ulOn))
        {
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT CSoundEngine::SetVirtualSpeakerMode(ULONG ulMode)
{
    PAGED_CODE();
    m_pSettings->SetVirtualSpeakerMode(ulMode);
    if (m_pMixer && SpeakerCodeOf(m_ulCurrentConfig) == SPEAKER_CODE_STEREO)
    {
        // The speaker mode travels through the same mixer call as the headphone room.
        m_pMixer->SetVirtualizerRoom(ulMode);
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// ISpeakerManagement

HRESULT CSoundEngine::SetSpeakerSize(ULONG ulSpeaker, ULONG ulLarge)
{
    PAGED_CODE();
    if (ulSpeaker >= SETTINGS_SPEAKERS)
    {
        return E_INVALIDARG;
    }
    m_pSettings->SetSpeakerSize(ulSpeaker, ulLarge);
    return S_OK;
}

HRESULT CSoundEngine::SetSpeakerCompensation(ULONG ulCompensation)
{
    PAGED_CODE();
    m_pSettings->SetSpeakerCompensation(ulCompensation);
    return S_OK;
}

HRESULT CSoundEngine::SetSpeakerTrim(ULONG ulSpeaker, float fTrim0, float fTrim1)
{
    PAGED_CODE();
    if (ulSpeaker >= SETTINGS_SPEAKERS)
    {
        return E_INVALIDARG;
    }
    m_pSettings->SetSpeakerTrim(kCallerToSettingsSpeaker[ulSpeaker], fTrim0, fTrim1);
    return S_OK;
}

HRESULT CSoundEngine::SetDelays(ULONG ulCentre, ULONG ulSide, ULONG ulBack)
{
    PAGED_CODE();
    m_pSettings->SetDelays(ulCentre, ulSide, ulBack);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Version report

void CSoundEngine::SetVersionKey(const EngineVersionRecord* pRecord)
{
    // A null record or any other Major clears an earlier handshake, so the latest call decides
    // what GetVersionRecord reports.
    m_ulHandshake = (pRecord && pRecord->Major == kEngineVersionKey) ? kEngineVersionMarker : 0;
}

HRESULT CSoundEngine::GetVersionRecord(EngineVersionRecord* pRecord)
{
    PAGED_CODE();
    if (!pRecord)
    {
        return E_INVALIDARG;
    }
    if (m_ulHandshake != kEngineVersionMarker)
    {
        // Without the handshake the record is filled with a fixed byte and the call still
        // succeeds, so the HRESULT does not tell a caller whether the contents are real.
        memset(pRecord, 0x42, sizeof(*pRecord));
        return S_OK;
    }
    memset(pRecord, 0, sizeof(*pRecord));
    pRecord->Major = 1;
    pRecord->Minor = 10;
    pRecord->Build = 2216;
    memcpy(pRecord->Area, m_abVersionArea, sizeof(pRecord->Area));
    // The string takes 13 bytes with its terminator, and Text must have room for them; strcpy does
    // not check.
    strcpy(pRecord->Text, "4.12.01.2216");
    return S_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Near-field setting

namespace
{
// Reads a REG_DWORD value of exactly four bytes; anything else counts as absent.
bool ReadDwordValue(HANDLE hKey, PCWSTR pszName, PULONG pulValue)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, pszName);
    // Leaves room for the header and a little more than four bytes of data. A value too long for
    // it makes the query return a status that NT_SUCCESS rejects, so it counts as absent.
    UCHAR abBuffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)] = {};
    ULONG ulLength = 0;
    NTSTATUS status =
        ZwQueryValueKey(hKey, &name, KeyValuePartialInformation, abBuffer, sizeof(abBuffer), &ulLength);
    if (!NT_SUCCESS(status))
    {
        return false;
    }
    PKEY_VALUE_PARTIAL_INFORMATION pInfo = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(abBuffer);
    // An eight-byte value still fits the buffer and passes the query, so type and length are both
    // checked here.
    if (pInfo->Type != REG_DWORD || pInfo->DataLength != sizeof(ULONG))
    {
        return false;
    }
    // The output is written only on success; on every failure path the caller's variable keeps its
    // value.
    memcpy(pulValue, pInfo->Data, sizeof(ULONG));
    return true;
}
} // namespace

ULONG CSoundEngine::ReadNearFieldSetting(ULONG /*ulHive*/)
{
    PAGED_CODE();
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, u"\\Registry\\Machine\\Software\\Dirareda\\crlds3d");
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the current process's own handle table, where
    // user-mode code could reach it.
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE hKey = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&hKey, KEY_READ, &attributes)))
    {
        // No key means the full default of 100, the same result as a key with neither value in it.
        return 100;
    }
    ULONG ulMacroFx = 0;
    ULONG ulEffect = 100;
    bool bHasMacroFx = ReadDwordValue(hKey, u"MacroFX", &ulMacroFx);
    if (!ReadDwordValue(hKey, u"MacroFXEffect", &ulEffect))
    {
        ulEffect = 100;
    }
    // Nothing to do when closing the key fails.
    ZwClose(hKey);
    // A missing MacroFX must not count as off, and ulMacroFx starts at 0, so the flag tells absent
    // from zero. MacroFX 0 with an effect of 60 gives 0; MacroFX absent or 1 with 60 gives 60.
    if (bHasMacroFx && ulMacroFx == 0)
    {
        return 0;
    }
    return ulEffect;
}
