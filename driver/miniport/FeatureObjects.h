// The feature objects of the main miniport: each keeps one group of settings in the registry, applies it to
// the engine or the capture path and is reached as a processing node: the channel volumes, the voice changer,
// the speaker management, the upmix settings and the three voice recorders.
#pragma once

#include "DriverSettingsProperty.h"
#include "EngineFeatures.h"
#include "EngineRecords.h"
#include "ISoundEngine.h"
#include "MainMiniport.h"
#include "ProcessingNodeBase.h"
#include "VoiceEffect.h"
#include "PoolTag.h"
#include "VoiceRecorder.h"

class CCaptureClient;

#define TARVEL_POOL_TAG PoolTag("TRVL")
#define SPEAKER_MANAGEMENT_POOL_TAG PoolTag("SPMG")
#define UPMIX_SETTINGS_POOL_TAG PoolTag("DTSN")
#define CHANNEL_VOLUMES_POOL_TAG PoolTag("RDVL")

// The objects answer the private property ids KSPROPERTY_SETTINGS_CHANNEL_VOLUMES, _VOICE_EFFECT,
// _SPEAKER_MANAGEMENT, _UPMIX and _VOICE_RECORDER; SETTINGS_SELECT in a record's first word stores a get
// request.

// ---------------------------------------------------------------------------------------------------------------
// The voice changer: the voice effect's switches, mode, preset and echo level, and the capture client that
// feeds the effect while it is on and the microphone is the record source.

#pragma pack(push, 1)
struct VOICE_EFFECT_RECORD
{
    ULONG Item; // bit 31: a selection
    ULONG Value;
};
#pragma pack(pop)
static_assert(sizeof(VOICE_EFFECT_RECORD) == 8, "the voice-effect record is 8 bytes");

class CTarvel : public CProcessingNode
{
  public:
    CTarvel(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject, CCaptureClient* pClient);
    ~CTarvel() override;

    NTSTATUS Load(IMiniportPrivate* pMiniport);
    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS Process(PVOID pBuffer, ULONG ulFrames) override;
    NTSTATUS Reset() override { return STATUS_SUCCESS; }

    // Hands the capture client back (a failed create deletes it once, outside).
    CCaptureClient* TakeCaptureClient();
    BOOLEAN IsActive() const { return m_bActive; }
    BOOLEAN IsStreamAllocated() const { return m_bStreamAllocated; }

  private:
    void ApplyActiveRule();
    NTSTATUS AllocateStream();
    NTSTATUS FreeStream();
    void WriteSetting(PCWSTR pwszName, PVOID pData, ULONG cb);

    PDEVICE_OBJECT m_pDeviceObject;
    CVoiceEffect* m_pVoiceEffect;
    LONG m_lMicEchoGain;
    ULONG m_ulMicEffectMode;
    ULONG m_ulTarvelMode;
    UCHAR m_bEnableMicEffect;
    UCHAR m_bEnableMicEcho;
    UCHAR m_bEnableTarvel;
    UCHAR m_bTarvelSupport;
    UCHAR m_bActive;
    UCHAR m_bStreamAllocated;
    ULONG m_ulRecordSource;
    VOICE_EFFECT_RECORD m_Selector;
    CCaptureClient* m_pCaptureClient;
};

// ---------------------------------------------------------------------------------------------------------------
// Speaker management: speaker sizes, delays, bass management and compensation.

#pragma pack(push, 1)
struct SPEAKER_MANAGEMENT_RECORD
{
    ULONG Item; // 0, 1 front, 2 centre, 4, 5 Ls/Rs, 6, 7 Lb/Rb, 8 the group values; bit 31: a selection
    ULONG Kind; // 0 size, 1 delay
    ULONG Value1;
    ULONG Value2;
};
#pragma pack(pop)
static_assert(sizeof(SPEAKER_MANAGEMENT_RECORD) == 16, "the speaker-management record is 16 bytes");

class CSpeakerManagement : public CProcessingNode
{
  public:
    CSpeakerManagement(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject);
    ~CSpeakerManagement() override;

    NTSTATUS Load(IMiniportPrivate* pMiniport);
    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;

  private:
    void WriteSetting(PCWSTR pwszName, PULONG pulValue);

    PDEVICE_OBJECT m_pDeviceObject;
    ISpeakerManagement* m_pEngineSpeakerManagement;
    SPEAKER_MANAGEMENT_RECORD m_Selector;
    ULONG m_ulBassManagement;
    ULONG m_ulBassCornerFrequency;
    ULONG m_ulSpeakerSize; // bit per item
    ULONG m_ulSpeakerCompensation;
    ULONG m_ulCenterDelay;
    ULONG m_ulLsRsDelay;
    ULONG m_ulLbRbDelay;
};

