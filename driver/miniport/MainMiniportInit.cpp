// CMainMiniport construction, the topology and wave Init, the settings restore and the destructor.
#include "MainMiniportObject.h"

#include "CaptureProcessor.h"
#include "CpuInfo.h"
#include "EngineHost.h"
#include "EngineOutputStream.h"
#include "FeatureObjects.h"
#include "LoopbackSource.h"
#include "MixerControl.h"
#include "TopologyFilterTables.h"
#include "FloatingPointSave.h"
#include "SettingNames.h"
#include "Settings.h"
#include "SharedBuffer.h"

namespace
{

// Takes the pointer by reference and clears it, so cleanup paths that cover the same members can
// run one after the other without a double release.
template <class T> void ReleaseInterface(T*& p)
{
    if (p)
    {
        p->Release();
        p = nullptr;
    }
}

// Line and node switches of the device layer.
const ULONG kLineBackSpeakers = 11;
const ULONG kLineSpdifOut = 12;

// Extended-function mask bits.
const ULONG kExtVirtualSpeaker = 0x04;
const ULONG kExtHeadphone = 0x08;
const ULONG kExtSpeakerManagement = 0x10;

} // namespace

CMainMiniport::CMainMiniport(PUNKNOWN pUnknownOuter) : CUnknown(pUnknownOuter)
{
    m_RenderStreamOwner.m_pMiniport = this;
    // A constructor cannot return a status. Init checks this pointer again and refuses to run
    // without it.
    m_pEngineHost = NewEngineHost(this);
    m_ulChannelConfig = KSAUDIO_SPEAKER_STEREO;
    m_lStereoGeometry = 0;
    m_SpeakerConfig.ListenerMode = 1;
    m_SpeakerConfig.SpeakerConfig = SPEAKER_CODE_STEREO;
    m_SpeakerConfig.CenterBassXchg = 0;
    m_SpeakerConfig.FrontRearXchg = 0;
    m_GlobalReverb.lEnvironment = 28;
    m_GlobalReverb.lRoomSize = 1;
    // Holds until ReadOutputSettings settles on 6 or 8.
    m_ulMaxChannels = 8;
    RtlCopyMemory(m_aSpeakerPosition, g_aDefaultSpeakerPositions, sizeof(m_aSpeakerPosition));
    m_fReferenceDistance = SETTING_SONVIA_DIST_0DB_PRESET;
    m_ulHeadphoneRoom = SETTING_DH_ROOM_PRESET;
    m_ulVirtualSpeakerMode = SETTING_DVS_MODE_PRESET;
    m_ulBassCornerFrequency = SETTING_BASS_CORNER_FREQUENCY_PRESET_MINIPORT;
    m_ulPowerState = PowerDeviceD0;
    // A notification event that starts signalled: a wait on it returns at once until something
    // resets it.
    KeInitializeEvent(&m_NoStreamEvent, NotificationEvent, TRUE);
    // Initialised here so that every path, also a failed Init, may take it.
    KeInitializeMutex(&m_Mutex, 0);
}

