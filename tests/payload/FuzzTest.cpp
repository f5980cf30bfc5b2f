// Mutation fuzzing of the chain reader and the ZIP reader: a fixed seed, a bounded number of inputs (and
// at most HV_FUZZ_SECONDS of wall time), run under AddressSanitizer and UBSan by the asan preset. The
// mutations aim at the length and offset fields both formats trust least.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>

#include "ChainWriter.h"
#include "PayloadChain.h"
#include "PayloadTestSupport.h"
#include "ZipArchive.h"

using namespace payloadtest;

namespace
{
// Text that does not start with a number gives 0, not the default. For HV_FUZZ_ITERATIONS that
// means only the unchanged corpus is run.
unsigned EnvOr(const char* szName, unsigned uDefault)
{
    const char* sz = std::getenv(szName);
    return sz ? static_cast<unsigned>(std::strtoul(sz, nullptr, 10)) : uDefault;
}

// Makes damaged copies of valid inputs. All choices come from one generator, so the n-th input
// depends on every call before it and cannot be made again from the seed alone without repeating
// those calls.
class CMutator
{
  public:
    explicit CMutator(uint32_t uSeed) : m_rng(uSeed) {}

    // Applies one to four steps to a copy, so the corpus stays intact. The steps build on each
    // other: each sees the size and bytes that the last one left.
    std::vector<uint8_t> Mutate(const std::vector<uint8_t>& seed, const std::vector<uint8_t>& other)
    {
        std::vector<uint8_t> data = seed;
        unsigned uSteps = 1 + Pick(4);
        for (unsigned i = 0; i < uSteps; ++i)
            Step(data, other);
        return data;
    }

  private:
    // Gives 0 to uCount - 1. uCount must not be 0, as the subtraction would wrap; Step therefore
    // tests for empty buffers before it picks a position.
    unsigned Pick(unsigned uCount) { return std::uniform_int_distribution<unsigned>(0, uCount - 1)(m_rng); }

    void Step(std::vector<uint8_t>& data, const std::vector<uint8_t>& other)
    {
        static const uint32_t kInteresting[] = {
            0, 1, 2, 4, 9, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
        // An earlier step can have cut the data to nothing. One new byte gives the following steps
        // a position to work on.
        if (data.empty())
        {
            data.push_back(static_cast<uint8_t>(Pick(256)));
            return;
        }
        std::size_t uAt = Pick(static_cast<unsigned>(data.size()));
        switch (Pick(8))
        {
        case 0:
            data[uAt] ^= static_cast<uint8_t>(1u << Pick(8));
            break;
        case 1:
            data[uAt] = static_cast<uint8_t>(kInteresting[Pick(std::size(kInteresting))]);
            break;
        case 2: { // a 16- or 32-bit field, or a length relative to the input size
            // A third of the values lie within 4 of the number of bytes from here to the end. At
            // offset 90 of 100 that is 6 to 14, so lengths that just fit and just fail both occur.
            // Close to the end the sum can wrap to a huge value, which is a useful length as well.
            uint32_t uValue = Pick(3) == 0 ? static_cast<uint32_t>(data.size() - uAt + Pick(9) - 4)
                                           : kInteresting[Pick(std::size(kInteresting))];
            unsigned uWidth = Pick(2) ? 4 : 2;
            // Writes the low byte first and stops at the end of the data, so a field near the end
            // is changed only in part.
            for (unsigned i = 0; i < uWidth && uAt + i < data.size(); ++i)
                data[uAt + i] = static_cast<uint8_t>(uValue >> (8 * i));
            break;
        }
        case 3:
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(uAt));
            break;
        case 4:
            // Position 0 leaves the buffer empty, which the test at the top of Step handles.
            data.resize(uAt);
            break;
        case 5:
            data.insert(data.begin() + static_cast<std::ptrdiff_t>(uAt), 1 + Pick(8),
                        static_cast<uint8_t>(Pick(256)));
            break;
        case 6: { // remove a chunk
            std::size_t uLength = std::min<std::size_t>(1 + Pick(16), data.size() - uAt);
            data.erase(data.begin() + static_cast<std::ptrdiff_t>(uAt),
                       data.begin() + static_cast<std::ptrdiff_t>(uAt + uLength));
            break;
        }
        default: // splice in a piece of another input
            if (!other.empty())
            {
                std::size_t uFrom = Pick(static_cast<unsigned>(other.size()));
                std::size_t uLength = std::min<std::size_t>(1 + Pick(64), other.size() - uFrom);
                // The piece comes from a buffer other than data; inserting a vector's own range
                // into itself is not allowed.
                data.insert(data.begin() + static_cast<std::ptrdiff_t>(uAt),
                            other.begin() + static_cast<std::ptrdiff_t>(uFrom),
                            other.begin() + static_cast<std::ptrdiff_t>(uFrom + uLength));
            }
            break;
        }
    }

