// The engine's parameter block: written by the engine's setters at PASSIVE_LEVEL, read per block by the
// mixer, the bus sources and the effects. Groups that readers must notice carry a dirty word: setters set
// bits after writing the values, each reader owns one bit and clears only that bit before it copies.
#pragma once

#include <atomic>

#include "EngineRecords.h"

class CSoundEngine;

// Reader bits of the dirty words.
enum : ULONG
{
    SETTINGS_READER_ENGINE = 1,
    SETTINGS_READER_STEREO_UPMIX = 2,
    SETTINGS_READER_MULTI_UPMIX = 4,
    SETTINGS_READER_MIXER = 8,
    SETTINGS_DIRTY_ALL = 0xFFFFFFFF,
};

// Speaker-management dirty bits.
enum : ULONG
{
    SPKMGMT_DIRTY_MODE = 0x01,
    SPKMGMT_DIRTY_CORNER = 0x02,
    SPKMGMT_DIRTY_SIZES = 0x04,
    SPKMGMT_DIRTY_TRIMS = 0x08,
    SPKMGMT_DIRTY_COMPENSATION = 0x10,
    SPKMGMT_DIRTY_DELAYS = 0x20,
};

// Downmix flags.
enum : ULONG
{
    DOWNMIX_FOLD_DOWN = 0x01,
    DOWNMIX_HEADPHONE_SIX_TO_TWO = 0x08,
};

// Speakers in the settings' own order.
enum : ULONG
{
    SETTINGS_SPEAKERS = 8,
    EQ_CHANNELS = 8,
    EQ_BANDS = 10,
    LEVEL_METER_BANDS = 10,
};

// -96 dB in 16.16.
inline constexpr LONG kLevelMeterFloor = -96 * 65536;

// Caller speaker order (L, R, C, LFE, Ls, Rs, Lb, Rb) to the settings' order (L, R, Ls, Rs, C, Lb, Rb, LFE).
inline constexpr ULONG kCallerToSettingsSpeaker[8] = {0, 1, 4, 7, 2, 3, 5, 6};

class CDirtyWord
{
  public:
    explicit CDirtyWord(ULONG ulInitial) : m_ulBits(ulInitial) {}
    void Mark(ULONG ulBits = SETTINGS_DIRTY_ALL) { m_ulBits.fetch_or(ulBits, std::memory_order_release); }
    bool Test(ULONG ulBits) const { return (m_ulBits.load(std::memory_order_acquire) & ulBits) != 0; }
    // Clears the reader's bits; returns whether any of them was set.
    bool Take(ULONG ulBits) { return TakeBits(ulBits) != 0; }
    // Clears the reader's bits; returns which of them were set.
    ULONG TakeBits(ULONG ulBits) { return m_ulBits.fetch_and(~ulBits, std::memory_order_acq_rel) & ulBits; }
    ULONG Value() const { return m_ulBits.load(std::memory_order_acquire); }
    void Set(ULONG ulValue) { m_ulBits.store(ulValue, std::memory_order_release); }

  private:
    std::atomic<ULONG> m_ulBits;
};

class CEngineSettings
{
  public:
    explicit CEngineSettings(CSoundEngine* pEngine);

    static CEngineSettings* Create(CSoundEngine* pEngine);
    static void Destroy(CEngineSettings* pSettings);

    // Blocks with their own dirty words.
    BOOL IsDual2DChanged(ULONG ulBits) const { return m_Dual2DDirty.Test(ulBits); }
    BOOL IsMatrixChanged(ULONG ulBits) const { return m_MatrixDirty.Test(ulBits); }
    BOOL IsUpmixChanged(ULONG ulBits) const { return m_UpmixDirty.Test(ulBits); }
    ULONG GetDual2D(Dual2DParams* pOut, ULONG ulBits);
    ULONG GetMatrixParams(MatrixDecoderParams* pOut, ULONG ulBits);
    ULONG GetUpmixParams(UpmixerParams* pOut, ULONG ulBits);
    ULONG SetDual2D(const Dual2DParams* pBlock);
    ULONG SetMatrixParams(MatrixDecoderParams* pBlock);
    ULONG SetUpmixParams(const UpmixerParams* pBlock);
    // Marks every reader of the three source blocks (a new upmix source reads them all).
    void MarkSourceBlocks();

