// CCaptureProcessor: client slots, the hardware capture, the loop-back switch, power and the 2 ms Service.
#include "CaptureProcessorObject.h"

#include "AdapterExtension.h"
#include "CaptureBindings.h"
#include "MiniportOwners.h"
#include "PeriodicTimer.h"
#include "SettingNames.h"
#include "Settings.h"
#include "capture/CaptureStages.h"

namespace
{

// Marks that no timer callback is registered. The destructor and StopCapture call RemoveCallback
// only while m_ulTimerSlot differs from this value, so it has to be restored wherever a
// registration ends or fails.
const ULONG kNoTimerSlot = ULONG(-1);

// Record control types the bindings are registered for.
const ULONG kVolumeSelectTypes[] = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
// Type 25 is also in the table above, and type 21 below is there too. Init registers the volume
// select binding for them first and the record level or DC binding afterwards, so the order of
// those loops matters for these two types.
const ULONG kRecordLevelTypes[] = {25, 8, 9};
const ULONG kDcSelectType = 21;

// The ring comes from non-paged pool because Service touches it at dispatch level, where a page
// fault is fatal. It is zeroed, so a region read before its first fill is silence for 16-bit PCM.
// Returns null when the pool is exhausted.
PUCHAR AllocateRing(ULONG ulBytes)
{
    PUCHAR p =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, ulBytes, CAPTURE_PROCESSOR_TAG));
    if (p)
    {
        RtlZeroMemory(p, ulBytes);
    }
    return p;
}

// Takes the pointer by reference and clears it, so a null or already freed ring is harmless.
// OpenCapture relies on this when only one of its two new rings could be allocated.
void FreeRing(PUCHAR& p)
{
    if (p)
    {
        ExFreePoolWithTag(p, CAPTURE_PROCESSOR_TAG);
        p = nullptr;
    }
}

template <class T> void ReleaseNode(T*& p)
{
    if (p)
    {
        p->Release();
        p = nullptr;
    }
}

