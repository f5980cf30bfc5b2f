// The stereo virtualiser's filter-table file: any file is loaded whole or refused whole, and a loaded one
// builds the filters of every room and rate its headers name and plays a block through each, without a pool
// block left behind, a rule of the kernel broken or a sample that is not finite.
//
// Input: one byte of options (bit 0: the rest is the whole file as stored; otherwise the rest is the
// unscrambled tables, which the target scrambles and puts at the tables' offset), then the bytes.
#include "FuzzSupport.h"

#include "EngineSettings.h"
#include "FilterTableFormat.h"
#include "output/FilterTableLoader.h"
#include "output/StereoVirtualizer.h"

#include <ksim.h>

#include <cmath>

namespace
{
// One block of 512 frames of a fixed pattern on every plane; the left and right planes must stay finite.
void Play(CStereoVirtualizer* pVirtualizer)
{
    static float afData[8][512];
    float* pp[8];
    for (int c = 0; c < 8; c++)
    {
        for (int i = 0; i < 512; i++)
            afData[c][i] = static_cast<float>(((i * 7919 + c * 104729) % 65535) - 32767);
        pp[c] = afData[c];
    }
    pVirtualizer->Process(pp, 512);
    for (int e = 0; e < 2; e++)
        for (int i = 0; i < 512; i++)
            HV_FUZZ_CHECK(std::isfinite(afData[e][i]), "plane %d frame %d is %g", e, i, afData[e][i]);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize)
{
    CFuzzInput in(pData, uSize);
    const uint8_t uOptions = in.U8();
    std::vector<uint8_t> file = in.Rest();
    if (!(uOptions & 1))
    {
        CFilterTableScrambler stream;
        stream.Apply(file.data(), file.size());
        std::vector<uint8_t> filler(FILTER_TABLE_OFFSET);
        for (std::size_t i = 0; i < filler.size(); i++)
            filler[i] = static_cast<uint8_t>(i * 7);
        file.insert(file.begin(), filler.begin(), filler.end());
    }

    KsimReset(KsimDeterministic);
    static const std::string strSandbox = FuzzScratchFolder("filtertable");
    KsimSetSandboxRoot(strSandbox.c_str());
    WriteSandboxFile(u"\\SystemRoot\\System\\HviFltr.dll", file);

    CEngineSettings* pSettings = CEngineSettings::Create(nullptr);
    HV_FUZZ_CHECK(pSettings, "no settings block");
    CFilterTableLoader* pLoader = new CFilterTableLoader();
    HV_FUZZ_CHECK(pLoader, "no loader");
    const UCHAR* apBlocks[FILTER_TABLE_BLOCKS];
    if (pLoader->LoadFromFile("HviFltr.dll"))
    {
        HV_FUZZ_CHECK(pLoader->CopyTables(apBlocks), "loaded without tables");
        unsigned long long ullTotal = 0;
        for (ULONG i = 0; i < FILTER_TABLE_BLOCKS; i++)
        {
            HV_FUZZ_CHECK(apBlocks[i], "block %lu missing", static_cast<unsigned long>(i));
            const ULONG ulSize = FilterBlockSize(apBlocks[i]);
            HV_FUZZ_CHECK(ulSize >= FILTER_TABLE_HEADER && ulSize <= FILTER_TABLE_MAX_BLOCK, "block size %lu",
                          static_cast<unsigned long>(ulSize));
            ullTotal += ulSize;
        }
        HV_FUZZ_CHECK(FILTER_TABLE_OFFSET + ullTotal <= file.size(), "blocks past the file's end");

        // As the engine makes it: the transform and room 1 at 48 kHz in a floating-point save.
        CStereoVirtualizer* pVirtualizer = new CStereoVirtualizer(pLoader, nullptr, pSettings);
        HV_FUZZ_CHECK(pVirtualizer, "no virtualiser");
        KFLOATING_SAVE save;
        HV_FUZZ_CHECK(NT_SUCCESS(KeSaveFloatingPointState(&save)), "no floating-point save");
        if (pVirtualizer->CreateFft() && pVirtualizer->Init())
        {
            Play(pVirtualizer);
            static const ULONG kRates[] = {48000, 44100, 32000, 22050, 96000, 192000};
            ULONG aulTried[FILTER_TABLE_BLOCKS][2];
            ULONG ulTried = 0;
            for (ULONG i = 0; i < FILTER_TABLE_BLOCKS; i++)
            {
                const ULONG ulRoom = apBlocks[i][FILTER_HEADER_ROOM];
                const LONG lRate = FilterTableRate(apBlocks[i][FILTER_HEADER_RATE]);
                const ULONG ulRate = lRate > 0 ? static_cast<ULONG>(lRate) : kRates[i % 6];
                bool bTried = false;
                for (ULONG k = 0; k < ulTried; k++)
                    bTried = bTried || (aulTried[k][0] == ulRoom && aulTried[k][1] == ulRate);
                if (bTried)
                    continue;
                aulTried[ulTried][0] = ulRoom;
                aulTried[ulTried][1] = ulRate;
                ulTried++;
                pVirtualizer->SetRoom(ulRoom, ulRate);
                Play(pVirtualizer);
            }
        }
        KeRestoreFloatingPointState(&save);
        pVirtualizer->Destroy();
    }
    else
    {
        HV_FUZZ_CHECK(!pLoader->CopyTables(apBlocks), "refused with tables kept");
    }
    delete pLoader;
    CEngineSettings::Destroy(pSettings);
    HV_FUZZ_CHECK(KsimPoolOutstandingBlocks(0) == 0, "%s", KsimPoolReportText().c_str());
    HV_FUZZ_CHECK(KsimViolationCount() == 0, "%s", KsimViolationText().c_str());
    return 0;
}
