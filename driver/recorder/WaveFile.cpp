// CWaveFile: a recording's RIFF WAVE layout (the 40-byte fmt, the data, a LIST/INFO chunk with the ICOP
// text) and the parser that finds the format and the audio of a file to play.
#include "WaveFile.h"

namespace
{

constexpr ULONG FourCc(char a, char b, char c, char d)
{
    return ULONG(UCHAR(a)) | ULONG(UCHAR(b)) << 8 | ULONG(UCHAR(c)) << 16 | ULONG(UCHAR(d)) << 24;
}

const ULONG kRiff = FourCc('R', 'I', 'F', 'F');
const ULONG kWave = FourCc('W', 'A', 'V', 'E');
const ULONG kFmt = FourCc('f', 'm', 't', ' ');
const ULONG kData = FourCc('d', 'a', 't', 'a');
const ULONG kList = FourCc('L', 'I', 'S', 'T');
const ULONG kInfo = FourCc('I', 'N', 'F', 'O');
const ULONG kIcop = FourCc('I', 'C', 'O', 'P');

// The smallest format a chunk may carry: a PCM WAVEFORMAT with its bits per sample.
const ULONG kMinFormatBytes = 16;

} // namespace

const char g_szWaveFileCopyright[WAVE_FILE_ICOP_CHARS + 1] = "(C) HVPHONE handset 2026";
static_assert(sizeof(g_szWaveFileCopyright) == WAVE_FILE_ICOP_CHARS + 1, "the ICOP text has 24 characters");

CWaveFile::CWaveFile(PDEVICE_OBJECT pDeviceObject)
    : CKernelFile(pDeviceObject), m_Header{}, m_Format{}, m_ullDataStart(0), m_ullDataEnd(0)
{
    m_Header.Riff = kRiff;
    m_Header.Wave = kWave;
    m_Header.Fmt = kFmt;
    m_Header.FmtSize = sizeof(WAVE_FILE_FORMAT);
    m_Header.Data = kData;
    m_Header.List = kList;
    m_Header.ListSize = WAVE_FILE_ICOP_CHARS + 12;
    m_Header.Info = kInfo;
    m_Header.Icop = kIcop;
    m_Header.IcopSize = WAVE_FILE_ICOP_CHARS;
}

NTSTATUS CWaveFile::RewriteHeader(ULONG ulDataBytes, BOOLEAN bFinal)
{
    PAGED_CODE();
    // The header of a recording not yet finished (no LIST chunk) holds 0 in both sizes.
    m_Header.RiffSize = bFinal ? 24 + sizeof(WAVE_FILE_FORMAT) + ulDataBytes + 40 : 0;
    m_Header.DataSize = bFinal ? ulDataBytes : 0;
    UCHAR abHeader[WAVE_FILE_HEADER_BYTES];
    RtlCopyMemory(abHeader, &m_Header.Riff, 12);
    RtlCopyMemory(abHeader + 12, &m_Header.Fmt, 8);
    RtlCopyMemory(abHeader + 20, &m_Format, sizeof(m_Format));
    RtlCopyMemory(abHeader + 60, &m_Header.Data, 8);
    LARGE_INTEGER Offset;
    Offset.QuadPart = 0;
    return Write(abHeader, sizeof(abHeader), nullptr, &Offset);
}

NTSTATUS CWaveFile::FindChunk(ULONG ulId, PULONGLONG pullBody, PULONG pulSize)
{
    // Chunk by chunk from past the 12 RIFF bytes, each body skipped by its size and pad byte; a chunk that
    // says it runs past the end of the file ends the search with an error.
    const ULONGLONG ullFileSize = FileSize();
    ULONGLONG ullOffset = 12;
    while (ullOffset + 8 <= ullFileSize)
    {
        ULONG aulChunk[2] = {};
        ULONG ulRead = 0;
        LARGE_INTEGER Offset;
        Offset.QuadPart = LONGLONG(ullOffset);
        const NTSTATUS ntStatus = Read(aulChunk, sizeof(aulChunk), &ulRead, &Offset);
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
        if (ulRead != sizeof(aulChunk))
            break;
        const ULONGLONG ullBody = ullOffset + 8;
        if (aulChunk[1] > ullFileSize - ullBody)
            return STATUS_DATA_ERROR;
        if (aulChunk[0] == ulId)
        {
            *pullBody = ullBody;
            *pulSize = aulChunk[1];
            return STATUS_SUCCESS;
        }
        ullOffset = ullBody + aulChunk[1] + (aulChunk[1] & 1);
    }
    return STATUS_END_OF_FILE;
}

