// The voice effect the engine makes for the voice changer: a key shift (the pitch shifter on two int16
// planes) and the microphone echo, in blocks of 128 frames. Mode 0 is the echo at the stored level;
// mode 1 takes the echo level and the key shift from one of five preset rows. The interleaved entry
// points take any frame count at the cost of one block of delay.
#pragma once

#include <atomic>

#include "EngineObject.h"
#include "EngineRecords.h"
#include "VoiceEffect.h"

class CSoundEngine;
class CPitchShifter;
class CMicEcho;

enum : ULONG
{
    VOICE_EFFECT_BLOCK = 128,
    VOICE_EFFECT_PRESETS = 5,
    VOICE_EFFECT_WORK_BYTES = 1024,
};

struct VOICE_EFFECT_PRESET
{
    LONG lEchoLevel; // dB, signed 16.16
    LONG lKeyShift;  // semitones
};
extern const VOICE_EFFECT_PRESET VoiceEffectPresetTable[VOICE_EFFECT_PRESETS];

// 16 x the Q10 gain of a 16.16 dB level, at most 0xFFFF.
ULONG VoiceEffectLevelWord(LONG lLevel);

class CVoiceEffectObject final : public CVoiceEffect, public CEngineUnknown
{
  public:
    DECLARE_ENGINE_UNKNOWN

    explicit CVoiceEffectObject(CSoundEngine* pEngine);
    ~CVoiceEffectObject() override;

    HRESULT STDMETHODCALLTYPE SetEnable(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetEchoEnable(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetEchoLevel(LONG lLevel) override;
    HRESULT STDMETHODCALLTYPE SetEchoEnvironment(const GlobalReverbParams* pParams) override;
    HRESULT STDMETHODCALLTYPE SetKeyShiftEnable(ULONG ulOn) override;
    HRESULT STDMETHODCALLTYPE SetKeyShift(LONG lSemitones) override;
    HRESULT STDMETHODCALLTYPE Process(PSHORT psLeft, PSHORT psRight, ULONG ulMix) override;
    HRESULT STDMETHODCALLTYPE ProcessInterleaved32(PLONG plBuffer, ULONG ulFrames, ULONG ulMix) override;
    HRESULT STDMETHODCALLTYPE ProcessInterleaved16(PSHORT psBuffer, ULONG ulFrames, ULONG ulMix) override;
    HRESULT STDMETHODCALLTYPE SetMode(ULONG ulMode) override;
    HRESULT STDMETHODCALLTYPE SetPreset(ULONG ulPreset) override;

    ULONG Enabled() const { return m_ulEnabled.load(); }
    ULONG EchoSwitch() const { return m_ulEchoSwitch.load(); }
    ULONG KeyShiftSwitch() const { return m_ulKeyShiftSwitch.load(); }
    ULONG EchoLevelWord() const { return m_ulEchoLevelWord.load(); }
    LONG KeyShift() const { return m_lKeyShift.load(); }
    LONG Mode() const { return m_lMode.load(); }
    LONG Preset() const { return m_lPreset.load(); }
    ULONG FillCount() const { return m_ulFill; }
    // What the next block gives the echo and the pitch shifter.
    ULONG AppliedLevelWord() const { return m_ulLevelTarget.load(); }
    LONG AppliedKeyShift() const { return m_lKeyTarget.load(); }
    CPitchShifter* PitchShifter() const { return m_pPitch; }
    CMicEcho* Echo() const { return m_pEcho; }

  private:
    // Waits for a running process call, clears the enabled flag and frees the pitch shifter, the echo
    // and the work area.
    void Shutdown();
    // The level word and key shift of mode 1 (the stored ones while no preset is chosen).
    void PresetValues(PULONG pulLevel, PLONG plKey) const;
    void RequestLevel(ULONG ulWord) { m_ulLevelTarget.store(ulWord); }
    void RequestKey(LONG lKey) { m_lKeyTarget.store(lKey); }
    // Between clearing and setting engine event 2: is the effect still on (the chain still there)?
    BOOL BeginBlock();
    void EndBlock();
    // Gives the echo and the pitch shifter what the setters asked since the last block.
    void ApplyRequests();
    // Key shift, then echo, on two int16 planes of 128 frames (inside a floating-point save).
    void RunBlock(PSHORT psLeft, PSHORT psRight, ULONG ulMix);
    template <class T, int Shift> void ProcessInterleaved(T* pBuffer, ULONG ulFrames, ULONG ulMix);

    CSoundEngine* m_pEngine;
    std::atomic<ULONG> m_ulEchoSwitch;
    std::atomic<ULONG> m_ulKeyShiftSwitch;
    std::atomic<ULONG> m_ulEnabled;
    std::atomic<ULONG> m_ulEchoLevelWord;
    ULONG m_ulFill;
    std::atomic<LONG> m_lKeyShift;
    CPitchShifter* m_pPitch;
    CMicEcho* m_pEcho;
    PSHORT m_psWork;
    PSHORT m_psInLeft;
    PSHORT m_psInRight;
    PSHORT m_psOutLeft;
    PSHORT m_psOutRight;
    std::atomic<LONG> m_lMode;
    std::atomic<LONG> m_lPreset;
    // The setters store single words; a process call hands them on inside its block.
    std::atomic<ULONG> m_ulLevelTarget;
    std::atomic<LONG> m_lKeyTarget;
    ULONG m_ulLevelGiven;
    LONG m_lKeyGiven;
    // A room asked by SetEchoEnvironment, handed to the echo by the next block.
    KSPIN_LOCK m_RoomLock;
    GlobalReverbParams m_Room;
    std::atomic<ULONG> m_ulRoomPending;
};
