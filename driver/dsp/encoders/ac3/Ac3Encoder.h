#pragma once

// Real-time AC-3 encoder: one 640 kbit/s frame (1,280 16-bit words at 48 kHz) per six blocks of 256 samples,
// 3/2 channels with LFE or 2/0. Called from its stream in the timer DPC with the floating-point state saved.

#include <ntddk.h>

#include <ipps.h>

#define AC3_COMMAND_ENCODE_BLOCK 18
#define AC3_COMMAND_RECORD_SIGNATURE 10
#define AC3_STATUS_BASE 0x146
#define AC3_BLOCK_SAMPLES 256
#define AC3_BLOCKS_PER_FRAME 6
#define AC3_INPUT_CHANNELS 6 // L, C, R, Ls, Rs, LFE
#define AC3_FRAME_WORDS 1280
#define AC3_OUTPUT_RING_BYTES 12288

// Configuration word.
#define AC3_CONFIG_ACMOD(w) ((w)&7)
#define AC3_CONFIG_LFEON(w) (((w) >> 3) & 1)
#define AC3_CONFIG_FSCOD(w) (((w) >> 12) & 3)
// Second configuration word.
#define AC3_CONFIG2_DIALNORM(w) ((w)&31)
#define AC3_CONFIG2_DSURMOD(w) (((w) >> 5) & 3)
#define AC3_CONFIG2_BANDWIDTH(w) (((w) >> 7) & 15)

// Configuration errors, in the status word of the block-0 call that refused them.
enum AC3_ENCODER_ERROR
{
    AC3_ERROR_NONE = 0,
    AC3_ERROR_ACMOD = 1,
    AC3_ERROR_FSCOD = 2,
    AC3_ERROR_SIDE_INFO = 3,
    AC3_ERROR_DSURMOD = 4,
    AC3_ERROR_DIALNORM = 5,
    AC3_ERROR_BANDWIDTH = 6,
};

// Written by the stream before every call; the encoder feeds back WordsWritten and BlockIndex.
struct AC3_ENCODE_COMMAND
{
    ULONG Signature;                 // AC3_COMMAND_RECORD_SIGNATURE
    const double* const* ppChannels; // six channel pointers, L, C, R, Ls, Rs, LFE
    const ULONG* pStrides;           // six strides in samples; 0 = channel absent (silence)
    const ULONG* pReserved;          // six zero words
    ULONG Config;                    // acmod, lfeon, fscod
    USHORT* pOutput;                 // start of the frame's words
    ULONG WordsWritten;              // words of this frame written so far
    ULONG Zero[2];
    ULONG Config2;    // dialnorm, dsurmod, bandwidth setting
    ULONG BlockIndex; // 0..5
};

struct AC3_ENCODE_RESULT
{
    ULONG Status;             // (error << 16) | AC3_STATUS_BASE, or 0xFFFFFFFF for an unknown command
    const ULONG* pStateWords; // 13, words of this block, output position, words of the frame so far
    ULONG BlockSwitch;        // bit c set when coded channel c used short blocks in this block
};

class CAc3Encoder
{
  public:
    // PASSIVE_LEVEL: selects the kit variant and creates the kit's transform and filter objects.
    CAc3Encoder();
    // Frees the kit objects; the owner calls it before freeing the encoder.
    VOID Release();

    AC3_ENCODE_RESULT EncodeCommand(ULONG ulCommand, AC3_ENCODE_COMMAND* pCommand);

    // Frame layout the stream and tools rely on.
    static ULONG Crc16(const USHORT* pWords, ULONG ulCount, ULONG ulCrc = 0);

    AC3_ENCODE_COMMAND m_Command;
    DECLSPEC_ALIGN(16) double m_Input[AC3_INPUT_CHANNELS * AC3_BLOCK_SAMPLES]; // interleaved block
    DECLSPEC_ALIGN(16) UCHAR m_OutputRing[AC3_OUTPUT_RING_BYTES];              // two halves
    PUCHAR m_pCurrentHalf;

  private:
    struct Channel
    {
        double DcState;
        DECLSPEC_ALIGN(16) double Overlap[AC3_BLOCK_SAMPLES];
        DECLSPEC_ALIGN(16) double Coef[AC3_BLOCK_SAMPLES];
        double Peak[3]; // last whole-block, half and quarter peak of the previous block
        double RefEnergy;
        double PendingEnergy; // this block's energy
        BOOLEAN PrevShort;
        BOOLEAN Short;
        BOOLEAN Strong;
        BOOLEAN Dither;
        UCHAR ExpStrategy; // 1 D15, 2 D25, 3 D45
        USHORT EndBin;
        USHORT Groups;
        SHORT Exp[AC3_BLOCK_SAMPLES];      // per bin, as transmitted
        SHORT GroupExp[AC3_BLOCK_SAMPLES]; // one per exponent group
        // Per bin up to a whole vector past the end: the PSD (below any mask past the end) and its band's
        // masking curve, so the offset search works on bins without looking up their band.
        DECLSPEC_ALIGN(16) SHORT Psd[AC3_BLOCK_SAMPLES];
        DECLSPEC_ALIGN(16) SHORT BinMask[AC3_BLOCK_SAMPLES];
        SHORT Mask[50];
        UCHAR Bap[AC3_BLOCK_SAMPLES];
        ULONG Grouped[3];          // mantissas of bap 1, 2 and 4 under the current offset
        ULONG SingleBits;          // bits of the other mantissas
        IppsIIRState_64f* pFilter; // high-pass of the transient detector; the last slot's is the LFE low-pass
    };

