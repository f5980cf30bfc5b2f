// Doubles for the output chain: a front end with a device ring whose position the test moves, the device
// layer's adapter-common object that hands it out, an engine that counts its passes, a mixer node that
// renders numbered frames, and a recorder node.
#pragma once

#include "EngineOutputStream.h"
#include "MainMiniportObject.h"
#include "OutputChain.h"
#include "PeriodicTimer.h"
#include "../support/engine_stubs.h"
#include "../support/miniport_probe.h"

#include <ksim.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// The front end: a DMA buffer and the bytes that CopyTo delivered, in order.
class FakeFrontEnd : public IUsbAudioStream, public IDmaChannel
{
  public:
    // IUnknown (one object, counted for the test).
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        // Both interfaces sit on one object and share lRefs. IUnknown is answered with the stream
        // interface, so asking for it repeatedly gives the same pointer.
        if (IsEqualGUIDAligned(riid, IID_IDmaChannel))
            *ppv = static_cast<IDmaChannel*>(this);
        else if (IsEqualGUIDAligned(riid, IID_IUsbAudioStream) || IsEqualGUIDAligned(riid, IID_IUnknown))
            *ppv = static_cast<IUsbAudioStream*>(this);
        else
        {
            *ppv = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        // Reached only when an interface was found; the refused branch returns with a null pointer
        // and the count unchanged.
        ++lRefs;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return ULONG(++lRefs); }
    ULONG Release() override { return ULONG(--lRefs); }

    // IUsbAudioStream
    NTSTATUS Init() override { return STATUS_SUCCESS; }
    NTSTATUS Open(const WAVEFORMATEX* pFormat, UCHAR, UCHAR, FORMAT_CHANGE_CALLBACK*) override
    {
        // A refused open leaves bOpen, Format and lRefs as they were, so the caller has nothing to
        // close.
        if (!NT_SUCCESS(OpenStatus))
            return OpenStatus;
        bOpen = true;
        Format = *pFormat;
        // An open stream holds a reference of its own, which Close gives back. The fixture's final
        // check that lRefs is 0 therefore also catches a stream left open.
        ++lRefs;
        return STATUS_SUCCESS;
    }
    NTSTATUS Close() override
    {
        // Closing a stream that is not open succeeds without effect. Without this test a second
        // Close would take lRefs below zero and count a close that did not happen.
        if (bOpen)
        {
            bOpen = false;
            bRunning = false;
            --lRefs;
            ++ulCloses;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS Run() override
    {
        if (!NT_SUCCESS(RunStatus))
            return RunStatus;
        bRunning = true;
        // Each successful run starts the device at the beginning of the ring again, so positions
        // from an earlier run do not carry over. A refused run changes neither ulPosition nor
        // ulRuns.
        ulPosition = 0;
        ++ulRuns;
        return STATUS_SUCCESS;
    }
    NTSTATUS Stop() override
    {
        // Counts every attempt, including one refused through StopStatus, which leaves bRunning
        // true. ulRuns differs: it counts successes only.
        ++ulStops;
        if (!NT_SUCCESS(StopStatus))
            return StopStatus;
        bRunning = false;
        return STATUS_SUCCESS;
    }
    NTSTATUS Reserved6() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved7() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved8() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetFormat(const WAVEFORMATEX* pFormat) override
    {
        // A running stream refuses a new format, so a caller has to stop it first. This refusal
        // comes before SetFormatStatus is looked at, and ulSetFormats counts accepted formats
        // only.
        if (bRunning)
            return STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(SetFormatStatus))
            return SetFormatStatus;
        Format = *pFormat;
        ++ulSetFormats;
        return STATUS_SUCCESS;
    }
    // A stopped device reads as position 0 whatever ulPosition holds.
    ULONG GetPosition() override { return bRunning ? ulPosition : 0; }
    NTSTATUS SetState(ULONG) override { return STATUS_SUCCESS; }

    // IDmaChannel
    NTSTATUS AllocateBuffer(ULONG cb, PPHYSICAL_ADDRESS) override
    {
        // Replaces the ring with cb zero bytes. The storage may move, so an address obtained
        // earlier from SystemAddress must not be used after this call.
        Buffer.assign(cb, 0);
        return STATUS_SUCCESS;
    }
    void FreeBuffer() override { Buffer.clear(); }
    ULONG TransferCount() override { return ULONG(Buffer.size()); }
    ULONG MaximumBufferSize() override { return ULONG(Buffer.size()); }
    ULONG AllocatedBufferSize() override { return ULONG(Buffer.size()); }
    ULONG BufferSize() override { return ULONG(Buffer.size()); }
    void SetBufferSize(ULONG) override {}
    // Null until a buffer has been allocated and again after FreeBuffer.
    PVOID SystemAddress() override { return Buffer.empty() ? nullptr : Buffer.data(); }
    PHYSICAL_ADDRESS PhysicalAddress() override
    {
        PHYSICAL_ADDRESS a;
        a.QuadPart = 0;
        return a;
    }
    PVOID GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID pDestination, PVOID pSource, ULONG cb) override
    {
        PUCHAR d = static_cast<PUCHAR>(pDestination);
        // A copy is taken only while running and only if it lies wholly inside the ring; there is
        // no wrapping here, so the caller has to split a block at the end. In an 8192-byte ring,
        // 192 bytes at offset 8000 end exactly at the limit and pass, while 193 are refused and
        // counted.
        if (!bRunning || d < Buffer.data() || d + cb > Buffer.data() + Buffer.size())
        {
            ++ulRefusedCopies;
            return;
        }
        std::memcpy(d, pSource, cb);
        // Two records of the same copy: Pieces tells where in the ring each call wrote, while
        // Received joins the bytes in order of delivery, so a test can compare a long stream
        // without undoing the ring's wraps.
        Pieces.push_back({ULONG(d - Buffer.data()), cb});
        const PUCHAR s = static_cast<PUCHAR>(pSource);
        Received.insert(Received.end(), s, s + cb);
    }
    void CopyFrom(PVOID, PVOID, ULONG) override {}

