// The driver's WAV parser and its buffered playback: any file is opened for reading or refused; an opened
// file plays exactly the bytes of its data chunk in whole frames, never a byte past it or outside the file,
// then silence; the voice recorder that plays it into the capture takes it or refuses it cleanly. No pool
// block is left and no rule of the kernel is broken.
//
// Input: the file's bytes.
#include "FeatureObjects.h"
#include "FuzzSupport.h"
#include "WaveFile.h"

#include <ksim.h>

#include <cstring>

namespace
{
const char16_t kPath[] = u"\\??\\C:\\in.wav";

void Dispatch(CKernelFile* pFile, uint8_t* pOut, ULONG n)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    pFile->ReadBuffered(pOut, n);
    KeLowerIrql(old);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    KsimReset(KsimDeterministic);
    static const std::string strSandbox = FuzzScratchFolder("wavefile");
    KsimSetSandboxRoot(strSandbox.c_str());
    char szHost[1024];
    HV_FUZZ_CHECK(KsimSandboxPath(reinterpret_cast<PCWSTR>(kPath), szHost, sizeof szHost), "no sandbox path");
    FILE* f = std::fopen(szHost, "wb");
    HV_FUZZ_CHECK(f, "cannot write %s", szHost);
    std::fwrite(pData, 1, uSize, f);
    std::fclose(f);

    PDRIVER_OBJECT pDriver = KsimCreateDriverObject(reinterpret_cast<PCWSTR>(u"\\Driver\\wavefile"));
    PDEVICE_OBJECT pDevice = nullptr;
    HV_FUZZ_CHECK(IoCreateDevice(pDriver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pDevice) ==
                      STATUS_SUCCESS,
                  "device");
    {
        CWaveFile* pFile = new (NonPagedPool, 'zzuF') CWaveFile(pDevice);
        WAVE_FILE_FORMAT Format;
        if (NT_SUCCESS(pFile->OpenWave(reinterpret_cast<PCWSTR>(kPath), FALSE, &Format)))
        {
            const ULONGLONG ullStart = pFile->DataStart(), ullEnd = pFile->DataEnd();
            HV_FUZZ_CHECK(ullStart >= 20 && ullStart <= ullEnd && ullEnd <= uSize, "data %llu..%llu of %zu",
                          (unsigned long long)ullStart, (unsigned long long)ullEnd, uSize);
            const ULONG ulAlign = Format.Format.nBlockAlign;
            HV_FUZZ_CHECK(ulAlign <= 1 || (ullEnd - ullStart) % ulAlign == 0, "a part frame");
            HV_FUZZ_CHECK(pFile->BufferSize() <= WAVE_FILE_MAX_BUFFER || pFile->BufferSize() == 24000,
                          "buffer %u", pFile->BufferSize());
            // A bounded stretch: the data (at most a few buffers) and some silence after it.
            const size_t uWant = size_t(ullEnd - ullStart < 200000 ? ullEnd - ullStart : 200000) + 3000;
            std::vector<uint8_t> out(uWant, 0xEE);
            {
                for (size_t at = 0; at < uWant; at += 960)
                {
                    Dispatch(pFile, out.data() + at, ULONG(uWant - at < 960 ? uWant - at : 960));
                    KsimRunFor(KSIM_MS(20));
                }
                for (size_t i = 0; i < uWant; i++)
                {
                    const uint64_t ullAt = ullStart + i;
                    const uint8_t expected = ullAt < ullEnd ? pData[ullAt] : 0;
                    HV_FUZZ_CHECK(out[i] == expected, "byte %zu of the playback", i);
                }
            }
            pFile->Finish();
        }
        pFile->Close();
        delete pFile;
    }
    {
        // The voice recorder's playback open: a format it plays, or a refusal with nothing open.
        CVoiceRecorder Recorder(nullptr, pDevice, 1);
        VOICE_RECORDER_BLOCK b{};
        b.Command = 1;
        b.Recorder = 1;
        std::memcpy(b.Path, kPath, sizeof kPath);
        const NTSTATUS status = Recorder.Init(&b, sizeof b);
        HV_FUZZ_CHECK(NT_SUCCESS(status) == bool(Recorder.IsOpen()), "open state");
        if (Recorder.IsOpen())
        {
            const USHORT usChannels = Recorder.FileFormat().Format.nChannels;
            HV_FUZZ_CHECK(usChannels == 1 || usChannels == 2, "channels %u", usChannels);
            std::vector<uint8_t> block(1924);
            for (int i = 0; i < 10; i++)
            {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                Recorder.Process(block.data(), ULONG(block.size() - 4 * (i % 2)));
                KeLowerIrql(old);
                KsimRunFor(KSIM_MS(10));
            }
        }
        Recorder.Close();
    }
    IoDeleteDevice(pDevice);
    KsimDeleteDriverObject(pDriver);
    HV_FUZZ_CHECK(KsimPoolOutstandingBlocks(0) == 0, "%s", KsimPoolReportText().c_str());
    HV_FUZZ_CHECK(KsimViolationCount() == 0, "%s", KsimViolationText().c_str());
    return 0;
}