// The caller gets either a finished object with one reference or null in *ppUnknown; a half-built
// object never leaves this function.
NTSTATUS NewMainMiniport(PUNKNOWN* ppUnknown, PUNKNOWN pUnknownOuter, POOL_TYPE PoolType)
{
    if (!ppUnknown)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppUnknown = nullptr;
    CMainMiniport* p = new (PoolType, MAIN_MINIPORT_POOL_TAG) CMainMiniport(pUnknownOuter);
    if (!p)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Memory alone does not prove that the constructor got what it needed. No reference has been
    // handed out yet, so the object is deleted directly.
    if (!p->IsConstructed())
    {
        delete p;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ppUnknown = p->GetNonDelegatingUnknown();
    // This is the caller's reference, which the caller has to release.
    p->NonDelegatingAddRef();
    return STATUS_SUCCESS;
}

// Must succeed before the wave Init, which uses the two adapter interfaces and the function
// information taken here. A port that is already set means an earlier call succeeded, and the new
// call is refused.
NTSTATUS CMainMiniport::InitTopology(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList,
                                     PPORTTOPOLOGY pPort)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(pResourceList);
    if (!pUnknownAdapter || !pPort || m_pTopologyPort)
    {
        return STATUS_INVALID_PARAMETER;
    }
    m_pTopologyPort = pPort;
    pPort->AddRef();

    NTSTATUS ntStatus =
        pUnknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&m_pAdapterCommon));
    // Each step runs only if the one before it succeeded, so m_pUsbAudioDevice is set by the time
    // it is used below.
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = pUnknownAdapter->QueryInterface(IID_IUsbAudioDevice,
                                                   reinterpret_cast<PVOID*>(&m_pUsbAudioDevice));
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = m_pUsbAudioDevice->GetFunctionInfo(m_ulFunction, &m_FunctionInfo);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = BuildTopologyDescriptor();
    }
    // One path undoes whatever succeeded, as null pointers are skipped. Clearing m_pTopologyPort
    // permits another attempt, and the cleared adapter interfaces make the wave Init refuse to run
    // meanwhile.
    if (!NT_SUCCESS(ntStatus))
    {
        ReleaseInterface(m_pAdapterCommon);
        ReleaseInterface(m_pUsbAudioDevice);
        DestroyTopology();
        ReleaseInterface(m_pTopologyPort);
        return ntStatus;
    }
    ULONG ulHide = 0;
    ReadSetting(SETTING_HIDE_CENTER_BASS, &ulHide, sizeof(ulHide));
    m_bHideCenterBass = ulHide != 0;
    m_bTopologyInitDone = 1;
    return STATUS_SUCCESS;
}

// The feature interfaces were obtained from the engine, so they go first and the engine last.
// Those that were never obtained are null and are skipped.
void CMainMiniport::ReleaseEngineInterfaces()
{
    ReleaseInterface(m_pSpeakerGeometry);
    ReleaseInterface(m_pEqualizer);
    ReleaseInterface(m_pGlobalReverb);
    ReleaseInterface(m_pKaraoke);
    ReleaseInterface(m_pMatrixDecoder);
    ReleaseInterface(m_pHeadphoneVirtualizer);
    ReleaseInterface(m_pVirtualSpeaker);
    ReleaseInterface(m_pEngineStreamState);
    ReleaseInterface(m_pEngine);
}

// What a failed wave Init leaves behind is released here; each pointer is cleared, so the destructor does
// not release it again.
void CMainMiniport::ReleaseWaveInit()
{
    // The objects that use the engine go before it. The adapter interfaces, the topology and the
    // engine host stay, because they were made before the wave Init and the destructor releases
    // them.
    ReleaseFeatureObjects();
    ReleaseInterface(m_pOutputStream);
    ReleaseInterface(m_pCaptureProcessor);
    ReleaseEngineInterfaces();
    ReleaseInterface(m_pRenderServiceGroup);
    ReleaseInterface(m_pCaptureServiceGroup);
    FreeFilterTables(&m_Wave);
    // Init refuses to run while m_pPort is set, so clearing it allows another attempt.
    ReleaseInterface(m_pPort);
}

