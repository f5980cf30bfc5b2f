// The voice recorders' sample-format converters between the 48000 Hz 16-bit stereo stream and a file of
// 48000 or 8000 Hz, mono or stereo.
//
// Called with both buffers null, a converter answers a size query: *pulSourceBytes becomes the source bytes
// that give *pulDestinationBytes. Otherwise it converts whole blocks, as many as the source holds and the
// destination takes; on return *pulSourceBytes holds the bytes used and *pulDestinationBytes the bytes
// made. Source and destination may be the same buffer.
#pragma once

#include <ntddk.h>

typedef NTSTATUS (*PFN_RECORDER_CONVERT)(PVOID pSource, PULONG pulSourceBytes, PVOID pDestination,
                                         PULONG pulDestinationBytes, float* apfHistory[2],
                                         PULONG pulHistoryIndex);

// Histories: two rings of 256 floats; the low byte of *pulHistoryIndex indexes them.
#define RECORDER_HISTORY_FLOATS 256
#define RECORDER_FILTER_TAPS 72

NTSTATUS ConvertStereoToMono(PVOID, PULONG, PVOID, PULONG, float* [2], PULONG);
NTSTATUS ConvertMonoToStereo(PVOID, PULONG, PVOID, PULONG, float* [2], PULONG);
NTSTATUS Convert48kTo8kStereo(PVOID, PULONG, PVOID, PULONG, float* [2], PULONG);
NTSTATUS Convert48kTo8kMono(PVOID, PULONG, PVOID, PULONG, float* [2], PULONG);
NTSTATUS Convert8kTo48kStereo(PVOID, PULONG, PVOID, PULONG, float* [2], PULONG);
NTSTATUS Convert8kTo48kMonoToStereo(PVOID, PULONG, PVOID, PULONG, float* [2], PULONG);

// The 72-tap low-pass of the 48000/8000 Hz converters.
extern const float g_afRecorderFilter[RECORDER_FILTER_TAPS];
