// Conversions between the rate stages of one channel pair (the bus chains its stages with these).
#pragma once

#include "RateStage.h"

// 2:1 interpolation: 11025 -> 22050 -> 44100 and 48000 -> 96000 -> 192000.
void Upsample2x(CRateStage* pDestination, CRateStage* pSource);
// 2:1 decimation: 192000 -> 96000 -> 48000.
void Decimate2x(CRateStage* pDestination, CRateStage* pSource);
// Polyphase converters between the 44.1 kHz and 48 kHz stages; output goes through the carry planes.
void Resample44To48(CRateStage* pStage44, CRateStage* pStage48, ULONG ulBlock);
void Resample48To44(CRateStage* pStage48, CRateStage* pStage44, ULONG ulBlock);