// The speaker disable bytes, the channel limit, the bass enhancement and whether the S/PDIF output gets a
// wave pin.
void CMainMiniport::ReadOutputSettings()
{
    // The default 0x30 has bit 0x40 clear, so it does not block the rise to 8 channels below, and
    // bit 0x02 clear, so BuildWaveDescriptor leaves the speaker configuration alone.
    m_bDisableSonviaSpk = 0x30;
    m_bDisableCommSpk = 0x30;
    ReadSetting(SETTING_DISABLE_SONVIA_SPK, &m_bDisableSonviaSpk, 1);
    ReadSetting(SETTING_DISABLE_COMM_SPK, &m_bDisableCommSpk, 1);

    ULONG ulMaxChannels = 8;
    ReadSetting(SETTING_MAX_SONVIA_CHANNELS, &ulMaxChannels, sizeof(ulMaxChannels));
    // A limit of 6 rises to 8 when the back speaker line is enabled and neither disable byte has
    // bit 0x40. With 0x30 in both bytes the result is 8; with 0x70 in one of them it stays 6.
    if (ulMaxChannels == 6 && m_pUsbAudioDevice->IsLineEnabled(m_ulFunction, kLineBackSpeakers) &&
        !((m_bDisableSonviaSpk | m_bDisableCommSpk) & 0x40))
    {
        ulMaxChannels = 8;
    }
    // Only 6 survives as 6; every other stored number, such as 0 or 2, becomes 8. The render
    // ranges and the engine therefore see one of two values.
    m_ulMaxChannels = ulMaxChannels == 6 ? 6 : 8;

    m_ulBassEnhancement = 0;
    ReadSetting(SETTING_BASS_ENHANCEMENT, &m_ulBassEnhancement, sizeof(m_ulBassEnhancement));

    // No pin is the default. With the S/PDIF line enabled, OS classes 1 and 3 get one, class 2
    // only with a PortCls version above 3, and class 4 only with a nonzero workaround level.
    // BuildWaveDescriptor passes the result on to the table builder.
    m_bNoDigitalWavePin = 1;
    if (m_pUsbAudioDevice->IsLineEnabled(m_ulFunction, kLineSpdifOut))
    {
        const COMPATIBILITY_INFO& Info = GetCompatibilityInfo();
        if (Info.OsClass == 1 || Info.OsClass == 3 || (Info.OsClass == 2 && Info.PortClsVersion > 3) ||
            (Info.OsClass == 4 && Info.WorkaroundLevel != 0))
        {
            m_bNoDigitalWavePin = 0;
        }
    }
}