// ---------------------------------------------------------------------------------------------------------------
// Upmix settings: the upmixer's 16-byte parameter block, "NeoParam".

class CUpmixSettings : public CProcessingNode
{
  public:
    CUpmixSettings(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject);
    ~CUpmixSettings() override;

    NTSTATUS Load(IMiniportPrivate* pMiniport);
    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;

  private:
    PDEVICE_OBJECT m_pDeviceObject;
    IUpmixer* m_pUpmixer;
    UpmixerParams m_UpmixerParams;
};

// ---------------------------------------------------------------------------------------------------------------
// Channel volumes: the per-channel output levels under the master volume and mute.

enum : ULONG
{
    CHANNEL_FRONT_LEFT = 0x01,
    CHANNEL_FRONT_RIGHT = 0x02,
    CHANNEL_REAR_LEFT = 0x04,
    CHANNEL_REAR_RIGHT = 0x08,
    CHANNEL_CENTRE = 0x10,
    CHANNEL_LFE = 0x20,
    CHANNEL_SIDE_LEFT = 0x40,
    CHANNEL_SIDE_RIGHT = 0x80,
};

#define LEVEL_SILENT LONG(0x80000000)
#define CHANNEL_LEVEL_CAP LONG(0xC0000) // +12 dB

// The 40-byte record: eight levels in this order, then two words that are neither read nor written.
#pragma pack(push, 1)
struct CHANNEL_VOLUME_RECORD
{
    LONG WaveOutVolL;
    LONG WaveOutVolR;
    LONG CentreVol;
    LONG LfeVol;
    LONG RearVolL;
    LONG RearVolR;
    LONG SideVolL;
    LONG SideVolR;
    ULONG Reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(CHANNEL_VOLUME_RECORD) == 40, "the channel-volume record is 40 bytes");

class CChannelVolumes : public CProcessingNode
{
  public:
    CChannelVolumes(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject, ULONG ulChannelMask);
    ~CChannelVolumes() override;

    NTSTATUS Load(IMiniportPrivate* pMiniport);
    NTSTATUS Init(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS SetParam(PLONG plLeft, PLONG plRight, ULONG ulControlType) override;
    NTSTATUS GetParam(PVOID pBlock, ULONG cbBlock) override;
    NTSTATUS Reset() override { return Update(); }

    // A channel's level: capped at +12 dB; outside the mask the level alone; else the master added, a silent
    // master or a sum below the range giving silence.
    LONG ChannelLevel(LONG lLevel, LONG lMaster, ULONG ulBit) const;
    NTSTATUS Update();

  private:
    PDEVICE_OBJECT m_pDeviceObject;
    ISoundEngine* m_pEngine;
    ULONG m_ulChannelMask;
    LONG m_alMasterMute[2];
    LONG m_alMasterLevel[2];
    // WaveOutVolL, WaveOutVolR, RearVolL, RearVolR, CentreVol, LfeVol, SideVolL, SideVolR.
    LONG m_alLevel[8];
    LONG m_lBassLevel;
};

// The miniport's engine for a Load (no reference taken): the miniport's failure, or STATUS_UNSUCCESSFUL
// without a miniport or an engine.
NTSTATUS FeatureEngine(IMiniportPrivate* pMiniport, ISoundEngine** ppEngine);

// ---------------------------------------------------------------------------------------------------------------
// Create functions: each makes its object, keeps its node with one reference in *ppNode, loads its settings
// and registers it with the miniport.

NTSTATUS CreateChannelVolumes(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                              PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter, ULONG ulChannelMask);
NTSTATUS CreateUpmixSettings(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                             PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter);
NTSTATUS CreateSpeakerManagement(IProcessingNode** ppNode, IMiniportPrivate* pMiniport,
                                 PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter);
// STATUS_NOT_SUPPORTED when "KaraokeSupport" is 0 or the allocation fails. On any failure the capture client
// is the caller's again (and *ppNode null).
NTSTATUS CreateTarvel(IProcessingNode** ppNode, IMiniportPrivate* pMiniport, PDEVICE_OBJECT pDeviceObject,
                      PUNKNOWN pOuter, CCaptureClient* pClient);
// The recorders switched on by "VmRecord", "VmPlayback", "VmMixture"; STATUS_NOT_SUPPORTED when none is.
NTSTATUS CreateVoiceRecorders(IProcessingNode* apRecorders[3], PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter);