    // One accepted CopyTo call: the byte offset from the start of the ring and the length in
    // bytes.
    struct Piece
    {
        ULONG ulOffset;
        ULONG cb;
    };
    // Starts at 0 because the object is a plain member of its owner. Release just counts down and
    // deletes nothing, so a surplus Release shows up as a negative value.
    long lRefs = 0;
    bool bOpen = false;
    bool bRunning = false;
    ULONG ulPosition = 0; // byte offset the device has played to
    ULONG ulRuns = 0, ulStops = 0, ulCloses = 0, ulSetFormats = 0, ulRefusedCopies = 0;
    // A test sets one of these to make the matching call fail; the value stays in force until the
    // test sets it back.
    NTSTATUS OpenStatus = STATUS_SUCCESS, RunStatus = STATUS_SUCCESS, StopStatus = STATUS_SUCCESS,
             SetFormatStatus = STATUS_SUCCESS;
    WAVEFORMATEX Format = {};
    std::vector<UCHAR> Buffer;
    std::vector<UCHAR> Received;
    std::vector<Piece> Pieces;
};

// Hands out its one embedded front end for every open request and keeps a copy of each request, so
// a test can look at what was asked for.
class FakeAdapterCommon : public IAdapterCommon
{
  public:
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUIDAligned(riid, IID_IAdapterCommon) || IsEqualGUIDAligned(riid, IID_IUnknown))
        {
            *ppv = this;
            ++lRefs;
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++lRefs); }
    ULONG Release() override { return ULONG(--lRefs); }
    NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, const HARDWARE_ID*) override { return STATUS_SUCCESS; }
    PDEVICE_OBJECT GetDeviceObject() override { return pDevice; }
    NTSTATUS OpenStream(STREAM_OPEN_REQUEST* pRequest, IUsbAudioStream** ppStream) override
    {
        // Recorded before the open is tried, so a refused request is in the list too.
        Requests.push_back(*pRequest);
        // The reference that Open takes is the one behind the returned pointer; no further one is
        // added here. A failed open yields a null stream and the front end's own status.
        NTSTATUS s = FrontEnd.Open(&pRequest->Format, UCHAR(pRequest->Capture), UCHAR(pRequest->NonPcm),
                                   pRequest->FormatCallback);
        *ppStream = NT_SUCCESS(s) ? &FrontEnd : nullptr;
        return s;
    }
    NTSTATUS GetDeviceInfo(DEVICE_INFO*) override { return STATUS_SUCCESS; }
    NTSTATUS DispatchIoctl(PDEVICE_OBJECT, PIRP) override { return STATUS_NOT_SUPPORTED; }
    BOOLEAN IsConnected() override { return TRUE; }

    long lRefs = 0;
    PDEVICE_OBJECT pDevice = nullptr;
    FakeFrontEnd FrontEnd;
    std::vector<STREAM_OPEN_REQUEST> Requests;
};

