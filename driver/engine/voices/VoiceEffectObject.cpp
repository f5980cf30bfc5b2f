/*
 * Runs stereo voice audio through a pitch shifter and then an echo, in blocks of
 * VOICE_EFFECT_BLOCK samples. While the chain is up, the control calls do not touch the effects:
 * they leave target values behind, and the processing path hands these over at the start of the
 * next block. Turning the effect on builds the chain and raises the enabled flag last; turning it
 * off lowers the flag, waits on an engine event for a running process call and then frees the
 * chain. Audio comes in either as separate planes, changed in place, or interleaved in any length,
 * which comes out one block later.
 */
#include "VoiceEffectObject.h"

#include <string.h>

#include "FloatScope.h"
#include "MicEcho.h"
#include "MixerMath.h"
#include "SoundEngine.h"
#include "output/PitchShifter.h"

// Each row pairs an echo level with a key shift. These keys do not go through the clamp in
// SetKeyShift, so a new row must itself stay within PITCH_MAX_KEY.
const VOICE_EFFECT_PRESET VoiceEffectPresetTable[VOICE_EFFECT_PRESETS] = {
    {-96 * 65536, 0}, {0, -6}, {5 * 65536, 10}, {0, -3}, {0, 5},
};

// Scales the gain by 16 and saturates: 1024 gives 16384, 4095 gives 65520, and 4096 or more gives
// 0xFFFF.
ULONG VoiceEffectLevelWord(LONG lLevel)
{
    const LONG lGain = DbToGainQ10(lLevel);
    return lGain > 4095 ? 0xFFFF : ULONG(lGain) * 16;
}

// Allocates nothing; the chain is built by SetEnable. Mode and preset start at -1, meaning not
// chosen, which makes SetEnable use the stored level and key.
CVoiceEffectObject::CVoiceEffectObject(CSoundEngine* pEngine)
    : m_pEngine(pEngine), m_ulEchoSwitch(0), m_ulKeyShiftSwitch(0), m_ulEnabled(0), m_ulEchoLevelWord(0),
      m_ulFill(0), m_lKeyShift(0), m_pPitch(nullptr), m_pEcho(nullptr), m_psWork(nullptr),
      m_psInLeft(nullptr), m_psInRight(nullptr), m_psOutLeft(nullptr), m_psOutRight(nullptr), m_lMode(-1),
      m_lPreset(-1), m_ulLevelTarget(0), m_lKeyTarget(0), m_ulLevelGiven(0), m_lKeyGiven(0), m_Room{},
      m_ulRoomPending(0)
{
    KeInitializeSpinLock(&m_RoomLock);
}

// Frees what is left without waiting on the event, so no process call may still be running.
CVoiceEffectObject::~CVoiceEffectObject()
{
    if (m_pPitch)
    {
        m_pPitch->FreeBuffers();
        delete m_pPitch;
        m_pPitch = nullptr;
    }
    if (m_pEcho)
    {
        m_pEcho->Release();
        delete m_pEcho;
        m_pEcho = nullptr;
    }
    if (m_psWork)
    {
        FreeAligned(m_psWork);
        m_psWork = nullptr;
    }
}

void CVoiceEffectObject::PresetValues(PULONG pulLevel, PLONG plKey) const
{
    const LONG lPreset = m_lPreset.load();
    if (lPreset < 0 || lPreset >= LONG(VOICE_EFFECT_PRESETS))
    {
        // No preset chosen yet: the stored level and key.
        *pulLevel = m_ulEchoLevelWord.load();
        *plKey = m_lKeyShift.load();
        return;
    }
    *pulLevel = VoiceEffectLevelWord(VoiceEffectPresetTable[lPreset].lEchoLevel);
    *plKey = VoiceEffectPresetTable[lPreset].lKeyShift;
}

