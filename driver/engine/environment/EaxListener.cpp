/*
 * Keeps the listener's reverb settings for the EAX 2.0 and EAX 1.0 property sets and turns both
 * into one shared reverb block plus a mask of changed fields. An EAX 2.0 write changes m_Eax2 and
 * sets a pending bit, CommitEax2 moves the bits to the committed mask, and an apply copies the
 * marked fields to m_Applied and from there, limited to their ranges, into the block. EAX 1.0 has
 * no commit step: ApplyEax1 writes whatever its change mask marks. Both write to the same block,
 * so the later apply wins, and m_pBlock and m_pulBlockDirty must point to storage before any reset
 * or apply.
 */
#include "EaxListener.h"

#include <math.h>
#include <string.h>

#include "Panning.h"
#include "Source3D.h"

// The row number is the environment number, and the tenth value of a row repeats it, so rows can't
// be reordered. Each row has the low five flag bits set, so a size change that follows an
// environment change goes through Rescale. Rows with 0x1F instead of 0x3F differ only in bit 0x20.
const EAX_PRESET g_aEax2Presets[EAX_ENVIRONMENT_COUNT] = {
    {{-1000, -100, 0.0f, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 0, 7.5f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // generic
    {{-1000, -6000, 0.0f, 0.17f, 0.1f, -1204, 0.001f, 207, 0.002f, 1, 1.4f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // padded cell
    {{-1000, -454, 0.0f, 0.4f, 0.83f, -1646, 0.002f, 53, 0.003f, 2, 1.9f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // room
    {{-1000, -1200, 0.0f, 1.49f, 0.54f, -370, 0.007f, 1030, 0.011f, 3, 1.4f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // bathroom
    {{-1000, -6000, 0.0f, 0.5f, 0.1f, -1376, 0.003f, -1104, 0.004f, 4, 2.5f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // living room
    {{-1000, -300, 0.0f, 2.31f, 0.64f, -711, 0.012f, 83, 0.017f, 5, 11.6f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // stone room
    {{-1000, -476, 0.0f, 4.32f, 0.59f, -789, 0.02f, -289, 0.03f, 6, 21.6f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // auditorium
    {{-1000, -500, 0.0f, 3.92f, 0.7f, -1230, 0.02f, -2, 0.029f, 7, 19.6f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // concert hall
    {{-1000, 0, 0.0f, 2.91f, 1.3f, -602, 0.015f, -302, 0.022f, 8, 14.6f, 1.0f, -5.0f, 0x1F}, 5000.0f}, // cave
    {{-1000, -698, 0.0f, 7.24f, 0.33f, -1166, 0.02f, 16, 0.03f, 9, 36.2f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // arena
    {{-1000, -1000, 0.0f, 10.05f, 0.23f, -602, 0.02f, 198, 0.03f, 10, 50.3f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // hangar
    {{-1000, -4000, 0.0f, 0.3f, 0.1f, -1831, 0.002f, -1630, 0.03f, 11, 1.9f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // carpeted hallway
    {{-1000, -300, 0.0f, 1.49f, 0.59f, -1219, 0.007f, 441, 0.011f, 12, 1.8f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // hallway
    {{-1000, -237, 0.0f, 2.7f, 0.79f, -1214, 0.013f, 395, 0.02f, 13, 13.5f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // stone corridor
    {{-1000, -270, 0.0f, 1.49f, 0.86f, -1204, 0.007f, -4, 0.011f, 14, 7.5f, 0.3f, -5.0f, 0x3F},
     5000.0f}, // alley
    {{-1000, -3300, 0.0f, 1.49f, 0.54f, -2560, 0.162f, -229, 0.088f, 15, 38.0f, 0.3f, -5.0f, 0x3F},
     5000.0f}, // forest
    {{-1000, -800, 0.0f, 1.49f, 0.67f, -2273, 0.007f, -1691, 0.011f, 16, 7.5f, 0.5f, -5.0f, 0x3F},
     5000.0f}, // city
    {{-1000, -2500, 0.0f, 1.49f, 0.21f, -2780, 0.3f, -1434, 0.1f, 17, 100.0f, 0.27f, -5.0f, 0x1F},
     5000.0f}, // mountains
    {{-1000, -1000, 0.0f, 1.49f, 0.83f, -10000, 0.061f, 500, 0.025f, 18, 17.5f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // quarry
    {{-1000, -2000, 0.0f, 1.49f, 0.5f, -2466, 0.179f, -1926, 0.1f, 19, 42.5f, 0.21f, -5.0f, 0x3F},
     5000.0f}, // plain
    {{-1000, 0, 0.0f, 1.65f, 1.5f, -1363, 0.008f, -1153, 0.012f, 20, 8.3f, 1.0f, -5.0f, 0x1F},
     5000.0f}, // parking lot
    {{-1000, -1000, 0.0f, 2.81f, 0.14f, 429, 0.014f, 1023, 0.021f, 21, 1.7f, 0.8f, -5.0f, 0x3F},
     5000.0f}, // sewer pipe
    {{-1000, -4000, 0.0f, 1.49f, 0.1f, -449, 0.007f, 1700, 0.011f, 22, 1.8f, 1.0f, -5.0f, 0x3F},
     5000.0f}, // underwater
    {{-1000, 0, 0.0f, 8.39f, 1.39f, -115, 0.002f, 985, 0.03f, 23, 1.9f, 0.5f, -5.0f, 0x1F},
     5000.0f}, // drugged
    {{-1000, -400, 0.0f, 17.23f, 0.56f, -1713, 0.02f, -613, 0.03f, 24, 1.8f, 0.6f, -5.0f, 0x1F},
     5000.0f}, // dizzy
    {{-1000, -151, 0.0f, 7.56f, 0.91f, -626, 0.02f, 774, 0.03f, 25, 1.0f, 0.5f, -5.0f, 0x1F},
     5000.0f}, // psychotic
};

// EAX 1.0 rows: the EAX 2.0 environment's times, size and diffusion with the EAX 1.0 levels.
const EAX_PRESET g_aEax1Presets[EAX_ENVIRONMENT_COUNT] = {
    {{-602, -290, 0.0f, 1.49f, 0.83f, -2000, 0.007f, -520, 0.011f, 0, 7.5f, 1.0f, -5.0f, 0},
     5000.0f}, // generic
    {{-602, -290, 0.0f, 0.17f, 0.1f, -2000, 0.001f, -520, 0.002f, 1, 1.4f, 1.0f, -5.0f, 0},
     5000.0f}, // padded cell
    {{-602, -290, 0.0f, 0.4f, 0.83f, -2000, 0.002f, -520, 0.003f, 2, 1.9f, 1.0f, -5.0f, 0}, 5000.0f}, // room
    {{-602, -290, 0.0f, 1.49f, 0.54f, -2000, 0.007f, -520, 0.011f, 3, 1.4f, 1.0f, -5.0f, 0},
     5000.0f}, // bathroom
    {{-602, -290, 0.0f, 0.5f, 0.1f, -2000, 0.003f, -520, 0.004f, 4, 2.5f, 1.0f, -5.0f, 0},
     5000.0f}, // living room
    {{-602, -290, 0.0f, 2.31f, 0.64f, -2000, 0.012f, -520, 0.017f, 5, 11.6f, 1.0f, -5.0f, 0},
     5000.0f}, // stone room
    {{-602, -290, 0.0f, 4.32f, 0.59f, -2000, 0.02f, -520, 0.03f, 6, 21.6f, 1.0f, -5.0f, 0},
     5000.0f}, // auditorium
    {{-602, -290, 0.0f, 3.92f, 0.7f, -2000, 0.02f, -520, 0.029f, 7, 19.6f, 1.0f, -5.0f, 0},
     5000.0f}, // concert hall
    {{-602, -290, 0.0f, 2.91f, 1.3f, -2000, 0.015f, -520, 0.022f, 8, 14.6f, 1.0f, -5.0f, 0}, 5000.0f}, // cave
    {{-602, -290, 0.0f, 7.24f, 0.33f, -2000, 0.02f, -520, 0.03f, 9, 36.2f, 1.0f, -5.0f, 0}, 5000.0f}, // arena
    {{-602, -290, 0.0f, 10.05f, 0.23f, -2000, 0.02f, -520, 0.03f, 10, 50.3f, 1.0f, -5.0f, 0},
     5000.0f}, // hangar
    {{-602, -290, 0.0f, 0.3f, 0.1f, -2000, 0.002f, -520, 0.03f, 11, 1.9f, 1.0f, -5.0f, 0},
     5000.0f}, // carpeted hallway
    {{-602, -290, 0.0f, 1.49f, 0.59f, -2000, 0.007f, -520, 0.011f, 12, 1.8f, 1.0f, -5.0f, 0},
     5000.0f}, // hallway
    {{-602, -290, 0.0f, 2.7f, 0.79f, -2000, 0.013f, -520, 0.02f, 13, 13.5f, 1.0f, -5.0f, 0},
     5000.0f}, // stone corridor
    {{-602, -290, 0.0f, 1.49f, 0.86f, -2000, 0.007f, -520, 0.011f, 14, 7.5f, 0.3f, -5.0f, 0},
     5000.0f}, // alley
    {{-602, -290, 0.0f, 1.49f, 0.54f, -2000, 0.162f, -520, 0.088f, 15, 38.0f, 0.3f, -5.0f, 0},
     5000.0f}, // forest
    {{-602, -290, 0.0f, 1.49f, 0.67f, -2000, 0.007f, -520, 0.011f, 16, 7.5f, 0.5f, -5.0f, 0},
     5000.0f}, // city
    {{-602, -290, 0.0f, 1.49f, 0.21f, -2000, 0.3f, -520, 0.1f, 17, 100.0f, 0.27f, -5.0f, 0},
     5000.0f}, // mountains
    {{-602, -290, 0.0f, 1.49f, 0.83f, -2000, 0.061f, -520, 0.025f, 18, 17.5f, 1.0f, -5.0f, 0},
     5000.0f}, // quarry
    {{-602, -290, 0.0f, 1.49f, 0.5f, -2000, 0.179f, -520, 0.1f, 19, 42.5f, 0.21f, -5.0f, 0},
     5000.0f}, // plain
    {{-602, -290, 0.0f, 1.65f, 1.5f, -2000, 0.008f, -520, 0.012f, 20, 8.3f, 1.0f, -5.0f, 0},
     5000.0f}, // parking lot
    {{-602, -290, 0.0f, 2.81f, 0.14f, -2000, 0.014f, -520, 0.021f, 21, 1.7f, 0.8f, -5.0f, 0},
     5000.0f}, // sewer pipe
    {{-602, -290, 0.0f, 1.49f, 0.1f, -2000, 0.007f, -520, 0.011f, 22, 1.8f, 1.0f, -5.0f, 0},
     5000.0f}, // underwater
    {{-602, -290, 0.0f, 8.39f, 1.39f, -2000, 0.002f, -520, 0.03f, 23, 1.9f, 0.5f, -5.0f, 0},
     5000.0f}, // drugged
    {{-602, -290, 0.0f, 17.23f, 0.56f, -2000, 0.02f, -520, 0.03f, 24, 1.8f, 0.6f, -5.0f, 0},
     5000.0f}, // dizzy
    {{-602, -290, 0.0f, 7.56f, 0.91f, -2000, 0.02f, -520, 0.03f, 25, 1.0f, 0.5f, -5.0f, 0},
     5000.0f}, // psychotic
};

// The negated test sends NaN to flLow: a NaN decay time becomes 0.1 and a NaN volume becomes 0.
// Infinities end up on the nearer bound. flLow must not exceed flHigh.
float ClampFloat(float f, float flLow, float flHigh)
{
    if (!(f >= flLow)) // also NaN
    {
        return flLow;
    }
    return f > flHigh ? flHigh : f;
}

LONG ClampLong(LONG l, LONG lLow, LONG lHigh)
{
    return l < lLow ? lLow : l > lHigh ? lHigh : l;
}

namespace
{
// Two separate bit sets share this enum. BLOCK_ bits go into the block's dirty mask, PENDING_ bits
// into the pending and committed masks. They agree only in part: 0x40 is the reflections level in
// the first set and the reflections delay in the second, so a mask of one kind can't be used as
// the other.
enum : ULONG
{
    BLOCK_ROOM = 0x1,
    BLOCK_ROOM_HF = 0x2,
    BLOCK_ROLLOFF = 0x4,
    BLOCK_DECAY = 0x8,
    BLOCK_DECAY_HF_RATIO = 0x10,
    BLOCK_REFLECTIONS = 0x40,
    BLOCK_REFLECTIONS_DELAY = 0x80,
    BLOCK_REVERB = 0x100,
    BLOCK_REVERB_DELAY = 0x200,
    BLOCK_SIZE = 0x400,
    BLOCK_DIFFUSION = 0x800,
    BLOCK_AIR_ABSORPTION = 0x1000,
    BLOCK_HF_REFERENCE = 0x2000,
    BLOCK_FLAGS = 0x10000,
    // Covers all 17 low bits, including some without a name here, because a preset copy also
    // writes fields such as the decay HF limit and the modulation values.
    BLOCK_PRESET = 0x1FFFF,
    // Bit n stands for the nth 4-byte field of EAX2_LISTENER, counted from 0, and for property
    // item n + 2. SetEax2Item and TakeCommitted compute offsets from this, so the order must match
    // the structure: the decay time is field 3, bit 0x8, item 5.
    PENDING_ROOM = 0x1,
    PENDING_ROOM_HF = 0x2,
    PENDING_ROLLOFF = 0x4,
    PENDING_DECAY = 0x8,
    PENDING_DECAY_HF_RATIO = 0x10,
    PENDING_REFLECTIONS = 0x20,
    PENDING_REFLECTIONS_DELAY = 0x40,
    PENDING_REVERB = 0x80,
    PENDING_REVERB_DELAY = 0x100,
    PENDING_ENVIRONMENT = 0x200,
    PENDING_SIZE = 0x400,
    PENDING_DIFFUSION = 0x800,
    PENDING_AIR_ABSORPTION = 0x1000,
    PENDING_FLAGS = 0x2000,
};

// 2000 x log10(x) truncated toward zero.
LONG MillibelsOf(float x)
{
    // x must be above zero, as the logarithm of 0 is minus infinity and has no LONG value.
    // ApplyEax1 therefore handles 0 itself, and Rescale passes a ratio of two sizes between 1 and
    // 100. For example, 0.5 gives -602.06, stored as -602.
    return static_cast<LONG>(2000.0f * log10f(x));
}

// Guarantees a finite size from 1 to 100, which makes it usable as a divisor in Rescale. NaN and
// infinity become 7.5, the size of the generic environment, while finite values go to the nearest
// bound: 0 becomes 1.
float SizeOrDefault(float f)
{
    if (!FiniteFloat(f))
    {
        return 7.5f;
    }
    return ClampFloat(f, 1.0f, 100.0f);
}
} // namespace

// Copies the row without clamping and without looking at its flags. The decay HF limit is
// therefore set to the plain 20.0, and the EAX 2.0 path has to call DeriveHFLimit afterwards. The
// EAX 1.0 path leaves it at 20.0.
void CEaxListener::CopyPresetToBlock(const EAX_PRESET& p)
{
    const EAX2_LISTENER& v = p.values;
    m_pBlock->lRoom = v.lRoom;
    m_pBlock->lRoomHF = v.lRoomHF;
    m_pBlock->flRoomRolloffFactor = v.flRoomRolloffFactor;
    m_pBlock->flDecayTime = v.flDecayTime;
    m_pBlock->flDecayHFRatio = v.flDecayHFRatio;
    m_pBlock->flDecayHFLimit = 20.0f;
    m_pBlock->lReflections = v.lReflections;
    m_pBlock->flReflectionsDelay = v.flReflectionsDelay;
    m_pBlock->lReverb = v.lReverb;
    m_pBlock->flReverbDelay = v.flReverbDelay;
    m_pBlock->flEnvironmentSize = v.flEnvironmentSize;
    m_pBlock->flDiffusion = v.flEnvironmentDiffusion;
    m_pBlock->flAirAbsorptionHF = v.flAirAbsorptionHF;
    m_pBlock->flHFReference = p.flHFReference;
    m_pBlock->flModulationRate = 0.0f;
    m_pBlock->flModulationDepth = 0.0f;
    m_pBlock->ulReserved = 0;
    *m_pulBlockDirty |= BLOCK_PRESET;
}

// Clears the block, then restores the two fields for which zero is not the neutral value. Neither
// is a field of EAX2_LISTENER, so copying the listener's values one by one would not fill them in.
void CEaxListener::ResetBlock()
{
    memset(m_pBlock, 0, sizeof(*m_pBlock));
    m_pBlock->flDecayHFLimit = 20.0f;
    m_pBlock->flHFReference = 5000.0f;
    *m_pulBlockDirty = REVERB_DIRTY_ALL;
}

// Goes back to the generic environment and applies it at once, dropping whatever was pending or
// committed.
void CEaxListener::ResetEax2()
{
    m_Eax2 = g_aEax2Presets[0].values;
    // The whole record is copied because the apply below takes over only the environment field,
    // while DeriveHFLimit reads the flags from m_Applied.
    m_Applied = m_Eax2;
    RefreshReferences();
    m_ulPending = 0;
    // This one bit is enough to fill the block, since applying an environment copies its complete
    // preset row.
    m_ulCommitted = PENDING_ENVIRONMENT;
    m_ulResetPending = m_ulResetCommitted = 0;
    ApplyEax2();
}

// Sets the values of the generic EAX 1.0 row: a volume of 0.5 is the row's room level of -602. The
// mask 0xF marks all four fields, so ApplyEax1 uses the values set here.
void CEaxListener::ResetEax1()
{
    m_Eax1.ulEnvironment = 0;
    m_Eax1.flVolume = 0.5f;
    m_Eax1.flDecayTime = 1.49f;
    m_Eax1.flDamping = 0.83f;
    m_ulEax1Changes = 0xF;
    ApplyEax1();
}

// Records the size and the values that belong to it as the base for Rescale. It has to run
// whenever one of these values is set directly, but not after a size change, or rounding and
// clamping would build up over successive sizes.
void CEaxListener::RefreshReferences()
{
    m_flRefSize = SizeOrDefault(m_Eax2.flEnvironmentSize);
    m_flRefDecay = m_Eax2.flDecayTime;
    m_lRefReflections = m_Eax2.lReflections;
    m_flRefReflectionsDelay = m_Eax2.flReflectionsDelay;
    m_lRefReverb = m_Eax2.lReverb;
    m_flRefReverbDelay = m_Eax2.flReverbDelay;
}

// Replaces the values callers read and later edits start from, but sets no pending bits. The
// environment bit set by the caller brings the row into the block at apply time. ulIndex must
// already be below EAX_ENVIRONMENT_COUNT.
void CEaxListener::CopyPresetToPending(ULONG ulIndex)
{
    ULONG ulEnvironment = m_Eax2.ulEnvironment;
    m_Eax2 = g_aEax2Presets[ulIndex].values;
    m_Eax2.ulEnvironment = ulEnvironment;
}

// Recomputes the values whose scale flag is set from the stored references, not from their current
// values, so going from size 7.5 to 15 and back returns the original numbers. Each changed value
// is marked pending, so that it is committed along with the size.
void CEaxListener::Rescale()
{
    float flSize = SizeOrDefault(m_Eax2.flEnvironmentSize);
    m_Eax2.flEnvironmentSize = flSize;
    float flRatio = flSize / m_flRefSize;
    // Levels move against the size while times move with it. Going from 7.5 to 15 doubles a decay
    // time of 1.49 to 2.98 and gives d = -602, which takes reflections from -2602 to -3204.
    LONG d = MillibelsOf(m_flRefSize / flSize);
    ULONG f = m_Eax2.ulFlags;
    if (f & EAX2_FLAG_DECAY_SCALE)
    {
        m_Eax2.flDecayTime = ClampFloat(flRatio * m_flRefDecay, 0.1f, 20.0f);
        m_ulPending |= PENDING_DECAY;
    }
    if (f & EAX2_FLAG_REFLECTIONS_SCALE)
    {
        m_Eax2.lReflections = ClampLong(m_lRefReflections + d, -10000, 1000);
        m_ulPending |= PENDING_REFLECTIONS;
    }
    if (f & EAX2_FLAG_REFLECTIONS_DELAY_SCALE)
    {
        m_Eax2.flReflectionsDelay = ClampFloat(flRatio * m_flRefReflectionsDelay, 0.0f, 0.3f);
        m_ulPending |= PENDING_REFLECTIONS_DELAY;
    }
    if (f & EAX2_FLAG_REVERB_SCALE)
    {
        m_Eax2.lReverb = ClampLong(m_lRefReverb + d, -10000, 2000);
        m_ulPending |= PENDING_REVERB;
    }
    if (f & EAX2_FLAG_REVERB_DELAY_SCALE)
    {
        m_Eax2.flReverbDelay = ClampFloat(flRatio * m_flRefReverbDelay, 0.0f, 0.1f);
        m_ulPending |= PENDING_REVERB_DELAY;
    }
}

// Stores the value without applying it. pValue must supply a full EAX2_LISTENER for the
// all-parameters item and 4 bytes for a single field. Unknown items are ignored without an error.
void CEaxListener::SetEax2Item(ULONG ulItem, const void* pValue)
{
    if (ulItem == EAX2_ITEM_ALL)
    {
        memcpy(&m_Eax2, pValue, sizeof(EAX2_LISTENER));
        // The record brings its own size and matching values, so they become the new base and are
        // not rescaled.
        RefreshReferences();
        m_ulPending |= EAX2_PENDING_ALL;
        m_ulResetPending = 1;
        return;
    }
    if (ulItem < 2 || ulItem > EAX2_ITEM_FLAGS)
    {
        return;
    }
    ULONG ulField = ulItem - 2;
    memcpy(reinterpret_cast<UCHAR*>(&m_Eax2) + ulField * 4, pValue, 4);
    m_ulPending |= 1u << ulField;
    switch (1u << ulField)
    {
    case PENDING_ENVIRONMENT:
        // An environment number that is too high selects the last row, not the generic one: 40
        // becomes 25. The limit must come before the number is used as a table index.
        if (m_Eax2.ulEnvironment >= EAX_ENVIRONMENT_COUNT)
        {
            m_Eax2.ulEnvironment = EAX_ENVIRONMENT_COUNT - 1;
        }
        CopyPresetToPending(m_Eax2.ulEnvironment);
        RefreshReferences();
        break;
    case PENDING_DECAY:
    case PENDING_REFLECTIONS:
    case PENDING_REFLECTIONS_DELAY:
    case PENDING_REVERB:
    case PENDING_REVERB_DELAY:
        // A value set by hand becomes the base for the current size. With size 15 and a decay time
        // set to 4.0, a later size of 7.5 gives 2.0 if decay scaling is on.
        RefreshReferences();
        break;
    case PENDING_SIZE:
        // With none of the low five flag bits set, the size stays in m_Eax2 exactly as written and
        // is limited only when it is applied.
        if (m_Eax2.ulFlags & 0x1F)
        {
            Rescale();
        }
        break;
    }
}

// Returns the number of bytes written, or 0 for an unknown item, in which case pValue is
// untouched. The data comes from m_Eax2, so a caller reads back its latest write even before it is
// committed, and possibly outside the range the block would get.
ULONG CEaxListener::GetEax2Item(ULONG ulItem, void* pValue) const
{
    if (ulItem == EAX2_ITEM_ALL)
    {
        memcpy(pValue, &m_Eax2, sizeof(EAX2_LISTENER));
        return sizeof(EAX2_LISTENER);
    }
    if (ulItem < 2 || ulItem > EAX2_ITEM_FLAGS)
    {
        return 0;
    }
    memcpy(pValue, reinterpret_cast<const UCHAR*>(&m_Eax2) + (ulItem - 2) * 4, 4);
    return 4;
}

// Only marks fields as ready; no values move and the block is unchanged. The masks are combined
// with OR, so several commits before one apply add up.
void CEaxListener::CommitEax2()
{
    m_ulCommitted |= m_ulPending;
    m_ulPending = 0;
    m_ulResetCommitted |= m_ulResetPending;
    m_ulResetPending = 0;
}

// Must run after the block's air absorption is final, because it reads the clamped value there.
// With the flag set and -5.0, the limit is 20 x 10^-0.5, about 6.3; with 0 it stays 20.
void CEaxListener::DeriveHFLimit()
{
    m_pBlock->flDecayHFLimit = (m_Applied.ulFlags & EAX2_FLAG_DECAY_HF_LIMIT)
                                   ? 20.0f * Pow10(m_pBlock->flAirAbsorptionHF / 10.0f)
                                   : 20.0f;
}

// Values are read from m_Eax2 now, not at commit time, so a field written again after its commit
// is taken with the newer value. Fields without a committed bit keep their earlier value in
// m_Applied.
void CEaxListener::TakeCommitted(ULONG ulCommitted)
{
    for (ULONG i = 0; i < sizeof(EAX2_LISTENER) / 4; i++)
    {
        if (ulCommitted & (1u << i))
        {
            memcpy(reinterpret_cast<UCHAR*>(&m_Applied) + i * 4,
                   reinterpret_cast<const UCHAR*>(&m_Eax2) + i * 4, 4);
        }
    }
}

void CEaxListener::ApplyEax2()
{
    TakeCommitted(m_ulCommitted);
    ApplyCommitted();
}

// Takes over only the fields that were really committed, and then marks everything so that the
// block is written from m_Applied. Setting the full mask first would also pull in values that are
// still waiting for a commit.
void CEaxListener::ReapplyEax2()
{
    TakeCommitted(m_ulCommitted);
    m_ulCommitted = EAX2_PENDING_ALL;
    ApplyCommitted();
}

void CEaxListener::ApplyCommitted()
{
    ULONG c = m_ulCommitted;
    const EAX2_LISTENER& v = m_Applied;
    if (m_ulResetCommitted)
    {
        // Rebuilt from the committed values below (the all-parameters item commits every value).
        ResetBlock();
        m_ulResetCommitted = 0;
    }
    // The preset must come before the single parameters because it overwrites their block fields.
    // If environment 8 and a decay time of 4.0 are committed together, the block first gets 2.91
    // and then 4.0. The index is limited again because the all-parameters item stores the
    // environment unchecked.
    if (c & PENDING_ENVIRONMENT)
    {
        ULONG ulIndex = v.ulEnvironment < EAX_ENVIRONMENT_COUNT ? v.ulEnvironment : EAX_ENVIRONMENT_COUNT - 1;
        CopyPresetToBlock(g_aEax2Presets[ulIndex]);
    }
    // From here on each committed value is clamped on its way into the block only; m_Applied and
    // m_Eax2 keep what the caller wrote.
    if (c & PENDING_ROOM)
    {
        m_pBlock->lRoom = ClampLong(v.lRoom, -10000, 0);
        *m_pulBlockDirty |= BLOCK_ROOM;
    }
    if (c & PENDING_ROOM_HF)
    {
        m_pBlock->lRoomHF = ClampLong(v.lRoomHF, -10000, 0);
        *m_pulBlockDirty |= BLOCK_ROOM_HF;
    }
    if (c & PENDING_ROLLOFF)
    {
        m_pBlock->flRoomRolloffFactor = ClampFloat(v.flRoomRolloffFactor, 0.0f, 10.0f);
        *m_pulBlockDirty |= BLOCK_ROLLOFF;
    }
    if (c & PENDING_DECAY)
    {
        m_pBlock->flDecayTime = ClampFloat(v.flDecayTime, 0.1f, 20.0f);
        *m_pulBlockDirty |= BLOCK_DECAY;
    }
    if (c & PENDING_DECAY_HF_RATIO)
    {
        m_pBlock->flDecayHFRatio = ClampFloat(v.flDecayHFRatio, 0.1f, 2.0f);
        *m_pulBlockDirty |= BLOCK_DECAY_HF_RATIO;
    }
    if (c & PENDING_REFLECTIONS)
    {
        m_pBlock->lReflections = ClampLong(v.lReflections, -10000, 1000);
        *m_pulBlockDirty |= BLOCK_REFLECTIONS;
    }
    if (c & PENDING_REFLECTIONS_DELAY)
    {
        m_pBlock->flReflectionsDelay = ClampFloat(v.flReflectionsDelay, 0.0f, 0.3f);
        *m_pulBlockDirty |= BLOCK_REFLECTIONS_DELAY;
    }
    if (c & PENDING_REVERB)
    {
        m_pBlock->lReverb = ClampLong(v.lReverb, -10000, 2000);
        *m_pulBlockDirty |= BLOCK_REVERB;
    }
    if (c & PENDING_REVERB_DELAY)
    {
        m_pBlock->flReverbDelay = ClampFloat(v.flReverbDelay, 0.0f, 0.1f);
        *m_pulBlockDirty |= BLOCK_REVERB_DELAY;
    }
    if (c & PENDING_SIZE)
    {
        m_pBlock->flEnvironmentSize = SizeOrDefault(v.flEnvironmentSize);
        *m_pulBlockDirty |= BLOCK_SIZE;
    }
    if (c & PENDING_DIFFUSION)
    {
        m_pBlock->flDiffusion = ClampFloat(v.flEnvironmentDiffusion, 0.0f, 1.0f);
        *m_pulBlockDirty |= BLOCK_DIFFUSION;
    }
    if (c & PENDING_AIR_ABSORPTION)
    {
        m_pBlock->flAirAbsorptionHF = ClampFloat(v.flAirAbsorptionHF, -100.0f, 0.0f);
        *m_pulBlockDirty |= BLOCK_AIR_ABSORPTION;
    }
    // The environment counts here too, since its preset copy has just put the limit back to 20.0.
    if (c & (PENDING_AIR_ABSORPTION | PENDING_FLAGS | PENDING_ENVIRONMENT))
    {
        DeriveHFLimit();
        *m_pulBlockDirty |= BLOCK_FLAGS;
    }
    m_ulCommitted = 0;
    RefreshEax1View();
}

// Makes EAX 1.0 reads reflect what EAX 2.0 has applied, by turning the room level back into a
// linear volume: -1000 gives about 0.316. The EAX 1.0 environment number is left alone.
void CEaxListener::RefreshEax1View()
{
    m_Eax1.flVolume = Pow10(static_cast<float>(m_pBlock->lRoom) / 2000.0f);
    m_Eax1.flDecayTime = m_pBlock->flDecayTime;
    m_Eax1.flDamping = m_pBlock->flDecayHFRatio;
}

// Item 0 is the whole record and items 1 to 4 are its 4-byte fields in order; higher items are
// ignored. Values are stored as given, apart from the environment number in item 1, and reach the
// block in ApplyEax1.
void CEaxListener::SetEax1Item(ULONG ulItem, const void* pValue)
{
    if (ulItem == 0)
    {
        memcpy(&m_Eax1, pValue, sizeof(EAX1_LISTENER));
        m_ulEax1Changes |= 0xF;
    }
    else if (ulItem <= 4)
    {
        memcpy(reinterpret_cast<UCHAR*>(&m_Eax1) + (ulItem - 1) * 4, pValue, 4);
        m_ulEax1Changes |= 1u << (ulItem - 1);
    }
    if (ulItem == 1)
    {
        // The environment also brings the preset's decay time and damping.
        if (m_Eax1.ulEnvironment >= EAX_ENVIRONMENT_COUNT)
        {
            m_Eax1.ulEnvironment = EAX_ENVIRONMENT_COUNT - 1;
        }
        m_Eax1.flDecayTime = g_aEax1Presets[m_Eax1.ulEnvironment].values.flDecayTime;
        m_Eax1.flDamping = g_aEax1Presets[m_Eax1.ulEnvironment].values.flDecayHFRatio;
    }
}

// Returns the bytes written, or 0 for an unknown item. Item 0 is handled first, as ulItem - 1
// would wrap around for it.
ULONG CEaxListener::GetEax1Item(ULONG ulItem, void* pValue) const
{
    if (ulItem == 0)
    {
        memcpy(pValue, &m_Eax1, sizeof(EAX1_LISTENER));
        return sizeof(EAX1_LISTENER);
    }
    if (ulItem > 4)
    {
        return 0;
    }
    memcpy(pValue, reinterpret_cast<const UCHAR*>(&m_Eax1) + (ulItem - 1) * 4, 4);
    return 4;
}

// Writes the marked fields to the block and clears the mask, leaving the EAX 2.0 records as they
// are. The environment goes first so that volume, decay time and damping can replace the preset's
// values.
void CEaxListener::ApplyEax1()
{
    ULONG c = m_ulEax1Changes;
    if (c & 0x1)
    {
        // Needed although SetEax1Item limits item 1, because item 0 copies the environment without
        // a check.
        if (m_Eax1.ulEnvironment >= EAX_ENVIRONMENT_COUNT)
        {
            m_Eax1.ulEnvironment = EAX_ENVIRONMENT_COUNT - 1;
        }
        const EAX_PRESET& p = g_aEax1Presets[m_Eax1.ulEnvironment];
        CopyPresetToBlock(p);
        if (c == 0xF)
        {
            // The whole record: its own volume, decay time and damping follow.
        }
        else
        {
            // When only the environment was set, the record takes the preset's values so that
            // reads match the block: a room level of -602 reads as a volume of about 0.5.
            m_Eax1.flVolume = Pow10(static_cast<float>(p.values.lRoom) / 2000.0f);
            m_Eax1.flDecayTime = p.values.flDecayTime;
            m_Eax1.flDamping = p.values.flDecayHFRatio;
        }
    }
    if (c & 0x2)
    {
        float v = ClampFloat(m_Eax1.flVolume, 0.0f, 1.0f);
        // Silence is handled apart because it has no logarithm. Very small volumes are caught by
        // the clamp: 0.000001 would give -12000 and becomes -10000.
        m_pBlock->lRoom = v == 0.0f ? -10000 : ClampLong(MillibelsOf(v), -10000, 0);
        *m_pulBlockDirty |= BLOCK_ROOM;
    }
    if (c & 0x4)
    {
        m_pBlock->flDecayTime = ClampFloat(m_Eax1.flDecayTime, 0.1f, 20.0f);
        *m_pulBlockDirty |= BLOCK_DECAY;
    }
    if (c & 0x8)
    {
        // The lower bound is 0 here, while the EAX 2.0 path keeps the same block field at 0.1 or
        // above.
        m_pBlock->flDecayHFRatio = ClampFloat(m_Eax1.flDamping, 0.0f, 2.0f);
        *m_pulBlockDirty |= BLOCK_DECAY_HF_RATIO;
    }
    m_ulEax1Changes = 0;
}
