// The voice recorders' WAV file, until the file layer provides it: no file opens.
#include "FeatureObjects.h"

CWaveFile* NewWaveFile(PDEVICE_OBJECT pDeviceObject)
{
    UNREFERENCED_PARAMETER(pDeviceObject);
    return nullptr;
}

NTSTATUS WaveFileOpen(CWaveFile*, PCWSTR, BOOLEAN, VOICE_RECORDER_FORMAT*)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WaveFileGetDurationMs(CWaveFile*, PBOOLEAN, PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WaveFileFinish(CWaveFile*)
{
    return STATUS_NOT_IMPLEMENTED;
}

void WaveFileClose(CWaveFile*) {}

void DeleteWaveFile(CWaveFile*) {}
