// CVoiceRecorder: open, close and the duration query of a recorder's WAV file, and the formats on both sides.
#include "FeatureObjects.h"

#include "SettingNames.h"
#include "Settings.h"

namespace
{

// Creates the recorder nodes that the settings enable and carries out their commands. Init opens
// or closes a recorder's file, and GetParam answers the duration query. Open settles the format,
// then the file, then the buffers, and marks the recorder open last; a failure after the file
// object exists goes through Close, which copes with a half-built state. A recording takes its
// file format from the request, while playback checks the format held after the file was opened.
const ULONG kRecorderRecord = 0, kRecorderPlayback = 1, kRecorderMixture = 2;
const ULONG kConvertBufferBytes = 8192;
const ULONG kHistoryBytes = 1024;

void SetFormat(VOICE_RECORDER_FORMAT* p, USHORT usTag, ULONG ulRate, ULONG ulChannels, ULONG ulMask)
{
    RtlZeroMemory(p, sizeof(*p));
    p->Format.wFormatTag = usTag;
    p->Format.nChannels = USHORT(ulChannels);
    p->Format.nSamplesPerSec = ulRate;
    p->Format.wBitsPerSample = 16;
    // Samples are two bytes each: stereo at 48000 Hz gives a block of 4 bytes and 192000 bytes per
    // second.
    p->Format.nBlockAlign = USHORT(2 * ulChannels);
    p->Format.nAvgBytesPerSec = p->Format.nBlockAlign * ulRate;
    // Counts the bytes after the basic wave header: 2 for the valid bits, 4 for the channel mask
    // and 16 for the subformat GUID.
    p->Format.cbSize = 22;
    p->ValidBitsPerSample = 16;
    p->ChannelMask = ulMask;
    p->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

// Stream bytes per conversion block between the 48000 Hz stereo stream and a 16-bit file, by rate and
// channels; FALSE for a file format the recorders do not convert.
BOOLEAN ConversionBlock(ULONG ulRate, ULONG ulChannels, BOOLEAN bPlayback, PULONG pulBlockBytes)
{
    if (ulChannels != 1 && ulChannels != 2)
        return FALSE;
    // A stereo stream frame is 4 bytes. A 48000 Hz stereo file matches the stream, so its block
    // size is 0, meaning no conversion; mono takes one frame per file sample. At 8000 Hz six
    // stream frames make one file frame, which gives 24 bytes for recording; playback uses twice
    // that, 48 bytes for two file frames.
    if (ulRate == 48000)
        *pulBlockBytes = ulChannels == 2 ? 0 : 4;
    else if (ulRate == 8000)
        *pulBlockBytes = bPlayback ? 48 : 24;
    else
        return FALSE;
    return TRUE;
}

} // namespace

BOOLEAN ChooseRecordingFormat(ULONG ulRate, ULONG ulChannels, VOICE_RECORDER_FORMAT* pFormat,
                              PULONG pulBlockBytes)
{
    // The mask has one bit per speaker, so 0x33 stands for four channels and 0x63F for eight.
    // Counts above two still end in FALSE, because ConversionBlock accepts only mono and stereo.
    ULONG ulMask = 0;
    switch (ulChannels)
    {
    case 1:
        ulMask = 0x1;
        break;
    case 2:
        ulMask = 0x3;
        break;
    case 4:
        ulMask = 0x33;
        break;
    case 6:
        ulMask = 0x3F;
        break;
    case 8:
        ulMask = 0x63F;
        break;
    default:
        break;
    }
    SetFormat(pFormat, ulChannels <= 2 ? WAVE_FORMAT_PCM : WAVE_FORMAT_EXTENSIBLE, ulRate, ulChannels,
              ulMask);
    return ConversionBlock(ulRate, ulChannels, FALSE, pulBlockBytes);
}

BOOLEAN ChoosePlaybackConversion(const VOICE_RECORDER_FORMAT& Format, PULONG pulBlockBytes)
{
    if (Format.Format.wFormatTag != WAVE_FORMAT_PCM && Format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return FALSE;
    if (Format.Format.wBitsPerSample != 16)
        return FALSE;
    return ConversionBlock(Format.Format.nSamplesPerSec, Format.Format.nChannels, TRUE, pulBlockBytes);
}

CVoiceRecorder::CVoiceRecorder(PUNKNOWN pOuter, PDEVICE_OBJECT pDeviceObject, ULONG ulIndex)
    : CProcessingNode(pOuter), m_pDeviceObject(pDeviceObject), m_pFile(nullptr),
      m_ulIndex(ulIndex), m_StreamFormat{}, m_FileFormat{}, m_bOpen(0), m_ulBlockBytes(0), m_ulPendingSize(0),
      m_ulPending(0), m_pPending(nullptr), m_ulHistoryIndex(0), m_apfHistory{}, m_pConvertBuffer(nullptr)
{
    SetFormat(&m_StreamFormat, WAVE_FORMAT_PCM, 48000, 2, 0x3);
}

CVoiceRecorder::~CVoiceRecorder()
{
    Close();
}

void CVoiceRecorder::Close()
{
    PAGED_CODE();
    // Cleared before the file and the buffers go, so the recorder never counts as open while they
    // are being freed.
    m_bOpen = 0;
    if (m_pFile)
    {
        // Open also comes here when WaveFileOpen failed, so these calls can get a file object that
        // never opened.
        WaveFileFinish(m_pFile);
        WaveFileClose(m_pFile);
        DeleteWaveFile(m_pFile);
        m_pFile = nullptr;
    }
    PVOID apBlocks[] = {m_pPending, m_pConvertBuffer, m_apfHistory[0], m_apfHistory[1]};
    for (PVOID p : apBlocks)
    {
        if (p)
            ExFreePoolWithTag(p, VOICE_RECORDER_POOL_TAG);
    }
    // Cleared pointers make a second Close harmless, for instance the destructor's after an
    // explicit one.
    m_pPending = nullptr;
    m_pConvertBuffer = nullptr;
    m_apfHistory[0] = m_apfHistory[1] = nullptr;
    m_ulPending = 0;
    m_ulHistoryIndex = 0;
}

NTSTATUS CVoiceRecorder::Open(PCWSTR pwszPath, ULONG ulRate, ULONG ulChannels)
{
    PAGED_CODE();
    if (m_bOpen)
        Close();
    m_ulPending = 0;
    m_ulHistoryIndex = 0;
    // The recording's format and its converter come first: an unsupported one creates no file.
    ULONG ulBlockBytes = 0;
    const BOOLEAN bRecording = m_ulIndex == kRecorderRecord || m_ulIndex == kRecorderMixture;
    if (bRecording && !ChooseRecordingFormat(ulRate, ulChannels, &m_FileFormat, &ulBlockBytes))
        return STATUS_UNSUCCESSFUL;
    m_pFile = NewWaveFile(m_pDeviceObject);
    if (!m_pFile)
        return STATUS_UNSUCCESSFUL;
    // A recording passes in the format chosen above. Playback has chosen none, so m_FileFormat is
    // judged only after this call has succeeded.
    NTSTATUS ntStatus = WaveFileOpen(m_pFile, pwszPath, bRecording, &m_FileFormat);
    if (NT_SUCCESS(ntStatus) && !bRecording && !ChoosePlaybackConversion(m_FileFormat, &ulBlockBytes))
        ntStatus = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(ntStatus))
    {
        Close();
        return STATUS_UNSUCCESSFUL;
    }
    m_ulBlockBytes = ulBlockBytes;
    // Room for two conversion blocks: an 8000 Hz recording has 24-byte blocks and gets 48 bytes.
    // With block size 0 no pending buffer is allocated.
    m_ulPendingSize = 2 * ulBlockBytes;
    if (ulBlockBytes)
        m_pPending = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, m_ulPendingSize, VOICE_RECORDER_POOL_TAG));
    m_pConvertBuffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPool, kConvertBufferBytes, VOICE_RECORDER_POOL_TAG));
    for (float*& pf : m_apfHistory)
        pf = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, kHistoryBytes, VOICE_RECORDER_POOL_TAG));
    // Checked once after all the allocations, since Close frees whichever succeeded. A null
    // m_pPending is an error only when there is a block to convert.
    if ((ulBlockBytes && !m_pPending) || !m_pConvertBuffer || !m_apfHistory[0] || !m_apfHistory[1])
    {
        Close();
        return STATUS_UNSUCCESSFUL;
    }
    // Each history holds 256 floats, and zero bytes read as 0.0, so a new file starts from silence
    // instead of old pool contents.
    RtlZeroMemory(m_apfHistory[0], kHistoryBytes);
    RtlZeroMemory(m_apfHistory[1], kHistoryBytes);
    m_bOpen = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CVoiceRecorder::Init(PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock || cbBlock < sizeof(VOICE_RECORDER_BLOCK))
        return STATUS_NOT_IMPLEMENTED;
    VOICE_RECORDER_BLOCK* p = static_cast<VOICE_RECORDER_BLOCK*>(pBlock);
    // A block meant for another recorder gets the same answer as an unknown command.
    if (p->Recorder != m_ulIndex)
        return STATUS_NOT_IMPLEMENTED;
    switch (p->Command)
    {
    case 0:
        Close();
        return STATUS_SUCCESS;
    case 1: {
        // The path must end within its 256 characters.
        ULONG n = 0;
        while (n < VOICE_RECORDER_PATH_CHARS && p->Path[n])
            n++;
        if (n == 0 || n == VOICE_RECORDER_PATH_CHARS)
            return STATUS_INVALID_PARAMETER;
        // Only the low 16 bits carry the channel count: 0x00010002 opens with 2 channels.
        return Open(p->Path, p->SampleRate, p->Channels & 0xFFFF);
    }
    case 2:
        // The duration query is merely accepted here; GetParam produces the answer.
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS CVoiceRecorder::GetParam(PVOID pBlock, ULONG cbBlock)
{
    if (!pBlock || cbBlock < sizeof(VOICE_RECORDER_BLOCK))
        return STATUS_NOT_IMPLEMENTED;
    VOICE_RECORDER_BLOCK* p = static_cast<VOICE_RECORDER_BLOCK*>(pBlock);
    if (p->Command != 2 || p->Recorder != m_ulIndex || !m_pFile)
        return STATUS_NOT_IMPLEMENTED;
    BOOLEAN bError = FALSE;
    ULONG ulMilliseconds = 0;
    const NTSTATUS ntStatus = WaveFileGetDurationMs(m_pFile, &bError, &ulMilliseconds);
    if (NT_SUCCESS(ntStatus))
    {
        // Durations under 400 ms are reported as 0: 399 gives 0, 400 gives 400. 0xFFFFFFFF marks
        // an error, so it is not a length.
        const ULONG ulAnswer = bError ? 0xFFFFFFFF : (ulMilliseconds < 400 ? 0 : ulMilliseconds);
        // The answer overwrites the first four bytes of Path, the space of two characters, so the
        // caller must read a ULONG there.
        RtlCopyMemory(p->Path, &ulAnswer, sizeof(ulAnswer));
    }
    return ntStatus;
}

NTSTATUS CVoiceRecorder::Process(PVOID pBuffer, ULONG ulBytes)
{
    // The data path joins with the file layer; until then a recorder passes the audio as it is.
    UNREFERENCED_PARAMETER(pBuffer);
    UNREFERENCED_PARAMETER(ulBytes);
    return STATUS_SUCCESS;
}

NTSTATUS CreateVoiceRecorders(IProcessingNode* apRecorders[3], PDEVICE_OBJECT pDeviceObject, PUNKNOWN pOuter)
{
    PAGED_CODE();
    const PCWSTR apNames[3] = {SETTING_VM_RECORD, SETTING_VM_PLAYBACK, SETTING_VM_MIXTURE};
    // This is the result when no recorder is enabled, so a caller can tell that case from success.
    NTSTATUS ntStatus = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < 3; i++)
    {
        apRecorders[i] = nullptr;
        // Preset to off, so a setting that the read leaves untouched creates no recorder.
        ULONG ulOn = 0;
        AccessSetting(pDeviceObject, SETTING_READ, &ulOn, sizeof(ulOn), apNames[i]);
        if (!ulOn)
            continue;
        CVoiceRecorder* pRecorder =
            new (NonPagedPool, VOICE_RECORDER_POOL_TAG) CVoiceRecorder(pOuter, pDeviceObject, i);
        // The interface pointer stored in the array is the reference the caller ends up owning;
        // there is no other release on success.
        ntStatus = pRecorder ? pRecorder->NonDelegatingQueryInterface(
                                   IID_IProcessingNode, reinterpret_cast<PVOID*>(&apRecorders[i]))
                             : STATUS_INSUFFICIENT_RESOURCES;
        if (!NT_SUCCESS(ntStatus))
        {
            delete pRecorder;
            for (ULONG j = 0; j < 3; j++)
            {
                if (apRecorders[j])
                    apRecorders[j]->Release();
                apRecorders[j] = nullptr;
            }
            return ntStatus;
        }
    }
    return ntStatus;
}
