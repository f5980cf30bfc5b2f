// Real-time DTS Coherent Acoustics core encoder: 512 frames of 5.1 PCM at 48 kHz in, one IEC 61937 burst of
// 2,048 bytes (a 2,031-byte core frame behind the burst preamble) out.
#pragma once

#include "PoolTag.h"

#include <ntddk.h>

#define DTS_ENCODER_POOL_TAG PoolTag("DTSE")
#define DTS_FRAMES_PER_BURST 512
#define DTS_BURST_BYTES 2048
#define DTS_FRAME_BYTES 2031
#define DTS_FRAME_WORDS 510 // 32-bit words of the frame the burst carries
#define DTS_CHANNELS 6      // planes C, L, R, Ls, Rs, LFE
#define DTS_PRIMARY_CHANNELS 5
#define DTS_SUBBANDS 32
#define DTS_VQ_START 30
#define DTS_PREDICTED_BANDS 15
#define DTS_SAMPLES_PER_BAND 16
#define DTS_LFE_SAMPLES 8

// The stream-level parameters of the core frame header.
struct DTS_PARAMETERS
{
    ULONG ulAmode;      // channel arrangement: 9 is C L R SL SR
    ULONG ulChannels;   // primary channels for ulAmode
    ULONG ulSubbands;   // per channel
    ULONG ulVqStart;    // first subband coded by vector quantisation
    ULONG ulSfreq;      // 13: 48 kHz
    ULONG ulRate;       // nominal rate code
    ULONG ulFrameBytes; // FSIZE + 1
    ULONG ulLff;        // 2: LFE decimated by 64
    ULONG ulPcmr;       // source resolution code: 0 16-bit, 2 20-bit, 6 24-bit
};

class CDtsEncoder
{
  public:
    // Allocates (non-paged, zero-filled) and constructs an encoder for the given source bits per sample;
    // null when the pool is exhausted. Runs its floating-point set-up inside the driver's save pair.
    static CDtsEncoder* Create(ULONG ulSourceBits);
    static VOID Destroy(CDtsEncoder* pEncoder);

    // pInput: 512 interleaved frames L, R, C, LFE, Ls, Rs; 16-bit samples for a source of 16 bits or fewer,
    // 32-bit containers (24 significant bits in the upper part) otherwise. pOutput: 2,048 bytes.
    // Floating point is used only inside the driver's save pair; a failed save writes a zero burst.
    VOID EncodeBurst(const VOID* pInput, PUCHAR pOutput);

    const ULONG* Frame() const { return m_aulFrame; }
    ULONG RepackCount() const { return m_ulRepacks; }
    const DTS_PARAMETERS& Parameters() const { return m_Params; }
    // Bits the last frame used (at most 8 x 2,031).
    ULONG FrameBits() const { return m_ulFrameBits; }

  protected:
    explicit CDtsEncoder(ULONG ulSourceBits);
    virtual ~CDtsEncoder() = default;
    // Called after each packing pass, before the search for the sync word (a seam for checking the repack).
    virtual VOID OnPacked(ULONG* pWords, ULONG ulWords)
    {
        UNREFERENCED_PARAMETER(pWords);
        UNREFERENCED_PARAMETER(ulWords);
    }

  private:
    struct BitWriter;

    VOID SetDefaults(ULONG ulType, ULONG ulLfe, ULONG ulSourceBits);
    VOID WriteHeader();
    VOID LoadPlanes(const VOID* pInput);
    VOID Analyse();
    VOID ChooseModes();
    VOID Predict(ULONG ulCh, ULONG ulBand);
    VOID EncodeLfe();
    VOID AllocateBits();
    LONG SideBits() const;
    VOID Quantise();
    VOID QuantiseBand(ULONG ulCh, ULONG ulBand);
    VOID Pack();
    BOOLEAN EmulatesSync() const;
    BOOLEAN SwitchOneBandToTransient();
    VOID FitAfterRepack();
    VOID WriteBurst(PUCHAR pOutput) const;
    ULONG ScaleIndex(float fRms) const;
    ULONG NextRandom();

    // Frame being built; bits packed most significant first into each word.
    ULONG m_aulFrame[512];
    ULONG m_ulHeaderWord; // word and bit position where the header ends
    ULONG m_ulHeaderBit;
    ULONG m_ulFrameBits;
    ULONG m_ulRepacks;
    ULONG m_ulRandom; // the encoder's own generator for the high-frequency VQ indices
    ULONG m_ulSourceBits;
    float m_afMidpoint[127];         // means of neighbouring scale-factor entries
    float m_afCos[DTS_SUBBANDS][64]; // analysis modulation
    LONG m_alPlane[DTS_CHANNELS][DTS_FRAMES_PER_BURST];
    // Analysis history: each channel's last 512 input samples twice over, so a window is one straight run.
    float m_afHistory[DTS_PRIMARY_CHANNELS][1024];
    ULONG m_ulHistoryPos;
    float m_afSubband[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][DTS_SAMPLES_PER_BAND];
    float m_afPrevTail[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][4]; // last analysis samples of the previous frame
    float m_afEnergy[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    float m_afRms[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][2];
    ULONG m_aulScale[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][2];
    UCHAR m_aucTmode[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    UCHAR m_aucPmode[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    USHORT m_ausPvq[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    UCHAR m_aucAbits[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    USHORT m_ausHfVq[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS];
    LONG m_alCode[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][DTS_SAMPLES_PER_BAND];
    LONG m_alHistory[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][4];      // reconstructed samples, newest first
    LONG m_alHistorySaved[DTS_PRIMARY_CHANNELS][DTS_SUBBANDS][4]; // as the frame began, for a repack
    float m_afLfeState[3][2];
    LONG m_alLfe[DTS_LFE_SAMPLES];
    ULONG m_ulLfeScale;
    DTS_PARAMETERS m_Params;
};
