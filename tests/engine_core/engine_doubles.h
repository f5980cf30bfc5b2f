// Test doubles around the engine: a host whose output is a byte ring that the test drains, and small
// sources that deliver constant levels per channel pair.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string.h>
#include <vector>

#include "ISoundEngine.h"
#include "SoundEngine.h"
#include "../support/client_node_double.h"

#include <ntddk.h>

// The output chain as the engine sees it: pulls each block from the mixer into its ring.
class CTestOutput : public IAudioStream
{
  public:
    // The reference count starts at one, so the creator owns that reference and has to pass it on
    // or release it. A null pLive is allowed and turns the live count off.
    CTestOutput(const WAVEFORMATEX& format, ULONG ulRingFrames, std::atomic<int>* pLive)
        : m_Format(format), m_pLive(pLive)
    {
        m_ulFrameBytes = format.nBlockAlign;
        // The widening cast comes before the multiplication, so a large ring is not truncated to
        // 32 bits.
        m_Ring.assign(static_cast<size_t>(ulRingFrames) * m_ulFrameBytes, 0);
        if (m_pLive)
        {
            ++*m_pLive;
        }
    }
    virtual ~CTestOutput()
    {
        if (m_pLive)
        {
            --*m_pLive;
        }
    }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IAudioStream))
        {
            *ppv = static_cast<IAudioStream*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_lRefs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local because the object may be gone by the return.
        LONG l = --m_lRefs;
        if (l == 0)
        {
            delete this;
        }
        return static_cast<ULONG>(l);
    }

    // The producer is not referenced (the mixer holds this stream).
    void Connect(IAudioNode* pNode)
    {
        // A raw pointer: the producer must outlive every Transfer made through this stream.
        m_pProducer = pNode;
        pNode->SetSink(this);
    }

    NTSTATUS STDMETHODCALLTYPE Start() override
    {
        m_ulStarts++;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Stop() override
    {
        m_ulStops++;
        return STATUS_SUCCESS;
    }
    // Hands the producer the whole ring and the byte offset to write at; the producer moves the
    // offset on in place. There is no check for room here, so the caller asks HasSpace first. A
    // failed read leaves the counters as they were.
    NTSTATUS STDMETHODCALLTYPE Transfer() override
    {
        if (!m_pProducer)
        {
            return STATUS_UNSUCCESSFUL;
        }
        // The read overwrites m_ulWrite, so the old offset is kept to work out the block's size.
        ULONG ulBefore = m_ulWrite;
        NTSTATUS status =
            m_pProducer->ReadInterleaved2(m_Ring.data(), static_cast<ULONG>(m_Ring.size()), &m_ulWrite);
        if (NT_SUCCESS(status))
        {
            // Adding the ring size first keeps the subtraction from going below zero when the
            // write wrapped. With an 8192-byte ring, going from 7680 to 0 gives (0 + 8192 - 7680)
            // % 8192 = 512 bytes.
            ULONG ulBytes = (m_ulWrite + static_cast<ULONG>(m_Ring.size()) - ulBefore) % m_Ring.size();
            // A block that fills the ring exactly ends where it began, which the modulo cannot
            // tell from no progress. A successful read is taken as a full ring.
            if (ulBytes == 0)
            {
                ulBytes = static_cast<ULONG>(m_Ring.size());
            }
            m_ulQueuedBytes += ulBytes;
            m_ulTransfers++;
            m_ulLastBlockBytes = ulBytes;
        }
        return status;
    }
    NTSTATUS STDMETHODCALLTYPE SetFrequency(ULONG) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE SetVolume(const ULONG*) override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE GetPosition(PULONG pulFrames) override
    {
        *pulFrames = m_bReportQueued ? m_ulQueuedBytes / m_ulFrameBytes : 0;
        // A device that keeps playing: what was reported as queued is gone by the next look.
        if (m_bAutoDrain && *pulFrames >= 256)
        {
            // The count is cleared after it was reported, so this call still shows the old queue
            // and the next one shows only what was added since.
            m_ulQueuedBytes = 0;
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE SetPosition(ULONG ulFrames) override
    {
        m_ulSetPositions.push_back(ulFrames);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Hold() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Unhold() override { return STATUS_NOT_IMPLEMENTED; }
    ULONG STDMETHODCALLTYPE HasSpace(ULONG ulFrames) override
    {
        // Each size asked for is remembered, so a test can check that the engine asks in whole
        // blocks and in no other unit.
        m_HasSpaceFrames.insert(ulFrames);
        return m_Ring.size() - m_ulQueuedBytes >= static_cast<size_t>(ulFrames) * m_ulFrameBytes ? 1 : 0;
    }

    // The device played this many frames.
    void Play(ULONG ulFrames)
    {
        ULONG ulBytes = ulFrames * m_ulFrameBytes;
        // Playing more than is queued empties the queue instead of wrapping the unsigned count.
        m_ulQueuedBytes = ulBytes > m_ulQueuedBytes ? 0 : m_ulQueuedBytes - ulBytes;
    }
    void Drain() { m_ulQueuedBytes = 0; }
    // Starts at the ring's first byte, not at the latest block. It shows the first block of a new
    // output until the ring wraps, and makes sense only for a 16-bit format.
    const SHORT* Samples16() const { return reinterpret_cast<const SHORT*>(m_Ring.data()); }

    WAVEFORMATEX m_Format;
    std::vector<UCHAR> m_Ring;
    ULONG m_ulFrameBytes = 0;
    // Byte offset in the ring where the next block starts.
    ULONG m_ulWrite = 0;
    // Bytes transferred and not yet played. Play, Drain and the automatic drain lower it;
    // m_ulWrite is not touched by them.
    ULONG m_ulQueuedBytes = 0;
    ULONG m_ulTransfers = 0;
    ULONG m_ulLastBlockBytes = 0;
    ULONG m_ulStarts = 0;
    ULONG m_ulStops = 0;
    bool m_bReportQueued = true; // as the output stream does at 44.1 and 48 kHz
    bool m_bAutoDrain = false;
    std::set<ULONG> m_HasSpaceFrames;
    std::vector<ULONG> m_ulSetPositions;
    // Not referenced. Transfer fails while it is null.
    IAudioNode* m_pProducer = nullptr;

  private:
    std::atomic<LONG> m_lRefs{1};
    std::atomic<int>* m_pLive;
};

// Stands in for the driver: it opens CTestOutput streams, notes what the engine asked for and
// refuses chosen channel counts. It is a plain member of the fixture, so its reference count is
// only a number to check and never deletes it.
class CTestHost : public IEngineHost
{
  public:
    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IEngineHost))
        {
            *ppv = static_cast<IEngineHost*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_lRefs; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_lRefs; }

    NTSTATUS STDMETHODCALLTYPE Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS STDMETHODCALLTYPE OpenOutputStream(ULONG ulKind, IAudioStream** ppStream, IUnknown* pMixer,
                                                const WAVEFORMATEX* pFormat, ULONG) override
    {
        // The attempt and its format are noted before the refusal check, so tests can also inspect
        // an open that failed.
        m_ulOpens++;
        m_LastFormat = *pFormat;
        m_ulLastKind = ulKind;
        if (m_RefusedChannels.count(pFormat->nChannels))
        {
            return m_RefusalStatus;
        }
        // With no size set, the ring follows the rate through an integer division: 48000 / 11025 =
        // 4, so 2048 frames; 96000 gives 8 and 4096 frames; 192000 gives 17 and 8704 frames. Each
        // is a whole number of device blocks.
        ULONG ulRingFrames = m_ulRingFrames ? m_ulRingFrames : pFormat->nSamplesPerSec / 11025 * 512;
        CTestOutput* pOutput = new CTestOutput(*pFormat, ulRingFrames, &m_LiveOutputs);
        pOutput->m_bAutoDrain = m_bAutoDrain;
        IAudioNode* pNode = nullptr;
        if (!NT_SUCCESS(pMixer->QueryInterface(IID_IAudioNode, reinterpret_cast<PVOID*>(&pNode))))
        {
            // Drops the creation reference, which deletes the output and brings the live count
            // back down.
            pOutput->Release();
            return STATUS_UNSUCCESSFUL;
        }
        pOutput->Connect(pNode);
        // The stream keeps the node pointer without a reference, so the one from QueryInterface is
        // given back here. Keeping it would make the mixer and its stream hold each other.
        pNode->Release();
        // The creation reference goes to the caller. This copy is valid only until the engine
        // releases the stream.
        m_pOutput = pOutput;
        *ppStream = pOutput;
        return STATUS_SUCCESS;
    }
    void STDMETHODCALLTYPE Reserved4() override {}
    void STDMETHODCALLTYPE Reserved5() override {}
    NTSTATUS STDMETHODCALLTYPE Reserved6() override { return STATUS_NOT_IMPLEMENTED; }
    void STDMETHODCALLTYPE Reserved7() override {}
    void STDMETHODCALLTYPE Reserved8() override {}
    void STDMETHODCALLTYPE Reserved9() override {}
    NTSTATUS STDMETHODCALLTYPE Reserved10() override { return 0; }
    NTSTATUS STDMETHODCALLTYPE SpeakerConfigChanged(ULONG ulSpeakerConfig) override
    {
        m_SpeakerChanges.push_back(ulSpeakerConfig);
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE Tick() override { return STATUS_SUCCESS; }

    // Channel counts, not speaker codes, that OpenOutputStream turns down with m_RefusalStatus.
    std::set<USHORT> m_RefusedChannels;
    NTSTATUS m_RefusalStatus = STATUS_UNSUCCESSFUL;
    ULONG m_ulRingFrames = 0;
    bool m_bAutoDrain = false;
    ULONG m_ulOpens = 0;
    ULONG m_ulLastKind = 0;
    WAVEFORMATEX m_LastFormat = {};
    CTestOutput* m_pOutput = nullptr; // the latest, not referenced
    std::vector<ULONG> m_SpeakerChanges;
    // Raised and lowered by the outputs themselves, so zero means that each opened stream was
    // deleted.
    std::atomic<int> m_LiveOutputs{0};
    std::atomic<LONG> m_lRefs{1};
};

// Delivers a constant level per engine channel (L, R, Ls, Rs, C, LFE, Lb, Rb) through any planar read.
class CTestSource : public CTestClientNode
{
  public:
    explicit CTestSource(const float (&afLevels)[8]) { memcpy(m_afLevels, afLevels, sizeof(m_afLevels)); }
    // Some tests let a source go out of scope while the engine still runs, so it drops its sink
    // before it dies.
    ~CTestSource() override { SetSink(nullptr); }

    NTSTATUS STDMETHODCALLTYPE ReadPlanar2(float* pL, float* pR, PULONG p0, ULONG n, ULONG) override
    {
        Pair(pL, pR, p0, 0, n);
        m_ulReads++;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar4(float* pL, float* pR, PULONG p0, float* pLs, float* pRs, PULONG p1,
                                           ULONG n, ULONG) override
    {
        Pair(pL, pR, p0, 0, n);
        Pair(pLs, pRs, p1, 2, n);
        m_ulReads++;
        return STATUS_SUCCESS;
    }
    // The centre pair comes before the surround pair in the parameters, but its levels sit at 4
    // and 5 and the surrounds' at 2 and 3.
    NTSTATUS STDMETHODCALLTYPE ReadPlanar6(float* pL, float* pR, PULONG p0, float* pC, float* pLfe, PULONG p2,
                                           float* pLs, float* pRs, PULONG p1, ULONG n, ULONG) override
    {
        Pair(pL, pR, p0, 0, n);
        Pair(pC, pLfe, p2, 4, n);
        Pair(pLs, pRs, p1, 2, n);
        m_ulReads++;
        return STATUS_SUCCESS;
    }
    NTSTATUS STDMETHODCALLTYPE ReadPlanar8(float* pL, float* pR, PULONG p0, float* pC, float* pLfe, PULONG p2,
                                           float* pLs, float* pRs, PULONG p1, float* pLb, float* pRb,
                                           PULONG p3, ULONG n, ULONG) override
    {
        Pair(pL, pR, p0, 0, n);
        Pair(pC, pLfe, p2, 4, n);
        Pair(pLs, pRs, p1, 2, n);
        Pair(pLb, pRb, p3, 6, n);
        m_ulReads++;
        return STATUS_SUCCESS;
    }

    ULONG m_ulReads = 0;

  private:
    // Adds the pair's levels to buffers that already hold signal and overwrites them otherwise.
    // With a level of 1000 over a sample of 100, a set flag gives 1100 and a clear one gives 1000.
    void Pair(float* pL, float* pR, PULONG pPresent, ULONG ulFirst, ULONG n)
    {
        // A pair with a missing plane or flag is skipped, and the read still succeeds.
        if (!pL || !pR || !pPresent)
        {
            return;
        }
        for (ULONG i = 0; i < n; i++)
        {
            // The flag is read for each sample and set only after the loop. Setting it earlier
            // would mix in whatever the buffer held before.
            pL[i] = (*pPresent ? pL[i] : 0.0f) + m_afLevels[ulFirst];
            pR[i] = (*pPresent ? pR[i] : 0.0f) + m_afLevels[ulFirst + 1];
        }
        *pPresent = 1;
    }
    float m_afLevels[8];
};

// One engine block as the timer DPC renders it: at DISPATCH_LEVEL, inside a floating-point save.
inline void RenderBlockAtDispatch(CSoundEngine* pEngine)
{
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    // The save is made after raising the IRQL and restored before lowering it, so the whole use of
    // floating point stays at one level on one processor.
    KFLOATING_SAVE save;
    KeSaveFloatingPointState(&save);
    pEngine->RenderBlock();
    KeRestoreFloatingPointState(&save);
    KeLowerIrql(irql);
}