// Also cleans up after a SetEnable that failed halfway, which is why each pointer is tested. A
// second call finds them null and frees nothing.
void CVoiceEffectObject::Shutdown()
{
    // A process call that cleared the event before the flag went down ends before anything is freed; one
    // that clears it later sees the flag down and touches nothing.
    m_pEngine->Events()->WaitEngineEvent(ENGINE_EVENT_VOICE_EFFECT);
    m_ulEnabled.store(0);
    if (m_pPitch)
    {
        CPitchShifter* p = m_pPitch;
        m_pPitch = nullptr;
        p->FreeBuffers();
        delete p;
    }
    if (m_pEcho)
    {
        CMicEcho* p = m_pEcho;
        m_pEcho = nullptr;
        p->Release();
        delete p;
    }
    if (m_psWork)
    {
        PSHORT p = m_psWork;
        // The four planes point into this one allocation and must be cleared along with it.
        m_psWork = m_psInLeft = m_psInRight = m_psOutLeft = m_psOutRight = nullptr;
        FreeAligned(p);
    }
}

// Enabling twice keeps the running chain.
HRESULT CVoiceEffectObject::SetEnable(ULONG ulOn)
{
    if (!ulOn)
    {
        // The flag must go down before the wait in Shutdown, or a new process call could start
        // once the wait is over and use the chain while it is freed.
        m_ulEnabled.store(0);
        Shutdown();
        return S_OK;
    }
    if (m_ulEnabled.load())
    {
        return S_OK;
    }
    // The chain's setup (the reverb's design, the listener's values) runs float arithmetic.
    CFloatSaveScope fp;
    m_pPitch = new CPitchShifter(nullptr);
    m_pEcho = new CMicEcho();
    m_psWork = static_cast<PSHORT>(AllocateEngineObject(VOICE_EFFECT_WORK_BYTES));
    BOOL bReady = m_pPitch && m_pEcho && m_psWork;
    if (bReady)
    {
        // The output planes are played before any block has been processed, so they have to start
        // as silence.
        memset(m_psWork, 0, VOICE_EFFECT_WORK_BYTES);
        // Four planes lie back to back, so VOICE_EFFECT_WORK_BYTES must cover at least four blocks
        // of SHORT.
        m_psInLeft = m_psWork;
        m_psInRight = m_psWork + VOICE_EFFECT_BLOCK;
        m_psOutLeft = m_psWork + 2 * VOICE_EFFECT_BLOCK;
        m_psOutRight = m_psWork + 3 * VOICE_EFFECT_BLOCK;
        bReady = m_pPitch->Init(2, 256, 0) == 1 && SUCCEEDED(m_pEcho->BuildChain(m_pEngine));
    }
    if (!bReady)
    {
        Shutdown();
        return E_OUTOFMEMORY;
    }

    // The stored values or the preset row; the switches stay as they are.
    ULONG ulLevel = m_ulEchoLevelWord.load();
    LONG lKey = 0; // a fresh shifter is unshifted
    // No mode yet means the stored level and key, mode 1 the preset row. Mode 0 keeps the stored
    // level and leaves the key at 0.
    switch (m_lMode.load())
    {
    case -1:
        lKey = m_lKeyShift.load();
        m_pPitch->SetKeyShift(lKey);
        break;
    case 1:
        PresetValues(&ulLevel, &lKey);
        m_pPitch->SetKeyShift(lKey);
        break;
    default:
        break;
    }
    m_pEcho->SetLevel(ulLevel);
    // The flag is still down, so the effects can be set directly. Making the given and target
    // values equal keeps the first ApplyRequests from setting them again.
    m_ulLevelGiven = ulLevel;
    m_lKeyGiven = lKey;
    m_ulLevelTarget.store(ulLevel);
    m_lKeyTarget.store(lKey);
    // A room left over from an earlier run must not reach the new chain.
    m_ulRoomPending.store(0);
    // Raised last, because from here on a process call may use all that was set up above.
    m_ulEnabled.store(1);
    return S_OK;
}

HRESULT CVoiceEffectObject::SetEchoEnable(ULONG ulOn)
{
    m_ulEchoSwitch.store(ulOn);
    return S_OK;
}

// The word is kept even while the effect is off, so a later SetEnable can pick it up.
HRESULT CVoiceEffectObject::SetEchoLevel(LONG lLevel)
{
    const ULONG ulWord = VoiceEffectLevelWord(lLevel);
    m_ulEchoLevelWord.store(ulWord);
    RequestLevel(ulWord);
    return S_OK;
}