// The voice recorders, the output stream (with the first) and the sound engine.
NTSTATUS CMainMiniport::CreateEngine()
{
    // The voice recorders; the output stream gets the first, the capture processor the other two.
    CreateVoiceRecorders(m_apVoiceRecorder, DeviceObject(), nullptr);
    // On failure the engine is not attempted. What has been made so far stays in the members,
    // where Init's call of ReleaseWaveInit finds it.
    NTSTATUS ntStatus = NewEngineOutputStream(this, m_pAdapterCommon, m_apVoiceRecorder[0], &m_pOutputStream);
    if (NT_SUCCESS(ntStatus))
    {
        CpuInfo Cpu;
        RtlZeroMemory(&Cpu, sizeof(Cpu));
        m_ulMmx = GetCpuInfo(&Cpu) ? Cpu.ulMmx : 0;
        ntStatus = EngineResultToStatus(CreateSoundEngine(&m_pEngine, m_pEngineHost, nullptr));
        // ConfigureEngine uses m_pEngine without a check, so success with a null engine has to
        // count as a failure.
        if (NT_SUCCESS(ntStatus) && !m_pEngine)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    return ntStatus;
}

// The engine's start values from the settings and the extended-function mask.
void CMainMiniport::ConfigureEngine(ULONG ulMask)
{
    ULONG ulDual2D = SETTING_DUAL_2D_PRESET;
    ReadSetting(SETTING_DUAL_2D, &ulDual2D, sizeof(ulDual2D));
    // Any extended function switches dual 2D off, whatever is stored. RestoreSettings reads the
    // setting again and has to apply the same rule.
    if (ulMask)
    {
        ulDual2D = 0;
    }
    m_pEngine->Initialize(65, 65, 0, 0, ULONG(-1), ulDual2D ? 1 : 0, 0, 192000, 192000, 10);
    if (ulDual2D)
    {
        m_ulDual2D = 1;
    }
    ULONG ulOn = 0;
    ReadSetting(SETTING_ENABLE_DOLBY_DOWNMIX, &ulOn, sizeof(ulOn));
    if (ulOn)
    {
        m_pEngine->SetDolbyDownmix(1);
    }
    if (ulMask & kExtHeadphone)
    {
        // The variable still holds the downmix setting; without this reset that value would serve
        // as the default for the boost.
        ulOn = 0;
        ReadSetting(SETTING_ENABLE_DOLBY_BOOST_3DB, &ulOn, sizeof(ulOn));
        if (ulOn)
        {
            m_pEngine->SetDolbyBoost(1);
        }
        else
        {
            m_pEngine->SetDownmixFlags(8);
        }
    }
    if (ulMask & kExtSpeakerManagement)
    {
        m_pEngine->SetDownmixFlags(1);
    }
    m_pEngine->SetMaxChannels(m_ulMaxChannels);
}

// The engine's feature interfaces; each one the engine lacks stays null.
void CMainMiniport::QueryEngineFeatures(ULONG ulMask)
{
    // The results of these queries are not checked. Code that uses a feature has to test its
    // pointer first, as RestoreSettings does with m_pEqualizer.
    if (!m_bNoSpeakerGeometry)
    {
        m_pEngine->QueryInterface(IID_ISpeakerGeometry, reinterpret_cast<PVOID*>(&m_pSpeakerGeometry));
    }
    m_pEngine->QueryInterface(IID_IEqualizer, reinterpret_cast<PVOID*>(&m_pEqualizer));
    m_pEngine->QueryInterface(IID_IGlobalReverb, reinterpret_cast<PVOID*>(&m_pGlobalReverb));
    // Without its mask bit the interface is not asked for, so the pointer stays null even if the
    // engine offers it.
    if (ulMask & kExtHeadphone)
    {
        m_pEngine->QueryInterface(IID_IHeadphoneVirtualizer,
                                  reinterpret_cast<PVOID*>(&m_pHeadphoneVirtualizer));
    }
    if (ulMask & kExtVirtualSpeaker)
    {
        m_pEngine->QueryInterface(IID_IVirtualSpeaker, reinterpret_cast<PVOID*>(&m_pVirtualSpeaker));
    }
}

// The capture processor (with the loop-back source).
NTSTATUS CMainMiniport::CreateCaptureProcessor()
{
    // Recorders 1 and 2 come from CreateEngine, which must have run before.
    NTSTATUS ntStatus = NewCaptureProcessor(this, m_pAdapterCommon, m_apVoiceRecorder[1],
                                            m_apVoiceRecorder[2], &m_pCaptureProcessor);
    if (NT_SUCCESS(ntStatus))
    {
        // If this fails, the processor stays in m_pCaptureProcessor and Init releases it through
        // ReleaseWaveInit.
        ntStatus = m_pCaptureProcessor->Init();
    }
    return ntStatus;
}

// The record source the topology restored reaches the loop-back the capture processor made: the wave input
// copies the playback, the stereo mix mixes it in where the device's selector cannot (word 1 of its block is
// 0), as the selector's own set does.
void CMainMiniport::RestoreRecordSource()
{
    CMixerControl* pRecordSelect = nullptr;
    // With no loop-back or no record selector, nothing is changed.
    if (m_pLoopback && NT_SUCCESS(FindNodeByType(m_pMixerControls, CONTROL_RECORD_SELECT, &pRecordSelect)))
    {
        ULONG aulRecord[MIXER_NODE_VALUE_WORDS];
        pRecordSelect->GetNodeValue(aulRecord);
        const LONG lKind = pRecordSelect->Value[0];
        // Kind 8 activates the loop-back without mixing. Kind 9 with word 1 at 0 activates it and
        // sets the mix flag; kind 9 with any other word 1, and all remaining kinds, switch it off.
        m_bLoopbackMix = lKind == 9 && aulRecord[1] == 0;
        static_cast<CLoopbackSource*>(m_pLoopback)->SetActive(lKind == 8 || m_bLoopbackMix);
    }
}

// The order follows the dependencies: settings, engine, service groups, descriptor, engine
// features, capture, and then the stored values. Up to the capture processor a failure is undone
// by ReleaseWaveInit; the later steps cannot fail the Init.
NTSTATUS CMainMiniport::Init(PUNKNOWN pUnknownAdapter, PRESOURCELIST pResourceList, PPORTWAVECYCLIC pPort)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(pUnknownAdapter);
    UNREFERENCED_PARAMETER(pResourceList);
    // The topology Init runs first and takes the adapter's interfaces.
    if (!pPort || m_pPort || !m_pAdapterCommon || !m_pUsbAudioDevice || !m_pEngineHost)
    {
        // A second call after a successful one also ends here, because m_pPort is already set.
        return STATUS_INVALID_DEVICE_STATE;
    }
    m_pPort = pPort;
    pPort->AddRef();
    m_ulPowerState = PowerDeviceD0;

    ReadOutputSettings();

    // Zeroed first, so the mask reads as no extended functions if the call fills nothing in.
    AUDIO_FUNCTION_INFO FunctionInfo = {};
    m_pUsbAudioDevice->GetFunctionInfo(m_ulFunction, &FunctionInfo);
    const ULONG ulMask = FunctionInfo.ExtendedFunctionMask;

    NTSTATUS ntStatus = CreateEngine();
    if (NT_SUCCESS(ntStatus))
    {
        ConfigureEngine(ulMask);
        ntStatus = PcNewServiceGroup(&m_pRenderServiceGroup, nullptr);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = PcNewServiceGroup(&m_pCaptureServiceGroup, nullptr);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = BuildWaveDescriptor();
    }
    if (!NT_SUCCESS(ntStatus))
    {
        ReleaseWaveInit();
        return ntStatus;
    }

    // Has to follow BuildWaveDescriptor, which decides whether the speaker geometry is wanted.
    QueryEngineFeatures(ulMask);

    // Its failure ends the wave Init.
    ntStatus = CreateCaptureProcessor();
    if (!NT_SUCCESS(ntStatus))
    {
        ReleaseWaveInit();
        return ntStatus;
    }

    // Needs the mixer controls from the topology and the loop-back from the capture processor, so
    // it cannot run earlier.
    RestoreRecordSource();

    // The shared capture buffer; it stays registered (refusing its commands) when its Init fails.
    if (PDEVICE_OBJECT pDevice = m_pAdapterCommon->GetDeviceObject())
    {
        CreateSharedBuffer(GetAdapterExtension(pDevice), m_pCaptureProcessor);
    }

    CreateFeatureObjects(ulMask);

    // Comes last because its setters work on the engine and the interfaces obtained above.
    RestoreSettings();
    m_bWaveInitDone = 1;
    return STATUS_SUCCESS;
}

