// The capture stages: the DC blocker and the volume stage that run in place on every captured block, and the
// sample-rate converter that writes a client's destination ring. All three are processing nodes.
#pragma once

#include <ksmedia.h>
#include <portcls.h>

#include "ProcessingNode.h"
#include "PoolTag.h"

// Pool tags.
#define DC_BLOCKER_TAG PoolTag("DCCL")
#define VOLUME_STAGE_TAG PoolTag("VOLU")
#define SRC_OBJECT_TAG PoolTag("SRC1")
#define SRC_PLANES_TAG PoolTag("SRC2")
#define SRC_HALF_BAND_TAG PoolTag("SRC3")
#define SRC_QUARTER_BAND_TAG PoolTag("SRC4")
#define SRC_48_44_TAG PoolTag("SRC5")
#define SRC_CHANNEL_TAG PoolTag("SRC6")

// The 16-byte PCM wave format that the stages are given (WAVEFORMATEX without its extra size).
#pragma pack(push, 1)
typedef struct _CAPTURE_PCM_FORMAT
{
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
} CAPTURE_PCM_FORMAT, *PCAPTURE_PCM_FORMAT;
#pragma pack(pop)
static_assert(sizeof(CAPTURE_PCM_FORMAT) == 16, "CAPTURE_PCM_FORMAT is 16 bytes");

// A client's destination ring. The converter reads the base, size and format, and advances the write offset
// with one WriteNoFence per Process call; a reader on another processor reads it with ReadNoFence.
typedef struct _CAPTURE_RING
{
    PUCHAR pBase;
    ULONG ulSize;
    volatile ULONG ulWriteOffset;
    CAPTURE_PCM_FORMAT Format; // destination: bits per sample 16, 24 or 32, 2 channels
} CAPTURE_RING, *PCAPTURE_RING;

// The converter's Init block: the ring descriptor, then the source format (16 or 32 bits, 2 channels, at
// 44,100, 48,000, 96,000 or 192,000 Hz). A block shorter than this fails Init.
typedef struct _CAPTURE_SRC_INIT
{
    PCAPTURE_RING pRing;
    CAPTURE_PCM_FORMAT Source;
} CAPTURE_SRC_INIT, *PCAPTURE_SRC_INIT;

// DC blocker. Init(CAPTURE_PCM_FORMAT*, 16): only the bits per sample are used (16 or 32 are filtered, other
// widths pass untouched); STATUS_UNSUCCESSFUL unless the size is exactly 16. Process(interleaved stereo
// frames, frame count) filters in place. Reset clears the filter history. SetParam and GetParam answer
// STATUS_NOT_IMPLEMENTED.
NTSTATUS CreateDcBlocker(IProcessingNode** ppNode, PUNKNOWN pUnknownOuter);

// Volume stage with a left and a right gain (1.0 initially) and a meter over the last 50 blocks.
// Init(CAPTURE_PCM_FORMAT*, 16): takes the width; STATUS_UNSUCCESSFUL unless the size is exactly 16.
// SetParam(LONG* left level or null, LONG* right level or null, width): levels in 16.16 dB become gains
//   (above 0 dB counts as 0 dB); the width is taken only when it is 16 or 32; always STATUS_SUCCESS.
// GetParam(ULONG* out, size >= 4): the largest of the last 50 block peaks in both 16-bit halves.
// Process(interleaved stereo frames, frame count): scales in place and records the block peak.
// Reset clears the peaks; the gains stay.
NTSTATUS CreateVolumeStage(IProcessingNode** ppNode, ULONG ulBitsPerSample, PUNKNOWN pUnknownOuter);

// Sample-rate converter. Init(CAPTURE_SRC_INIT*, sizeof(CAPTURE_SRC_INIT)) builds the cascade for the source
// and destination rates (PASSIVE_LEVEL); STATUS_INSUFFICIENT_RESOURCES for a short block, an allocation
// failure or a source rate outside the four. A destination rate outside the four is accepted and writes
// nothing. Process(interleaved stereo source frames, frame count) writes the converted frames into the ring
// at its write offset and advances it; it allocates nothing and always succeeds. Reset clears the filter
// histories (the first output after Reset lags the input by the cascade's delay). Init, Reset and Process
// must not overlap.
NTSTATUS CreateSampleRateConverter(IProcessingNode** ppNode, PUNKNOWN pUnknownOuter);