// A null pointer is accepted and changes nothing. While the effect is off the values are dropped,
// not kept for later. Of several calls between two blocks only the last one counts.
HRESULT CVoiceEffectObject::SetEchoEnvironment(const GlobalReverbParams* pParams)
{
    if (!pParams)
    {
        return S_OK;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_RoomLock, &irql);
    if (m_ulEnabled.load())
    {
        memcpy(&m_Room, pParams, sizeof(m_Room));
        m_ulRoomPending.store(1);
    }
    KeReleaseSpinLock(&m_RoomLock, irql);
    return S_OK;
}

HRESULT CVoiceEffectObject::SetKeyShiftEnable(ULONG ulOn)
{
    m_ulKeyShiftSwitch.store(ulOn);
    return S_OK;
}

HRESULT CVoiceEffectObject::SetKeyShift(LONG lSemitones)
{
    const LONG lKey = lSemitones < -PITCH_MAX_KEY  ? -PITCH_MAX_KEY
                      : lSemitones > PITCH_MAX_KEY ? PITCH_MAX_KEY
                                                   : lSemitones;
    m_lKeyShift.store(lKey);
    RequestKey(lKey);
    return S_OK;
}

// Both modes switch the echo on. Mode 0 returns to the stored level and turns the key shift off;
// mode 1 applies the preset and turns it on, falling back to the stored values if no preset was
// chosen.
HRESULT CVoiceEffectObject::SetMode(ULONG ulMode)
{
    if (ulMode > 1)
    {
        return E_INVALIDARG;
    }
    m_lMode.store(LONG(ulMode));
    SetEchoEnable(1);
    if (ulMode == 0)
    {
        RequestLevel(m_ulEchoLevelWord.load());
        SetKeyShiftEnable(0);
        return S_OK;
    }
    ULONG ulLevel;
    LONG lKey;
    PresetValues(&ulLevel, &lKey);
    RequestLevel(ulLevel);
    SetKeyShiftEnable(1);
    RequestKey(lKey);
    return S_OK;
}

// Takes effect in any mode, but leaves the switches alone: the key is heard only if the key shift
// is on.
HRESULT CVoiceEffectObject::SetPreset(ULONG ulPreset)
{
    if (ulPreset >= VOICE_EFFECT_PRESETS)
    {
        return E_INVALIDARG;
    }
    m_lPreset.store(LONG(ulPreset));
    RequestLevel(VoiceEffectLevelWord(VoiceEffectPresetTable[ulPreset].lEchoLevel));
    RequestKey(VoiceEffectPresetTable[ulPreset].lKeyShift);
    return S_OK;
}

// After TRUE the caller must call EndBlock, or Shutdown would wait on. After FALSE it must not, as
// the event is already signalled again where needed.
BOOL CVoiceEffectObject::BeginBlock()
{
    if (!m_ulEnabled.load())
    {
        return FALSE;
    }
    // The event's set, clear and wait are ordered by the dispatcher lock, so either the wait of a
    // SetEnable(0) sees the clear, or the flag read below sees it lowered.
    m_pEngine->Events()->ClearEngineEvent(ENGINE_EVENT_VOICE_EFFECT);
    // A SetEnable(0) that passed its wait before the clear has freed the chain: look again.
    if (!m_ulEnabled.load())
    {
        EndBlock();
        return FALSE;
    }
    return TRUE;
}

void CVoiceEffectObject::EndBlock()
{
    m_pEngine->Events()->SignalEngineEvent(ENGINE_EVENT_VOICE_EFFECT);
}

// Several changes between two blocks collapse into the last one, and an unchanged value is not set
// again.
void CVoiceEffectObject::ApplyRequests()
{
    const ULONG ulLevel = m_ulLevelTarget.load();
    if (ulLevel != m_ulLevelGiven)
    {
        m_ulLevelGiven = ulLevel;
        m_pEcho->SetLevel(ulLevel);
    }
    const LONG lKey = m_lKeyTarget.load();
    if (lKey != m_lKeyGiven)
    {
        m_lKeyGiven = lKey;
        m_pPitch->SetKeyShift(lKey);
    }
}