// Most values follow one pattern: a preset or the current value goes into the variable, the stored
// value is read over it, and a setter or the engine takes the result. m_bRestoring is set around
// these calls and cleared before LoadSpdifOutput.
void CMainMiniport::RestoreSettings()
{
    PAGED_CODE();
    m_bRestoring = 1;

    // Global reverb: the environment and the room size; the reverb setter applies them. A stored room size
    // outside the three tables takes the medium one, a negative environment is off.
    m_GlobalReverb.lEnvironment = SETTING_GLOBAL_REVERB_PRESET_ENVIRONMENT;
    m_GlobalReverb.lRoomSize = SETTING_GLOBAL_REVERB_PRESET_SIZE;
    ReadSetting(SETTING_GLOBAL_REVERB, &m_GlobalReverb, sizeof(m_GlobalReverb));
    LONG lRoomSize = SETTING_ROOM_SIZE_PRESET;
    ReadSetting(SETTING_ROOM_SIZE, &lRoomSize, sizeof(lRoomSize));
    // Replaces the room size just read with the reverb block, so only the environment of that
    // block counts.
    m_GlobalReverb.lRoomSize = lRoomSize;
    // The range check works on this local record. A stored room size of 5 stays in m_GlobalReverb
    // at this point, while the setter receives the preset.
    REVERB_RECORD Reverb = {m_GlobalReverb.lEnvironment, m_GlobalReverb.lRoomSize};
    if (Reverb.RoomSize < 0 || Reverb.RoomSize > 2)
        Reverb.RoomSize = SETTING_ROOM_SIZE_PRESET;
    SetGlobalReverb(SETTING_WRITE, &Reverb);

    if (m_pEqualizer)
    {
        FLOATING_POINT_SAVE_AREA Area;
        // Kernel code has to save the floating-point state before it uses floating point. If the
        // save fails, the whole equalizer restore is skipped, including the reads of its settings.
        if (NT_SUCCESS(SaveFloatingPointState(&Area)))
        {
            m_bEqEnable = 0;
            ReadSetting(SETTING_EQ_ENABLE, &m_bEqEnable, 1);
            m_pEqualizer->SetEnable(m_bEqEnable);
            RtlZeroMemory(m_alEqGain, sizeof(m_alEqGain));
            ReadSetting(SETTING_EQ_GAIN, m_alEqGain, sizeof(m_alEqGain));
            for (ULONG i = 0; i < EQ_BANDS; i++)
            {
                m_pEqualizer->SetBandGain(i, m_alEqGain[i]);
            }
            // Must pair with the successful save above, so no return may be added between the two.
            RestoreFloatingPointState(&Area);
        }
    }

    ULONG ulCut = 1;
    ReadSetting(SETTING_CUT_MS_SPEAKER, &ulCut, sizeof(ulCut));
    m_bCutMsSpeaker = static_cast<UCHAR>(ulCut);

    // A plain stereo setup is applied first, as a known base for the restores that follow. The
    // stored configuration is applied by the second SetSpeakerConfig call near the end.
    SPEAKER_CONFIG_RECORD Record = {};
    Record.ListenerMode = 1;
    Record.SpeakerConfig = SPEAKER_CODE_STEREO;
    SetSpeakerConfig(SETTING_WRITE, &Record);
    ULONG ulListenerMode = m_SpeakerConfig.ListenerMode;
    ULONG ulSpeakerConfig = m_SpeakerConfig.SpeakerConfig;
    // The settings are read as ULONG but the record keeps these flags in a UCHAR. Reading straight
    // into the record would overwrite the neighbouring fields, hence the wider locals and the
    // casts.
    ULONG ulCenterBass = m_SpeakerConfig.CenterBassXchg;
    ULONG ulFrontRear = m_SpeakerConfig.FrontRearXchg;
    ULONG ulHeadphonesAsRear = m_SpeakerConfig.HeadphonesAsRear;
    ReadSetting(SETTING_LISTENER_MODE, &ulListenerMode, sizeof(ULONG));
    ReadSetting(SETTING_SPEAKER_CONFIG, &ulSpeakerConfig, sizeof(ULONG));
    ReadSetting(SETTING_CENTER_BASS_XCHG, &ulCenterBass, sizeof(ULONG));
    ReadSetting(SETTING_FRONT_REAR_XCHG, &ulFrontRear, sizeof(ULONG));
    ReadSetting(SETTING_HEADPHONES_AS_REAR, &ulHeadphonesAsRear, sizeof(ULONG));
    // The record is only filled here. It is applied after the effects, the bass management and the
    // channel switches have been restored.
    Record.ListenerMode = ulListenerMode;
    Record.SpeakerConfig = ulSpeakerConfig;
    Record.CenterBassXchg = static_cast<UCHAR>(ulCenterBass);
    Record.FrontRearXchg = static_cast<UCHAR>(ulFrontRear);
    Record.HeadphonesAsRear = static_cast<UCHAR>(ulHeadphonesAsRear);

    RestoreVirtual3d();
    ULONG ulKaraokeSupport = 0;
    ReadSetting(SETTING_KARAOKE_SUPPORT, &ulKaraokeSupport, sizeof(ulKaraokeSupport));
    if (ulKaraokeSupport)
        RestoreKaraoke();
    RestoreMatrixDecoder();
    RestoreVirtualizers();

    // The three values are collected in one record, so a single setter call applies them together.
    BASS_MANAGEMENT_RECORD Bass = {};
    Bass.BassManagement = SETTING_BASS_MANAGEMENT_PRESET_MINIPORT;
    Bass.BassCornerFrequency = SETTING_BASS_CORNER_FREQUENCY_PRESET_MINIPORT;
    Bass.BassBasedBLevel = 0;
    ReadSetting(SETTING_BASS_MANAGEMENT, &Bass.BassManagement, sizeof(ULONG));
    ReadSetting(SETTING_BASS_CORNER_FREQUENCY, &Bass.BassCornerFrequency, sizeof(ULONG));
    ReadSetting(SETTING_BASS_BASED_B_LEVEL, &Bass.BassBasedBLevel, sizeof(LONG));
    SetBassManagement(SETTING_WRITE, &Bass);

    // Only this member is set to a preset here; the others go into their reads with the value they
    // already have, m_ulDual2D with what ConfigureEngine left.
    m_ulHeadphoneMuteRear = SETTING_HEADPHONE_MUTE_REAR_PRESET;
    ReadSetting(SETTING_DUAL_2D, &m_ulDual2D, sizeof(ULONG));
    ReadSetting(SETTING_MUTE_SUBWOOFER, &m_ulMuteSubwoofer, sizeof(ULONG));
    ReadSetting(SETTING_HEADPHONE_LR_XCHG, &m_ulHeadphoneLRXchg, sizeof(ULONG));
    ReadSetting(SETTING_SIDE_REAR_XCHG, &m_ulSideRearXchg, sizeof(ULONG));
    ReadSetting(SETTING_HEADPHONE_MUTE_REAR, &m_ulHeadphoneMuteRear, sizeof(ULONG));
    // A device with extended functions never runs Dual2D, also when a stored value asks for it.
    if (m_FunctionInfo.ExtendedFunctionMask)
    {
        m_ulDual2D = 0;
    }
    if (m_pEngine)
    {
        m_pEngine->SetDual2D(m_ulDual2D);
        m_pEngine->SetSilenceChannel5(m_ulMuteSubwoofer);
    }

    // Applies the stored speaker configuration, now that the values it may be combined with are in
    // place.
    SetSpeakerConfig(SETTING_WRITE, &Record);
    m_bRestoring = 0;
    LoadSpdifOutput();
}

