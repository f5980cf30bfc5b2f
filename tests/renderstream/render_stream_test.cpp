// The render stream: buffer sizes, Pull across the wrap, the state table, format changes, the position query
// that ticks the engine, and an hour of device time pulled byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "Levels.h"
#include "render_doubles.h"

namespace
{
class RenderStreamTest : public ::testing::Test
{
  protected:
    void SetUp() override { KsimReset(KsimDeterministic); }
    void TearDown() override
    {
        EXPECT_EQ(KsimPoolOutstandingBlocks(RENDER_POOL_TAG), 0u);
        EXPECT_EQ(m_Owner.m_lRefs, 0);
    }

    CRenderStream* Open(const WAVEFORMATEX& format, ULONG ulDrives = 0, ULONG ulInternal = 0)
    {
        CRenderStream* p = new (NonPagedPool) CRenderStream(nullptr);
        p->NonDelegatingAddRef();
        EXPECT_EQ(p->Init(&m_Owner, ulInternal ? kInternalPinKind : 0, &format, ulDrives, ulInternal),
                  STATUS_SUCCESS);
        return p;
    }
    static void Close(CRenderStream* p) { p->NonDelegatingRelease(); }

    CFakeOwner m_Owner;
};

// Writes bytes into the cyclic buffer at an offset (as the client does through the DMA address).
void WriteAt(CRenderStream* p, ULONG ulOffset, const std::vector<UCHAR>& bytes)
{
    PUCHAR pBuffer = static_cast<PUCHAR>(p->SystemAddress());
    for (size_t i = 0; i < bytes.size(); i++)
    {
        pBuffer[(ulOffset + i) % p->AllocatedBufferSize()] = bytes[i];
    }
}
} // namespace

TEST_F(RenderStreamTest, BufferSizeFramingAndInterfaces)
{
    struct Case
    {
        ULONG ulRate;
        USHORT usChannels, usBits;
        ULONG ulBytes, ulFraming;
    } aCases[] = {
        {48000, 2, 16, 4672, 1920},
        {44100, 6, 24, 21024, 7938},
        {8000, 1, 8, 1168, 80},
        {192000, 8, 24, 28032, 46080},
    };
    for (const Case& c : aCases)
    {
        CRenderStream* p = Open(PcmFormat(c.ulRate, c.usChannels, c.usBits));
        EXPECT_EQ(p->AllocatedBufferSize(), c.ulBytes);
        EXPECT_EQ(p->BufferSize(), c.ulBytes);
        p->SetBufferSize(1000);
        EXPECT_EQ(p->BufferSize(), 1000u);
        EXPECT_EQ(p->TransferCount(), 16384u);
        EXPECT_EQ(p->MaximumBufferSize(), 65536u);
        ULONG ulFraming = 0;
        EXPECT_EQ(p->SetNotificationFreq(20, &ulFraming), 10u);
        EXPECT_EQ(ulFraming, c.ulFraming);
        Close(p);
    }

    CRenderStream* p = Open(PcmFormat(48000, 2, 16));
    PVOID pv = nullptr;
    EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IDmaChannel, &pv), STATUS_SUCCESS);
    EXPECT_EQ(pv, static_cast<IDmaChannel*>(p));
    static_cast<IDmaChannel*>(pv)->Release();
    EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IMiniportWaveCyclicStream, &pv), STATUS_SUCCESS);
    static_cast<IUnknown*>(pv)->Release();
    EXPECT_EQ(p->NonDelegatingQueryInterface(IID_IAudioNode, &pv), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pv, nullptr);
    // 10^7 / 4 x bytes / rate: one second of 48 kHz stereo 16-bit is 10^7 units.
    LONGLONG ll = 192000;
    EXPECT_EQ(p->NormalizePhysicalPosition(&ll), STATUS_SUCCESS);
    EXPECT_EQ(ll, 10000000);
    Close(p);
}