    // Virtualiser switches and predicates.
    void SetHeadphoneEnable(ULONG ulOn) { m_ulHeadphoneOn = ulOn; }
    void SetHeadphoneRoom(ULONG ulRoom) { m_ulHeadphoneRoom = ulRoom; }
    void SetVirtualSpeakerEnable(ULONG ulOn) { m_ulVirtualSpeakerOn = ulOn; }
    void SetVirtualSpeakerMode(ULONG ulMode) { m_ulVirtualSpeakerMode = ulMode; }
    ULONG GetHeadphoneEnable() const { return m_ulHeadphoneOn; }
    ULONG GetHeadphoneRoom() const { return m_ulHeadphoneRoom; }
    ULONG GetVirtualSpeakerEnable() const { return m_ulVirtualSpeakerOn; }
    ULONG GetVirtualSpeakerMode() const { return m_ulVirtualSpeakerMode; }
    BOOL IsHeadphoneVirtualizerOn() const;
    BOOL IsVirtualSpeakerOn() const;
    BOOL IsVirtualizerActive() const;
    BOOL IsFoldDownActive() const;
    BOOL IsFoldDownWithoutVirtualizer() const;
    BOOL IsMatrixActive() const;
    BOOL IsUpmixActive() const;

    // Speaker management (bass manager).
    void SetBassManagement(ULONG ulMode, ULONG ulSecond);
    void SetBassCornerFrequency(ULONG ulHz);
    void SetSpeakerSize(ULONG ulSpeaker, ULONG ulLarge);
    void SetSpeakerCompensation(ULONG ulCompensation);
    void SetSpeakerTrim(ULONG ulSpeaker, float fTrim0, float fTrim1);
    void SetDelays(ULONG ulCentre, ULONG ulSide, ULONG ulBack);
    void GetBassManagement(PULONG pulMode, PULONG pulSecond);
    ULONG GetBassCornerFrequency();
    const ULONG* GetSpeakerSizes();
    void GetSpeakerTrim(const float** ppTrim0, const float** ppTrim1);
    ULONG GetSpeakerCompensation();
    void GetDelays(PULONG pulCentre, PULONG pulSide, PULONG pulBack);
    ULONG SpeakerManagementDirty() const { return m_SpeakerManagementDirty.Value(); }

    // Level meter of the equaliser.
    void StoreLevels(const LONG* plLevels);
    void GetLevels(LONG* plLevels) const;

    // Virtualiser force word (set by the mixer only).
    void SetForceOn(ULONG ulValue);
    ULONG GetForceOn(ULONG ulBits);
    BOOL IsForceChanged(ULONG ulBits) const { return m_ForceDirty.Test(ulBits); }

    // Geometry.
    void SetGeometryEnable(ULONG ulValue);
    ULONG GetGeometryEnable(ULONG ulBits);
    BOOL IsGeometryChanged(ULONG ulBits) const { return m_GeometryDirty.Test(ulBits); }
    void MarkGeometry() { m_GeometryDirty.Mark(); }

    // Channel levels (dB in 16.16).
    void SetChannelLevels(const LONG* plLevels);
    // Points at the eight levels; returns 1 when any of the bits was dirty.
    ULONG GetChannelLevels(const LONG** pplLevels, ULONG ulBits);
    void MarkChannelLevels(ULONG ulBits) { m_ChannelLevelDirty.Mark(ulBits); }

    // Equaliser.
    void SetBandGain(ULONG ulChannel, ULONG ulBand, LONG lGain); // recomputes the channel's working row
    void MarkEqualizerChannels(ULONG ulMask) { m_EqualizerDirty.Mark(ulMask); }
    ULONG TakeEqualizerDirty(ULONG ulMask);
    LONG GetWorkingGain(ULONG ulChannel, ULONG ulBand) const { return m_alEqWorking[ulChannel][ulBand]; }
    LONG GetBandGain(ULONG ulChannel, ULONG ulBand) const { return m_alEqGain[ulChannel][ulBand]; }

