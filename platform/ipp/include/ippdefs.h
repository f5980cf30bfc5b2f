#pragma once

// Basic types, status codes and constants of the signal-processing kit.

#include <stddef.h>

#ifdef __cplusplus
extern "C"
{
#endif

    typedef unsigned char Ipp8u;
    typedef signed short Ipp16s;
    typedef signed int Ipp32s;
    typedef float Ipp32f;
    typedef double Ipp64f;

    typedef struct
    {
        Ipp32f re;
        Ipp32f im;
    } Ipp32fc;

    typedef struct
    {
        Ipp64f re;
        Ipp64f im;
    } Ipp64fc;

    // Negative values are errors, positive values warnings, 0 success.
    typedef int IppStatus;
    enum
    {
        ippStsNoErr = 0,
        ippStsErr = -2,
        ippStsBadArgErr = -5,
        ippStsSizeErr = -6,
        ippStsNullPtrErr = -8,
        ippStsMemAllocErr = -9,
        ippStsDivByZeroErr = -10,
        ippStsFftOrderErr = -15,
        ippStsFftFlagErr = -16,
        ippStsContextMatchErr = -17,
    };

    typedef enum
    {
        ippAlgHintNone = 0,
        ippAlgHintFast = 1,
        ippAlgHintAccurate = 2,
    } IppHintAlgorithm;

    // FFT normalisation flags.
    enum
    {
        IPP_FFT_DIV_FWD_BY_N = 1,
        IPP_FFT_DIV_INV_BY_N = 2,
        IPP_FFT_DIV_BY_SQRTN = 4,
        IPP_FFT_NODIV_BY_ANY = 8,
    };

    typedef struct
    {
        int major;
        int minor;
        int build;
        const char* Name;      // the processor variant's library name
        const char* Version;   // version text
        const char* BuildDate; // build date text
    } IppLibraryVersion;

    // Opaque kit objects; every one of them lives in memory from the client's allocation hooks.
    typedef struct IppsFFTSpec_C_32fc IppsFFTSpec_C_32fc;
    typedef struct IppsFFTSpec_C_64fc IppsFFTSpec_C_64fc;
    typedef struct IppsIIRState_64f IppsIIRState_64f;

#ifdef __cplusplus
}
#endif
