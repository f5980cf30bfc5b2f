// The ring of an isochronous pipe: its arithmetic, the frame writers and readers of the chip classes, the
// layout of the isochronous requests, silence padding, the capture copy with its rate detection, and the
// positions reported to the streams. A plain object: the pipe holds its ring spin lock around every call.
#pragma once

#include <ntddk.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <ksmedia.h>

#define PIPE_RING_PACKETS 10
// Playback requests the ring tracks at once (at least the pipe's requests in flight).
#define PIPE_RING_TICKETS 8

// Bytes of one frame and of one 1 ms packet at 48 kHz of the stereo 16-bit layout.
#define PIPE_STEREO_FRAME_BYTES 4

// Capture drop count and rate counter after a start.
#define PIPE_CAPTURE_DROP_AT_START 4
#define PIPE_RATE_COUNTER_AT_START 2
// A mean capture packet below this many bytes means 44100 Hz.
#define PIPE_RATE_THRESHOLD_BYTES 184

// Position state of one stream kind.
struct PIPE_POSITION_STATE
{
    ULONGLONG ullStartTime;  // interrupt time (100 ns)
    LONGLONG llAdjustment;   // ms
    LONGLONG llLastReported; // ms
};

// The conversions of the playback writers.
enum PIPE_WRITE_LAYOUT
{
    PipeWritePlain,      // byte copy
    PipeWriteEightWide,  // 16-bit frames of the format's channel count into 8-channel device frames
    PipeWriteMirrorHead, // byte copy, and the ring's head mirrored past its end
};

class CPipeRing
{
  public:
    // The ring buffer and its size; the geometry comes from SetGeometry.
    void Attach(PUCHAR pBuffer, ULONG ulAllocated);
    // Sets the geometry; refuses (STATUS_INVALID_PARAMETER) a ring that does not fit the allocation with one
    // request beyond its end, or sizes of zero. Positions are reset when the geometry changes.
    NTSTATUS SetGeometry(ULONG ulFrameBytes, ULONG ulPacketBytes, ULONG ulRequestBytes, ULONG ulRingBytes);
    // The format's 1 ms and 10 ms sizes (integer divisions in the format's order).
    void SetFormatSizes(const WAVEFORMATEX* pFormat);

    // Counters after every alternate-setting selection: positions, flags, capture counters, position state.
    void ResetCounters();
    // Zero the whole ring (start of streaming).
    void Zero();
    void ResetPositions();

    ULONG Queued() const;
    // Room for new frames: neither queued nor held by a request in flight.
    ULONG Free() const;
    // A playback request has completed. One whose frames went out (bTransferred) means every request built
    // before it went out too: an endpoint's frames pass in order. A cancelled or failed one may come back
    // while the device still reads an earlier one, so its bytes become room only once those are done.
    void RequestDone(ULONG ulTicket, BOOLEAN bTransferred);

    // Playback writers: bytes of the stream's frames arrive at the write position. They return the device
    // bytes stored (what does not fit is dropped); a write that reaches the read position sets the full flag.
    ULONG WritePlain(const UCHAR* pSource, ULONG ulBytes);
    // 16-bit frames of ulChannels (2, 4, 6 or 8) into 8-channel device frames; bBackPair puts a rear pair on
    // device channels 6-7 instead of 4-5.
    ULONG WriteEightWide(const UCHAR* pSource, ULONG ulFrames, ULONG ulChannels, BOOLEAN bBackPair);
    // Keeps the first format-request bytes of the ring mirrored just past its end after a write that touched
    // them.
    void MirrorHead(ULONG ulOldWrite, ULONG ulBytes);

    // Fills an isochronous URB of ten packets: playback reads one request at the read position (a ring that
    // holds less than a request is padded with silence first, so the read position never passes the write
    // position); capture receives into pCaptureBuffer.
    ULONG BuildPlaybackRequest(PURB pUrb, USBD_PIPE_HANDLE hPipe, PULONG pulTicket = NULL);
    void BuildCaptureRequest(PURB pUrb, USBD_PIPE_HANDLE hPipe, PUCHAR pCaptureBuffer);
    // Silence at the write position so that at least one request is queued.
    void PadWithSilence();

    // One received capture packet into the ring: bMono duplicates each 16-bit sample into a stereo frame. A
    // packet that does not fit drops the oldest 30 ms first.
    void CapturePacket(const UCHAR* pData, ULONG ulLength, BOOLEAN bMono);
    // Rate detection over one completed request; returns TRUE when the pending rate changed.
    BOOLEAN DetectRate(ULONG ulByteSum, ULONG ulPackets, WAVEFORMATEX* pPendingFormat);

    // Capture reader: up to ulBytes from the read position; the shortfall is zero-filled. Returns the bytes
    // that came from the ring.
    ULONG Read(PUCHAR pDestination, ULONG ulBytes);

    // Positions (byte offsets in the ring); now is interrupt time.
    ULONG PlaybackPosition(PIPE_POSITION_STATE* pState, ULONGLONG ullNow) const;
    ULONG CapturePosition(PIPE_POSITION_STATE* pState, ULONGLONG ullNow) const;
    static ULONG TimedPosition(PIPE_POSITION_STATE* pState, ULONGLONG ullNow, ULONG ulRate,
                               ULONG ulFrameBytes, ULONG ulRingBytes);
    static LONGLONG ElapsedMs(ULONGLONG ullStart, ULONGLONG ullNow);

    PUCHAR m_pBuffer;
    ULONG m_ulAllocated;
    ULONG m_ulRingBytes;
    ULONG m_ulRead;
    ULONG m_ulWrite;
    BOOLEAN m_bFull;         // read == write and the ring holds data
    BOOLEAN m_bEmpty;        // the ring holds no unread data
    ULONG m_ulFrameBytes;    // device frame bytes
    USHORT m_usPacketBytes;  // one 1 ms packet on the wire
    USHORT m_usRequestBytes; // one 10 ms request on the wire
    ULONG m_ulFormatPacketBytes;
    ULONG m_ulFormatRequestBytes;
    LONG m_lDropCount;
    LONG m_lRateCounter;
    LONG m_lRateChange;
    ULONGLONG m_ullBytesPlayed;
    // Capture bytes dropped to make room for newer packets, over the pipe's life.
    ULONG m_ulDroppedBytes;
    // Playback bytes of the requests with the bus: the device reads them until they complete, so they are
    // no room for new frames.
    ULONG m_ulInFlight;
    // The playback requests with the bus, in the order they were built: tickets m_ulOldestTicket up to
    // m_ulNextTicket, their bytes and whether each is done.
    ULONG m_aulTicketBytes[PIPE_RING_TICKETS];
    BOOLEAN m_abTicketDone[PIPE_RING_TICKETS];
    ULONG m_ulOldestTicket;
    ULONG m_ulNextTicket;

  private:
    void CopyIn(const UCHAR* pSource, ULONG ulBytes);
    void ZeroAt(ULONG ulOffset, ULONG ulBytes);
    void Commit(ULONG ulBytes);
};
