// Archives whose directory lies about where the members are or how much they hold: members sharing one
// block of data, members reaching into the directory, and stated sizes past the archive's limit are refused
// when the archive opens, before anything is written.
#include <gtest/gtest.h>
#include <zlib.h>

#include "PackageInstall.h"
#include "PayloadTestSupport.h"
#include "ZipArchive.h"

using namespace payloadtest;

namespace
{
void Put16(std::vector<uint8_t>& b, uint32_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// One member as the local header stores it.
struct Local
{
    std::string strName;
    std::vector<uint8_t> data; // as stored (deflated when bDeflated)
    uint32_t uSize = 0;        // uncompressed
    uint32_t uCrc = 0;
    bool bDeflated = false;
};

Local Stored(const std::string& strName, const std::vector<uint8_t>& data)
{
    return {strName, data, uint32_t(data.size()), uint32_t(crc32(0, data.data(), uInt(data.size()))), false};
}

Local Deflated(const std::string& strName, const std::vector<uint8_t>& data)
{
    Local m{strName, {}, uint32_t(data.size()), uint32_t(crc32(0, data.data(), uInt(data.size()))), true};
    z_stream zs = {};
    deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    m.data.resize(deflateBound(&zs, uLong(data.size())));
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = m.data.data();
    zs.avail_out = uInt(m.data.size());
    deflate(&zs, Z_FINISH);
    m.data.resize(zs.total_out);
    deflateEnd(&zs);
    return m;
}

// A directory entry: the name it gives, the local member it points at, an offset added to that member's
// position, and the member whose sizes and checksum it states (its own when null).
struct Entry
{
    std::string strName;
    std::size_t uLocal;
    int32_t iShift = 0;
    const Local* pStates = nullptr;
};

// What the local header and the directory entry both carry: the method, a zero time and date, the CRC and
// the stored and full sizes.
void PutMember(std::vector<uint8_t>& b, const Local& m)
{
    Put16(b, m.bDeflated ? 8 : 0);
    Put32(b, 0);
    Put32(b, m.uCrc);
    Put32(b, uint32_t(m.data.size()));
    Put32(b, m.uSize);
}

std::vector<uint8_t> Archive(const std::vector<Local>& locals, const std::vector<Entry>& entries)
{
    std::vector<uint8_t> b;
    std::vector<uint32_t> offsets;
    for (const Local& m : locals)
    {
        offsets.push_back(uint32_t(b.size()));
        Put32(b, 0x04034b50);
        Put16(b, 20);
        Put16(b, 0);
        PutMember(b, m);
        Put16(b, uint32_t(m.strName.size()));
        Put16(b, 0);
        b.insert(b.end(), m.strName.begin(), m.strName.end());
        b.insert(b.end(), m.data.begin(), m.data.end());
    }
    const uint32_t uDirectory = uint32_t(b.size());
    for (const Entry& e : entries)
    {
        const Local& m = e.pStates ? *e.pStates : locals[e.uLocal];
        Put32(b, 0x02014b50);
        Put16(b, 0x031E);
        Put16(b, 20);
        Put16(b, 0);
        PutMember(b, m);
        Put16(b, uint32_t(e.strName.size()));
        Put32(b, 0); // extra and comment lengths
        Put32(b, 0); // disk, internal attributes
        Put32(b, 0x81A40000);
        Put32(b, uint32_t(int64_t(offsets[e.uLocal]) + e.iShift));
        b.insert(b.end(), e.strName.begin(), e.strName.end());
    }
    const uint32_t uDirectorySize = uint32_t(b.size()) - uDirectory;
    Put32(b, 0x06054b50);
    Put32(b, 0);
    Put16(b, uint32_t(entries.size()));
    Put16(b, uint32_t(entries.size()));
    Put32(b, uDirectorySize);
    Put32(b, uDirectory);
    Put16(b, 0);
    return b;
}

struct LayoutCase
{
    const char* szName;
    std::vector<uint8_t> archive;
    int iCause;
    const char* szMessage; // a part of the error text
};

std::vector<LayoutCase> Cases()
{
    const std::vector<uint8_t> kilobyte(1024, 'k');
    const Local one = Stored("one.bin", kilobyte);
    // A member whose data holds a whole second member, local header and all.
    const Local inner = Stored("b.bin", kilobyte);
    std::vector<uint8_t> innerBytes = Archive({inner}, {});
    innerBytes.resize(innerBytes.size() - 22);
    const Local outer = Stored("a.bin", innerBytes);
    std::vector<Entry> eight;
    for (int i = 0; i < 8; i++)
        eight.push_back({"copy" + std::to_string(i) + ".bin", 0});
    // A data block of zeros deflates a thousandfold: two such members state 80 MiB in 80 KiB.
    const Local zeros = Deflated("zeros.bin", std::vector<uint8_t>(40u << 20, 0));
    return {
        {"EightEntriesNameOneMember", Archive({one}, eight), CZipException::badZipFile, "overlap"},
        {"AnEntryStartsInsideAnotherMembersData",
         Archive({outer}, {{"a.bin", 0}, {"b.bin", 0, 30 + 5, &inner}}), CZipException::badZipFile,
         "overlap"},
        {"AnEntryPointsIntoTheDirectory", Archive({one}, {{"one.bin", 0, 1024 + 30 + 7}}),
         CZipException::badZipFile, "outside"},
        {"StatedSizesPastTheLimit",
         Archive({zeros, Deflated("z2.bin", std::vector<uint8_t>(40u << 20, 0))},
                 {{"zeros.bin", 0}, {"z2.bin", 1}}),
         CZipException::tooLarge, "allowed"},
    };
}

TEST(ZipLayout, LyingDirectoriesAreRefusedBeforeAnythingIsWritten)
{
    for (const LayoutCase& c : Cases())
    {
        ScratchFolder scratch("layout");
        const fs::path archive = scratch.Path() / "crafted.zip";
        WriteBytes(archive, c.archive);
        const fs::path target = scratch.Path() / "target";
        std::vector<std::string> errors;
        EXPECT_EQ(ExtractZipArchive(archive.string(), target.string(),
                                    [&](const std::string& strError) { errors.push_back(strError); }),
                  0u)
            << c.szName;
        ASSERT_EQ(errors.size(), 1u) << c.szName;
        EXPECT_NE(errors[0].find(c.szMessage), std::string::npos) << c.szName << ": " << errors[0];
        EXPECT_FALSE(fs::exists(target)) << c.szName;

        CZipArchive zip;
        try
        {
            zip.OpenFrom(c.archive.data(), c.archive.size());
            ADD_FAILURE() << c.szName << ": opened";
        }
        catch (const CZipException& e)
        {
            EXPECT_EQ(e.GetCause(), c.iCause) << c.szName << ": " << e.GetErrorMessage();
        }
    }
}

// The limit is the archive's: a larger one lets the same members through, and members that only touch
// each other are no overlap.
TEST(ZipLayout, TheLimitCanBeRaisedAndAdjacentMembersAreFine)
{
    const std::vector<uint8_t> zeros(2u << 20, 0);
    const std::vector<uint8_t> archive =
        Archive({Deflated("a.bin", zeros), Deflated("b.bin", zeros)}, {{"a.bin", 0}, {"b.bin", 1}});
    CZipArchive zip;
    zip.SetMaxTotalSize(3u << 20);
    EXPECT_THROW(zip.OpenFrom(archive.data(), archive.size()), CZipException);
    zip.SetMaxTotalSize(4u << 20);
    zip.OpenFrom(archive.data(), archive.size());
    ASSERT_EQ(zip.GetCount(), 2u);
    std::vector<uint8_t> data;
    zip.ExtractToMemory(1, data);
    EXPECT_EQ(data, zeros);
}
} // namespace