    std::mt19937 m_rng;
};

// One input of the chain reader: the walk must stay inside the buffer and within the total.
void ChainTarget(const std::vector<uint8_t>& file)
{
    CPayloadReader reader(file.data(), file.size());
    PAYLOAD_ENTRY entry;
    // An ASSERT in this lambda leaves only the lambda. The walk goes on, and Fuzz sees the failure
    // afterwards through HasFatalFailure.
    auto check = [&](const PAYLOAD_ENTRY& e) {
        ASSERT_GE(e.pData, file.data());
        ASSERT_LE(e.pData + e.uSize, file.data() + file.size());
        if (IsSafeEntryName(e.strName))
        {
            ASSERT_EQ(e.strName.find_first_of("/\\:"), std::string::npos);
        }
    };
    if (reader.ReadMagic() != PayloadResult::Ok || reader.ReadIniEntry(entry) != PayloadResult::Ok)
        return;
    check(entry);
    if (reader.ReadTotal() != PayloadResult::Ok)
        return;
    // Taken before the first entry, as the remaining total shrinks with the walk. The sum is kept
    // in 64 bits so that adding 32-bit sizes cannot wrap and hide an overrun.
    uint64_t uTotal = reader.GetRemainingTotal();
    uint64_t uRead = 0;
    std::size_t uLastPosition = reader.GetPosition();
    while (reader.ReadNextEntry(entry) == PayloadResult::Ok)
    {
        check(entry);
        uRead += entry.uSize;
        ASSERT_LE(uRead, uTotal);
        // The position must fall with every entry, even one with no name and no data, because its
        // length fields take space. This also shows that the loop ends.
        ASSERT_LT(reader.GetPosition(), uLastPosition);
        uLastPosition = reader.GetPosition();
    }
}

// One input of the ZIP reader: every member either fails with the kit's exception or comes out with its
// stated size and checksum, and every accepted path stays below the folder.
void ZipTarget(const std::vector<uint8_t>& archive)
{
    CZipArchive zip;
    try
    {
        zip.OpenFrom(archive.data(), archive.size());
    }
    catch (const CZipException&)
    {
        return;
    }
    CZipFileHeader info;
    std::vector<uint8_t> data;
    for (unsigned i = 0; i < zip.GetCount(); ++i)
    {
        ASSERT_TRUE(zip.GetFileInfo(info, i));
        try
        {
            std::string strPath = CZipArchive::SafeRelativePath(info.GetFileName());
            ASSERT_NE(strPath.front(), '/');
            ASSERT_EQ(strPath.find_first_of("\\:"), std::string::npos);
            // The added slashes let one search find ".." as first, middle or last part: "a/.."
            // becomes "/a/../". A name such as "a..b" does not match.
            ASSERT_EQ(("/" + strPath + "/").find("/../"), std::string::npos);
        }
        catch (const CZipException&)
        {
        }
        try
        {
            // Tried even if the name was refused, so the data path is tested for every member. The
            // last argument varies with the index from 1 to 4096: 1 for member 0, 978 for member
            // 1.
            zip.ExtractToMemory(i, data, 1 + (i * 977) % 4096);
            // A directory of size 0 is left out of the comparison; data is shared by all members
            // of the archive.
            if (!info.IsDirectory() || info.m_uUncomprSize != 0)
            {
                ASSERT_EQ(data.size(), info.m_uUncomprSize);
                ASSERT_EQ(crc32(0, data.data(), static_cast<uInt>(data.size())), info.m_uCrc32);
            }
        }
        catch (const CZipException&)
        {
        }
    }
}

template <typename Target>
void Fuzz(const std::vector<std::vector<uint8_t>>& corpus, unsigned uIterations, uint32_t uSeed,
          Target target)
{
    // Also protects the divisions by corpus.size() below.
    ASSERT_FALSE(corpus.empty());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(EnvOr("HV_FUZZ_SECONDS", 120));
    CMutator mutator(uSeed);
    // The unchanged inputs run first, so a target that fails on valid data is noticed before any
    // mutation.
    for (const auto& seed : corpus)
        target(seed);
    for (unsigned i = 0; i < uIterations && !::testing::Test::HasFatalFailure(); ++i)
    {
        const auto& seed = corpus[i % corpus.size()];
        // The seed changes with every input, the partner once per round. With three inputs, i = 0
        // to 2 use partner 0 and i = 3 to 5 use partner 1, so all pairs come up after nine.
        const auto& other = corpus[(i / corpus.size()) % corpus.size()];
        std::vector<uint8_t> input = mutator.Mutate(seed, other);
        target(input);
        if (::testing::Test::HasFatalFailure())
        {
            ADD_FAILURE() << "input " << i << " (seed " << uSeed << ") of " << input.size() << " bytes";
            return;
        }
        // The clock is read once in 256 inputs to keep the loop fast. Running out of time ends the
        // test without a failure.
        if ((i & 255) == 0 && std::chrono::steady_clock::now() > deadline)
            return;
    }
}
} // namespace

