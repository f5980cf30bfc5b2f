// CEngineOutputStream: front end 0, the timer slot, block transfer, ring positions, suspend and resume.
#include "EngineOutputStream.h"

#include "LoopbackSource.h"

#include "EngineHost.h"
#include "AdapterExtension.h"
#include "MiniportOwners.h"
#include "PeriodicTimer.h"

// Plays the engine's output through a USB front end whose buffer is used as a ring. Init opens the
// front end, and Start runs it and takes a timer slot, whose callback ticks the engine host.
// Transfer pulls blocks from the connected source and writes them at m_ulWriteOffset, while the
// front end's position is the reading end; HasSpace and SetPosition work on the distance between
// the two. A power-down halts the front end and timer but leaves m_bRunning set, so the return to
// D0 knows to start them again.
CEngineOutputStream::CEngineOutputStream(PUNKNOWN pUnknownOuter, IEngineOutputOwner* pMiniport,
                                         IAdapterCommon* pAdapterCommon, IProcessingNode* pRecorder)
    : CUnknown(pUnknownOuter), m_pMiniport(pMiniport), m_pAdapterCommon(pAdapterCommon),
      m_pRecorder(pRecorder)
{
    if (m_pAdapterCommon)
    {
        m_pAdapterCommon->AddRef();
    }
    if (m_pRecorder)
    {
        m_pRecorder->AddRef();
    }
}

NTSTATUS NewEngineOutputStream(IEngineOutputOwner* pMiniport, IAdapterCommon* pAdapterCommon,
                               IProcessingNode* pRecorder, IOutputStream** ppStream)
{
    if (!ppStream)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppStream = nullptr;
    CEngineOutputStream* p = new (NonPagedPool, ENGINE_OUTPUT_POOL_TAG)
        CEngineOutputStream(nullptr, pMiniport, pAdapterCommon, pRecorder);
    if (!p)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This temporary reference keeps the object alive during the query. On success the caller's
    // reference remains after the release; on failure the release destroys the object.
    p->NonDelegatingAddRef();
    NTSTATUS ntStatus = p->NonDelegatingQueryInterface(IID_IOutputStream, reinterpret_cast<PVOID*>(ppStream));
    p->NonDelegatingRelease();
    return ntStatus;
}

CEngineOutputStream::~CEngineOutputStream()
{
    // A slot left behind would keep calling into freed memory.
    Halt();
    // Only after Halt, which stops the front end only while m_bRunning is set. With the flag down,
    // OutputStop does not halt a second time.
    SetRunning(FALSE);
    OutputStop();
    if (m_pRecorder)
    {
        m_pRecorder->Release();
        m_pRecorder = nullptr;
    }
    if (m_pAdapterCommon)
    {
        m_pAdapterCommon->Release();
        m_pAdapterCommon = nullptr;
    }
    m_pMiniport = nullptr;
}