    const EngineInfoRecord& GetInfo() const { return m_Info; }

  public:
    // Plain words: one writer at a time (the miniport mutex), read by the pass.
    LONG m_lPairFront = 0;
    LONG m_lPairRear = 0;
    ULONG m_ulPairSet = 0;
    CSoundEngine* m_pEngine;
    ULONG m_ulSpeakerCode = SPEAKER_CODE_STEREO;

    ULONG m_ulMatrixOption = 1;
    ULONG m_ulDolbyBoost = 0;
    ULONG m_ulDolbyDownmix = 0;
    ULONG m_ulOutputFormat = ENGINE_OUTPUT_PCM16;
    ULONG m_ulEqualizerOn = 0;
    ULONG m_ulLevelMeterOn = 0;
    ULONG m_ulLevelPanning = 1;

    float m_fReferenceDistance = 1.0f;
    float m_afAzimuth[SETTINGS_SPEAKERS] = {-45.0f, 45.0f, -135.0f, 135.0f, 0.0f, -165.0f, 165.0f, 90.0f};
    float m_afElevation[SETTINGS_SPEAKERS] = {};
    float m_afDistance[SETTINGS_SPEAKERS] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float m_afLinearGain[SETTINGS_SPEAKERS] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    LONG m_alGainDb[SETTINGS_SPEAKERS] = {};

    ULONG m_ulDownmixFlags = 0;
    ULONG m_ulSpeakerBypass = 0;
    ULONG m_ulDither = 0;
    ULONG m_ulSilenceLfe = 0;
    ULONG m_ulHighRatePassThrough = 0;

    ULONG m_ulRateCode = 4; // 4 up to 48 kHz, 5 96 kHz, 6 192 kHz
    ULONG m_ulLatencyMs = 10;
    float m_fSourceScale = 1.0f;

  private:
    ULONG m_ulBassMode = 0;
    ULONG m_ulBassSecond = 0;
    ULONG m_ulCompensation = 0;
    ULONG m_aulSpeakerSize[SETTINGS_SPEAKERS] = {1, 1, 0, 0, 0, 0, 0, 0};
    ULONG m_ulBassCorner = 100;
    CDirtyWord m_SpeakerManagementDirty{0x37};
    float m_afTrim0[SETTINGS_SPEAKERS] = {};
    float m_afTrim1[SETTINGS_SPEAKERS] = {};
    ULONG m_aulDelays[3] = {};

    CDirtyWord m_MatrixDirty{SETTINGS_DIRTY_ALL};
    CDirtyWord m_UpmixDirty{SETTINGS_DIRTY_ALL};
    CDirtyWord m_Dual2DDirty{SETTINGS_DIRTY_ALL};
    MatrixDecoderParams m_Matrix = {0, 2, 7, 3, 0};
    Dual2DParams m_Dual2D = {1, 7, 3};
    UpmixerParams m_Upmix = {0, 1, 0.5f, 7};

    ULONG m_ulHeadphoneOn = 0;
    ULONG m_ulHeadphoneRoom = 1;
    ULONG m_ulVirtualSpeakerOn = 0;
    ULONG m_ulVirtualSpeakerMode = 4;

    LONG m_alEqGain[EQ_CHANNELS][EQ_BANDS] = {};
    LONG m_alEqWorking[EQ_CHANNELS][EQ_BANDS] = {};
    LONG m_alBandLevels[LEVEL_METER_BANDS];
    CDirtyWord m_EqualizerDirty{0};

    ULONG m_ulForce = 0;
    CDirtyWord m_ForceDirty{SETTINGS_DIRTY_ALL};
    ULONG m_ulGeometryOn = 0;
    CDirtyWord m_GeometryDirty{SETTINGS_DIRTY_ALL};

    CDirtyWord m_ChannelLevelDirty{SETTINGS_DIRTY_ALL};
    LONG m_alChannelLevels[8] = {};

    EngineInfoRecord m_Info;
};