// Works in place on two planes of a full block each. The shift comes first, so the echo is made
// from the shifted voice. The flag is read again between the stages, so a block under way skips
// the echo once the effect is turned off.
void CVoiceEffectObject::RunBlock(PSHORT psLeft, PSHORT psRight, ULONG ulMix)
{
    if (!m_ulEnabled.load())
    {
        return;
    }
    ApplyRequests();
    if (m_ulKeyShiftSwitch.load())
    {
        SHORT* apsPlanes[2] = {psLeft, psRight};
        m_pPitch->ProcessInt16(apsPlanes, VOICE_EFFECT_BLOCK);
    }
    if (m_ulEnabled.load() && m_ulEchoSwitch.load())
    {
        CFloatSaveScope fp;
        if (m_ulRoomPending.load())
        {
            // The copy keeps the spin lock short and SetEnvironment outside it. Clearing the flag
            // under the lock means that a room stored afterwards raises it again and is not lost.
            GlobalReverbParams room;
            KIRQL irql;
            KeAcquireSpinLock(&m_RoomLock, &irql);
            memcpy(&room, &m_Room, sizeof(room));
            m_ulRoomPending.store(0);
            KeReleaseSpinLock(&m_RoomLock, irql);
            m_pEcho->SetEnvironment(&room);
        }
        m_pEcho->Process(psLeft, psRight, ulMix);
    }
}

// Missing planes or a disabled effect leave the samples as they are and still return S_OK.
HRESULT CVoiceEffectObject::Process(PSHORT psLeft, PSHORT psRight, ULONG ulMix)
{
    if (!psLeft || !psRight || !BeginBlock())
    {
        return S_OK;
    }
    RunBlock(psLeft, psRight, ulMix);
    EndBlock();
    return S_OK;
}

// Each frame trades places with the one processed a block earlier, so the output has a fixed delay
// of one block however the caller cuts its buffers.
template <class T, int Shift>
void CVoiceEffectObject::ProcessInterleaved(T* pBuffer, ULONG ulFrames, ULONG ulMix)
{
    if (!pBuffer || !ulFrames || !BeginBlock())
    {
        return;
    }
    ULONG ulDone = 0;
    while (ulDone < ulFrames)
    {
        const ULONG ulRoom = VOICE_EFFECT_BLOCK - m_ulFill;
        // With ten frames missing to a full block and 25 coming in, the first pass takes 10 and
        // runs the block; the next takes up to 15 more.
        const ULONG c = ulFrames - ulDone < ulRoom ? ulFrames - ulDone : ulRoom;
        T* p = pBuffer + 2 * ulDone;
        for (ULONG k = 0; k < c; k++)
        {
            const ULONG i = m_ulFill + k;
            m_psInLeft[i] = SHORT(p[2 * k] >> Shift);
            m_psInRight[i] = SHORT(p[2 * k + 1] >> Shift);
            // Shifted as unsigned: the lower bits are zero and the sign lands in the top bit.
            p[2 * k] = T(ULONG(LONG(m_psOutLeft[i])) << Shift);
            p[2 * k + 1] = T(ULONG(LONG(m_psOutRight[i])) << Shift);
        }
        m_ulFill += c;
        ulDone += c;
        if (m_ulFill == VOICE_EFFECT_BLOCK)
        {
            m_ulFill = 0;
            // The result lands in the input planes and is copied out, which frees them for the
            // next frames.
            RunBlock(m_psInLeft, m_psInRight, ulMix);
            memcpy(m_psOutLeft, m_psInLeft, VOICE_EFFECT_BLOCK * sizeof(SHORT));
            memcpy(m_psOutRight, m_psInRight, VOICE_EFFECT_BLOCK * sizeof(SHORT));
        }
    }
    EndBlock();
}

// Only the upper 16 bits of each sample are processed: 0x12345678 goes in as 0x1234, and an output
// of -2 is written as 0xFFFE0000.
HRESULT CVoiceEffectObject::ProcessInterleaved32(PLONG plBuffer, ULONG ulFrames, ULONG ulMix)
{
    ProcessInterleaved<LONG, 16>(plBuffer, ulFrames, ulMix);
    return S_OK;
}

HRESULT CVoiceEffectObject::ProcessInterleaved16(PSHORT psBuffer, ULONG ulFrames, ULONG ulMix)
{
    ProcessInterleaved<SHORT, 0>(psBuffer, ulFrames, ulMix);
    return S_OK;
}