// Also runs after a failed or absent Init, so each member may be null here.
CMainMiniport::~CMainMiniport()
{
    m_bLoopbackMix = 0;
    if (m_pAdapterCommon)
    {
        if (PDEVICE_OBJECT pDevice = m_pAdapterCommon->GetDeviceObject())
        {
            // Goes first: the shared buffer was created with the capture processor, which is
            // released below, and finding the device extension needs m_pAdapterCommon.
            DeleteSharedBuffer(GetAdapterExtension(pDevice));
        }
    }
    DestroyTopology();
    ReleaseInterface(m_pTopologyPort);
    // Each entry owns a reference to its node and its own pool block. The entry is unlinked before
    // the release, and its next pointer is read before the block is freed.
    while (m_pPrivateNodes)
    {
        PRIVATE_NODE_ENTRY* pEntry = m_pPrivateNodes;
        m_pPrivateNodes = pEntry->pNext;
        pEntry->pNode->Release();
        ExFreePool(pEntry);
    }
    ReleaseFeatureObjects();
    ReleaseInterface(m_pOutputStream);
    ReleaseInterface(m_pCaptureProcessor);
    ReleaseInterface(m_pPort);
    // The adapter's interfaces are released after the topology, the streams and the feature
    // objects, which were created while they were held.
    ReleaseInterface(m_pUsbAudioDevice);
    ReleaseInterface(m_pAdapterCommon);
    ReleaseEngineInterfaces();
    if (m_pEngineHost)
    {
        // The host goes after the engine that was created with it. Its reference is released
        // through the non-delegating unknown, so ReleaseInterface does not fit here.
        m_pEngineHost->GetNonDelegatingUnknown()->Release();
        m_pEngineHost = nullptr;
    }
    ReleaseInterface(m_pRenderServiceGroup);
    ReleaseInterface(m_pCaptureServiceGroup);
    // Does nothing if ReleaseWaveInit has already freed the tables.
    FreeFilterTables(&m_Wave);
}
