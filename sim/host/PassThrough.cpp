/*
 * Sends a compressed S/PDIF byte stream through the driver's wave filter and collects what the
 * simulated handset received, with helpers that load such a stream and look for it in the result.
 * PassThrough fills the pin before it runs, then alternates a millisecond of virtual time, a drain
 * of the endpoint and a refill of the pin. The handset's receive buffer is shared state, cleared
 * before the start and after each drain, so that bytes are collected once. Both the file check and
 * the comparison rest on the burst offsets.
 */
#include "PassThrough.h"

#include "Play.h"

#include "hvsim/Handset.h"

#include <ks.h>
#include <ksim.h>
#include <ksmedia.h>
#include <pcsim.h>
#include <portcls.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace hvhost
{
namespace
{

const uint32_t kRate = 48000;
const uint32_t kFrameBytes = 4;

// The first sink pin of the wave filter with a compressed S/PDIF range.
NTSTATUS OpenPassThroughPin(PDEVICE_OBJECT fdo, pcsim::Pin** pin)
{
    const PCFILTER_DESCRIPTOR* filter = pcsim::FilterDescriptor(fdo, "AA_Wave");
    if (!filter)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The compressed bytes travel in the space of 16-bit stereo PCM, so the sizes are those of
    // PCM: 2 channels x 2 bytes = 4 bytes a frame, and 48000 x 4 = 192000 bytes a second.
    KSDATAFORMAT_WAVEFORMATEX format = {};
    format.DataFormat.FormatSize = sizeof(format);
    format.DataFormat.SampleSize = kFrameBytes;
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    format.WaveFormatEx.wFormatTag = WAVE_FORMAT_DOLBY_AC3_SPDIF;
    format.WaveFormatEx.nChannels = 2;
    format.WaveFormatEx.nSamplesPerSec = kRate;
    format.WaveFormatEx.wBitsPerSample = 16;
    format.WaveFormatEx.nBlockAlign = kFrameBytes;
    format.WaveFormatEx.nAvgBytesPerSec = kRate * kFrameBytes;
    const ULONG i = pcsim::FindSinkPin(fdo, "AA_Wave", KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF);
    return i == ~0u ? STATUS_NOT_FOUND : pcsim::OpenPin(fdo, "AA_Wave", i, &format.DataFormat, pin);
}

} // namespace

int PassThrough(PDEVICE_OBJECT fdo, hvsim::SimHandset& handset, const std::vector<uint8_t>& input,
                const PassThroughOptions& opt, PassThroughResult* out)
{
    *out = PassThroughResult();
    pcsim::Pin* pin = nullptr;
    NTSTATUS status = OpenPassThroughPin(fdo, &pin);
    if (!NT_SUCCESS(status))
    {
        out->status = status;
        return 1;
    }
    const std::vector<uint8_t> zeros(4096, 0);
    size_t sent = 0;
    auto Feed = [&]() {
        // The guard bounds one call to 16 writes of at most 4096 bytes; a full buffer or a used-up
        // lead ends the loop sooner.
        for (int guard = 0; guard < 16; guard++)
        {
            ULONG allowed = ULONG(zeros.size());
            KSAUDIO_POSITION position = {};
            if (opt.leadBytes && NT_SUCCESS(pin->GetAudioPosition(&position)))
            {
                // The bytes written but not yet played. With leadBytes 4096 and 3000 bytes still
                // unplayed, 1096 more may be written; at or beyond the limit nothing is. If the
                // position cannot be read, the limit stays at 4096.
                const ULONGLONG lead = position.WriteOffset - position.PlayOffset;
                allowed = lead < opt.leadBytes ? ULONG(opt.leadBytes - lead) : 0;
            }
            if (!allowed)
                break;
            ULONG n =
                sent < input.size()
                    ? pin->Write(input.data() + sent, ULONG(std::min<size_t>(input.size() - sent, allowed)))
                    : pin->Write(zeros.data(), std::min<ULONG>(ULONG(zeros.size()), allowed));
            // sent has not changed since the choice above, so this test still tells input from
            // zeros; zeros are not counted.
            if (sent < input.size())
                sent += n;
            if (n == 0)
                break;
        }
    };
    handset.ClearReceived();
    Feed();
    status = pin->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status))
    {
        pin->Close();
        delete pin;
        out->status = status;
        return 1;
    }
    // Looked up only after the run state was accepted, because PlaybackEndpoint prefers an
    // endpoint whose alternate setting is active.
    out->endpoint = PlaybackEndpoint(handset);
    // A multichannel endpoint carries the stream in its first pair: that pair is what is kept.
    std::vector<uint8_t> pending;
    auto Drain = [&]() {
        const hvsim::Bytes& received = handset.Received(out->endpoint);
        const hvsim::EndpointInfo* active = handset.ActiveEndpoint(out->endpoint);
        // With eight channels a device frame is 16 bytes, of which the first 4 are kept. An
        // incomplete frame stays in pending until the next drain brings its rest.
        const size_t deviceFrame =
            active && active->channels > 2 ? size_t(active->channels) * 2 : kFrameBytes;
        pending.insert(pending.end(), received.begin(), received.end());
        handset.ClearReceived();
        size_t i = 0;
        for (; i + deviceFrame <= pending.size(); i += deviceFrame)
            out->received.insert(out->received.end(), pending.begin() + std::ptrdiff_t(i),
                                 pending.begin() + std::ptrdiff_t(i + kFrameBytes));
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(i));
    };

    // The input's length, the pause, and time for the pipe's requests in flight and a buffer of zeros.
    const unsigned inputMs = unsigned(input.size() * 1000 / (kRate * kFrameBytes));
    const unsigned totalMs = inputMs + opt.pauseForMs + 200;
    const bool tty = opt.progress && isatty(2);
    bool paused = false;
    unsigned pausedAt = 0;
    for (unsigned ms = 1; ms <= totalMs; ms++)
    {
        KsimRunFor(KSIM_MS(1));
        Drain();
        // paused stays true after the pause, so there is only one; a nonzero pausedAt marks the
        // time within it, when nothing is fed. Paused at 100 ms for 50 ms, the pin runs again at
        // 150.
        if (opt.pauseForMs && !paused && ms == opt.pauseAtMs)
        {
            status = pin->SetState(KSSTATE_PAUSE);
            paused = true;
            pausedAt = ms;
        }
        else if (paused && pausedAt && ms == pausedAt + opt.pauseForMs)
        {
            status = pin->SetState(KSSTATE_RUN);
            pausedAt = 0;
        }
        if (!NT_SUCCESS(status))
            break;
        if (!paused || !pausedAt)
            Feed();
        if (tty && ms % 50 == 0)
            std::fprintf(stderr, "\rPassing through %6.2f / %.2f s", ms / 1000.0, totalMs / 1000.0);
    }
    if (tty)
        std::fprintf(stderr, "\n");
    // The answer to the stop is not kept: status still holds the outcome of the last pause or run.
    pin->SetState(KSSTATE_STOP);
    pin->Close();
    delete pin;
    // What the pipe still had queued goes out.
    KsimRunFor(KSIM_MS(100));
    Drain();
    out->status = status;
    return NT_SUCCESS(status) ? 0 : 1;
}