// AddClient picks the slot with this test. The whole structure counts, cbSize included, so a
// single non-zero byte anywhere makes the format a non-zero one.
BOOLEAN IsZeroFormat(const WAVEFORMATEX* pFormat)
{
    const UCHAR* p = reinterpret_cast<const UCHAR*>(pFormat);
    for (ULONG i = 0; i < sizeof(WAVEFORMATEX); ++i)
    {
        if (p[i])
        {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

// Takes references on the adapter and on the two recorders, but keeps the miniport as a plain
// pointer, so the miniport has to outlive this object. Nothing is allocated or opened here; Init
// and the first AddClient do that.
CCaptureProcessor::CCaptureProcessor(PUNKNOWN pUnknownOuter, ICaptureProcessorOwner* pMiniport,
                                     IAdapterCommon* pAdapterCommon, IProcessingNode* pInjectRecorder,
                                     IProcessingNode* pMixtureRecorder)
    : CUnknown(pUnknownOuter), m_pMiniport(pMiniport), m_pAdapterCommon(pAdapterCommon), m_lInService(0),
      m_pTimer(nullptr), m_ulTimerSlot(kNoTimerSlot), m_apClient{}, m_pVolumeSelectBinding(nullptr),
      m_pRecordLevelBinding(nullptr), m_pVolumeStage2(nullptr), m_pVolumeStage1(nullptr), m_pDcStage(nullptr),
      m_pDcBinding(nullptr), m_pInjectRecorder(pInjectRecorder), m_pMixtureRecorder(pMixtureRecorder),
      m_pStaging(nullptr), m_ulStagingOffset(0), m_ulStagingSize(0), m_llSilenceTime(0), m_pFrontEnd(nullptr),
      m_pFrontEndDma(nullptr), m_pFrontEndBuffer(nullptr), m_ulFrontEndSize(0), m_ulFrontEndPos(0),
      m_pMirror(nullptr), m_ulMirrorStart(0), m_bMirrorArmed(0),
      m_ulFrameBytes(4), m_Format{}, m_LoopbackFormat{}, m_FormatCallback{}, m_ulRunningMask(0),
      m_bStarted(FALSE), m_bSuspended(FALSE), m_bLoopbackMode(FALSE), m_bSkipVolume2(FALSE)
{
    KeInitializeSpinLock(&m_TapLock);
    // A notification event stays signalled until it is cleared, so a format callback that starts
    // waiting after CloseHardware has set it still gives up.
    KeInitializeEvent(&m_evClosing, NotificationEvent, FALSE);
    if (m_pAdapterCommon)
    {
        m_pAdapterCommon->AddRef();
    }
    if (m_pInjectRecorder)
    {
        m_pInjectRecorder->AddRef();
    }
    if (m_pMixtureRecorder)
    {
        m_pMixtureRecorder->AddRef();
    }
    // Until a capture is opened, the format is 48000 Hz stereo with 16 bits: 2 channels of 2 bytes
    // make a 4-byte frame, and 48000 * 4 gives 192000 bytes per second. It agrees with the initial
    // m_ulFrameBytes of 4.
    m_Format.wFormatTag = WAVE_FORMAT_PCM;
    m_Format.nChannels = 2;
    m_Format.nSamplesPerSec = 48000;
    m_Format.wBitsPerSample = 16;
    m_Format.nBlockAlign = 4;
    m_Format.nAvgBytesPerSec = 48000 * 4;
}

// The order counts: the timer callback goes first so that no new pass is started on the rings and
// stages freed below, and the adapter goes last because the front end was opened through it. The
// miniport is still called here and must be alive.
CCaptureProcessor::~CCaptureProcessor()
{
    // A callback left registered would run on a freed object.
    if (m_ulTimerSlot != kNoTimerSlot && m_pTimer)
    {
        // Teardown: a slot already gone or a front end that fails to stop leaves nothing to undo.
        m_pTimer->RemoveCallback(m_ulTimerSlot);
        m_ulTimerSlot = kNoTimerSlot;
    }
    if (m_pFrontEnd && m_bStarted)
    {
        m_pFrontEnd->Stop();
    }
    m_bStarted = FALSE;
    // The miniport only stores the pointer to the loop-back source; this object deletes it. The
    // stored pointer is cleared before the deletion, so the miniport is not left with a pointer to
    // freed memory.
    if (m_pMiniport && m_pMiniport->Loopback())
    {
        CLoopbackSource* pLoopback = static_cast<CLoopbackSource*>(m_pMiniport->Loopback());
        m_pMiniport->SetLoopback(nullptr);
        DeleteLoopbackSource(pLoopback);
    }
    FreeRing(m_pStaging);
    FreeRing(m_pMirror);
    ReleaseNode(m_pInjectRecorder);
    ReleaseNode(m_pMixtureRecorder);
    ReleaseNode(m_pVolumeSelectBinding);
    ReleaseNode(m_pRecordLevelBinding);
    ReleaseNode(m_pDcBinding);
    ReleaseNode(m_pVolumeStage1);
    ReleaseNode(m_pVolumeStage2);
    ReleaseNode(m_pDcStage);
    CloseHardware();
    ReleaseNode(m_pAdapterCommon);
}

// The object implements two interfaces, so each answer is cast to its own base before it becomes a
// void pointer; a bare this could select the wrong method table. An unknown interface clears the
// output and returns STATUS_INVALID_PARAMETER.
NTSTATUS CCaptureProcessor::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
    {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsEqualGUIDAligned(riid, IID_IUnknown) || IsEqualGUIDAligned(riid, IID_ICaptureProcessor))
    {
        *ppvObject = static_cast<ICaptureProcessor*>(this);
    }
    else if (IsEqualGUIDAligned(riid, IID_ICaptureTap))
    {
        *ppvObject = static_cast<ICaptureTap*>(this);
    }
    else
    {
        *ppvObject = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers.

void CCaptureProcessor::Lock()
{
    // The lock belongs to the miniport, and Service tries for the same one from the timer.
    // OnLoopback calls OnFormatChange while holding it, so the same thread must be able to take it
    // twice.
    m_pMiniport->LockConfiguration();
}

void CCaptureProcessor::Unlock()
{
    m_pMiniport->UnlockConfiguration();
}

CLoopbackSource* CCaptureProcessor::Loopback() const
{
    return m_pMiniport ? static_cast<CLoopbackSource*>(m_pMiniport->Loopback()) : nullptr;
}

BOOLEAN CCaptureProcessor::LoopbackMix() const
{
    return m_pMiniport && m_pMiniport->LoopbackMix();
}

BOOLEAN CCaptureProcessor::Is48kStereo16() const
{
    return m_Format.nSamplesPerSec == 48000 && m_Format.nChannels == 2 && m_Format.wBitsPerSample == 16;
}

// Returns the first slot that holds the client, or -1. The null test keeps a null client from
// matching an empty slot.
LONG CCaptureProcessor::SlotOf(ICaptureClient* pClient) const
{
    for (LONG s = 0; s < CAPTURE_SLOTS; ++s)
    {
        if (pClient && m_apClient[s] == pClient)
        {
            return s;
        }
    }
    return -1;
}

void CCaptureProcessor::InitStages()
{
    // The stages take the 16-byte PCM part of the capture format.
    if (m_pDcBinding)
    {
        // A stage that refuses the format stays off (it passes the samples unchanged).
        m_pDcBinding->Init(&m_Format, 16);
    }
    if (m_pVolumeSelectBinding)
    {
        m_pVolumeSelectBinding->Init(&m_Format, 16);
    }
}

// Takes only the format tag and the rate from the loop-back; the capture stays at 2 channels and
// 16 bits. At 44100 Hz, for example, the byte rate becomes 44100 * 4 = 176400. The frame size is
// set along with it because the fill methods count in frames.
void CCaptureProcessor::SetLoopbackCaptureFormat(const WAVEFORMATEX* pLoopbackFormat)
{
    m_Format.wFormatTag = pLoopbackFormat->wFormatTag;
    m_Format.nChannels = 2;
    m_Format.nSamplesPerSec = pLoopbackFormat->nSamplesPerSec;
    m_Format.wBitsPerSample = 16;
    m_Format.nBlockAlign = 4;
    m_Format.nAvgBytesPerSec = m_Format.nSamplesPerSec * 4;
    m_Format.cbSize = 0;
    m_ulFrameBytes = 4;
}

// ---------------------------------------------------------------------------------------------------------------
// Init.

NTSTATUS CCaptureProcessor::Init()
{
    PAGED_CODE();
    if (!m_pMiniport || !m_pAdapterCommon)
    {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // This first ring has a fixed size. OpenCapture replaces it with one computed from the actual
    // rate and frame size when the first client arrives.
    m_ulStagingSize = CAPTURE_STAGING_INITIAL;
    PDEVICE_OBJECT pDevice = m_pAdapterCommon->GetDeviceObject();
    // The timer may be null here without Init failing; StartClient then refuses to start with
    // STATUS_UNSUCCESSFUL.
    m_pTimer = pDevice ? GetAdapterExtension(pDevice)->m_pTimer : nullptr;
    m_pStaging = AllocateRing(m_ulStagingSize);
    if (!m_pStaging)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // An existing source is kept. If there is still none afterwards, Init goes on, and the users
    // of Loopback() test for null.
    if (!m_pMiniport->Loopback())
    {
        m_pMiniport->SetLoopback(CreateLoopbackSource());
    }

    // A volume stage that cannot be created does not fail Init: its pointer stays null, and
    // ProcessRegion skips it.
    if (NT_SUCCESS(CreateVolumeStage(&m_pVolumeStage1, 16, nullptr)) && m_pVolumeStage1)
    {
        m_pVolumeSelectBinding = CreateStageBinding(STAGE_BINDING_VOLUME_SELECT, m_pVolumeStage1);
        for (ULONG ulType : kVolumeSelectTypes)
        {
            if (m_pVolumeSelectBinding)
            {
                // A control that cannot be bound leaves its stage at its default.
                m_pMiniport->RegisterNode(ulType, m_pVolumeSelectBinding, 0);
            }
        }
    }
    if (NT_SUCCESS(CreateVolumeStage(&m_pVolumeStage2, 16, nullptr)) && m_pVolumeStage2)
    {
        m_pRecordLevelBinding = CreateStageBinding(STAGE_BINDING_RECORD_LEVEL, m_pVolumeStage2);
        for (ULONG ulType : kRecordLevelTypes)
        {
            if (m_pRecordLevelBinding)
            {
                // A control that cannot be bound leaves its stage at its default.
                m_pMiniport->RegisterNode(ulType, m_pRecordLevelBinding, 0);
            }
        }
    }
    ULONG ulNoDc = 0;
    // Absent, the preset (0: the DC blocker on) stands.
    AccessSetting(pDevice, SETTING_READ, &ulNoDc, sizeof(ulNoDc), SETTING_DISABLE_REMOVE_DC);
    if (ulNoDc == 0 && NT_SUCCESS(CreateDcBlocker(&m_pDcStage, nullptr)) && m_pDcStage)
    {
        m_pDcBinding = CreateStageBinding(STAGE_BINDING_DC, m_pDcStage);
        if (m_pDcBinding)
        {
            // A control that cannot be bound leaves the blocker on.
            m_pMiniport->RegisterNode(kDcSelectType, m_pDcBinding, 0);
        }
    }
    IUsbAudioDevice* pDevice2 = m_pMiniport->UsbAudioDevice();
    // The second volume stage is used only if a USB device is present and reports both line (0, 3)
    // and node (0, 2) as enabled. Any missing part makes ProcessRegion leave the stage out.
    m_bSkipVolume2 = !(pDevice2 && pDevice2->IsLineEnabled(0, 3) && pDevice2->IsNodeEnabled(0, 2));
    // A failure is not reported here: Service and ProcessRegion test m_pMirror before using it.
    // OpenCapture is stricter and fails when a mixture recorder is present but the mirror cannot
    // be allocated.
    if (m_pMixtureRecorder)
    {
        m_pMirror = AllocateRing(m_ulStagingSize);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// The hardware capture (front end 1).

NTSTATUS CCaptureProcessor::OpenHardware()
{
    // An open front end counts as success and is left as it is, with m_Format untouched.
    // OpenCapture therefore looks at m_pFrontEnd beforehand to know whether its own call opened
    // it.
    if (m_pFrontEnd)
    {
        return STATUS_SUCCESS;
    }
    // The request carries the address of this member rather than of a local, so the entry stays
    // valid after the method returns.
    m_FormatCallback.Callback = FormatChangeCallback;
    m_FormatCallback.Context = this;
    STREAM_OPEN_REQUEST Request;
    RtlZeroMemory(&Request, sizeof(Request));
    Request.Capture = 1;
    Request.FormatCallback = &m_FormatCallback;
    Request.Format.wFormatTag = WAVE_FORMAT_PCM;
    Request.Format.nChannels = 2;
    Request.Format.nSamplesPerSec = 48000;
    Request.Format.wBitsPerSample = 16;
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
    // The format is read back from the request after the open, so whatever OpenStream left there
    // decides the sizes below. With 16 bits and 2 channels a frame has 16 / 8 * 2 = 4 bytes. Block
    // align and byte rate are recomputed to match.
    WAVEFORMATEX Format = Request.Format;
    const ULONG ulFrameBytes = (Format.wBitsPerSample / 8) * Format.nChannels;
    Format.nBlockAlign = static_cast<USHORT>(ulFrameBytes);
    Format.nAvgBytesPerSec = Format.nSamplesPerSec * ulFrameBytes;
    const ULONG ulSize = CaptureRingBytes(Format.nSamplesPerSec, ulFrameBytes);
    IDmaChannel* pDma = nullptr;
    ntStatus = OpenFrontEndBuffer(pFrontEnd, ulSize, &Format, &pDma);
    if (!NT_SUCCESS(ntStatus))
    {
        // Closing what failed to start: nothing more to undo.
        pFrontEnd->Close();
        return ntStatus;
    }
    // The members are written only once both the stream and its buffer exist, so a failed open
    // changes none of the capture state. m_pFrontEnd comes last, since the other methods read it
    // as the sign that the channel, buffer and size are valid.
    m_Format = Format;
    m_ulFrameBytes = ulFrameBytes;
    m_ulFrontEndSize = ulSize;
    m_ulFrontEndPos = 0;
    m_pFrontEndDma = pDma;
    m_pFrontEndBuffer = static_cast<PUCHAR>(pDma->SystemAddress());
    m_pFrontEnd = pFrontEnd;
    return STATUS_SUCCESS;
}

// The member pointers are cleared before the close, so a format callback that runs meanwhile finds
// no front end and returns. With nothing open the call has no effect beyond that, which lets the
// destructor and OnLoopback call it unconditionally.
void CCaptureProcessor::CloseHardware()
{
    IUsbAudioStream* pFrontEnd = m_pFrontEnd;
    m_pFrontEnd = nullptr;
    m_pFrontEndBuffer = nullptr;
    ReleaseNode(m_pFrontEndDma);
    if (pFrontEnd)
    {
        // The close waits for a format callback in progress; one waiting for the lock that the closer may
        // hold gives up meanwhile.
        KeSetEvent(&m_evClosing, IO_NO_INCREMENT, FALSE);
        // Teardown: nothing more to undo.
        pFrontEnd->Close();
        // Cleared again so that callbacks of a front end opened later wait for the lock as usual
        // instead of being cancelled at once.
        KeClearEvent(&m_evClosing);
    }
}

// Without a front end this succeeds, so a caller need not check first.
NTSTATUS CCaptureProcessor::RunFrontEnd()
{
    if (!m_pFrontEnd)
    {
        return STATUS_SUCCESS;
    }
    // The front end starts again from its buffer's start: what the ring held before is not new.
    m_ulFrontEndPos = 0;
    return m_pFrontEnd->Run();
}

// ---------------------------------------------------------------------------------------------------------------
// Slots.

NTSTATUS CCaptureProcessor::OpenCapture()
{
    // AddClient calls this under the lock when both slots are empty. The loop-back format is taken
    // first; a front end opened below then replaces it in m_Format, and the rings are sized last
    // from whichever format stands.
    m_bLoopbackMode = FALSE;
    CLoopbackSource* pLoopback = Loopback();
    if (pLoopback)
    {
        LOOPBACK_NOTIFY Notify = {LoopbackCallback, this};
        pLoopback->SetNotify(&Notify, &m_LoopbackFormat);
        SetLoopbackCaptureFormat(&m_LoopbackFormat);
        m_bLoopbackMode = pLoopback->IsActive();
    }
    BOOLEAN bOpened = FALSE;
    if (HardwareUsed())
    {
        const BOOLEAN bWasOpen = m_pFrontEnd != nullptr;
        NTSTATUS ntStatus = OpenHardware();
        if (!NT_SUCCESS(ntStatus))
        {
            if (pLoopback)
            {
                pLoopback->SetNotify(nullptr, nullptr);
            }
            return ntStatus;
        }
        // Remembers whether this call opened the front end, so that a failed ring allocation
        // closes only what was opened here.
        bOpened = !bWasOpen;
    }
    // The new rings come first: a failure keeps the old ones.
    const ULONG ulSize = CaptureRingBytes(m_Format.nSamplesPerSec, m_ulFrameBytes);
    // A computed size of 0 is treated like an exhausted pool. The mirror has to be as large as the
    // staging ring because ProcessRegion copies to the same offset in it.
    PUCHAR pStaging = ulSize ? AllocateRing(ulSize) : nullptr;
    PUCHAR pMirror = (pStaging && m_pMixtureRecorder) ? AllocateRing(ulSize) : nullptr;
    if (!pStaging || (m_pMixtureRecorder && !pMirror))
    {
        FreeRing(pStaging);
        FreeRing(pMirror);
        if (bOpened)
        {
            CloseHardware();
        }
        if (pLoopback)
        {
            pLoopback->SetNotify(nullptr, nullptr);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FreeRing(m_pStaging);
    FreeRing(m_pMirror);
    m_pStaging = pStaging;
    m_pMirror = pMirror;
    m_ulStagingSize = ulSize;
    // The offset and the armed mirror describe the old rings and would be meaningless in the new
    // ones.
    m_ulStagingOffset = 0;
    m_bMirrorArmed = 0;
    InitStages();
    return STATUS_SUCCESS;
}

// An all-zero format asks for slot 0, any other for slot 1. Slot 1 is refused while occupied,
// whereas slot 0 passes to the new client. The format is also an output: it returns the actual
// capture format, which may differ from the one asked for. No reference is taken, so a client must
// be removed before it is freed.
NTSTATUS CCaptureProcessor::AddClient(ICaptureClient* pClient, WAVEFORMATEX* pFormat)
{
    PAGED_CODE();
    if (!pClient || !pFormat)
    {
        return STATUS_INVALID_PARAMETER;
    }
    Lock();
    const ULONG ulSlot = IsZeroFormat(pFormat) ? 0 : 1;
    if (ulSlot == 1 && m_apClient[1])
    {
        Unlock();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Only the first client opens the capture. A later one joins with the format and rings already
    // in place.
    if (!m_apClient[0] && !m_apClient[1])
    {
        NTSTATUS ntStatus = OpenCapture();
        if (!NT_SUCCESS(ntStatus))
        {
            Unlock();
            return ntStatus;
        }
    }
    else if (ulSlot == 0 && m_apClient[0] && m_apClient[0] != pClient)
    {
        // The replaced client receives nothing more.
        StopSlot(0);
    }
    m_apClient[ulSlot] = pClient;
    RtlCopyMemory(pFormat, &m_Format, sizeof(WAVEFORMATEX));
    Unlock();
    return STATUS_SUCCESS;
}

// Clears each slot that holds the client and stops it there first, while the slot is still filled.
// A client found in neither slot gives STATUS_UNSUCCESSFUL.
NTSTATUS CCaptureProcessor::RemoveClient(ICaptureClient* pClient)
{
    PAGED_CODE();
    Lock();
    BOOLEAN bCleared = FALSE;
    for (ULONG s = 0; s < CAPTURE_SLOTS; ++s)
    {
        if (pClient && m_apClient[s] == pClient)
        {
            StopSlot(s);
            m_apClient[s] = nullptr;
            bCleared = TRUE;
        }
    }
    if (!bCleared)
    {
        Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    // With the last client gone, the loop-back notification is withdrawn before the hardware is
    // closed, and the next AddClient opens everything afresh. The rings are kept until they are
    // replaced or the object is destroyed.
    if (!m_apClient[0] && !m_apClient[1])
    {
        if (CLoopbackSource* pLoopback = Loopback())
        {
            pLoopback->SetNotify(nullptr, nullptr);
        }
        CloseHardware();
    }
    Unlock();
    return STATUS_SUCCESS;
}

NTSTATUS CCaptureProcessor::StartClient(ICaptureClient* pClient)
{
    PAGED_CODE();
    Lock();
    const LONG lSlot = SlotOf(pClient);
    if (lSlot < 0)
    {
        Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    // Each slot has one bit: 1 for slot 0 and 2 for slot 1. If the capture already runs, setting
    // the bit is the whole start, since ProcessRegion tests it on each pass. It is taken back
    // below when the start fails.
    m_ulRunningMask |= 1UL << lSlot;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (!m_bStarted)
    {
        if (HardwareUsed())
        {
            ntStatus = RunFrontEnd();
        }
        if (NT_SUCCESS(ntStatus))
        {
            // The silence clock begins at the start, so SilenceFill does not count the time the
            // capture was stopped.
            m_llSilenceTime = KeQueryInterruptTime();
            TIMER_CALLBACK_ENTRY Entry = {ULONG(-1), this, TimerCallback};
            ntStatus = m_pTimer ? m_pTimer->AddCallback(&Entry, &m_ulTimerSlot) : STATUS_UNSUCCESSFUL;
            if (NT_SUCCESS(ntStatus))
            {
                m_bStarted = TRUE;
            }
            else
            {
                // Whatever AddCallback may have left in the slot number is dropped, so that no
                // later stop removes a callback that was never registered.
                m_ulTimerSlot = kNoTimerSlot;
                if (HardwareUsed() && m_pFrontEnd)
                {
                    // Undoing a start that failed: the start status is what the caller gets.
                    m_pFrontEnd->Stop();
                }
            }
        }
        if (!NT_SUCCESS(ntStatus))
        {
            m_ulRunningMask &= ~(1UL << lSlot);
        }
    }
    Unlock();
    return ntStatus;
}

// Runs under the lock once no slot is running. The front end is not stopped a second time after a
// power-down. A caller that has no use for the front end's answer passes null.
void CCaptureProcessor::StopCapture(NTSTATUS* pStatus)
{
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (HardwareUsed() && m_pFrontEnd && !m_bSuspended)
    {
        ntStatus = m_pFrontEnd->Stop();
    }
    m_bMirrorArmed = 0;
    if (m_ulTimerSlot != kNoTimerSlot && m_pTimer)
    {
        // Stopping: a slot already gone leaves nothing to undo.
        m_pTimer->RemoveCallback(m_ulTimerSlot);
    }
    m_ulTimerSlot = kNoTimerSlot;
    // The callback is gone whatever the front end answered: the next start registers it again.
    m_bStarted = FALSE;
    m_bSuspended = FALSE;
    // The stages forget their state only if the front end stopped without an error, or if there
    // was none to stop.
    if (NT_SUCCESS(ntStatus))
    {
        if (m_pVolumeStage1)
        {
            m_pVolumeStage1->Reset();
        }
        if (m_pDcBinding)
        {
            m_pDcBinding->Reset();
        }
    }
    if (pStatus)
    {
        *pStatus = ntStatus;
    }
}

// The capture ends only with the last running slot. From a mask of 3, stopping slot 0 leaves 2 and
// the capture goes on; stopping slot 1 then leaves 0 and StopCapture runs.
void CCaptureProcessor::StopSlot(ULONG ulSlot)
{
    m_ulRunningMask &= ~(1UL << ulSlot);
    if (m_bStarted && !m_ulRunningMask)
    {
        StopCapture(nullptr);
    }
}

// Works like StopSlot but hands back the front end's stop status. The client keeps its slot, so it
// can be started again without AddClient.
NTSTATUS CCaptureProcessor::StopClient(ICaptureClient* pClient)
{
    PAGED_CODE();
    Lock();
    const LONG lSlot = SlotOf(pClient);
    if (lSlot < 0)
    {
        Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    m_ulRunningMask &= ~(1UL << lSlot);
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (m_bStarted && !m_ulRunningMask)
    {
        StopCapture(&ntStatus);
    }
    Unlock();
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Format change, loop-back and power.

NTSTATUS CCaptureProcessor::FormatChangeCallback(PVOID pContext, WAVEFORMATEX* pFormat)
{
    return pContext && pFormat ? static_cast<CCaptureProcessor*>(pContext)->OnFormatChange(pFormat)
                               : STATUS_INVALID_PARAMETER;
}

NTSTATUS CCaptureProcessor::OnFormatChange(WAVEFORMATEX* pFormat)
{
    // This first look is made without the lock, so a callback that arrives while OpenHardware is
    // still at work returns without waiting. The test is repeated under the lock because the front
    // end may have been closed during the wait.
    if (!m_pFrontEnd)
    {
        return STATUS_SUCCESS;
    }
    // A plain wait could deadlock: CloseHardware may hold the lock while its Close waits for this
    // very callback to return. The closing event breaks that circle.
    if (!m_pMiniport->LockConfigurationUnless(&m_evClosing))
    {
        return STATUS_CANCELLED; // the front end is being closed
    }
    if (!m_pFrontEnd)
    {
        Unlock();
        return STATUS_SUCCESS;
    }
    WAVEFORMATEX Format;
    RtlCopyMemory(&Format, pFormat, sizeof(Format));
    // A front end that fails to stop refuses the SetFormat below, which reports it.
    m_pFrontEnd->Stop();
    m_bMirrorArmed = 0;
    NTSTATUS ntStatus = m_pFrontEnd->SetFormat(&Format);
    if (NT_SUCCESS(ntStatus))
    {
        // The buffer address is fetched again because SetFormat may have changed the buffer behind
        // the channel. Reading restarts at 0 to match the run below.
        m_pFrontEndBuffer = static_cast<PUCHAR>(m_pFrontEndDma->SystemAddress());
        m_ulFrontEndPos = 0;
        for (ULONG s = 0; s < CAPTURE_SLOTS; ++s)
        {
            if (m_apClient[s])
            {
                // A client that cannot follow delivers nothing more; the others go on.
                m_apClient[s]->FormatChanged(&Format);
            }
        }
        // Stored only on success, so after a refused format m_Format and the frame size still
        // describe the old one. The front end is then run again below in either case.
        m_Format = Format;
        m_ulFrameBytes = (Format.wBitsPerSample / 8) * Format.nChannels;
        InitStages();
    }
    // While suspended the front end stays stopped; the power-up in SetPowerState runs it.
    if (m_bStarted && !m_bSuspended)
    {
        // A front end that fails to run delivers nothing; the next start or power-up tries again.
        RunFrontEnd();
    }
    Unlock();
    return ntStatus;
}

NTSTATUS CCaptureProcessor::LoopbackCallback(PVOID pContext, WAVEFORMATEX* pFormat)
{
    return pContext ? static_cast<CCaptureProcessor*>(pContext)->OnLoopback(pFormat)
                    : STATUS_INVALID_PARAMETER;
}

// Called when the loop-back source goes active or inactive. Active, it replaces the hardware
// capture, or is mixed into it when LoopbackMix() holds; inactive, the hardware takes over again.
// A null format means that the clients are not told of a loop-back format.
NTSTATUS CCaptureProcessor::OnLoopback(WAVEFORMATEX* pFormat)
{
    CLoopbackSource* pLoopback = Loopback();
    if (!pLoopback)
    {
        return STATUS_UNSUCCESSFUL;
    }
    // The whole switch runs under the mutex, so no Service pass sees a half-changed capture.
    Lock();
    const BOOLEAN bMix = LoopbackMix();
    if (pLoopback->IsActive())
    {
        // A capture already on the loop-back alone has no hardware to close, so a repeated notice
        // only applies the format. In mix mode the front end is closed each time and reopened
        // below.
        if (!m_bLoopbackMode || bMix)
        {
            if (m_bStarted && m_pFrontEnd && !m_bSuspended)
            {
                // The loop-back replaces the hardware capture: a front end that fails to stop is not read.
                m_pFrontEnd->Stop();
            }
            m_bMirrorArmed = 0;
            CloseHardware();
            m_bLoopbackMode = TRUE;
            m_llSilenceTime = KeQueryInterruptTime();
        }
        if (pFormat)
        {
            SetLoopbackCaptureFormat(pFormat);
            for (ULONG s = 0; s < CAPTURE_SLOTS; ++s)
            {
                if (m_apClient[s])
                {
                    // A client that cannot follow delivers nothing more; the others go on.
                    m_apClient[s]->FormatChanged(&m_Format);
                }
            }
            InitStages();
        }
        // OpenHardware has just put the front end's format into m_Format. OnFormatChange then
        // passes it to the clients and stages and runs the front end if the capture is started. It
        // gets a copy, since it writes m_Format itself.
        if (bMix && NT_SUCCESS(OpenHardware()))
        {
            WAVEFORMATEX Format = m_Format;
            OnFormatChange(&Format);
        }
    }
    else if (m_bLoopbackMode || bMix)
    {
        // If the hardware does not open, a loop-back mode already set stays set, and Service goes
        // on filling from the loop-back or with silence.
        if (NT_SUCCESS(OpenHardware()))
        {
            WAVEFORMATEX Format = m_Format;
            OnFormatChange(&Format);
            m_bLoopbackMode = FALSE;
            InitStages();
        }
    }
    Unlock();
    return STATUS_SUCCESS;
}

// The value 1 resumes and any other value suspends. Repeated calls for the same state do nothing
// because of m_bSuspended. The timer callback stays registered throughout; Service itself skips
// the passes that would need the stopped front end.
NTSTATUS CCaptureProcessor::SetPowerState(ULONG ulState)
{
    PAGED_CODE();
    Lock();
    if (ulState == 1)
    {
        if (m_bStarted && m_bSuspended)
        {
            if (m_pFrontEnd)
            {
                // Refused only while running: a front end the power-down could not stop keeps its format and
                // its run.
                m_pFrontEnd->SetFormat(&m_Format);
            }
            if (HardwareUsed())
            {
                RunFrontEnd();
            }
            m_bSuspended = FALSE;
        }
    }
    else if (m_bStarted && !m_bSuspended)
    {
        if (HardwareUsed() && m_pFrontEnd)
        {
            // Power-down: the device is going away; nothing to undo.
            m_pFrontEnd->Stop();
        }
        m_bMirrorArmed = 0;
        m_bSuspended = TRUE;
    }
    Unlock();
    return STATUS_SUCCESS;
}

// The stage returns both peaks in one word, the first in the low half and the second in the high
// half: 0x00200010 gives 0x0010 and 0x0020. Both are zeroed first, so a stopped capture or a
// failed query reads as silence.
NTSTATUS CCaptureProcessor::GetCapturePeaks(PUSHORT pusPeaks)
{
    if (!pusPeaks)
    {
        return STATUS_INVALID_PARAMETER;
    }
    pusPeaks[0] = 0;
    pusPeaks[1] = 0;
    if (!m_bStarted || !m_pVolumeStage1)
    {
        return STATUS_SUCCESS;
    }
    ULONG ulWord = 0;
    NTSTATUS ntStatus = m_pVolumeStage1->GetParam(&ulWord, sizeof(ulWord));
    if (NT_SUCCESS(ntStatus))
    {
        pusPeaks[0] = static_cast<USHORT>(ulWord & 0xFFFF);
        pusPeaks[1] = static_cast<USHORT>(ulWord >> 16);
    }
    return ntStatus;
}

// The cast is unchecked, so the pointer must come from NewCaptureProcessor or be another
// CCaptureProcessor.
NTSTATUS GetCapturePeaks(ICaptureProcessor* pProcessor, PUSHORT pusPeaks)
{
    if (!pProcessor)
    {
        return STATUS_INVALID_PARAMETER;
    }
    return static_cast<CCaptureProcessor*>(pProcessor)->GetCapturePeaks(pusPeaks);
}

// ---------------------------------------------------------------------------------------------------------------
// Service.

NTSTATUS CCaptureProcessor::TimerCallback(PVOID pContext, PVOID, PVOID)
{
    return pContext ? static_cast<CCaptureProcessor*>(pContext)->Service() : STATUS_SUCCESS;
}

// Copies one unbroken span of the front end's buffer and wraps it in the staging ring as needed.
// With a ring of 1000 bytes, offset 900 and 300 bytes, it writes 100 at 900 and 200 at 0, and
// returns 200. The caller splits a span that wraps in the source.
ULONG CCaptureProcessor::CopyIntoStaging(ULONG ulOffset, ULONG ulSpanStart, ULONG ulBytes, BOOLEAN bMix)
{
    CLoopbackSource* pLoopback = bMix ? Loopback() : nullptr;
    while (ulBytes)
    {
        ULONG ulPiece = m_ulStagingSize - ulOffset;
        if (ulPiece > ulBytes)
        {
            ulPiece = ulBytes;
        }
        // The copy comes before the loop-back read, because it would otherwise overwrite what Read
        // puts into the same bytes.
        m_pFrontEndDma->CopyFrom(m_pStaging + ulOffset, m_pFrontEndBuffer + ulSpanStart, ulPiece);
        if (pLoopback)
        {
            ULONG ulMixed = ulPiece;
            // The loop-back fills silence for what it lacks; its status adds nothing.
            pLoopback->Read(m_pStaging + ulOffset, &ulMixed, TRUE);
        }
        ulOffset += ulPiece;
        if (ulOffset >= m_ulStagingSize)
        {
            ulOffset = 0;
        }
        ulSpanStart += ulPiece;
        ulBytes -= ulPiece;
    }
    return ulOffset;
}

// Moves what the front end delivered since the last pass into the staging ring and returns the new
// offset. An unchanged offset tells Service that there is nothing new.
ULONG CCaptureProcessor::HardwareFill(ULONG ulOffset, BOOLEAN bMix)
{
    if (!m_pFrontEndBuffer || !m_pFrontEndDma || !m_ulFrameBytes || !m_ulFrontEndSize)
    {
        return ulOffset;
    }
    ULONG ulPosition = m_pFrontEnd->GetPosition();
    // Cut to whole frames: with 4-byte frames a position of 1003 becomes 1000, and the unfinished
    // frame is taken in the next pass.
    ulPosition -= ulPosition % m_ulFrameBytes;
    if (ulPosition >= m_ulFrontEndSize)
    {
        ulPosition = 0;
    }
    if (m_ulFrontEndPos >= m_ulFrontEndSize)
    {
        m_ulFrontEndPos = 0;
    }
    if (ulPosition >= m_ulFrontEndPos)
    {
        ulOffset = CopyIntoStaging(ulOffset, m_ulFrontEndPos, ulPosition - m_ulFrontEndPos, bMix);
    }
    else
    {
        // The position has wrapped. With a buffer of 8000 bytes, a last position of 7900 and a
        // current one of 200, the tail of 100 bytes goes first and then 200 from the start, which
        // keeps the samples in time order.
        ulOffset = CopyIntoStaging(ulOffset, m_ulFrontEndPos, m_ulFrontEndSize - m_ulFrontEndPos, bMix);
        ulOffset = CopyIntoStaging(ulOffset, 0, ulPosition, bMix);
    }
    m_ulFrontEndPos = ulPosition;
    return ulOffset;
}

// Delivers zeros at the pace of the clock, so that clients keep receiving data when the loop-back
// has none. A missing rate, or a clock mark later than now, only sets the mark anew.
ULONG CCaptureProcessor::SilenceFill(ULONG ulOffset)
{
    const ULONGLONG ullNow = KeQueryInterruptTime();
    const ULONG ulRate = m_Format.nSamplesPerSec;
    if (!ulRate || ullNow < m_llSilenceTime)
    {
        m_llSilenceTime = ullNow;
        return ulOffset;
    }
    // Interrupt time counts units of 100 ns, 10000000 to the second. After 2 ms, or 20000 units,
    // 48000 Hz gives 96 frames, which is 384 bytes at 4 bytes each. At 44100 Hz, 88.2 is cut to 88
    // frames and the mark advances by 19954 units, leaving 46 for the next pass.
    const ULONGLONG ullFrames = ULONGLONG(ulRate) * (ullNow - m_llSilenceTime) / 10000000ULL;
    ULONGLONG ullBytes = ullFrames * m_ulFrameBytes;
    if (ullBytes >= m_ulStagingSize)
    {
        // A whole ring or more (the first call, or a long stall) counts as nothing.
        m_llSilenceTime = ullNow;
        return ulOffset;
    }
    // The clock advances by the frames delivered, so the fraction of a frame carries into the next tick.
    m_llSilenceTime += ullFrames * 10000000ULL / ulRate;
    ULONG ulBytes = static_cast<ULONG>(ullBytes);
    while (ulBytes)
    {
        ULONG ulPiece = m_ulStagingSize - ulOffset;
        if (ulPiece > ulBytes)
        {
            ulPiece = ulBytes;
        }
        RtlZeroMemory(m_pStaging + ulOffset, ulPiece);
        ulOffset = (ulOffset + ulPiece) % m_ulStagingSize;
        ulBytes -= ulPiece;
    }
    return ulOffset;
}

// Reads up to the ring's end and then, if that part was filled, from its start. With a ring of
// 1000 bytes and 4-byte frames, offset 0 asks for 996. Offset 600 asks for 400 and then for at
// most 596, so the new offset never reaches the old one.
ULONG CCaptureProcessor::LoopbackFill(ULONG ulOffset)
{
    CLoopbackSource* pLoopback = Loopback();
    if (!pLoopback)
    {
        return SilenceFill(ulOffset);
    }
    // At most a ring less one frame per pass: a whole ring would end where it began and read as none.
    ULONG ulBytes = m_ulStagingSize - ulOffset - (ulOffset == 0 ? m_ulFrameBytes : 0);
    if (!NT_SUCCESS(pLoopback->Read(m_pStaging + ulOffset, &ulBytes, FALSE)))
    {
        return SilenceFill(ulOffset);
    }
    // Real data moves the silence mark along, so a later gap is filled only from the last
    // successful read onwards.
    m_llSilenceTime = KeQueryInterruptTime();
    if (ulOffset + ulBytes < m_ulStagingSize)
    {
        return ulOffset + ulBytes;
    }
    ULONG ulSecond = ulOffset >= m_ulFrameBytes ? ulOffset - m_ulFrameBytes : 0;
    if (!NT_SUCCESS(pLoopback->Read(m_pStaging, &ulSecond, FALSE)))
    {
        // The first part is already in the ring. Offset 0 lets Service deliver it up to the ring's
        // end and nothing beyond.
        return 0;
    }
    return ulSecond;
}

// Runs one unbroken piece of the staging ring through the stages in place, so their order decides
// what each later stage and client receives. The recorders and clients are given a length in
// bytes, the stages and the voice effect one in frames.
void CCaptureProcessor::ProcessRegion(PUCHAR pRegion, ULONG ulBytes, BOOLEAN bHardware, BOOLEAN bHardwareOnly)
{
    const ULONG ulFrames = ulBytes / m_ulFrameBytes;
    const BOOLEAN b48k = Is48kStereo16();
    if (m_pInjectRecorder && b48k)
    {
        // In the pass a stage or client that fails a block only loses that block.
        m_pInjectRecorder->Process(pRegion, ulBytes);
    }
    if (m_pDcBinding)
    {
        m_pDcBinding->Process(pRegion, ulFrames);
    }
    if (m_pVolumeStage1)
    {
        m_pVolumeStage1->Process(pRegion, ulFrames);
    }
    IProcessingNode* pVoiceEffect = m_pMiniport ? m_pMiniport->VoiceChanger() : nullptr;
    if (bHardware && pVoiceEffect)
    {
        pVoiceEffect->Process(pRegion, ulFrames);
    }
    // Copied at the same offset as in the staging ring, and before the second volume stage runs,
    // so the record level does not affect the mirror. Service later mixes the loop-back into this
    // copy.
    if (m_pMixtureRecorder && m_pMirror && b48k && m_bMirrorArmed && bHardwareOnly)
    {
        RtlCopyMemory(m_pMirror + (pRegion - m_pStaging), pRegion, ulBytes);
    }
    // Only running clients are written: a paused stream or a stopped ring does not move.
    if (m_apClient[1] && (m_ulRunningMask & 2))
    {
        // Slot 1 has to be written before slot 0: the second volume stage works on the same bytes
        // and is meant for slot 0 alone.
        m_apClient[1]->Write(pRegion, ulBytes);
    }
    if (m_apClient[0] && (m_ulRunningMask & 1))
    {
        if (!m_bSkipVolume2 && m_pVolumeStage2)
        {
            m_pVolumeStage2->Process(pRegion, ulFrames);
        }
        m_apClient[0]->Write(pRegion, ulBytes);
    }
}

// Runs from the timer at dispatch level, so it never waits for the configuration lock. A skipped
// pass leaves the positions and the silence clock as they were, and the next pass picks up from
// there.
NTSTATUS CCaptureProcessor::Service()
{
    // A client's Write may lead back here (a notified port asking the position): that pass is skipped.
    if (InterlockedCompareExchange(&m_lInService, 1, 0) != 0)
    {
        return STATUS_SUCCESS;
    }
    KeAcquireSpinLockAtDpcLevel(&m_TapLock);
    if (!m_pMiniport->TryLockFromDpc())
    {
        // An early exit has to undo both earlier steps; a flag left at 1 would make all later
        // passes return at once.
        KeReleaseSpinLockFromDpcLevel(&m_TapLock);
        InterlockedExchange(&m_lInService, 0);
        return STATUS_SUCCESS;
    }
    // A power-down stopped the front end: its position reads 0 and its buffer holds nothing new.
    if (m_bStarted && !(m_bSuspended && HardwareUsed()) && m_pStaging && m_ulFrameBytes)
    {
        FLOATING_POINT_SAVE_AREA Area;
        // The stages run only with the floating-point state saved, since the interrupted thread
        // may be using those registers. If the save fails, the offset does not move and the pass
        // is dropped.
        const BOOLEAN bSaved = NT_SUCCESS(SaveFloatingPointState(&Area));
        if (bSaved)
        {
            const ULONG O = m_ulStagingOffset;
            ULONG N = O;
            BOOLEAN bHardware = FALSE;
            BOOLEAN bHardwareOnly = FALSE;
            // The mix needs an open front end. If it is missing, the loop-back alone is the
            // source. bHardwareOnly marks data without any loop-back in it, which decides below
            // how the mixture is recorded.
            if (m_bLoopbackMode && LoopbackMix() && m_pFrontEnd)
            {
                N = HardwareFill(O, TRUE);
                bHardware = TRUE;
            }
            else if (m_bLoopbackMode)
            {
                N = LoopbackFill(O);
            }
            else if (m_pFrontEnd)
            {
                N = HardwareFill(O, FALSE);
                bHardware = TRUE;
                bHardwareOnly = TRUE;
            }
            // No source: no data (the ring's old bytes are not delivered again).
            PUCHAR apRegion[2] = {};
            ULONG aulBytes[2] = {};
            // O is the old offset and N the new one, and equality means no data. In a ring of 1000
            // bytes, O = 900 and N = 200 give the regions 900 to 999 and 0 to 199, handled in that
            // order.
            if (N > O)
            {
                apRegion[0] = m_pStaging + O;
                aulBytes[0] = N - O;
            }
            else if (N < O)
            {
                apRegion[0] = m_pStaging + O;
                aulBytes[0] = m_ulStagingSize - O;
                apRegion[1] = m_pStaging;
                aulBytes[1] = N;
            }
            m_ulStagingOffset = N;
            for (int r = 0; r < 2; ++r)
            {
                if (aulBytes[r])
                {
                    ProcessRegion(apRegion[r], aulBytes[r], bHardware, bHardwareOnly);
                }
            }
            if (m_pMixtureRecorder && m_pMirror && (aulBytes[0] || aulBytes[1]) && Is48kStereo16())
            {
                // The first pass with data only arms the mirror, because ProcessRegion does not
                // copy into it until then. Recording starts with the next pass.
                if (!m_bMirrorArmed)
                {
                    m_bMirrorArmed = 1;
                    m_ulMirrorStart = m_ulStagingOffset;
                }
                else if (bHardwareOnly)
                {
                    CLoopbackSource* pLoopback = Loopback();
                    for (int r = 0; r < 2; ++r)
                    {
                        if (!aulBytes[r])
                        {
                            continue;
                        }
                        // The loop-back is mixed into the mirror rather than the staging ring, so
                        // the recorder gets the mixture while the clients have received the
                        // capture alone.
                        PUCHAR pMirror = m_pMirror + (apRegion[r] - m_pStaging);
                        if (pLoopback)
                        {
                            ULONG ulMixed = aulBytes[r];
                            // The loop-back fills silence for what it lacks; the recorder only loses a failed
                            // block.
                            pLoopback->Read(pMirror, &ulMixed, TRUE);
                        }
                        m_pMixtureRecorder->Process(pMirror, aulBytes[r]);
                    }
                }
                else
                {
                    // Here the staging regions already come from the loop-back or from the mix, so
                    // they go to the recorder directly and the mirror is only blanked.
                    RtlZeroMemory(m_pMirror, m_ulStagingSize);
                    for (int r = 0; r < 2; ++r)
                    {
                        if (aulBytes[r])
                        {
                            // The recorder only loses a failed block.
                            m_pMixtureRecorder->Process(apRegion[r], aulBytes[r]);
                        }
                    }
                }
            }
            // Restoring a save that succeeded cannot fail.
            RestoreFloatingPointState(&Area);
        }
    }
    // Released in the reverse order of taking, with the re-entry flag last, so a new pass cannot
    // enter while this one still holds a lock.
    m_pMiniport->UnlockFromDpc();
    KeReleaseSpinLockFromDpcLevel(&m_TapLock);
    InterlockedExchange(&m_lInService, 0);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------

NTSTATUS NewCaptureProcessor(ICaptureProcessorOwner* pMiniport, IAdapterCommon* pAdapterCommon,
                             IProcessingNode* pInjectRecorder, IProcessingNode* pMixtureRecorder,
                             ICaptureProcessor** ppProcessor)
{
    if (!ppProcessor)
    {
        return STATUS_INVALID_PARAMETER;
    }
    *ppProcessor = nullptr;
    // Non-paged, because Service uses the object at dispatch level. Init is not called here, so
    // the caller has to do that before adding clients.
    CCaptureProcessor* p = new (NonPagedPool, WAVE_POOL_TAG)
        CCaptureProcessor(nullptr, pMiniport, pAdapterCommon, pInjectRecorder, pMixtureRecorder);
    if (!p)
    {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // This temporary reference covers the query. On success the caller is left with the one that
    // the query added; on failure the Release below frees the object.
    p->AddRef();
    NTSTATUS ntStatus =
        p->NonDelegatingQueryInterface(IID_ICaptureProcessor, reinterpret_cast<PVOID*>(ppProcessor));
    p->Release();
    return ntStatus;
}
