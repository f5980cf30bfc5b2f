#include "RateConversion.h"

// The converter kernels are not built yet: a stage that is not at the bus rate contributes nothing, and
// sources are linked into the stage of the bus rate.
void Upsample2x(CRateStage* /*pDestination*/, CRateStage* /*pSource*/) {}
void Decimate2x(CRateStage* /*pDestination*/, CRateStage* /*pSource*/) {}
void Resample44To48(CRateStage* /*pStage44*/, CRateStage* /*pStage48*/, ULONG /*ulBlock*/) {}
void Resample48To44(CRateStage* /*pStage48*/, CRateStage* /*pStage44*/, ULONG /*ulBlock*/) {}