// The two sync words 0xF872 and 0x4E1F are matched as stored, low byte first. Adding 4 to i,
// rather than subtracting it from the size, keeps streams shorter than four bytes from wrapping
// around.
std::vector<size_t> BurstOffsets(const std::vector<uint8_t>& s)
{
    std::vector<size_t> offsets;
    for (size_t i = 0; i + 4 <= s.size(); i += 2)
        if (s[i] == 0x72 && s[i + 1] == 0xF8 && s[i + 2] == 0x1F && s[i + 3] == 0x4E)
            offsets.push_back(i);
    return offsets;
}

// Whatever precedes the first burst is left out, so the silence before it may differ in length. An
// input of 6152 bytes with its first burst at 8 needs 6144 equal bytes from some burst in
// received; each burst there is tried, as the first may belong to something else.
size_t FindUnchanged(const std::vector<uint8_t>& received, const std::vector<uint8_t>& input)
{
    const std::vector<size_t> in = BurstOffsets(input);
    if (in.empty())
        return SIZE_MAX;
    const size_t first = in.front(), length = input.size() - first;
    for (size_t at : BurstOffsets(received))
        if (received.size() - at >= length && std::equal(input.begin() + std::ptrdiff_t(first), input.end(),
                                                         received.begin() + std::ptrdiff_t(at)))
            return at;
    return SIZE_MAX;
}

bool ReadSpdifFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
    {
        *error = "cannot open \"" + path + "\"";
        return false;
    }
    bytes->clear();
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes->insert(bytes->end(), buffer, buffer + n);
    // fread returns 0 both at the end and on an error, so the error flag is asked, and before the
    // file is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed)
    {
        *error = "cannot read \"" + path + "\" to its end";
        return false;
    }
    if (BurstOffsets(*bytes).empty())
    {
        *error =
            "\"" + path + "\" holds no IEC 61937 burst (make one with ffmpeg ... -c:a ac3 -f spdif FILE)";
        return false;
    }
    // Whole 16-bit stereo frames.
    bytes->resize((bytes->size() + kFrameBytes - 1) / kFrameBytes * kFrameBytes, 0);
    return true;
}

} // namespace hvhost
