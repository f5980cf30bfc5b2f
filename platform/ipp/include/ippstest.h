#pragma once

// Observation points of the kit stand-in for tests and benchmarks: how many calls each processor variant
// has served. Not part of the kit's interface towards the driver.

#ifdef __cplusplus
extern "C"
{
#endif

    enum
    {
        HV_IPP_VARIANT_PX = 0, // generic
        HV_IPP_VARIANT_M6 = 1, // MMX
        HV_IPP_VARIANT_A6 = 2, // SSE
        HV_IPP_VARIANT_W7 = 3, // SSE2
        HV_IPP_VARIANT_COUNT = 4,
    };

    unsigned long long HvIppVariantCallCount(int variant);
    void HvIppResetVariantCallCounts(void);

#ifdef __cplusplus
}
#endif