NTSTATUS CEngineOutputStream::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // The class has several interface bases, each with its own IUnknown, so IID_IUnknown is always
    // answered with the same one to keep a single identity.
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_IOutputStream))
    {
        *ppvObject = static_cast<IOutputStream*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IAudioStream))
    {
        *ppvObject = static_cast<IAudioStream*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IBufferInfo))
    {
        *ppvObject = static_cast<IBufferInfo*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_IStreamInput))
    {
        *ppvObject = static_cast<IStreamInput*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::Init(const WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    // A second Init is refused until OutputStop has closed the front end.
    if (m_pFrontEnd)
    {
        return STATUS_UNSUCCESSFUL;
    }
    if (!pFormat || !m_pAdapterCommon)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // 24-bit samples are counted in 4-byte containers: a stereo frame takes 8 bytes at 24 bits and
    // 4 bytes at 16.
    const ULONG ulFrameBytes =
        pFormat->nChannels * (pFormat->wBitsPerSample == 24 ? 4 : pFormat->wBitsPerSample / 8);
    const ULONG ulRingBytes = OutputRingBytes(pFormat->nSamplesPerSec, ulFrameBytes);
    // A ring size of zero means the format cannot be used, and is refused before anything is
    // opened.
    if (ulRingBytes == 0)
    {
        return STATUS_INVALID_PARAMETER;
    }

    STREAM_OPEN_REQUEST Request;
    RtlZeroMemory(&Request, sizeof(Request));
    Request.Format = *pFormat;
    IUsbAudioStream* pFrontEnd = nullptr;
    NTSTATUS ntStatus = m_pAdapterCommon->OpenStream(&Request, &pFrontEnd);
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    if (!pFrontEnd)
    {
        return STATUS_UNSUCCESSFUL;
    }
    m_Format = *pFormat;
    m_ulFrameBytes = ulFrameBytes;
    m_ulRingBytes = ulRingBytes;

    IDmaChannel* pDma = nullptr;
    ntStatus = OpenFrontEndBuffer(pFrontEnd, m_ulRingBytes, pFormat, &pDma);
    if (!NT_SUCCESS(ntStatus))
    {
        // The open's failure is the answer; a front end's close always succeeds.
        pFrontEnd->Close();
        return ntStatus;
    }
    // The members are set only once the buffer is ready. A non-null m_pFrontEnd therefore means a
    // complete open, which the other methods test for.
    m_pFrontEndDma = pDma;
    m_pFrontEnd = pFrontEnd;
    m_ulWriteOffset = 0;
    m_ulLatencyFrames = 0;
    if (m_pMiniport)
    {
        PDEVICE_OBJECT pDevice = m_pAdapterCommon->GetDeviceObject();
        m_pTimer = pDevice ? GetAdapterExtension(pDevice)->m_pTimer : nullptr;
        if (m_pMiniport->Loopback())
        {
            // Paired with the detach in OutputStop, which has to happen before the channel and
            // front end go away.
            static_cast<CLoopbackSource*>(m_pMiniport->Loopback())->AttachRenderStream(this, TRUE);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::OutputStop()
{
    PAGED_CODE();
    // Makes a repeated call harmless, such as the destructor's after the engine has already closed
    // the output.
    if (!m_pFrontEnd)
    {
        return STATUS_SUCCESS;
    }
    // The engine stops its output before it closes it; a running stream is stopped here all the same, so
    // no timer slot outlives the front end.
    if (m_bRunning)
    {
        Halt();
        SetRunning(FALSE);
        m_bSuspended = FALSE;
    }
    if (m_pMiniport && m_pMiniport->Loopback())
    {
        static_cast<CLoopbackSource*>(m_pMiniport->Loopback())->AttachRenderStream(this, FALSE);
    }
    if (m_pFrontEndDma)
    {
        m_pFrontEndDma->Release();
        m_pFrontEndDma = nullptr;
    }
    IUsbAudioStream* pFrontEnd = m_pFrontEnd;
    // Cleared before Close, so the methods that test the pointer refuse work from here on.
    m_pFrontEnd = nullptr;
    pFrontEnd->Close();
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::Connect(REFIID riid, IUnknown* pNode)
{
    if (!IsEqualGUIDAligned(riid, IID_IAudioNode))
    {
        return STATUS_UNSUCCESSFUL;
    }
    // One node at a time, and it is held without a reference: the caller has to disconnect with
    // null before the node goes away. The pointer passed must be an IAudioNode, as riid promises,
    // because it is cast without a query.
    if (pNode && !m_pUpstreamNode)
    {
        m_pUpstreamNode = static_cast<IAudioNode*>(pNode);
        return m_pUpstreamNode->SetSink(static_cast<IAudioStream*>(this));
    }
    if (!pNode && m_pUpstreamNode)
    {
        IAudioNode* pOld = m_pUpstreamNode;
        // Forgotten before it is told, so this stream no longer counts as connected while the node
        // drops its sink.
        m_pUpstreamNode = nullptr;
        pOld->SetSink(nullptr);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS CEngineOutputStream::Connect(IStreamSource* pSource)
{
    // The same pairing as for the node: a second source is refused until null disconnects the
    // first, and no reference is taken.
    if (pSource && !m_pSource)
    {
        m_pSource = pSource;
        return STATUS_SUCCESS;
    }
    if (!pSource && m_pSource)
    {
        m_pSource = nullptr;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// Runs the front end and takes a timer slot; on a failure the front end is stopped again.
NTSTATUS CEngineOutputStream::Run()
{
    if (!m_pFrontEnd)
    {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS ntStatus = m_pFrontEnd->Run();
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    // The ring is written from its start after each run. PowerStateChanged relies on this order
    // and sets its own offset only after Run returns.
    m_ulWriteOffset = 0;
    TIMER_CALLBACK_ENTRY Entry;
    Entry.Cookie = ULONG(-1);
    Entry.Context = this;
    Entry.Callback = TimerCallback;
    ntStatus = m_pTimer ? m_pTimer->AddCallback(&Entry, &m_ulTimerSlot) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(ntStatus))
    {
        // The missing slot is the answer; a front end that just ran stops without fail.
        m_pFrontEnd->Stop();
        return ntStatus;
    }
    m_bTimerSlotHeld = TRUE;
    return STATUS_SUCCESS;
}

// Stops the front end and always gives the timer slot back, also when the front end refuses to stop.
void CEngineOutputStream::Halt()
{
    if (m_pFrontEnd && m_bRunning)
    {
        m_pFrontEnd->Stop();
    }
    // The separate flag tells whether a slot is held, since m_bRunning stays set through a
    // suspension when the slot is already gone. Clearing it makes a second Halt leave the timer
    // alone.
    if (m_bTimerSlotHeld)
    {
        m_bTimerSlotHeld = FALSE;
        m_pTimer->RemoveCallback(m_ulTimerSlot);
    }
}

NTSTATUS CEngineOutputStream::Start()
{
    if (m_bRunning)
    {
        return STATUS_SUCCESS;
    }
    NTSTATUS ntStatus = Run();
    if (!NT_SUCCESS(ntStatus))
    {
        return ntStatus;
    }
    m_llStartTime = KeQueryInterruptTime();
    // Set last: a callback that comes before this notifies the render service but does not tick
    // the engine host.
    SetRunning(TRUE);
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::StreamStop()
{
    if (m_pFrontEnd && m_bRunning)
    {
        Halt();
        SetRunning(FALSE);
        // Without this, a later power-up could take a stopped stream for a suspended one.
        m_bSuspended = FALSE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::TimerCallback(PVOID pContext, PVOID pArgument1, PVOID pArgument2)
{
    UNREFERENCED_PARAMETER(pArgument1);
    UNREFERENCED_PARAMETER(pArgument2);
    CEngineOutputStream* pThis = static_cast<CEngineOutputStream*>(pContext);
    IEngineOutputOwner* pMiniport = pThis->m_pMiniport;
    // The flag changes under the miniport mutex, which this callback does not take.
    if (!pMiniport || !pMiniport->EngineRunning())
    {
        return STATUS_UNSUCCESSFUL;
    }
    pMiniport->NotifyRenderService();
    IEngineHost* pHost = pMiniport->EngineHost();
    // Read without a fence, as the flag is changed outside this callback.
    if (pHost && ReadNoFence(&pThis->m_bRunning))
    {
        // Keeps the host alive until its Tick has returned.
        pHost->AddRef();
        pHost->Tick();
        pHost->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::Transfer()
{
    if (!m_pSource || !m_pFrontEndDma)
    {
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR pBase = static_cast<PUCHAR>(m_pFrontEndDma->SystemAddress());
    // The smaller of the channel's size and the ring computed in Init, so a write stays inside
    // both.
    const ULONG ulSize =
        m_pFrontEndDma->BufferSize() < m_ulRingBytes ? m_pFrontEndDma->BufferSize() : m_ulRingBytes;
    if (!pBase || ulSize == 0)
    {
        return STATUS_UNSUCCESSFUL;
    }
    PVOID apRegion[2] = {nullptr, nullptr};
    ULONG aulLength[2] = {0, 0};
    // A source with nothing to give is no error; the ring and the write offset stay as they are.
    if (!NT_SUCCESS(m_pSource->GetData(&apRegion[0], &aulLength[0], &apRegion[1], &aulLength[1])))
    {
        return STATUS_SUCCESS;
    }
    // The recorder takes the played PCM only: never the encoded bursts of an S/PDIF chain.
    const BOOLEAN bTap = m_pRecorder && m_Format.wFormatTag == WAVE_FORMAT_PCM &&
                         m_Format.wBitsPerSample == 16 && m_Format.nSamplesPerSec == 48000 &&
                         m_Format.nChannels == 2;
    for (ULONG r = 0; r < 2; r++)
    {
        PUCHAR pData = static_cast<PUCHAR>(apRegion[r]);
        // A null region counts as empty whatever its length says.
        ULONG ulLength = pData ? aulLength[r] : 0;
        while (ulLength)
        {
            const ULONG ulRoom = ulSize - m_ulWriteOffset;
            // A piece ends at the ring's end. With a ring of 7680 bytes, an offset of 7600 and 200
            // bytes, 80 go to the end and 120 to the start, which leaves the offset at 120.
            const ULONG ulPiece = ulLength < ulRoom ? ulLength : ulRoom;
            m_pFrontEndDma->CopyTo(pBase + m_ulWriteOffset, pData, ulPiece);
            if (bTap)
            {
                // The recorder is given the same bytes in the same order, split where the ring
                // wraps.
                m_pRecorder->Process(pData, ulPiece);
            }
            m_ulWriteOffset += ulPiece;
            if (m_ulWriteOffset >= ulSize)
            {
                m_ulWriteOffset -= ulSize;
            }
            pData += ulPiece;
            ulLength -= ulPiece;
        }
    }
    return STATUS_SUCCESS;
}

ULONG CEngineOutputStream::DevicePosition() const
{
    // The remainder keeps the result below the ring size whatever the front end reports. The
    // caller has to make sure the front end is open.
    return m_ulRingBytes ? m_pFrontEnd->GetPosition() % m_ulRingBytes : 0;
}

NTSTATUS CEngineOutputStream::GetPosition(PULONG pulFrames)
{
    if (!pulFrames)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *pulFrames = 0;
    if (!m_pFrontEnd || !m_ulRingBytes || !m_ulFrameBytes)
    {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG ulPlay = DevicePosition();
    // The ring size is added before the subtraction so the unsigned value cannot go below zero:
    // write offset 100, play position 7600 and ring 7680 give 180 bytes queued.
    const ULONG ulQueued = (m_ulWriteOffset + m_ulRingBytes - ulPlay) % m_ulRingBytes;
    *pulFrames = (4 / (m_Format.nSamplesPerSec / 11025)) * ulQueued / m_ulFrameBytes;
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::SetPosition(ULONG ulFrames)
{
    if (!m_pFrontEnd || !m_ulRingBytes || !m_Format.nSamplesPerSec)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // Kept so that a resume from power-down can restore the same lead.
    m_ulLatencyFrames = ulFrames;
    // Places the writer the given frames ahead of the device: position 7000 plus 480 frames of 4
    // bytes is 8920, which wraps to 1240 in a ring of 7680. The 64-bit product cannot overflow.
    m_ulWriteOffset =
        ULONG((ULONGLONG(DevicePosition()) + ULONGLONG(ulFrames) * m_ulFrameBytes) % m_ulRingBytes);
    return STATUS_SUCCESS;
}

ULONG CEngineOutputStream::HasSpace(ULONG ulFrames)
{
    if (!m_pFrontEnd || !m_ulRingBytes)
    {
        return 0;
    }
    const ULONG ulPlay = DevicePosition();
    // Free space runs from the write offset forward to the play position. With play 1000, write
    // 7000 and a ring of 7680 it is 680 + 1000 = 1680 bytes, room for 420 frames of 4 bytes. Equal
    // offsets count as full, so no write can overtake the device.
    const ULONG ulFree =
        ulPlay >= m_ulWriteOffset ? ulPlay - m_ulWriteOffset : m_ulRingBytes - m_ulWriteOffset + ulPlay;
    // Answers 1 or 0, not the amount of room; the comparison is made in 64 bits so a large frame
    // count cannot wrap.
    return ULONGLONG(ulFree) >= ULONGLONG(ulFrames) * m_ulFrameBytes;
}

NTSTATUS CEngineOutputStream::GetBuffer(PVOID* ppAddress, PULONG pulSize, OUTPUT_BUFFER_FORMAT* pFormat)
{
    if (!ppAddress || !pulSize || !pFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    // Without an open front end the address is null although the call succeeds, so callers have to
    // check it.
    RtlZeroMemory(pFormat, sizeof(*pFormat));
    *ppAddress = m_pFrontEndDma ? m_pFrontEndDma->SystemAddress() : nullptr;
    *pulSize = m_ulRingBytes;
    pFormat->Format = m_Format;
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::GetWriteOffset(PULONG pulOffset)
{
    if (!pulOffset)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (!m_pFrontEnd)
    {
        *pulOffset = 0;
        return STATUS_UNSUCCESSFUL;
    }
    *pulOffset = m_ulWriteOffset;
    return STATUS_SUCCESS;
}

NTSTATUS CEngineOutputStream::PowerStateChanged(ULONG ulKind, const ULONG* pulDeviceState)
{
    PAGED_CODE();
    if (ulKind != OUTPUT_POWER_DEVICE_STATE || !pulDeviceState)
    {
        return STATUS_SUCCESS;
    }
    if (*pulDeviceState == PowerDeviceD0)
    {
        if (m_bRunning && m_bSuspended && m_pFrontEnd)
        {
            // The format is given to the front end again before it runs.
            m_pFrontEnd->SetFormat(&m_Format);
            NTSTATUS ntStatus = Run();
            if (!NT_SUCCESS(ntStatus))
            {
                // m_bSuspended stays set, so the next notification of D0 tries again.
                return ntStatus;
            }
            // The device ring starts empty again: the write position goes the engine's latency ahead, as
            // at the engine's start, so rendering resumes at once.
            m_ulWriteOffset = ULONG((ULONGLONG(m_ulLatencyFrames) * m_ulFrameBytes) % m_ulRingBytes);
            m_bSuspended = FALSE;
        }
        return STATUS_SUCCESS;
    }
    if (m_bRunning && !m_bSuspended)
    {
        // m_bRunning stays set, which lets Halt stop the front end and marks the stream for the
        // resume. A second low-power state changes nothing.
        Halt();
        m_bSuspended = TRUE;
    }
    return STATUS_SUCCESS;
}