    VOID ResetHistory();
    ULONG ParseConfig(ULONG ulConfig, ULONG ulConfig2);
    VOID RemoveDc(const AC3_ENCODE_COMMAND* pCommand);
    VOID AnalyseChannel(ULONG c, BOOLEAN bLfe);
    VOID DetectTransient(Channel& ch, const double* pBlock);
    VOID Transform(Channel& ch, const double* pBlock);
    VOID Dct4(const double* pIn, ULONG ulPoints, double* pOut, ULONG ulOutStride);
    VOID ComputeExponents(Channel& ch);
    VOID ComputeMask(Channel& ch);
    VOID ApplyOffset(Channel& ch, LONG lOffset);
    static VOID Addresses(const Channel& ch, LONG lOffset, ULONG ulVector, USHORT* pAddress);
    ULONGLONG OffsetCost(const Channel& ch, LONG lOffset) const;
    VOID BuildAddressCost();
    ULONG MantissaBits() const;
    ULONG SideInfoBits(ULONG ulBlock) const;
    VOID SearchOffset(LONG lBudget);
    VOID WriteBlock(ULONG ulBlock, LONG lBudget);
    VOID WriteMantissas();
    VOID FinishFrame(ULONG ulBlock);
    VOID PadFrame();

    VOID PutBits(ULONG ulValue, ULONG ulBits);
    VOID FlushWord();
    ULONG BitPosition() const { return m_ulWordPos * 16 + m_ulBitCount; }

    BOOLEAN m_bStarted;
    ULONG m_ulConfigError;
    ULONG m_ulAcmod;
    ULONG m_ulLfeOn;
    ULONG m_ulDialnorm;
    ULONG m_ulDsurmod;
    ULONG m_ulChannels;                     // full-bandwidth channels
    UCHAR m_InputIndex[AC3_INPUT_CHANNELS]; // coded channel -> input channel
    LONG m_lShare[AC3_BLOCKS_PER_FRAME];
    LONG m_lCarry;
    ULONG m_ulSnr; // 16 csnroffst + fsnroffst of the current block
    ULONG m_ulSkipBytes;

    Channel m_Channels[AC3_INPUT_CHANNELS]; // coded order, LFE last

    // Bit writer.
    USHORT* m_pOut;
    ULONG m_ulWordPos;
    ULONG m_ulAccumulator;
    ULONG m_ulBitCount;
    ULONG m_StateWords[4];
    ULONG m_ulCrc1Step; // x^-(16 * 798 + 16) modulo the generator: turns the CRC of words 2..799 into crc1
    BOOLEAN m_bCrc1Done;

    // The mantissa codes of the current block in bitstream order (a group's code sits at its first mantissa,
    // groups span channels), and the packed price of each bit-allocation address: bits of the single
    // mantissas in bits 0-23, mantissas of bap 1, 2 and 4 in bits 24-35, 36-47 and 48-59.
    USHORT m_CodeValue[AC3_INPUT_CHANNELS * AC3_BLOCK_SAMPLES];
    UCHAR m_CodeBits[AC3_INPUT_CHANNELS * AC3_BLOCK_SAMPLES];
    USHORT m_GroupList[4][AC3_INPUT_CHANNELS * AC3_BLOCK_SAMPLES + 1]; // codes of bap 1, 2, 4 and the rest
    USHORT m_Words[AC3_FRAME_WORDS + 1]; // a block's whole mantissa words, from slot 1
    ULONGLONG m_AddressCost[64];
    // Two log-additions of the same PSD p to a sum a, by a - p from -kLogAddTwiceLow on: the result less p.
    static constexpr LONG kLogAddTwiceLow = 1024, kLogAddTwiceHigh = 4096;
    SHORT m_LogAddTwice[kLogAddTwiceLow + kLogAddTwiceHigh];

    IppsFFTSpec_C_64fc* m_pFft64;
    IppsFFTSpec_C_64fc* m_pFft128;
    DECLSPEC_ALIGN(16) Ipp64fc m_FftIn[128];
    DECLSPEC_ALIGN(16) Ipp64fc m_FftOut[128];
    DECLSPEC_ALIGN(16) double m_Work[512];
    DECLSPEC_ALIGN(16) double m_Block[AC3_INPUT_CHANNELS][AC3_BLOCK_SAMPLES]; // after DC removal, coded order
};

// Allocates (non-paged, tag 'PcNw') and constructs an encoder at PASSIVE_LEVEL; null when pool is exhausted.
CAc3Encoder* CreateAc3Encoder();
// Releases the kit objects and frees the encoder.
VOID DeleteAc3Encoder(CAc3Encoder* pEncoder);