NTSTATUS CWaveFile::ParseHeader()
{
    ULONGLONG ullBody = 0;
    ULONG ulSize = 0;
    NTSTATUS ntStatus = FindChunk(kFmt, &ullBody, &ulSize);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    // A format shorter than 40 bytes (sox and others write 16) fills the start of the area, the rest is 0.
    if (ulSize < kMinFormatBytes)
        return STATUS_DATA_ERROR;
    RtlZeroMemory(&m_Format, sizeof(m_Format));
    const ULONG ulTake = ulSize < sizeof(m_Format) ? ulSize : ULONG(sizeof(m_Format));
    ULONG ulRead = 0;
    LARGE_INTEGER Offset;
    Offset.QuadPart = LONGLONG(ullBody);
    ntStatus = Read(&m_Format, ulTake, &ulRead, &Offset);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    if (ulRead != ulTake)
        return STATUS_DATA_ERROR;
    if (ulTake < 18)
        m_Format.Format.cbSize = 0;
    ntStatus = FindChunk(kData, &ullBody, &ulSize);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    // The audio is the data chunk's body in whole frames; whatever follows it is no audio.
    const ULONG ulAlign = m_Format.Format.nBlockAlign;
    if (ulAlign > 1)
        ulSize -= ulSize % ulAlign;
    m_ullDataStart = ullBody;
    m_ullDataEnd = ullBody + ulSize;
    return STATUS_SUCCESS;
}

NTSTATUS CWaveFile::OpenWave(PCWSTR pwszPath, BOOLEAN bWrite, WAVE_FILE_FORMAT* pFormat)
{
    PAGED_CODE();
    if (!pFormat)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS ntStatus = Open(pwszPath, bWrite);
    if (!NT_SUCCESS(ntStatus))
        return ntStatus;
    m_ullDataStart = m_ullDataEnd = 0;
    if (bWrite)
    {
        m_Format = *pFormat;
        ntStatus = RewriteHeader(0, FALSE);
        if (NT_SUCCESS(ntStatus))
            ntStatus = ResetPosition();
    }
    else
    {
        RtlZeroMemory(pFormat, sizeof(*pFormat));
        ntStatus = ParseHeader();
        if (NT_SUCCESS(ntStatus))
        {
            *pFormat = m_Format;
            // A quarter second per buffer, no more than the recorders' largest format takes.
            ULONG ulBuffer = m_Format.Format.nAvgBytesPerSec / 4;
            if (ulBuffer > WAVE_FILE_MAX_BUFFER)
                ulBuffer = WAVE_FILE_MAX_BUFFER;
            if (m_Format.Format.nAvgBytesPerSec >= 4)
                ntStatus = AllocateBuffers(ulBuffer);
        }
        // Primed whatever the format says, so that no buffer is played before the file filled it.
        if (NT_SUCCESS(ntStatus))
        {
            SetReadRange(m_ullDataStart, m_ullDataEnd);
            ntStatus = PrimeRead();
        }
    }
    if (!NT_SUCCESS(ntStatus))
        Close();
    return ntStatus;
}

NTSTATUS CWaveFile::WaitIdle()
{
    PAGED_CODE();
    NTSTATUS ntStatus = CKernelFile::WaitIdle();
    if (!m_bWrite || !m_bOpen)
        return ntStatus;
    NTSTATUS ntFlush = FlushBuffered();
    if (NT_SUCCESS(ntStatus))
        ntStatus = ntFlush;
    ULONGLONG ullData = 0;
    GetPosition(&ullData);
    const ULONG ulData = ullData > 0xFFFFFFFFull - 104 ? ULONG(0xFFFFFFFFull - 104) : ULONG(ullData);
    // The LIST chunk goes right after the audio, whatever the last transfer was.
    UCHAR abTrailer[WAVE_FILE_TRAILER_BYTES];
    RtlCopyMemory(abTrailer, &m_Header.List, 20);
    RtlCopyMemory(abTrailer + 20, g_szWaveFileCopyright, WAVE_FILE_ICOP_CHARS);
    LARGE_INTEGER Offset;
    Offset.QuadPart = LONGLONG(WAVE_FILE_HEADER_BYTES) + LONGLONG(ulData);
    NTSTATUS ntList = Write(abTrailer, sizeof(abTrailer), nullptr, &Offset);
    if (NT_SUCCESS(ntStatus))
        ntStatus = ntList;
    NTSTATUS ntHeader = RewriteHeader(ulData, TRUE);
    if (NT_SUCCESS(ntStatus))
        ntStatus = ntHeader;
    // The position keeps counting audio only, so the duration and a second Finish stay right.
    Lock();
    m_ullPosition = ulData;
    Unlock();
    return ntStatus;
}

NTSTATUS CWaveFile::GetDurationMs(PBOOLEAN pbError, PULONG pulMilliseconds)
{
    if (!pbError || !pulMilliseconds)
        return STATUS_INVALID_PARAMETER;
    *pbError = m_bError ? TRUE : FALSE;
    const ULONG ulAverage = m_Format.Format.nAvgBytesPerSec;
    if (!ulAverage)
        return STATUS_UNSUCCESSFUL;
    // A recording counts what it took: a buffer goes to the file only when it is full, a whole 24000 bytes
    // after its first byte. Playback counts what the file gave.
    ULONGLONG ullPosition = 0;
    if (m_bWrite)
        ullPosition = AcceptedBytes();
    else
        GetPosition(&ullPosition);
    *pulMilliseconds = ULONG(ullPosition * 1000 / ulAverage);
    return STATUS_SUCCESS;
}
