// Level conversions: 16.16 fixed-point decibels to linear gains by table with 8-bit interpolation.
#include "Levels.h"

#include <bit>

// A[0] = 16777215, A[k] = round(2^24 x 10^(-k / 20)) for k = 1..99, A[100] = A[101] = 0.
const ULONG g_aulAttenuationTable[ATTENUATION_TABLE_SIZE] = {
    16777215u, 14952709u, 13326616u, 11877359u, 10585708u, 9434522u, 8408526u, 7494107u, 6679130u, 5952781u,
    5305422u,  4728462u,  4214246u,  3755951u,  3347495u,  2983458u, 2659010u, 2369845u, 2112126u, 1882435u,
    1677722u,  1495271u,  1332662u,  1187736u,  1058571u,  943452u,  840853u,  749411u,  667913u,  595278u,
    530542u,   472846u,   421425u,   375595u,   334749u,   298346u,  265901u,  236984u,  211213u,  188243u,
    167772u,   149527u,   133266u,   118774u,   105857u,   94345u,   84085u,   74941u,   66791u,   59528u,
    53054u,    47285u,    42142u,    37560u,    33475u,    29835u,   26590u,   23698u,   21121u,   18824u,
    16777u,    14953u,    13327u,    11877u,    10586u,    9435u,    8409u,    7494u,    6679u,    5953u,
    5305u,     4728u,     4214u,     3756u,     3347u,     2983u,    2659u,    2370u,    2112u,    1882u,
    1678u,     1495u,     1333u,     1188u,     1059u,     943u,     841u,     749u,     668u,     595u,
    531u,      473u,      421u,      376u,      335u,      298u,     266u,     237u,     211u,     188u,
    0u,        0u,
};

// Index k + 100: B[-100] = 0, B[k] = round(2^21 x 10^(k / 20)) for k = -99..18, B[19] = 0xFFFFFFFF.
const ULONG g_aulBoostTable[BOOST_TABLE_SIZE] = {
    0u,        24u,       26u,         30u,      33u,      37u,      42u,       47u,       53u,
    59u,       66u,       74u,         83u,      94u,      105u,     118u,      132u,      148u,
    167u,      187u,      210u,        235u,     264u,     296u,     332u,      373u,      418u,
    469u,      527u,      591u,        663u,     744u,     835u,     937u,      1051u,     1179u,
    1323u,     1485u,     1666u,       1869u,    2097u,    2353u,    2640u,     2962u,     3324u,
    3729u,     4184u,     4695u,       5268u,    5911u,    6632u,    7441u,     8349u,     9368u,
    10511u,    11793u,    13232u,      14847u,   16658u,   18691u,   20972u,    23530u,    26402u,
    29623u,    33238u,    37293u,      41844u,   46949u,   52678u,   59106u,    66318u,    74410u,
    83489u,    93676u,    105107u,     117932u,  132321u,  148467u,  166583u,   186909u,   209715u,
    235304u,   264016u,   296231u,     332376u,  372932u,  418437u,  469494u,   526781u,   591058u,
    663178u,   744098u,   834891u,     936763u,  1051066u, 1179315u, 1323213u,  1484670u,  1665827u,
    1869089u,  2097152u,  2353043u,    2640158u, 2962306u, 3323762u, 3729322u,  4184368u,  4694939u,
    5267808u,  5910577u,  6631777u,    7440976u, 8348912u, 9367634u, 10510658u, 11793152u, 13232135u,
    14846699u, 16658270u, 4294967295u,
};

namespace
{

// Interpolated attenuation for a level in (-100 dB, 0 dB], at most 0xFFFF.
ULONG InterpolateAttenuation(LONGLONG llLevel)
{
    // Negating in 64 bits makes the value non-negative, so the shift gives whole decibels down and
    // the low word the fraction, cut to 8 bits. For -1.5 dB, ullDown is 0x18000, so i = 1 and f =
    // 128.
    const ULONGLONG ullDown = ULONGLONG(-llLevel);
    const ULONG i = ULONG(ullDown >> 16);
    const ULONG f = ULONG((ullDown & 0xFFFF) >> 8);
    // The weights add up to 256, so the sum is at most 256 x 16777215 = 4294967040 and fits 32
    // bits; an A[0] of 2^24 would wrap to 0 at 0 dB. For -1.5 dB the result is 128 x (14952709 +
    // 13326616) >> 16 = 55233. The shift truncates, so -97 dB already gives 0.
    const ULONG ulGain = ((256 - f) * g_aulAttenuationTable[i] + f * g_aulAttenuationTable[i + 1]) >> 16;
    return ulGain > 0xFFFF ? 0xFFFF : ulGain;
}

} // namespace

// Adds the two levels in decibels, which multiplies their gains, and returns a 16-bit gain where 0
// dB is 0xFFFF.
ULONG DbToLinear(LONG lLevelA, LONG lLevelB)
{
    // Summed in 64 bits because two extreme LONG levels can overflow 32.
    LONGLONG llSum = LONGLONG(lLevelA) + LONGLONG(lLevelB);
    // Each level is tested alone as well as the sum, so a silent one wins over a positive partner:
    // -100 dB and +20 dB would otherwise come out as -80 dB. The sum test also keeps the table
    // index at 99 or below.
    if (lLevelA <= LEVEL_SILENCE || lLevelB <= LEVEL_SILENCE || llSum <= LEVEL_SILENCE)
    {
        return 0;
    }
    // The interpolation negates its argument, so a positive sum would turn into a huge index. This
    // function cuts but does not amplify.
    if (llSum > 0)
    {
        llSum = 0;
    }
    return InterpolateAttenuation(llSum);
}

// Same interpolation over the boost table, scaled so that 0 dB is 2^21 x 256 >> 17 = 4096, which
// leaves room for 18 dB of gain in 15 bits.
ULONG DbToLinearBoost(LONG lLevel)
{
    if (lLevel <= LEVEL_SILENCE)
    {
        return 0;
    }
    // 18 dB and up must leave before the lookup, because index i + 1 would reach the 0xFFFFFFFF
    // end entry or run past the table. 32536 is B[18] / 512 rounded.
    if (lLevel >= 18 * LEVEL_ONE_DB)
    {
        return 32536;
    }
    // Rounding down keeps the fraction positive for negative levels: -1.5 dB gives i = -2 and f =
    // 128, halfway between B[-2] and B[-1], so 3452.
    const LONG i = lLevel >> 16; // floor
    const ULONG f = ULONG(lLevel - i * LEVEL_ONE_DB) >> 8;
    const ULONGLONG ullGain = ((256 - f) * ULONGLONG(g_aulBoostTable[i + BOOST_TABLE_BIAS]) +
                               f * ULONGLONG(g_aulBoostTable[i + BOOST_TABLE_BIAS + 1])) >>
                              17;
    return ullGain > 0x7FFF ? 0x7FFF : ULONG(ullGain);
}

// Float form of the same attenuation: it keeps the 16-bit steps of the integer result, and 0 dB
// gives 65535 x kScale, just under 1.0.
float DbToGain(LONG lLevel)
{
    // The single-precision constant just above 2^-16 (bits 0x37800001).
    constexpr float kScale = std::bit_cast<float>(0x37800001u);
    if (lLevel > 0)
    {
        lLevel = 0;
    }
    if (lLevel <= LEVEL_SILENCE)
    {
        return 0.0f;
    }
    return float(InterpolateAttenuation(lLevel)) * kScale;
}
