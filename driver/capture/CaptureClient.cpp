// CCaptureClient: jitter ring, internal render stream and the room-against-data copy.
#include "CaptureClient.h"

#include "MiniportOwners.h"

// Feeds captured audio into an internal render stream so that it is played back. Write hands the
// data to a sample-rate converter, which fills the jitter ring, and then copies from the ring into
// the render DMA buffer up to the engine's read offset. Init builds the chain and starts the tap
// last; Close undoes it and also serves as the cleanup for a half-finished Init. FormatChanged
// restarts ring and converter at a new source rate. The ring's write offset, m_ulLocalRead and
// m_lRenderWrite carry the position from one pass to the next.
CCaptureClient::CCaptureClient(ICaptureClientOwner* pMiniport)
    : m_pRenderDma(nullptr), m_pRenderStream(nullptr), m_pTap(nullptr), m_pRenderBase(nullptr),
      m_ulRenderSize(0), m_lRenderWrite(-1), m_pMiniport(pMiniport), m_LocalRing{}, m_ulLocalRead(0),
      m_pConverter(nullptr), m_Format{}, m_SourceFormat{}, m_bRegistered(FALSE)
{
}

CCaptureClient::~CCaptureClient()
{
    Close();
}

NTSTATUS CCaptureClient::Init(const WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    if (!pFormat || !m_pMiniport || !m_pMiniport->CaptureProcessor())
    {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&m_Format, pFormat, sizeof(m_Format));
    m_Format.cbSize = 0;
    // The derived fields are recomputed instead of taken from the caller: 2 channels of 16 bits
    // give 4 bytes a frame, and at 48000 Hz 192000 bytes a second.
    m_Format.nBlockAlign = static_cast<USHORT>(m_Format.nChannels * m_Format.wBitsPerSample / 8);
    m_Format.nAvgBytesPerSec = m_Format.nSamplesPerSec * m_Format.nBlockAlign;
    m_LocalRing.Format.wFormatTag = m_Format.wFormatTag;
    m_LocalRing.Format.nChannels = m_Format.nChannels;
    m_LocalRing.Format.nSamplesPerSec = m_Format.nSamplesPerSec;
    m_LocalRing.Format.wBitsPerSample = m_Format.wBitsPerSample;
    m_LocalRing.Format.nBlockAlign = m_Format.nBlockAlign;
    m_LocalRing.Format.nAvgBytesPerSec = m_Format.nAvgBytesPerSec;

    m_LocalRing.pBase = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, CAPTURE_JITTER_BYTES, CAPTURE_CLIENT_TAG));
    if (!m_LocalRing.pBase)
    {
        Close();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(m_LocalRing.pBase, CAPTURE_JITTER_BYTES);
    m_LocalRing.ulSize = CAPTURE_JITTER_BYTES;
    m_LocalRing.ulWriteOffset = 0;
    // The engine first receives the primed silence.
    m_ulLocalRead = CAPTURE_JITTER_BYTES - CAPTURE_JITTER_PRIME;

    PVOID pStream = nullptr;
    NTSTATUS ntStatus = m_pMiniport->NewInternalRenderStream(&pStream, &m_pRenderDma, &m_Format, 0);
    if (NT_SUCCESS(ntStatus))
    {
        PUNKNOWN pUnknown = static_cast<PUNKNOWN>(pStream);
        ntStatus = pUnknown->QueryInterface(IID_IMiniportWaveCyclicStream,
                                            reinterpret_cast<PVOID*>(&m_pRenderStream));
        // The query gave m_pRenderStream its own reference, so the creation reference is dropped
        // whether or not the query succeeded.
        pUnknown->Release();
        if (NT_SUCCESS(ntStatus) && !m_pRenderStream)
        {
            ntStatus = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = m_pRenderDma->AllocateBuffer(CAPTURE_RENDER_BYTES, nullptr);
    }
    if (NT_SUCCESS(ntStatus))
    {
        m_pRenderBase = static_cast<PUCHAR>(m_pRenderDma->SystemAddress());
        m_ulRenderSize = m_pRenderDma->BufferSize();
        // -1 means no write position yet; the first Write that gets past its guard takes one from
        // the engine.
        m_lRenderWrite = -1;
        // The way up to RUN: the RUN's answer is the one that counts.
        m_pRenderStream->SetState(KSSTATE_PAUSE);
        m_pRenderStream->SetState(KSSTATE_ACQUIRE);
        ntStatus = m_pRenderStream->SetState(KSSTATE_RUN);
    }
    if (NT_SUCCESS(ntStatus))
    {
        RtlZeroMemory(&m_SourceFormat, sizeof(m_SourceFormat));
        ntStatus = m_pMiniport->CaptureProcessor()->AddClient(this, &m_SourceFormat);
        // Close calls RemoveClient only if this flag is set, so a failure before this point does
        // not remove a client that was never added.
        m_bRegistered = NT_SUCCESS(ntStatus);
    }
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = m_pMiniport->CaptureProcessor()->QueryInterface(IID_ICaptureTap,
                                                                   reinterpret_cast<PVOID*>(&m_pTap));
    }
    IProcessingNode* pConverter = nullptr;
    if (NT_SUCCESS(ntStatus))
    {
        ntStatus = CreateSampleRateConverter(&pConverter, nullptr);
        if (NT_SUCCESS(ntStatus) && !pConverter)
        {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(ntStatus))
    {
        CAPTURE_SRC_INIT Block;
        Block.pRing = &m_LocalRing;
        RtlCopyMemory(&Block.Source, &m_SourceFormat, sizeof(Block.Source));
        ntStatus = pConverter->Init(&Block, sizeof(Block));
        if (NT_SUCCESS(ntStatus))
        {
            // Write does nothing while m_pConverter is null, so the converter is published fully
            // initialized and under the configuration lock. Clearing the local pointer hands over
            // the reference, which keeps the Release below from dropping it.
            m_pMiniport->LockConfiguration();
            m_pConverter = pConverter;
            pConverter = nullptr;
            m_pMiniport->UnlockConfiguration();
            ntStatus = m_pTap->StartClient(this);
        }
    }
    if (pConverter)
    {
        pConverter->Release();
    }
    if (!NT_SUCCESS(ntStatus))
    {
        Close();
    }
    return ntStatus;
}

void CCaptureClient::Close()
{
    PAGED_CODE();
    // The tap is stopped and the client removed before the DMA channel, the ring and the converter
    // go, because Write uses all three. Pointers are tested and then cleared, so the destructor
    // can run Close again after a failed Init.
    if (m_pTap)
    {
        // Teardown: each step runs whatever the one before answered.
        m_pTap->StopClient(this);
    }
    if (m_pRenderStream)
    {
        m_pRenderStream->SetState(KSSTATE_ACQUIRE);
        m_pRenderStream->SetState(KSSTATE_PAUSE);
        m_pRenderStream->SetState(KSSTATE_STOP);
    }
    if (m_bRegistered && m_pMiniport && m_pMiniport->CaptureProcessor())
    {
        m_pMiniport->CaptureProcessor()->RemoveClient(this);
    }
    m_bRegistered = FALSE;
    if (m_pTap)
    {
        m_pTap->Release();
        m_pTap = nullptr;
    }
    if (m_pRenderDma)
    {
        m_pRenderDma->Release();
        m_pRenderDma = nullptr;
    }
    if (m_pRenderStream)
    {
        m_pRenderStream->Release();
        m_pRenderStream = nullptr;
    }
    m_pRenderBase = nullptr;
    m_ulRenderSize = 0;
    if (m_LocalRing.pBase)
    {
        ExFreePoolWithTag(m_LocalRing.pBase, CAPTURE_CLIENT_TAG);
        m_LocalRing.pBase = nullptr;
        m_LocalRing.ulSize = 0;
    }
    if (m_pConverter)
    {
        m_pConverter->Release();
        m_pConverter = nullptr;
    }
}

NTSTATUS CCaptureClient::FormatChanged(WAVEFORMATEX* pFormat)
{
    // A repeat of the current rate leaves the ring and converter running undisturbed.
    if (!pFormat || pFormat->nSamplesPerSec == m_SourceFormat.nSamplesPerSec || !m_pConverter)
    {
        return STATUS_SUCCESS;
    }
    // Called with the miniport mutex held: no Service pass runs meanwhile.
    m_pMiniport->LockConfiguration();
    m_SourceFormat.nSamplesPerSec = pFormat->nSamplesPerSec;
    m_SourceFormat.nChannels = pFormat->nChannels;
    m_SourceFormat.wBitsPerSample = pFormat->wBitsPerSample;
    m_SourceFormat.nBlockAlign =
        static_cast<USHORT>(m_SourceFormat.nChannels * m_SourceFormat.wBitsPerSample / 8);
    m_SourceFormat.nAvgBytesPerSec = m_SourceFormat.nSamplesPerSec * m_SourceFormat.nBlockAlign;
    // The ring goes back to its primed state as in Init, so audio converted from the old rate is
    // not played after the change.
    RtlZeroMemory(m_LocalRing.pBase, m_LocalRing.ulSize);
    m_LocalRing.ulWriteOffset = 0;
    m_ulLocalRead = m_LocalRing.ulSize - CAPTURE_JITTER_PRIME;
    CAPTURE_SRC_INIT Block;
    Block.pRing = &m_LocalRing;
    RtlCopyMemory(&Block.Source, &m_SourceFormat, sizeof(Block.Source));
    NTSTATUS ntStatus = m_pConverter->Init(&Block, sizeof(Block));
    if (NT_SUCCESS(ntStatus))
    {
        // The next Write takes a fresh position from the engine, matching the restarted ring.
        m_lRenderWrite = -1;
    }
    m_pMiniport->UnlockConfiguration();
    return ntStatus;
}

NTSTATUS CCaptureClient::Write(PVOID pData, ULONG ulBytes)
{
    if (!m_pConverter || !m_pRenderStream || !m_pRenderBase || !m_ulRenderSize || !m_SourceFormat.nBlockAlign)
    {
        return STATUS_SUCCESS;
    }
    // The engine's read offset as it stands: asking the stream's position would tick the engine from
    // inside this capture pass.
    const ULONG P = RenderStreamReadOffset(m_pRenderStream) % m_ulRenderSize;
    // The first pass only notes where the engine reads; its data is dropped, since there is no
    // earlier position to measure room from.
    if (m_lRenderWrite < 0)
    {
        m_lRenderWrite = static_cast<LONG>(P);
        return STATUS_SUCCESS;
    }
    const ULONG W = static_cast<ULONG>(m_lRenderWrite);
    const ULONG ulJitter = m_LocalRing.ulSize;
    const ULONG ulOld = m_LocalRing.ulWriteOffset;
    // The converter writes what it can; the offsets below tell what arrived.
    m_pConverter->Process(pData, ulBytes / m_SourceFormat.nBlockAlign);
    const ULONG ulNew = m_LocalRing.ulWriteOffset;

    ULONG ulFirst, ulSecond;
    // The room is what the engine has read since the last pass, from W up to P. In a 1000-byte
    // buffer, W = 900 and P = 100 give two pieces of 100 bytes, one on either side of the wrap; P
    // equal to W gives none.
    if (P >= W)
    {
        ulFirst = P - W;
        ulSecond = 0;
    }
    else
    {
        ulFirst = m_ulRenderSize - W;
        ulSecond = P;
    }
    // E is the end of the converted data, unwrapped so that it compares with the read offset. In a
    // 1000-byte ring, a write offset going from 900 to 100 gives E = 1100, so a reader at 950 has
    // 150 bytes ahead.
    const ULONG E = ulOld < ulNew ? ulNew : ulNew + ulJitter;
    ULONG ulNextWrite;
    if (m_ulLocalRead < E && m_ulLocalRead + ulFirst + ulSecond > E)
    {
        // More room than data: only the data goes.
        const ULONG ulExcess = m_ulLocalRead + ulFirst + ulSecond - E;
        // The cut comes off the end, second piece first. With two pieces of 100, a reader at 950
        // and E = 1100, the excess is 50: the second piece shrinks to 50 and the next write offset
        // is 50. With E = 1000 the excess is 150, so the second piece vanishes and the first keeps
        // 50.
        if (ulExcess > ulSecond)
        {
            ulFirst -= ulExcess - ulSecond;
            ulSecond = 0;
        }
        else
        {
            ulSecond -= ulExcess;
        }
        ulNextWrite = (W + ulFirst + ulSecond) % m_ulRenderSize;
    }
    else
    {
        ulNextWrite = P;
    }

    // Copy from the jitter ring at its read offset, wrapping there as often as the pieces need.
    const ULONG aulStart[2] = {W, 0};
    const ULONG aulBytes[2] = {ulFirst, ulSecond};
    for (int piece = 0; piece < 2; ++piece)
    {
        ULONG ulDest = aulStart[piece];
        ULONG ulLeft = aulBytes[piece];
        while (ulLeft)
        {
            // The read offset stays below the ring size thanks to the modulo, so a chunk is never
            // empty and the loop ends. A reader at 950 of 1000 with 100 bytes to go copies 50,
            // wraps to 0 and copies the other 50.
            ULONG ulChunk = ulJitter - m_ulLocalRead;
            if (ulChunk > ulLeft)
            {
                ulChunk = ulLeft;
            }
            m_pRenderDma->CopyTo(m_pRenderBase + ulDest, m_LocalRing.pBase + m_ulLocalRead, ulChunk);
            m_ulLocalRead = (m_ulLocalRead + ulChunk) % ulJitter;
            ulDest += ulChunk;
            ulLeft -= ulChunk;
        }
    }
    m_lRenderWrite = static_cast<LONG>(ulNextWrite);
    return STATUS_SUCCESS;
}

CCaptureClient* CreateCaptureClient(ICaptureClientOwner* pMiniport)
{
    PVOID pMemory = ExAllocatePoolWithTag(NonPagedPool, sizeof(CCaptureClient), CAPTURE_PROCESSOR_TAG);
    if (!pMemory)
    {
        return nullptr;
    }
    // The constructor acquires nothing, so the caller still has to run Init and check its status.
    return new (pMemory) CCaptureClient(pMiniport);
}

void DeleteCaptureClient(CCaptureClient* pClient)
{
    if (pClient)
    {
        // The object was built by placement new, so the destructor is called by hand and the
        // memory freed under the tag it was allocated with. The destructor runs Close, which is
        // paged code, so this must be called below DISPATCH_LEVEL.
        pClient->~CCaptureClient();
        ExFreePoolWithTag(pClient, CAPTURE_PROCESSOR_TAG);
    }
}
