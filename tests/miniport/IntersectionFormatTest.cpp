// Data-range intersection and format validation on a miniport whose wave filter has every pin kind.
#include "MiniportDoubles.h"

#include "../support/miniport_probe.h"

#include "WaveFilterTables.h"

#include <cstring>

namespace
{

// Runs the miniport alone, with no port driver, adapter start or device behind it. SetUp writes
// the few fields the wave descriptor depends on and builds it; the tests then call the
// intersection and format methods directly and change single fields through the probe.
class IntersectionFormatTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        KsimReset(KsimDeterministic);
        KsimSetViolationMode(KsimViolationRecord);
        PUNKNOWN pUnknown = nullptr;
        ASSERT_EQ(NewMainMiniport(&pUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
        m_pUnknown = pUnknown;
        IMiniportPrivate* p = nullptr;
        // The query adds a reference that is released at once. M is therefore a borrowed pointer,
        // kept alive by m_pUnknown until TearDown.
        pUnknown->QueryInterface(IID_IMiniportPrivate, reinterpret_cast<PVOID*>(&p));
        p->Release();
        // Holds because NewMainMiniport made the object; the cast also adjusts the interface
        // pointer to the start of the class.
        M = static_cast<CMainMiniport*>(p);
        // What the Init would set for a device with capture, S/PDIF output and eight channels.
        Probe().FunctionInfo().HasCapture = 1;
        Probe().NoDigitalWavePin() = 0;
        Probe().MaxChannels() = 8;
        // Comes after the fields above, as the pins and channel limits are built from them. Pin
        // relies on this descriptor.
        ASSERT_EQ(M->BuildWaveDescriptor(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Drops the last reference, so the miniport frees itself and the pool must then be empty.
        // M may not be used after this.
        m_pUnknown->Release();
        EXPECT_EQ(KsimPoolOutstandingBlocks(0), 0u) << KsimPoolReportText();
        EXPECT_EQ(KsimViolationCount(), 0u) << KsimViolationText();
    }

    ULONG Pin(ULONG ulKind) { return M->FindPin(Probe().Wave(), ulKind); }
    // The probe is a thin temporary, but its accessors give references into the miniport, so
    // assigning to them changes the real object.
    MiniportProbe Probe() const { return MiniportProbe(M); }

    CMainMiniport* M = nullptr;
    PUNKNOWN m_pUnknown = nullptr;
};

// A client's range with fixed lower bounds of 8 bits and 8000 Hz; the caller chooses the upper
// bounds and the channel limit.
KSDATARANGE_AUDIO ClientRange(const GUID& Sub, const GUID& Spec, ULONG ulChannels, ULONG ulBits = 16,
                              ULONG ulRate = 48000)
{
    return WaveAudioRange(Sub, Spec, ulChannels, 8, ulBits, 8000, ulRate);
}

// Each row asks one pin for a format, either as a size query, with a buffer one byte short or with
// one that fits. A successful result is then checked field by field for agreement between its
// sizes, rates and masks.
TEST_F(IntersectionFormatTest, IntersectionTable)
{
    const GUID& DS = KSDATAFORMAT_SPECIFIER_DSOUND;
    const GUID& WFX = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    const GUID& ANY = KSDATAFORMAT_SPECIFIER_WILDCARD;
    const GUID& PCM = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID& AC3 = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    // The successful extensible rows show the channel rule: 1 client channel gives 2, 4 gives mask
    // 0x33, 6 gives 0x3F, and 8 gives 0x63F. A client offering 12 is cut to the miniport's limit
    // of 8.
    struct Case
    {
        ULONG ulKind;
        const GUID* pSub;
        const GUID* pSpec;
        ULONG ulOutput; // 0: ask for the size; 1: one byte short; 2: the size
        ULONG ulClientChannels;
        NTSTATUS Expected;
        // The size reported with an overflow or a success; for the other errors it is 0 here and
        // not compared.
        ULONG ulSize;
        ULONG ulMask;
        ULONG ulChannels;
    } cases[] = {
        {WAVE_PIN_RENDER, &PCM, &WFX, 0, 2, STATUS_BUFFER_OVERFLOW, 104, 0, 0},
        {WAVE_PIN_RENDER, &PCM, &DS, 0, 2, STATUS_BUFFER_OVERFLOW, 90, 0, 0},
        {WAVE_PIN_RENDER, &PCM, &WFX, 1, 2, STATUS_BUFFER_TOO_SMALL, 0, 0, 0},
        {WAVE_PIN_RENDER, &PCM, &WFX, 2, 1, STATUS_SUCCESS, 104, 0x3, 2},
        {WAVE_PIN_RENDER, &PCM, &WFX, 2, 4, STATUS_SUCCESS, 104, 0x33, 4},
        {WAVE_PIN_RENDER, &PCM, &WFX, 2, 6, STATUS_SUCCESS, 104, 0x3F, 6},
        {WAVE_PIN_RENDER, &PCM, &WFX, 2, 8, STATUS_SUCCESS, 104, 0x63F, 8},
        {WAVE_PIN_RENDER, &PCM, &WFX, 2, 12, STATUS_SUCCESS, 104, 0x63F, 8},
        {WAVE_PIN_RENDER, &PCM, &DS, 2, 6, STATUS_SUCCESS, 90, 0, 6},
        {WAVE_PIN_RENDER, &AC3, &WFX, 0, 2, STATUS_INVALID_PARAMETER, 0, 0, 0},
        {WAVE_PIN_CAPTURE, &PCM, &WFX, 2, 2, STATUS_SUCCESS, 104, 0x3, 2},
        {WAVE_PIN_DIGITAL, &AC3, &WFX, 0, 2, STATUS_BUFFER_OVERFLOW, 82, 0, 0},
        {WAVE_PIN_DIGITAL, &AC3, &ANY, 0, 2, STATUS_BUFFER_OVERFLOW, 82, 0, 0},
        {WAVE_PIN_DIGITAL, &AC3, &DS, 0, 2, STATUS_BUFFER_OVERFLOW, 90, 0, 0},
        {WAVE_PIN_DIGITAL, &AC3, &DS, 2, 2, STATUS_SUCCESS, 90, 0, 2},
        {WAVE_PIN_DIGITAL, &PCM, &WFX, 0, 2, STATUS_NO_MATCH, 0, 0, 0},
        {WAVE_PIN_DIGITAL, &AC3, &KSDATAFORMAT_SPECIFIER_NONE, 0, 2, STATUS_NO_MATCH, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "kind " << c.ulKind << " output " << c.ulOutput << " channels "
                                        << c.ulClientChannels);
        KSDATARANGE_AUDIO client = ClientRange(*c.pSub, *c.pSpec, c.ulClientChannels);
        // The pin's side of the match: the digital pin brings its AC-3 range, the other kinds
        // render range 1.
        KSDATARANGE_AUDIO own =
            c.ulKind == WAVE_PIN_DIGITAL ? g_aWaveDigitalRanges[0] : Probe().RenderRange(1);
        // The 64-byte KSDATAFORMAT plus an 18-byte WAVEFORMATEX is 82, plus a 40-byte
        // WAVEFORMATEXTENSIBLE 104. The DirectSound form puts 8 more bytes before the plain wave
        // format: 64 + 8 + 18 = 90.
        const ULONG ulFull = *c.pSpec == DS ? 90 : (c.ulKind == WAVE_PIN_DIGITAL ? 82 : 104);
        // For a full size of 104 the three codes become 0, 103 and 104.
        const ULONG ulOutput = c.ulOutput == 0 ? 0 : c.ulOutput == 1 ? ulFull - 1 : ulFull;
        // Poisoned so that bytes the call left unwritten can be recognised at the end of the loop.
        std::vector<UCHAR> out(128, 0xCD);
        ULONG ulSize = 0;
        // A size query passes length 0 and a null buffer. It must answer with an overflow and the
        // size needed, while a buffer that is merely too short gets STATUS_BUFFER_TOO_SMALL.
        NTSTATUS s = M->DataRangeIntersection(Pin(c.ulKind), PKSDATARANGE(&client), PKSDATARANGE(&own),
                                              ulOutput, ulOutput ? out.data() : nullptr, &ulSize);
        EXPECT_EQ(s, c.Expected);
        if (c.Expected == STATUS_BUFFER_OVERFLOW)
        {
            EXPECT_EQ(ulSize, c.ulSize);
        }
        // Without success there is no format in the buffer to look at.
        if (c.Expected != STATUS_SUCCESS)
            continue;
        ASSERT_EQ(ulSize, c.ulSize);
        const KSDATAFORMAT* f = reinterpret_cast<const KSDATAFORMAT*>(out.data());
        EXPECT_EQ(f->FormatSize, c.ulSize);
        // The wave format starts at byte 72 in the DirectSound form and at 64 in the other two.
        const WAVEFORMATEX* w = reinterpret_cast<const WAVEFORMATEX*>(
            out.data() + (c.ulSize == 90 ? offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx) : 64));
        EXPECT_EQ(w->nChannels, c.ulChannels);
        // Six channels of 16 bits make a block of 12 bytes; the sample size and the byte rate must
        // follow from that same number.
        EXPECT_EQ(w->nBlockAlign, w->nChannels * w->wBitsPerSample / 8);
        EXPECT_EQ(f->SampleSize, w->nBlockAlign);
        EXPECT_EQ(w->nAvgBytesPerSec, w->nSamplesPerSec * w->nBlockAlign);
        // Only this size has a channel mask and a sub-format. Its cbSize of 22 is the 40 bytes of
        // the extensible format less the 18 of the plain one.
        if (c.ulSize == 104)
        {
            const WAVEFORMATEXTENSIBLE* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(w);
            EXPECT_EQ(w->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
            EXPECT_EQ(w->cbSize, 22);
            EXPECT_EQ(x->dwChannelMask, c.ulMask);
            EXPECT_EQ(x->SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        }
        // AC-3 travels as a stereo 16-bit stream: 4 bytes per frame at 48000 frames a second make
        // 192000 bytes a second.
        if (c.ulKind == WAVE_PIN_DIGITAL)
        {
            EXPECT_EQ(w->wFormatTag, WAVE_FORMAT_DOLBY_AC3_SPDIF);
            EXPECT_EQ(w->nSamplesPerSec, 48000u);
            EXPECT_EQ(w->nAvgBytesPerSec, 192000u);
            EXPECT_EQ(f->SampleSize, 4u);
        }
        // The result is whole: nothing of the poisoned buffer shows within it.
        for (ULONG i = 0; i < c.ulSize; ++i)
            ASSERT_NE(out[i], 0xCD) << "byte " << i;
    }
}

// The same kind of stereo PCM request succeeds on this pin in the table above, so only the open
// stream can cause the refusal.
TEST_F(IntersectionFormatTest, CapturePinMatchesNothingWhileACaptureStreamIsOpen)
{
    KSDATARANGE_AUDIO client = ClientRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2);
    UCHAR out[104];
    ULONG ulSize = 0;
    // Sets the state without opening a stream. It needs no reset, because SetUp makes a new
    // miniport for each test.
    Probe().SetCaptureStreamOpen(true);
    EXPECT_EQ(M->DataRangeIntersection(Pin(WAVE_PIN_CAPTURE), PKSDATARANGE(&client),
                                       PKSDATARANGE(&g_aWaveCaptureRanges[1]), sizeof(out), out, &ulSize),
              STATUS_NO_MATCH);
}

TEST_F(IntersectionFormatTest, ShortClientRangesAreRefused)
{
    KSDATARANGE_AUDIO client = ClientRange(KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2);
    // The channel and rate fields are still filled in behind the shortened size, so a refusal
    // shows that the size is checked and not just the values.
    client.DataRange.FormatSize = sizeof(KSDATARANGE); // no channel or rate fields
    // Large enough for the extensible format, so the error cannot come from the output buffer.
    UCHAR out[104];
    ULONG ulSize = 0;
    EXPECT_EQ(M->DataRangeIntersection(Pin(WAVE_PIN_RENDER), PKSDATARANGE(&client),
                                       PKSDATARANGE(&Probe().RenderRange(1)), sizeof(out), out, &ulSize),
              STATUS_INVALID_PARAMETER);
}

// A data format of a given size with its wave format where the size puts it.
std::vector<UCHAR> Format(ULONG ulSize, const GUID& Sub, USHORT usTag, ULONG ulChannels, ULONG ulRate,
                          ULONG ulBits, USHORT usCbSize = 0xFFFF)
{
    std::vector<UCHAR> b(128, 0); // a hostile size claims more than the buffer holds
    KSDATAFORMAT* f = reinterpret_cast<KSDATAFORMAT*>(b.data());
    // Stored as given, even if it does not match the buffer; the table uses this to claim sizes
    // from 0 to 0xFFFFFFFF.
    f->FormatSize = ulSize;
    f->MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f->SubFormat = Sub;
    // The size alone selects the form: 90 is DirectSound, with its wave format at 72, and any
    // other size is a plain wave format at 64.
    f->Specifier = ulSize == 90 ? KSDATAFORMAT_SPECIFIER_DSOUND : KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX* w = reinterpret_cast<WAVEFORMATEX*>(b.data() + (ulSize == 90 ? 72 : 64));
    w->wFormatTag = usTag;
    w->nChannels = USHORT(ulChannels);
    w->nSamplesPerSec = ulRate;
    w->wBitsPerSample = USHORT(ulBits);
    // Derived so that a case is wrong only in the field it names: 6 channels of 16 bits give 12.
    // Bad alignment is patched in by the test itself.
    w->nBlockAlign = USHORT(ulChannels * ulBits / 8);
    w->nAvgBytesPerSec = ulRate * w->nBlockAlign;
    // 0xFFFF means "choose the fitting length", 22 for the extensible tag and 0 otherwise. It
    // cannot be passed as a real length, so the oversized case uses 0xFFFE.
    w->cbSize = usCbSize != 0xFFFF ? usCbSize : (usTag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0);
    // Skipped when the stated size has no room for the extension, so an extensible tag in 82 bytes
    // keeps a zero sub-format.
    if (usTag == WAVE_FORMAT_EXTENSIBLE && ulSize >= 104)
    {
        WAVEFORMATEXTENSIBLE* x = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(w);
        x->Samples.wValidBitsPerSample = USHORT(ulBits);
        x->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
    return b;
}

// Checks both the verdict and the returned pointer for each format. The cases lie close to the
// limits, such as 192000 Hz accepted and 192001 Hz refused.
TEST_F(IntersectionFormatTest, ValidateFormatTable)
{
    const GUID& PCM = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID& AC3 = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    const USHORT X = WAVE_FORMAT_EXTENSIBLE;
    struct Case
    {
        const char* pszWhat;
        // Selects the stricter capture rules: of the capture cases, only 16-bit stereo at 44100 or
        // 48000 Hz passes, while render also takes 8 and 24 bits and up to 8 channels.
        BOOLEAN bCapture;
        std::vector<UCHAR> Data;
        NTSTATUS Expected;
    } cases[] = {
        {"render 16-bit stereo", FALSE, Format(82, PCM, 1, 2, 48000, 16), STATUS_SUCCESS},
        {"render extensible 5.1", FALSE, Format(104, PCM, X, 6, 44100, 16), STATUS_SUCCESS},
        {"render DirectSound", FALSE, Format(90, PCM, 1, 2, 22050, 8), STATUS_SUCCESS},
        {"render 24 bits at 192 kHz", FALSE, Format(104, PCM, X, 8, 192000, 24), STATUS_SUCCESS},
        {"render 8 channels of 8 bits", FALSE, Format(82, PCM, 1, 8, 48000, 8), STATUS_INVALID_PARAMETER},
        {"render 3 channels of 8 bits", FALSE, Format(82, PCM, 1, 3, 48000, 8), STATUS_SUCCESS},
        {"render 9 channels", FALSE, Format(104, PCM, X, 9, 48000, 16), STATUS_INVALID_PARAMETER},
        {"render 4999 Hz", FALSE, Format(82, PCM, 1, 2, 4999, 16), STATUS_INVALID_PARAMETER},
        {"render 192001 Hz", FALSE, Format(82, PCM, 1, 2, 192001, 16), STATUS_INVALID_PARAMETER},
        {"render 20 bits", FALSE, Format(82, PCM, 1, 2, 48000, 20), STATUS_INVALID_PARAMETER},
        {"render no channels", FALSE, Format(82, PCM, 1, 0, 48000, 16), STATUS_INVALID_PARAMETER},
        {"render float tag", FALSE, Format(82, PCM, 3, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {"capture 32000 Hz", TRUE, Format(82, PCM, 1, 2, 32000, 16), STATUS_INVALID_PARAMETER},
        {"capture 44100 Hz", TRUE, Format(82, PCM, 1, 2, 44100, 16), STATUS_SUCCESS},
        {"capture mono", TRUE, Format(82, PCM, 1, 1, 48000, 16), STATUS_INVALID_PARAMETER},
        {"capture extensible 48 kHz 16 bits", TRUE, Format(104, PCM, X, 2, 48000, 16), STATUS_SUCCESS},
        {"capture 96 kHz", TRUE, Format(82, PCM, 1, 2, 96000, 16), STATUS_INVALID_PARAMETER},
        {"capture 24 bits", TRUE, Format(104, PCM, X, 2, 48000, 24), STATUS_INVALID_PARAMETER},
        {"capture 192 kHz 32 bits", TRUE, Format(104, PCM, X, 2, 192000, 32), STATUS_INVALID_PARAMETER},
        {"capture 88200 Hz", TRUE, Format(82, PCM, 1, 2, 88200, 16), STATUS_INVALID_PARAMETER},
        {"capture 8 bits", TRUE, Format(82, PCM, 1, 2, 48000, 8), STATUS_INVALID_PARAMETER},
        {"AC-3 at 48 kHz", FALSE, Format(82, AC3, WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 16), STATUS_SUCCESS},
        {"AC-3 at 44.1 kHz", FALSE, Format(82, AC3, WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 44100, 16),
         STATUS_INVALID_PARAMETER},
        // Hostile sizes and lengths.
        {"size 0", FALSE, Format(0, PCM, 1, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {"size 81", FALSE, Format(81, PCM, 1, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {"size 83", FALSE, Format(83, PCM, 1, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {"size 0xFFFFFFFF", FALSE, Format(0xFFFFFFFF, PCM, 1, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {"extensible tag in 82 bytes", FALSE, Format(82, PCM, X, 2, 48000, 16), STATUS_INVALID_PARAMETER},
        {"extension longer than the format", FALSE, Format(104, PCM, X, 2, 48000, 16, 40),
         STATUS_INVALID_PARAMETER},
        {"extensible with a short extension", FALSE, Format(104, PCM, X, 2, 48000, 16, 4),
         STATUS_INVALID_PARAMETER},
        {"cbSize beyond an 82-byte format", FALSE, Format(82, PCM, 1, 2, 48000, 16, 0xFFFE),
         STATUS_INVALID_PARAMETER},
        {"DirectSound extension past the end", FALSE, Format(90, PCM, 1, 2, 48000, 16, 1),
         STATUS_INVALID_PARAMETER},
    };
    // A block alignment that disagrees with channels and bits.
    std::vector<UCHAR> bad = Format(82, PCM, 1, 2, 48000, 16);
    // Stereo at 16 bits needs 4, and every other field keeps its valid value.
    reinterpret_cast<WAVEFORMATEX*>(bad.data() + 64)->nBlockAlign = 3;
    // A wrong sub-format inside the extensible format.
    std::vector<UCHAR> sub = Format(104, PCM, X, 2, 48000, 16);
    // The tag, sizes and outer sub-format still say PCM, so only a check of the inner sub-format
    // can refuse this one.
    reinterpret_cast<WAVEFORMATEXTENSIBLE*>(sub.data() + 64)->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // Copied to a vector so that the two patched formats can join the table.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({"block alignment 3", FALSE, bad, STATUS_INVALID_PARAMETER});
    all.push_back({"float inside extensible", FALSE, sub, STATUS_INVALID_PARAMETER});
    for (Case& c : all)
    {
        SCOPED_TRACE(c.pszWhat);
        // Neither null nor a real address, so a null after a refusal must have been written by the
        // call.
        PWAVEFORMATEX pWave = reinterpret_cast<PWAVEFORMATEX>(1);
        NTSTATUS s = M->ValidateFormat(c.bCapture, reinterpret_cast<PKSDATAFORMAT>(c.Data.data()), &pWave);
        EXPECT_EQ(s, c.Expected);
        const ULONG ulOffset = reinterpret_cast<KSDATAFORMAT*>(c.Data.data())->FormatSize == 90 ? 72 : 64;
        // On success the pointer leads into the caller's own data, at byte 64 or 72, and so is
        // valid only as long as that data.
        EXPECT_EQ(reinterpret_cast<PUCHAR>(pWave), NT_SUCCESS(s) ? c.Data.data() + ulOffset : nullptr);
    }
    // Eight channels passed in the table under a limit of 8. The wave descriptor is not rebuilt
    // here, so the refusal shows that validation reads the current limit.
    Probe().MaxChannels() = 6;
    std::vector<UCHAR> eight = Format(104, PCM, X, 8, 48000, 16);
    PWAVEFORMATEX pWave = nullptr;
    EXPECT_EQ(M->ValidateFormat(FALSE, reinterpret_cast<PKSDATAFORMAT>(eight.data()), &pWave),
              STATUS_INVALID_PARAMETER);
}

// Three inputs decide the output format: the mode picks the rate or an encoded format, the mask
// can cancel the encoded one, and the speaker configuration sets the channel count for PCM.
TEST_F(IntersectionFormatTest, OutputFormatFollowsSpdifModeAndSpeakers)
{
    struct Case
    {
        // Modes 0, 2, 64 and 128 give 48000, 44100, 96000 and 192000 Hz. Mode 16 gives AC-3 and 32
        // gives DTS, unless the mask holds the same bit; then the output is PCM again.
        UCHAR bMode, bMask;
        // The configuration is not a channel count: 7 gives 8 channels, 3 and 5 both give 4, and
        // 19 gives 6. A value with upper bits set, as in the 20 case, is handed back whole.
        ULONG ulSpeakers;
        USHORT usTag, usChannels;
        // For PCM the speakers come back unchanged. For AC-3 and DTS the result is 6 whatever was
        // configured, although the stream itself has 2 channels.
        ULONG ulRate, ulSpeakersOut;
    } cases[] = {
        {0, 0, 4, WAVE_FORMAT_PCM, 2, 48000, 4},
        {2, 0, 4, WAVE_FORMAT_PCM, 2, 44100, 4},
        {64, 0, 6, WAVE_FORMAT_PCM, 6, 96000, 6},
        {128, 0, 7, WAVE_FORMAT_PCM, 8, 192000, 7},
        {0, 0, 3, WAVE_FORMAT_PCM, 4, 48000, 3},
        {0, 0, 5, WAVE_FORMAT_PCM, 4, 48000, 5},
        {0, 0, 19, WAVE_FORMAT_PCM, 6, 48000, 19},
        {0, 0, 20 | (0x12 << 16), WAVE_FORMAT_PCM, 6, 48000, 20 | (0x12 << 16)},
        {0, 0, 1, WAVE_FORMAT_PCM, 2, 48000, 1},
        {16, 0, 4, WAVE_FORMAT_DOLBY_AC3_SPDIF, 2, 48000, 6},
        {16, 16, 4, WAVE_FORMAT_PCM, 2, 48000, 4},
        {32, 0, 4, WAVE_FORMAT_DTS, 2, 48000, 6},
        {32, 32, 6, WAVE_FORMAT_PCM, 6, 48000, 6},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << int(c.bMode) << "/" << int(c.bMask) << "/" << c.ulSpeakers);
        // All three inputs are written in every round, so no case depends on the one before it.
        Probe().SpdifMode() = c.bMode;
        Probe().SpdifMask() = c.bMask;
        Probe().SpeakerConfig().SpeakerConfig = c.ulSpeakers;
        WAVEFORMATEX f;
        // Filled with a pattern so that the checks for 16 bits and a cbSize of 0 hold only if the
        // call wrote those fields.
        std::memset(&f, 0xCD, sizeof(f));
        ULONG ulSpeakers = 0;
        M->GetOutputFormat(&f, &ulSpeakers);
        EXPECT_EQ(f.wFormatTag, c.usTag);
        EXPECT_EQ(f.nChannels, c.usChannels);
        EXPECT_EQ(f.nSamplesPerSec, c.ulRate);
        EXPECT_EQ(f.wBitsPerSample, 16);
        EXPECT_EQ(f.cbSize, 0);
        EXPECT_EQ(ulSpeakers, c.ulSpeakersOut);
    }
}

} // namespace
