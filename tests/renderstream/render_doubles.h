// Doubles around a render stream: its owner (the miniport's side), an engine that makes sound buffers which
// pull from the stream on demand, and the host whose tick runs a pull.
#pragma once

#include <functional>
#include <vector>

#include <ksim.h>

#include "../support/sound_stream_double.h"
#include "RenderStream.h"
#include "../support/pcm_format.h"

// The signature is taken as variadic arguments because its parameter lists hold commas, which
// would otherwise split it into several macro arguments. Each use expands to a whole overriding
// method.
#define FAKE_NOTIMPL(...)                                                                                    \
    HRESULT STDMETHODCALLTYPE __VA_ARGS__ override                                                           \
    {                                                                                                        \
        return E_NOTIMPL;                                                                                    \
    }

// Both creation calls end in Make, while the remaining engine calls answer E_NOTIMPL. References
// are not counted, so the engine lives as long as the object that holds it, and it must outlive
// its buffers, because each one is handed the address of m_ulLive.
class CFakeEngine : public ISoundEngine
{
  public:
    // A failure code here makes Make return it with a null buffer and leaves m_ulCreated, m_ulLive
    // and m_pLast as they were.
    HRESULT m_hrCreate = S_OK;
    CTestSoundStream* m_pLast = nullptr; // not referenced
    // m_ulStereoSources counts attempts, since it is raised before Make runs; m_ulCreated counts
    // just the buffers that were made.
    ULONG m_ulCreated = 0, m_ulStereoSources = 0, m_ulLive = 0;
    ULONG m_ul3DOfLast = 0;
    std::function<void()> m_OnCreate; // called as each buffer is made
    // Makes the buffer in place of a plain test stream (for buffers with more interfaces).
    std::function<CTestSoundStream*(IAudioNode*)> m_MakeBuffer;

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    FAKE_NOTIMPL(Start(ULONG, ULONG))
    FAKE_NOTIMPL(Stop())
    FAKE_NOTIMPL(Initialize(ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG))
    HRESULT STDMETHODCALLTYPE CreateSoundBuffer(ISoundBuffer** pp, IAudioNode* pClient, const WAVEFORMATEX*,
                                                ULONG ul3D, ULONG, IUnknown*) override
    {
        // Stored before Make, so the value is kept even when the creation fails. A stereo source
        // leaves it unchanged.
        m_ul3DOfLast = ul3D;
        return Make(pp, pClient);
    }
    FAKE_NOTIMPL(Process())
    FAKE_NOTIMPL(SetSpeakerConfig(ULONG))
    FAKE_NOTIMPL(SetDeviceRate(ULONG, ULONG))
    FAKE_NOTIMPL(SetChannelLevels(const LONG*))
    FAKE_NOTIMPL(SetChannelMap(const ULONG*))
    FAKE_NOTIMPL(Reserved10())
    FAKE_NOTIMPL(SetBassManagement(ULONG, ULONG))
    FAKE_NOTIMPL(SetBassCornerFrequency(ULONG))
    FAKE_NOTIMPL(Reserved13())
    HRESULT STDMETHODCALLTYPE CreateStereoSource(ISoundBuffer** pp, IAudioNode* pClient, const WAVEFORMATEX*,
                                                 IUnknown*) override
    {
        m_ulStereoSources++;
        return Make(pp, pClient);
    }
    FAKE_NOTIMPL(GetPeakLevels(SHORT*, ULONG))
    FAKE_NOTIMPL(SetMaxChannels(ULONG))
    FAKE_NOTIMPL(CreateVoiceEffect(CVoiceEffect**))
    FAKE_NOTIMPL(SetDual2D(ULONG))
    FAKE_NOTIMPL(SetDual2DParams(ULONG, ULONG, ULONG))
    FAKE_NOTIMPL(SetGainLimit(ULONG))
    FAKE_NOTIMPL(SetOutputFormat(ULONG))
    FAKE_NOTIMPL(EnableLevelMeter(ULONG))
    FAKE_NOTIMPL(GetLevelMeter(LONG*))
    FAKE_NOTIMPL(SetSilenceChannel5(ULONG))
    FAKE_NOTIMPL(SetSpeakerProcessingBypass(ULONG))
    FAKE_NOTIMPL(CreateMultichannelBuffer(ISoundBuffer**, IAudioNode*, const WAVEFORMATEX*, IUnknown*))
    FAKE_NOTIMPL(SetDither(ULONG))
    FAKE_NOTIMPL(GetEngineInfo(EngineInfoRecord*))
    FAKE_NOTIMPL(SetDolbyBoost(ULONG))
    FAKE_NOTIMPL(SetDolbyDownmix(ULONG))
    FAKE_NOTIMPL(SetDownmixFlags(ULONG))
    FAKE_NOTIMPL(SetHighRatePassThrough(ULONG))
    FAKE_NOTIMPL(SetSourceScale(float))