TEST_F(RenderStreamTest, PullWrapsAtTheAllocatedSize)
{
    struct Case
    {
        ULONG ulStart, ulFrames, ulEnd;
    } aCases[] = {
        {0, 128, 512},            // plain piece
        {4160, 128, 0},           // ends exactly at the buffer end
        {4600, 128, 440},         // two pieces: 72 bytes, then 440 from the start
        {0, 1168, 0},             // the whole buffer
        {100, 2500, 5428 % 4672}, // more than the buffer: wraps twice
    };
    for (const Case& c : aCases)
    {
        CRenderStream* p = Open(PcmFormat(48000, 2, 16));
        std::vector<UCHAR> pattern(4672);
        for (size_t i = 0; i < pattern.size(); i++)
        {
            pattern[i] = static_cast<UCHAR>(i * 7 + 3);
        }
        WriteAt(p, 0, pattern);
        p->SetBufferSize(2000); // the wrap is taken at the allocated size all the same
        // Move the read offset to the start position.
        std::vector<UCHAR> skip(c.ulStart);
        if (c.ulStart)
        {
            p->Pull(skip.data(), c.ulStart / 4);
        }
        ASSERT_EQ(p->ReadOffset(), c.ulStart);
        std::vector<UCHAR> out(c.ulFrames * 4);
        EXPECT_EQ(p->Pull(out.data(), c.ulFrames), STATUS_SUCCESS);
        EXPECT_EQ(p->ReadOffset(), c.ulEnd) << c.ulStart << "+" << c.ulFrames;
        for (size_t i = 0; i < out.size(); i++)
        {
            ASSERT_EQ(out[i], pattern[(c.ulStart + i) % 4672]) << i;
        }
        EXPECT_EQ(p->BytesPulled(), c.ulStart + out.size());
        Close(p);
    }
}

TEST_F(RenderStreamTest, StateTable)
{
    CRenderStream* p = Open(PcmFormat(48000, 2, 16));
    std::vector<UCHAR> out(512);
    struct Step
    {
        KSSTATE to;
        KSSTATE stored;
        ULONG ulTransferCount;
        ULONG ulStarts, ulStops;
    } aSteps[] = {
        {KSSTATE_ACQUIRE, KSSTATE_PAUSE, 16384, 0, 0}, // acquire is stored as pause
        {KSSTATE_PAUSE, KSSTATE_PAUSE, 16384, 0, 0},
        {KSSTATE_RUN, KSSTATE_RUN, 4672, 1, 0},      // buffer made lazily, played
        {KSSTATE_RUN, KSSTATE_RUN, 4672, 1, 0},      // same state: nothing
        {KSSTATE_PAUSE, KSSTATE_PAUSE, 16384, 1, 1}, // run -> pause stops the buffer, clears the count
        {KSSTATE_STOP, KSSTATE_STOP, 16384, 1, 1},   // pause -> stop resets the read offset
        {KSSTATE_RUN, KSSTATE_RUN, 4672, 2, 1},
        {KSSTATE_STOP, KSSTATE_STOP, 16384, 2, 2}, // a direct stop from run stops the buffer too
    };
    for (size_t i = 0; i < sizeof(aSteps) / sizeof(aSteps[0]); i++)
    {
        const Step& s = aSteps[i];
        // Some pulls before each change, so that offsets and counts have something to reset.
        p->Pull(out.data(), 128);
        EXPECT_EQ(p->SetState(s.to), STATUS_SUCCESS) << i;
        EXPECT_EQ(p->State(), s.stored) << i;
        EXPECT_EQ(p->TransferCount(), s.ulTransferCount) << i;
        CTestSoundStream* pBuffer = m_Owner.m_Engine.m_pLast;
        EXPECT_EQ(pBuffer ? pBuffer->m_ulStarts : 0u, s.ulStarts) << i;
        EXPECT_EQ(pBuffer ? pBuffer->m_ulStops : 0u, s.ulStops) << i;
        if (s.stored == KSSTATE_STOP)
        {
            EXPECT_EQ(p->ReadOffset(), 0u) << i;
        }
        if (i == 4)
        {
            EXPECT_EQ(p->BytesPulled(), 0u);
            EXPECT_EQ(p->ReadOffset(), 5u * 512) << "pause keeps the read offset";
        }
    }
    EXPECT_EQ(m_Owner.m_Engine.m_ulCreated, 1u);
    Close(p);
    EXPECT_EQ(m_Owner.m_Engine.m_ulLive, 0u);
    EXPECT_EQ(m_Owner.m_ulClosedOutputs, 1u);
    EXPECT_EQ(m_Owner.m_ulClosedStreams, 1u);
}