// Every slot answers S_OK; Process counts the passes and runs a hook.
class FakeEngine : public SoundEngineStub
{
  public:
    HRESULT Start(ULONG ulRate, ULONG ulSpeakers) override
    {
        // Counted even when StartResult makes the call fail, and the rate and speakers are stored
        // in that case as well.
        ++ulStarts;
        ulStartRate = ulRate;
        ulStartSpeakers = ulSpeakers;
        return StartResult;
    }
    HRESULT Stop() override
    {
        ++ulStops;
        return S_OK;
    }
    HRESULT Process() override
    {
        ++ulProcess;
        // The hook runs inside the caller's pass, so whatever it does to the chain happens before
        // Process returns.
        if (pfnOnProcess)
            pfnOnProcess(pContext);
        return S_OK;
    }
    HRESULT SetDeviceRate(ULONG ulSpeakers, ULONG ulRate) override
    {
        ++ulRateChanges;
        // Takes speakers before rate, the reverse of Start. Both calls write the same two fields,
        // which therefore show the latest setting from either one; ulRateChanges tells them apart.
        ulStartSpeakers = ulSpeakers;
        ulStartRate = ulRate;
        return S_OK;
    }
    HRESULT SetOutputFormat(ULONG ulCode) override
    {
        ulOutputFormat = ulCode;
        return S_OK;
    }

    ULONG ulProcess = 0, ulStarts = 0, ulStops = 0, ulRateChanges = 0;
    // ulOutputFormat begins at 99 because 0 is one of the codes the tests expect: a format that
    // was never set must not look like a correct one.
    ULONG ulStartRate = 0, ulStartSpeakers = 0, ulOutputFormat = 99;
    HRESULT StartResult = S_OK;
    // Optional hook for Process, called with pContext. The context must stay alive for as long as
    // passes can run.
    void (*pfnOnProcess)(void*) = nullptr;
    void* pContext = nullptr;
};