TEST(PayloadFuzz, ChainReader)
{
    std::vector<std::vector<uint8_t>> corpus;
    std::vector<uint8_t> launcher = Bytes("MZ\x90\x00 launcher image");
    // Each call adds one packed file to the corpus, starting from a fresh copy of the launcher
    // bytes, since AppendPayloadChain refuses a file that already has a chain.
    auto pack = [&](std::vector<PAYLOAD_ITEM> entries) {
        std::vector<uint8_t> file = launcher;
        AppendPayloadChain(file, {"HvCust.dll", Bytes("[DEVICE]\r\nPID=14\r\n")}, entries);
        corpus.push_back(file);
    };
    pack({});
    pack({{"Ringtone.zip", Bytes("ring")}, {"driver.zip", Bytes("PK\x03\x04 driver")}});
    // Covers an empty entry, a one-byte entry and one of 300 bytes, whose length needs more than
    // one byte of its field.
    pack({{"a", {}}, {"b.ico", Bytes("i")}, {"_SetupPackage.dat", std::vector<uint8_t>(300, 7)}});
    Fuzz(corpus, EnvOr("HV_FUZZ_ITERATIONS", 1000000), 1, ChainTarget);
}

TEST(PayloadFuzz, ZipReader)
{
    std::vector<std::vector<uint8_t>> corpus;
    for (const char* szName : {"small-descriptors.zip", "small-deflated.zip", "py-backslash.zip",
                               "py-bzip2.zip", "py-dotdot.zip", "py-empty.zip"})
    {
        corpus.push_back(ReadBytes(ZipFixtures::Archive(szName)));
        ASSERT_FALSE(corpus.back().empty()) << szName;
    }
    // Runs a quarter of the iterations, 250000 by default. The time limit is counted anew for each
    // Fuzz call, so the two tests do not share it.
    Fuzz(corpus, EnvOr("HV_FUZZ_ITERATIONS", 1000000) / 4, 2, ZipTarget);
}