TEST_F(RenderStreamTest, AFailedRunIsReportedAndNotStored)
{
    CRenderStream* p = Open(PcmFormat(48000, 2, 16));
    // The engine refuses the buffer: the run fails, the stream stays paused, a later run tries again.
    m_Owner.m_Engine.m_hrCreate = DSERR_ALLOCATED;
    EXPECT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(p->State(), KSSTATE_PAUSE);
    EXPECT_EQ(p->TransferCount(), 16384u);
    m_Owner.m_Engine.m_hrCreate = S_OK;
    EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(p->State(), KSSTATE_RUN);
    EXPECT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);

    // The buffer exists but gets no voice: Play fails, the state stays.
    m_Owner.m_Engine.m_pLast->m_hrStart = E_FAIL;
    EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p->State(), KSSTATE_PAUSE);
    m_Owner.m_Engine.m_pLast->m_hrStart = S_OK;
    EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(m_Owner.m_Engine.m_ulCreated, 1u);

    // Without a cyclic buffer a run cannot start.
    EXPECT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    p->FreeBuffer();
    EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p->State(), KSSTATE_PAUSE);
    Close(p);
}

// The engine buffer's voices change only under the owner's mutex (the engine's tick only tries it, so no
// pass overlaps); every way out of SetState and SetFormat gives the mutex back.
TEST_F(RenderStreamTest, StateAndFormatChangesHoldTheOwnersMutex)
{
    CRenderStream* p = Open(PcmFormat(48000, 2, 16));
    bool bCreatedUnderMutex = false;
    m_Owner.m_Engine.m_OnCreate = [&] { bCreatedUnderMutex = KeReadStateMutex(&m_Owner.m_Mutex) <= 0; };
    auto Free = [&] { return KeReadStateMutex(&m_Owner.m_Mutex) == 1; };
    auto stereo = KsFormat(PcmFormat(48000, 2, 16));
    auto six = KsFormat(PcmFormat(44100, 6, 24));

    m_Owner.m_Engine.m_hrCreate = DSERR_ALLOCATED;
    EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(bCreatedUnderMutex);
    EXPECT_TRUE(Free()) << "failed run";
    m_Owner.m_Engine.m_hrCreate = S_OK;
    bCreatedUnderMutex = false;
    EXPECT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_TRUE(bCreatedUnderMutex);
    EXPECT_TRUE(Free()) << "run";
    EXPECT_EQ(p->SetFormat(&six.DataFormat), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Free()) << "format change while running";
    EXPECT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_TRUE(Free()) << "pause";
    EXPECT_EQ(p->SetFormat(&stereo.DataFormat), STATUS_SUCCESS);
    EXPECT_TRUE(Free()) << "same format";
    m_Owner.m_Engine.m_pLast->m_hrSetFormat = DSERR_INVALIDCALL;
    EXPECT_EQ(p->SetFormat(&six.DataFormat), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Free()) << "format refused by the engine buffer";
    m_Owner.m_Engine.m_pLast->m_hrSetFormat = S_OK;
    EXPECT_EQ(p->SetFormat(&six.DataFormat), STATUS_SUCCESS);
    EXPECT_TRUE(Free()) << "format change";
    EXPECT_EQ(p->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    EXPECT_EQ(p->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_TRUE(Free()) << "stop";
    m_Owner.m_Engine.m_OnCreate = nullptr;
    Close(p);
}

TEST_F(RenderStreamTest, FormatChangesWhileStoppedAndWhilePlaying)
{
    CRenderStream* p = Open(PcmFormat(48000, 2, 16));
    auto ks = KsFormat(PcmFormat(44100, 6, 24));
    // No engine buffer yet: the cyclic buffer is replaced and the format stored.
    EXPECT_EQ(p->SetFormat(&ks.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(p->AllocatedBufferSize(), 21024u);
    EXPECT_EQ(p->Format().nChannels, 6);

    // Same rate, channels and bits with another tag: success, nothing changes.
    auto same = KsFormat(PcmFormat(44100, 6, 24));
    same.WaveFormatEx.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    EXPECT_EQ(p->SetFormat(&same.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(p->Format().wFormatTag, WAVE_FORMAT_PCM);

    // A rejected format and a short record change nothing.
    m_Owner.m_ValidateResult = STATUS_NO_MATCH;
    auto stereo = KsFormat(PcmFormat(48000, 2, 16));
    EXPECT_EQ(p->SetFormat(&stereo.DataFormat), STATUS_UNSUCCESSFUL);
    m_Owner.m_ValidateResult = STATUS_SUCCESS;
    KSDATAFORMAT_WAVEFORMATEX shortRecord = stereo;
    shortRecord.DataFormat.FormatSize = sizeof(KSDATAFORMAT);
    EXPECT_EQ(p->SetFormat(&shortRecord.DataFormat), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p->Format().nChannels, 6);

    // While playing: refused, nothing changes.
    ASSERT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    CTestSoundStream* pBuffer = m_Owner.m_Engine.m_pLast;
    EXPECT_EQ(p->SetFormat(&stereo.DataFormat), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(pBuffer->m_Formats.empty());
    ASSERT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);

    // Paused with an engine buffer: the buffer takes the format first; its refusal keeps both old.
    pBuffer->m_hrSetFormat = DSERR_INVALIDCALL;
    EXPECT_EQ(p->SetFormat(&stereo.DataFormat), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p->AllocatedBufferSize(), 21024u);
    EXPECT_EQ(p->Format().nChannels, 6);
    pBuffer->m_hrSetFormat = S_OK;

    // A failed allocation of the new buffer leaves the engine buffer on the old format too.
    KsimPoolFailTag(RENDER_POOL_TAG, TRUE);
    EXPECT_EQ(p->SetFormat(&stereo.DataFormat), STATUS_UNSUCCESSFUL);
    KsimPoolFailTag(RENDER_POOL_TAG, FALSE);
    EXPECT_TRUE(pBuffer->m_Formats.empty());
    EXPECT_EQ(p->AllocatedBufferSize(), 21024u);

    std::vector<UCHAR> out(24 * 10);
    p->Pull(out.data(), 10);
    EXPECT_EQ(p->SetFormat(&stereo.DataFormat), STATUS_SUCCESS);
    ASSERT_EQ(pBuffer->m_Formats.size(), 1u);
    EXPECT_EQ(pBuffer->m_Formats[0].nChannels, 2);
    EXPECT_EQ(p->AllocatedBufferSize(), 4672u);
    EXPECT_EQ(p->ReadOffset(), 0u);
    Close(p);
}

TEST_F(RenderStreamTest, EngineBufferGetsTheLevelsAndTheKind)
{
    // A mono stream still sets two channel volumes; levels are DbToLinear of the two volume nodes.
    CRenderStream* p = Open(PcmFormat(22050, 1, 16));
    p->m_alLevel[1] = -6 << 16;
    ASSERT_EQ(p->EnsureSoundBuffer(), STATUS_SUCCESS);
    CTestSoundStream* pBuffer = m_Owner.m_Engine.m_pLast;
    ASSERT_EQ(pBuffer->m_ChannelVolumes.size(), 2u);
    EXPECT_EQ(pBuffer->m_ChannelVolumes[0], std::make_pair(LONG(0), DbToLinear(0, 0)));
    EXPECT_EQ(pBuffer->m_ChannelVolumes[1], std::make_pair(LONG(1), DbToLinear(-6 << 16, 0)));
    EXPECT_EQ(p->EnsureSoundBuffer(), STATUS_SUCCESS);
    EXPECT_EQ(m_Owner.m_Engine.m_ulCreated, 1u);
    EXPECT_EQ(p->Sink(), static_cast<IAudioStream*>(pBuffer));
    Close(p);

    // A 3D stream passes its flag; the internal stream makes a stereo source and keeps its owner
    // unreferenced.
    CRenderStream* p3D = Open(PcmFormat(44100, 2, 16));
    p3D->Set3D();
    ASSERT_EQ(p3D->EnsureSoundBuffer(), STATUS_SUCCESS);
    EXPECT_EQ(m_Owner.m_Engine.m_ul3DOfLast, 1u);
    EXPECT_EQ(p3D->Is3DAtCreate(), 1u);
    Close(p3D);
    CRenderStream* pInternal = Open(PcmFormat(48000, 2, 16), 0, 1);
    EXPECT_EQ(m_Owner.m_lRefs, 0);
    ASSERT_EQ(pInternal->EnsureSoundBuffer(), STATUS_SUCCESS);
    EXPECT_EQ(m_Owner.m_Engine.m_ulStereoSources, 1u);
    Close(pInternal);
}

TEST_F(RenderStreamTest, PositionQueryTicksTheEngineForTheFirstStreamAtDispatchLevel)
{
    CRenderStream* pFirst = Open(PcmFormat(48000, 2, 16), 1);
    CRenderStream* pSecond = Open(PcmFormat(48000, 2, 16), 0);
    ULONG ulPosition = 99;
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(pSecond->GetPosition(&ulPosition), STATUS_SUCCESS);
    EXPECT_EQ(m_Owner.m_Host.m_ulTicks, 0u);
    EXPECT_EQ(ulPosition, 0u);

    // The tick pulls a block before the position is read.
    std::vector<UCHAR> out(512);
    m_Owner.m_Host.m_OnTick = [&] { pFirst->Pull(out.data(), 128); };
    EXPECT_EQ(pFirst->GetPosition(&ulPosition), STATUS_SUCCESS);
    EXPECT_EQ(m_Owner.m_Host.m_ulTicks, 1u);
    EXPECT_EQ(m_Owner.m_Host.m_TickIrql, DISPATCH_LEVEL);
    EXPECT_EQ(ulPosition, 512u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // No tick while the engine output is not running.
    m_Owner.m_bEngineRunning = FALSE;
    EXPECT_EQ(pFirst->GetPosition(&ulPosition), STATUS_SUCCESS);
    EXPECT_EQ(m_Owner.m_Host.m_ulTicks, 1u);
    Close(pFirst);
    Close(pSecond);
}

TEST_F(RenderStreamTest, CopyToAndSilenceStayInsideTheBuffer)
{
    CRenderStream* p = Open(PcmFormat(8000, 1, 8));
    PUCHAR pBuffer = static_cast<PUCHAR>(p->SystemAddress());
    UCHAR ab[16];
    memset(ab, 0x11, sizeof(ab));
    p->CopyTo(pBuffer + 1160, ab, 8);
    EXPECT_EQ(pBuffer[1167], 0x11);
    p->CopyTo(pBuffer + 1161, ab, 8); // one byte past the end: nothing
    EXPECT_EQ(pBuffer[1160], 0x11);
    p->Silence(pBuffer + 1160, 8);
    EXPECT_EQ(pBuffer[1160], 0x80); // 8-bit silence
    memset(pBuffer, 0x22, 4);
    p->Silence(pBuffer, 2000); // past the end: nothing
    EXPECT_EQ(pBuffer[0], 0x22);
    Close(p);
}

TEST_F(RenderStreamTest, AnHourOfDeviceTimeIsPulledExactlyAsWrittenAcrossWraps)
{
    // 8 channels of 24 bits at 96 kHz: 2.3 MB a second, past 2^32 bytes within the hour. The client writes
    // frame numbers behind the read position as the kernel-streaming client does; the engine pulls blocks
    // of 128 frames on each tick and finds every frame in order.
    const ULONG ulFrameBytes = 24;
    CRenderStream* p = Open(PcmFormat(96000, 8, 24), 1);
    ASSERT_EQ(p->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(p->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONG ulSize = p->AllocatedBufferSize();
    PUCHAR pBuffer = static_cast<PUCHAR>(p->SystemAddress());
    ULONG ulWriteCursor = 0;
    unsigned long long ullWritten = 0;
    unsigned long long ullChecked = 0;
    bool bOk = true;
    std::vector<UCHAR> block(128 * ulFrameBytes);
    m_Owner.m_Host.m_OnTick = [&] {
        p->Pull(block.data(), 128);
        for (ULONG f = 0; f < 128 && bOk; f++)
        {
            uint64_t v;
            memcpy(&v, &block[f * ulFrameBytes], 8);
            bOk = v == ullChecked;
            ullChecked++;
        }
    };
    const unsigned long long ullHourFrames = 96000ull * 3600;
    ULONG ulPosition = 0;
    while (ullChecked < ullHourFrames && bOk)
    {
        // Fill up to the byte before the read position, in whole frames.
        ULONG ulFree = (ulPosition + ulSize - ulWriteCursor - 1) % ulSize;
        ULONG ulFrames = ulFree / ulFrameBytes;
        for (ULONG f = 0; f < ulFrames; f++)
        {
            uint64_t v = ullWritten++;
            memcpy(pBuffer + ulWriteCursor, &v, 8);
            memset(pBuffer + ulWriteCursor + 8, 0, ulFrameBytes - 8);
            ulWriteCursor = (ulWriteCursor + ulFrameBytes) % ulSize;
        }
        ASSERT_EQ(p->GetPosition(&ulPosition), STATUS_SUCCESS);
        ASSERT_LT(ulPosition, ulSize);
    }
    EXPECT_TRUE(bOk) << "frame " << ullChecked;
    EXPECT_GE(ullChecked, ullHourFrames);
    EXPECT_EQ(p->BytesPulled(), ullChecked * ulFrameBytes);
    EXPECT_GT(p->BytesPulled(), 0xFFFFFFFFull);
    LONGLONG llPosition = static_cast<LONGLONG>(ullHourFrames * ulFrameBytes);
    ASSERT_EQ(p->NormalizePhysicalPosition(&llPosition), STATUS_SUCCESS);
    EXPECT_NEAR(static_cast<double>(llPosition), 3600.0 * 1e7, 3600.0 * 1e7 * 1e-5);
    Close(p);
}