// The output mixer as the chain sees it: every interleaved read renders one block of numbered frames
// (16-bit samples carrying the frame number and the channel), wrapping at the ring's end.
class FakeMixer : public IAudioNode
{
  public:
    // ulChannels fixes the layout of the rendered frames and ulBlockFrames the frames per read;
    // neither changes later.
    explicit FakeMixer(ULONG ulChannels, ULONG ulBlockFrames = 128)
        : m_ulChannels(ulChannels), m_ulBlock(ulBlockFrames)
    {
    }
    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUIDAligned(riid, IID_IAudioNode) || IsEqualGUIDAligned(riid, IID_IUnknown))
        {
            *ppv = static_cast<IAudioNode*>(this);
            ++lRefs;
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++lRefs); }
    ULONG Release() override { return ULONG(--lRefs); }
    NTSTATUS Pull(PVOID, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS SetSink(IAudioStream* p) override
    {
        // The new sink is referenced before the old one is released, so setting the same sink
        // again cannot drop its count to zero in between. Null disconnects. A test has to do that
        // itself, since this class has no destructor that releases the sink.
        if (p)
            p->AddRef();
        if (pSink)
            pSink->Release();
        pSink = p;
        return STATUS_SUCCESS;
    }
    NTSTATUS Reserved5() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReadStage2(float*, float*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved7() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS PullStereo(float*, float*, float*, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReadPlanar2(float*, float*, PULONG, ULONG, ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReadPlanar4(float*, float*, PULONG, float*, float*, PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Reserved11() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved12() override { return STATUS_NOT_IMPLEMENTED; }
    // This and the other interleaved reads differ only in the channel count they pass to Render,
    // which records it. The frames are laid out by the constructor's channel count, so a wrong
    // choice of read shows in ulLastReadChannels.
    NTSTATUS ReadInterleaved2(PVOID r, ULONG c, PULONG o) override { return Render(2, r, c, o); }
    NTSTATUS Reserved14() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved15() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReadInterleaved4(PVOID r, ULONG c, PULONG o) override { return Render(4, r, c, o); }
    NTSTATUS ReadInterleaved6(PVOID r, ULONG c, PULONG o) override { return Render(6, r, c, o); }
    NTSTATUS Reserved18() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS Reserved19() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS ReadPlanar6(float*, float*, PULONG, float*, float*, PULONG, float*, float*, PULONG, ULONG,
                         ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ReadPlanar8(float*, float*, PULONG, float*, float*, PULONG, float*, float*, PULONG, float*,
                         float*, PULONG, ULONG, ULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS ReadInterleaved8(PVOID r, ULONG c, PULONG o) override { return Render(8, r, c, o); }
    NTSTATUS Reserved23() override { return STATUS_NOT_IMPLEMENTED; }

    // The sample of a frame and channel: the frame number's low 12 bits and the channel.
    static SHORT Sample(ULONG ulFrame, ULONG ulChannel)
    {
        // Frame 5, channel 1 gives (5 << 3) | 1 = 41. The three low bits hold channels 0 to 7, and
        // the largest value, 32767, still fits a positive SHORT. The numbers repeat after 4096
        // frames, so a shift by an exact multiple of that goes unnoticed.
        return SHORT(((ulFrame & 0xFFF) << 3) | ulChannel);
    }

    // Writes one block at the byte offset *pOffset into a ring of ulCapacity bytes and moves the
    // offset past it. The ring's free space is not checked here.
    NTSTATUS Render(ULONG ulChannels, PVOID pRing, ULONG ulCapacity, PULONG pOffset)
    {
        ++ulReads;
        ulLastReadChannels = ulChannels;
        // A failing read is counted, but neither the offset nor the frame number moves, so the
        // next good read continues where the last one ended.
        if (!NT_SUCCESS(RenderStatus))
            return RenderStatus;
        SHORT* p = static_cast<SHORT*>(pRing);
        const ULONG ulSamples = ulCapacity / 2;
        ULONG ulIndex = *pOffset / 2;
        // ulFrames runs on from call to call, which makes the samples of successive blocks one
        // unbroken sequence.
        for (ULONG f = 0; f < m_ulBlock; ++f, ++ulFrames)
            for (ULONG c = 0; c < m_ulChannels; ++c)
            {
                p[ulIndex] = Sample(ulFrames, c);
                // Wraps sample by sample. With 1000 stereo frames a block and 8192 bytes (4096
                // samples), the third block starts at index 4000, writes 96 samples to the end and
                // 1904 from the start, leaving the offset at 3808 bytes.
                ulIndex = (ulIndex + 1) % ulSamples;
            }
        *pOffset = ulIndex * 2;
        return STATUS_SUCCESS;
    }

    long lRefs = 0;
    // Holds a reference, exchanged in SetSink.
    IAudioStream* pSink = nullptr;
    ULONG ulReads = 0, ulFrames = 0, ulLastReadChannels = 0;
    NTSTATUS RenderStatus = STATUS_SUCCESS;

  private:
    ULONG m_ulChannels;
    ULONG m_ulBlock;
};

// Collects the bytes it is given. The stream is handed this object directly, so QueryInterface
// offers nothing, and lRefs lets a test see that the reference is given back.
class FakeRecorder : public IProcessingNode
{
  public:
    NTSTATUS QueryInterface(REFIID, PVOID* ppv) override
    {
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ULONG(++lRefs); }
    ULONG Release() override { return ULONG(--lRefs); }
    NTSTATUS Init(PVOID, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS SetParam(PLONG, PLONG, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetParam(PVOID, ULONG) override { return STATUS_SUCCESS; }
    NTSTATUS Process(PVOID p, ULONG cb) override
    {
        // Copied, so the data can be checked after the caller has reused its block.
        Bytes.insert(Bytes.end(), static_cast<PUCHAR>(p), static_cast<PUCHAR>(p) + cb);
        return STATUS_SUCCESS;
    }
    NTSTATUS Reset() override { return STATUS_SUCCESS; }
    long lRefs = 0;
    std::vector<UCHAR> Bytes;
};

// Builds a PCM format whose derived fields agree with each other; fields not set here stay zero.
inline WAVEFORMATEX PcmFormat(ULONG ulChannels, ULONG ulRate, ULONG ulBits = 16)
{
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = USHORT(ulChannels);
    f.nSamplesPerSec = ulRate;
    f.wBitsPerSample = USHORT(ulBits);
    // Bytes per frame: 6 channels of 16 bits give 6 * 16 / 8 = 12, and 2 channels of 24 bits give
    // 6. The byte rate below builds on it, so 48000 Hz with 12-byte frames gives 576000.
    f.nBlockAlign = USHORT(ulChannels * ulBits / 8);
    f.nAvgBytesPerSec = ulRate * f.nBlockAlign;
    return f;
}

// A miniport without its Init (its engine is the fake), a device object with the adapter's extension and
// timer, and the fake device layer.
class ChainFixture
{
  public:
    ChainFixture()
    {
        KsimReset(KsimDeterministic);
        m_pDriver = KsimCreateDriverObject(u"\\Driver\\hvchain");
        IoCreateDevice(m_pDriver, ADAPTER_DEVICE_EXTENSION_SIZE, nullptr, FILE_DEVICE_KS, 0, FALSE,
                       &m_pDevice);
        // The fixture owns this timer and deletes it in its destructor; the extension is just
        // where the code under test finds it.
        GetAdapterExtension(m_pDevice)->m_pTimer = CreatePeriodicTimer();
        Adapter.pDevice = m_pDevice;
        PUNKNOWN pUnknown = nullptr;
        NewMainMiniport(&pUnknown, nullptr, NonPagedPool);
        m_pMiniportUnknown = pUnknown;
        // A borrowed pointer: QueryWave has already dropped its reference, and m_pMiniportUnknown
        // keeps the object alive.
        Miniport = static_cast<CMainMiniport*>(reinterpret_cast<IMiniportWaveCyclic*>(QueryWave(pUnknown)));
        // Engine and Adapter are members of the fixture, placed directly into the miniport's own
        // fields through the probe.
        Probe().Engine() = &Engine;
        Probe().AdapterCommon() = &Adapter;
        // Counts the pointer just stored in the miniport as a reference.
        Adapter.AddRef();
    }
    ~ChainFixture()
    {
        Probe().Engine() = nullptr; // not the miniport's to release
        // The miniport reference is dropped while the timer and the device still exist.
        m_pMiniportUnknown->Release();
        // The timer pointer is read from the device extension, so this has to come before the
        // device is deleted.
        DeletePeriodicTimer(GetAdapterExtension(m_pDevice)->m_pTimer);
        IoDeleteDevice(m_pDevice);
        KsimDeleteDriverObject(m_pDriver);
        // Checked after everything has been torn down, so each test that uses the fixture is also
        // a leak test. The next line does the same for front end references.
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(Adapter.FrontEnd.lRefs, 0);
    }

    CPeriodicTimer* Timer() { return GetAdapterExtension(m_pDevice)->m_pTimer; }
    MiniportProbe Probe() const { return MiniportProbe(Miniport); }

    // Being members, the fakes are destroyed after the destructor's body, so they are still there
    // while the miniport is released.
    FakeAdapterCommon Adapter;
    FakeEngine Engine;
    CMainMiniport* Miniport = nullptr;

  private:
    // Returns the interface without a reference for the caller. The pointer is valid only while
    // somebody else, here m_pMiniportUnknown, holds the object.
    static IMiniportWaveCyclic* QueryWave(PUNKNOWN pUnknown)
    {
        IMiniportWaveCyclic* p = nullptr;
        pUnknown->QueryInterface(IID_IMiniportWaveCyclic, reinterpret_cast<PVOID*>(&p));
        p->Release();
        return p;
    }
    PDRIVER_OBJECT m_pDriver = nullptr;
    PDEVICE_OBJECT m_pDevice = nullptr;
    PUNKNOWN m_pMiniportUnknown = nullptr;
};