  private:
    HRESULT Make(ISoundBuffer** pp, IAudioNode* pClient)
    {
        *pp = nullptr;
        // The hook runs ahead of the failure check, so it sees refused creations too, and it may
        // still set m_hrCreate to refuse this very one.
        if (m_OnCreate)
        {
            m_OnCreate();
        }
        if (FAILED(m_hrCreate))
        {
            return m_hrCreate;
        }
        // The factory gets the client node because the buffer pulls its data from it. Make adds no
        // reference of its own to the result, neither for m_pLast nor for the caller.
        CTestSoundStream* p = m_MakeBuffer ? m_MakeBuffer(pClient) : new CTestSoundStream(pClient);
        p->m_pulLive = &m_ulLive;
        m_ulLive++;
        m_ulCreated++;
        m_pLast = p;
        // As the engine's buffer does: it becomes the client's sink.
        pClient->SetSink(static_cast<IAudioStream*>(p));
        *pp = p;
        return S_OK;
    }
};

// Stands in for the host that drives the engine: a test puts its pull into m_OnTick, and Tick runs
// it synchronously on the caller's thread. Like the engine double it is not reference counted.
class CFakeHost : public IEngineHost
{
  public:
    std::function<void()> m_OnTick;
    ULONG m_ulTicks = 0;
    // IRQL of the latest tick; it reads PASSIVE_LEVEL before the first one, so check m_ulTicks as
    // well.
    KIRQL m_TickIrql = PASSIVE_LEVEL;
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    NTSTATUS STDMETHODCALLTYPE Reserved1() override { return 0; }
    NTSTATUS STDMETHODCALLTYPE Reserved2() override { return 0; }
    NTSTATUS STDMETHODCALLTYPE OpenOutputStream(ULONG, IAudioStream**, IUnknown*, const WAVEFORMATEX*,
                                                ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void STDMETHODCALLTYPE Reserved4() override {}
    void STDMETHODCALLTYPE Reserved5() override {}
    NTSTATUS STDMETHODCALLTYPE Reserved6() override { return 0; }
    void STDMETHODCALLTYPE Reserved7() override {}
    void STDMETHODCALLTYPE Reserved8() override {}
    void STDMETHODCALLTYPE Reserved9() override {}
    NTSTATUS STDMETHODCALLTYPE Reserved10() override { return 0; }
    NTSTATUS STDMETHODCALLTYPE SpeakerConfigChanged(ULONG) override { return 0; }
    NTSTATUS STDMETHODCALLTYPE Tick() override
    {
        m_ulTicks++;
        // Read before the hook runs, so it is the level at which the stream called, whatever the
        // hook does to the IRQL.
        m_TickIrql = KeGetCurrentIrql();
        if (m_OnTick)
        {
            m_OnTick();
        }
        return STATUS_SUCCESS;
    }
};

// Holds the engine, the host and the mutex by value and hands out their addresses, so it must
// outlive the streams opened on it. The close calls are merely counted.
class CFakeOwner : public IRenderStreamOwner
{
  public:
    // The mutex starts free, which KeReadStateMutex reports as 1; a held mutex reads 0 or less.
    CFakeOwner() { KeInitializeMutex(&m_Mutex, 0); }
    // Starts at 0 and nothing is destroyed when it returns there, so a test can compare it with 0
    // to see that a stream gave back its references.
    LONG m_lRefs = 0;
    ULONG m_ulClosedOutputs = 0, m_ulClosedStreams = 0;
    // Returned for whatever format is asked about; the format itself is not looked at.
    NTSTATUS m_ValidateResult = STATUS_SUCCESS;
    CFakeEngine m_Engine;
    CFakeHost m_Host;
    BOOL m_bEngineRunning = TRUE;
    KMUTEX m_Mutex;

    ULONG OwnerAddRef() override { return static_cast<ULONG>(++m_lRefs); }
    ULONG OwnerRelease() override { return static_cast<ULONG>(--m_lRefs); }
    NTSTATUS ValidateFormat(PKSDATAFORMAT) override { return m_ValidateResult; }
    ISoundEngine* SoundEngine() override { return &m_Engine; }
    BOOL EngineRunning() override { return m_bEngineRunning; }
    IEngineHost* EngineHost() override { return &m_Host; }
    PKMUTEX Mutex() override { return &m_Mutex; }
    void CloseEngineOutput() override { m_ulClosedOutputs++; }
    void StreamClosed() override { m_ulClosedStreams++; }
};

// The subformat is PCM whatever wFormatTag says, and bytes that follow a WAVEFORMATEX through
// cbSize are not carried over.
inline KSDATAFORMAT_WAVEFORMATEX KsFormat(const WAVEFORMATEX& wave)
{
    KSDATAFORMAT_WAVEFORMATEX f = {};
    // The size covers the header and the wave format behind it, not the KSDATAFORMAT part alone.
    f.DataFormat.FormatSize = sizeof(f);
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx = wave;
    return f;
}
