// The ZIP kit against archives made by Info-ZIP zip and Python's zipfile, with unzip as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "PackageInstall.h"
#include "PayloadTestSupport.h"
#include "ZipArchive.h"

using namespace payloadtest;

namespace
{
// What one extraction returned and each error text it reported, in order.
struct ExtractRun
{
    unsigned uResult = 0;
    std::vector<std::string> errors;
};

// Runs the extraction as the installer calls it, where failures arrive through the callback and a
// result of 0.
ExtractRun Extract(const fs::path& archive, const fs::path& folder)
{
    ExtractRun run;
    run.uResult = ExtractZipArchive(archive.string(), folder.string(),
                                    [&](const std::string& strError) { run.errors.push_back(strError); });
    return run;
}

// Reads the count through the kit itself, so a result can be checked against the archive's
// directory. An archive that does not open throws here.
unsigned CountMembers(const fs::path& archive)
{
    CZipArchive zip;
    zip.Open(archive.string().c_str());
    return zip.GetCount();
}
} // namespace

class ZipMatchesUnzip : public ::testing::TestWithParam<const char*>
{
};

// The reference tree comes from unzip and not from stored expectations, so folders, names and
// contents are all compared with an independent reader.
TEST_P(ZipMatchesUnzip, ExtractedTreeEqualsUnzipByteForByte)
{
    fs::path archive = ZipFixtures::Archive(GetParam());
    ScratchFolder scratch("match");
    fs::path ours = scratch.Path() / "ours";
    fs::path reference = scratch.Path() / "reference";

    ExtractRun run = Extract(archive, ours);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_EQ(run.uResult, CountMembers(archive));
    // unzip exits with 1 for warnings (backslash separators).
    int iUnzip =
        RunCommand("unzip -qq -o '" + archive.string() + "' -d '" + reference.string() + "' 2>/dev/null");
    // Without a usable reference tree the comparison below would say nothing, so the test stops
    // here.
    ASSERT_LE(iUnzip, 1);

    auto oursTree = Snapshot(ours);
    auto referenceTree = Snapshot(reference);
    // Two empty trees would compare equal, so an extraction that wrote nothing has to be caught
    // separately.
    EXPECT_FALSE(oursTree.empty());
    EXPECT_EQ(oursTree, referenceTree);
}

INSTANTIATE_TEST_SUITE_P(Archives, ZipMatchesUnzip,
                         ::testing::Values("infozip-stored.zip", "infozip-deflated.zip", "py-descriptors.zip",
                                           "py-backslash.zip"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores:
                             // "infozip-stored.zip" becomes "infozip_stored_zip".
                             std::string strName = info.param;
                             for (char& c : strName)
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return strName;
                         });

// Members with a data descriptor carry their sizes behind the data, not in the local header, so
// the reader must rely on the directory for them.
TEST(ZipArchive, DataDescriptorMembersTakeTheirSizesFromTheDirectory)
{
    CZipArchive zip;
    zip.Open(ZipFixtures::Archive("py-descriptors.zip").string().c_str());
    // With no members the loop would check nothing and the test would still pass.
    ASSERT_GT(zip.GetCount(), 0u);
    CZipFileHeader info;
    for (unsigned i = 0; i < zip.GetCount(); ++i)
    {
        ASSERT_TRUE(zip.GetFileInfo(info, i));
        EXPECT_TRUE(info.IsDataDescriptor()) << info.GetFileName();
        std::vector<uint8_t> data;
        zip.ExtractToMemory(i, data);
        EXPECT_EQ(data.size(), info.m_uUncomprSize) << info.GetFileName();
    }
    // The index one past the last member is answered with false, not with an exception.
    EXPECT_FALSE(zip.GetFileInfo(info, zip.GetCount()));
}

// An archive that must be refused and the cause its exception must carry.
struct BadArchive
{
    const char* szArchive;
    int iCause;
};

// GoogleTest finds this by the type's namespace and prints the archive's name instead of the raw
// bytes of the struct.
void PrintTo(const BadArchive& archive, std::ostream* os)
{
    *os << archive.szArchive;
}

class ZipRefused : public ::testing::TestWithParam<BadArchive>
{
};

// Each archive goes through twice: first through the installer's function, which must report one
// error and leave no file, then through the kit directly, where the cause can be read from the
// exception.
TEST_P(ZipRefused, NothingIsWrittenAndTheErrorIsReported)
{
    fs::path archive = ZipFixtures::Archive(GetParam().szArchive);
    ScratchFolder scratch("refused");
    // The target lies three levels down, so a member that climbs a few folders would still land
    // inside the scratch folder, where the snapshot sees it.
    fs::path target = scratch.Path() / "a" / "b" / "target";

    ExtractRun run = Extract(archive, target);
    EXPECT_EQ(run.uResult, 0u);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_NE(run.errors[0].find(archive.string()), std::string::npos) << run.errors[0];
    // Folders may have been created before the refusal; only files and links count as written.
    for (const auto& [strPath, strContents] : Snapshot(scratch.Path()))
        EXPECT_EQ(strContents, "<dir>") << strPath << " was written";

    try
    {
        CZipArchive zip;
        zip.Open(archive.string().c_str());
        // Some archives may be refused by Open and others only when a member is extracted, so both
        // stand in the same try block.
        for (unsigned i = 0; i < zip.GetCount(); ++i)
            zip.ExtractFile(i, target.string().c_str());
        ADD_FAILURE() << "no exception";
    }
    catch (const CZipException& e)
    {
        EXPECT_EQ(e.GetCause(), GetParam().iCause) << e.GetErrorMessage();
    }
    // Used directly, the kit may have written earlier members before the failing one. Those are
    // accepted below a/b/target/, and anything else outside it is an escape.
    for (const auto& [strPath, strContents] : Snapshot(scratch.Path()))
        EXPECT_TRUE(strContents == "<dir>" || strPath.rfind("a/b/target/", 0) == 0)
            << strPath << " left the folder";
}

// The ten path archives share one cause, whether the name climbs, is absolute, names a drive or a
// device, or ends in dots. The other four each have a cause of their own.
INSTANTIATE_TEST_SUITE_P(Archives, ZipRefused,
                         ::testing::Values(BadArchive{"infozip-encrypted.zip", CZipException::encrypted},
                                           BadArchive{"py-dotdot.zip", CZipException::unsafePath},
                                           BadArchive{"py-dotdot-deep.zip", CZipException::unsafePath},
                                           BadArchive{"py-drive.zip", CZipException::unsafePath},
                                           BadArchive{"py-drive-relative.zip", CZipException::unsafePath},
                                           BadArchive{"py-absolute.zip", CZipException::unsafePath},
                                           BadArchive{"py-backslash-dotdot.zip", CZipException::unsafePath},
                                           BadArchive{"py-backslash-absolute.zip", CZipException::unsafePath},
                                           BadArchive{"py-unc.zip", CZipException::unsafePath},
                                           BadArchive{"py-device.zip", CZipException::unsafePath},
                                           BadArchive{"py-trailing-dots.zip", CZipException::unsafePath},
                                           BadArchive{"py-bzip2.zip", CZipException::unsupportedMethod},
                                           BadArchive{"py-badcrc.zip", CZipException::badCrc},
                                           BadArchive{"py-truncated.zip", CZipException::badZipFile}),
                         [](const auto& info) {
                             std::string strName = info.param.szArchive;
                             for (char& c : strName)
                                 c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return strName;
                         });

// A result of 0 does not by itself mean an error: an empty archive opens normally and reports
// nothing. Callers that need the difference must look at the errors.
TEST(ZipArchive, EmptyArchiveCountsAsNotExtracted)
{
    ScratchFolder scratch("empty");
    ExtractRun run = Extract(ZipFixtures::Archive("py-empty.zip"), scratch.Path() / "target");
    EXPECT_EQ(run.uResult, 0u);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(CountMembers(ZipFixtures::Archive("py-empty.zip")), 0u);
}

TEST(ZipArchive, WrittenPathsAreListedForTheCleanUp)
{
    ScratchFolder scratch("written");
    fs::path target = scratch.Path() / "Driver";
    std::vector<std::string> written;
    unsigned uCount = ExtractZipArchive(
        ZipFixtures::Archive("infozip-deflated.zip").string(), target.string(), [](const std::string&) {},
        &written);
    EXPECT_EQ(written.size(), uCount);
    std::set<std::string> listed(written.begin(), written.end());
    // The recursive walk yields folders as well as files, so the list has to name the folders too,
    // or a clean-up would leave them behind.
    std::set<std::string> onDisk;
    for (const auto& item : fs::recursive_directory_iterator(target))
        onDisk.insert(item.path().string());
    EXPECT_EQ(listed, onDisk);

    // What a failing archive wrote before its failure is listed too.
    fs::create_directories(scratch.Path() / "Blocked" / "Driver" / "x86" / "hvphone.sys");
    written.clear();
    // A folder stands where hvphone.sys should go, so that member fails and the whole result is 0
    // although earlier members were written.
    EXPECT_EQ(ExtractZipArchive(
                  ZipFixtures::Archive("infozip-deflated.zip").string(),
                  (scratch.Path() / "Blocked").string(), [](const std::string&) {}, &written),
              0u);
    // The readme.txt written ahead of the failure must be listed, while the blocked path must not
    // be, since the extraction did not create what is there.
    EXPECT_TRUE(
        std::count(written.begin(), written.end(), (scratch.Path() / "Blocked" / "readme.txt").string()));
    EXPECT_FALSE(std::count(written.begin(), written.end(),
                            (scratch.Path() / "Blocked" / "Driver" / "x86" / "hvphone.sys").string()));
}

TEST(ZipArchive, MemberThatCannotBeWrittenFailsTheArchive)
{
    ScratchFolder scratch("blocked");
    fs::path target = scratch.Path() / "target";
    fs::create_directories(target / "Driver" / "x86" / "hvphone.sys"); // a folder where a member goes

    ExtractRun run = Extract(ZipFixtures::Archive("infozip-deflated.zip"), target);
    EXPECT_EQ(run.uResult, 0u);
    ASSERT_EQ(run.errors.size(), 1u);
    // The text names the member that failed, not just the archive.
    EXPECT_NE(run.errors[0].find("hvphone.sys"), std::string::npos) << run.errors[0];
}

TEST(ZipArchive, NothingIsWrittenThroughALinkInTheFolder)
{
    ScratchFolder scratch("link");
    fs::path target = scratch.Path() / "target";
    fs::path outside = scratch.Path() / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    // A link where the archive's "Driver" folder goes, and one where its "readme.txt" goes.
    fs::create_directory_symlink(outside, target / "Driver");
    // The file this link points to does not exist, so a write through the link would create it in
    // the outside folder and the emptiness check below would find it.
    fs::create_symlink(outside / "readme.txt", target / "readme.txt");

    ExtractRun run = Extract(ZipFixtures::Archive("infozip-deflated.zip"), target);
    EXPECT_EQ(run.uResult, 0u);
    ASSERT_EQ(run.errors.size(), 1u);
    // The first link met ends the extraction, so there is one error although two links are in the
    // way.
    EXPECT_NE(run.errors[0].find("is a link"), std::string::npos) << run.errors[0];
    EXPECT_TRUE(fs::is_empty(outside));
}

// The checksum is known only once all of a member's data has been unpacked, so a mismatch has to
// take back the file already begun.
TEST(ZipArchive, FailedChecksumRemovesThePartialMember)
{
    ScratchFolder scratch("crc");
    CZipArchive zip;
    zip.Open(ZipFixtures::Archive("py-badcrc.zip").string().c_str());
    CZipFileHeader info;
    ASSERT_TRUE(zip.GetFileInfo(info, 0));
    // Makes sure that index 0 is the damaged member; the checks below rely on that order.
    ASSERT_EQ(info.GetFileName(), "readme.txt");
    EXPECT_THROW(zip.ExtractFile(0, scratch.Path().string().c_str()), CZipException);
    EXPECT_FALSE(fs::exists(scratch.Path() / "readme.txt"));
    // The other members are intact.
    EXPECT_TRUE(zip.ExtractFile(1, scratch.Path().string().c_str()));
    EXPECT_EQ(ReadBytes(scratch.Path() / "DriverSetup.exe"),
              ReadBytes(ZipFixtures::Folder() / "src/DriverSetup.exe"));
}

TEST(ZipArchive, ExtractionCreatesTheMissingFoldersAboveTheTarget)
{
    ScratchFolder scratch("folders");
    // None of the four folders exists yet, and one has a space in its name.
    fs::path target = scratch.Path() / "Program Files" / "Halvora" / "LARKVOICE" / "Driver";
    ExtractRun run = Extract(ZipFixtures::Archive("infozip-stored.zip"), target);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(ReadBytes(target / "INI/HvPHONE.ini"),
              ReadBytes(ZipFixtures::Folder() / "src/INI/HvPHONE.ini"));
}

// A failed Open leaves the object closed, and asking a closed archive for its count throws instead
// of answering 0, so it cannot be mistaken for an empty one.
TEST(ZipArchive, MissingArchiveAndUnopenedUseRaiseTheKitsException)
{
    CZipArchive zip;
    EXPECT_THROW(zip.Open("/nonexistent/archive.zip"), CZipException);
    EXPECT_TRUE(zip.IsClosed());
    EXPECT_THROW(zip.GetCount(), CZipException);
    std::vector<uint8_t> notZip = Bytes("this is not an archive at all, only text");
    EXPECT_THROW(zip.OpenFrom(notZip.data(), notZip.size()), CZipException);
}

struct PathCase
{
    const char* szName;
    const char* szExpected; // nullptr: refused
};

// Accepted names come back with forward slashes, doubled separators reduced to one, and a trailing
// separator kept, as it marks a folder. Refused are empty and absolute names, "." and ".." parts,
// parts ending in a dot or a space, colons, device names in any letter case with or without an
// extension, control characters and wildcards. Dots that merely begin a longer name, as in
// "..name", are allowed.
TEST(ZipArchive, MemberPathsStayBelowTheFolder)
{
    const PathCase cases[] = {
        {"a.txt", "a.txt"},
        {"dir/sub/f.bin", "dir/sub/f.bin"},
        {"dir\\sub\\f.bin", "dir/sub/f.bin"},
        {"dir/", "dir/"},
        {"dir\\", "dir/"},
        {"a//b", "a/b"},
        {".hidden", ".hidden"},
        {"..name", "..name"},
        {"x/..y/z", "x/..y/z"},
        {"", nullptr},
        {"/", nullptr},
        {"/etc/passwd", nullptr},
        {"\\x", nullptr},
        {"\\\\server\\share\\x", nullptr},
        {"\\\\?\\C:\\x", nullptr},
        {"..", nullptr},
        {"../x", nullptr},
        {"a/../../x", nullptr},
        {"a\\..\\..\\x", nullptr},
        {"./x", nullptr},
        {"a/./x", nullptr},
        {".. /x", nullptr},
        {"... /x", nullptr},
        {"a./x", nullptr},
        {"C:/x", nullptr},
        {"C:x", nullptr},
        {"c:\\x", nullptr},
        {"file.txt:stream", nullptr},
        {"CON", nullptr},
        {"dir/con.txt", nullptr},
        {"aux", nullptr},
        {"NUL.tar.gz", nullptr},
        {"COM1", nullptr},
        {"lpt9.log", nullptr},
        {"CONIN$", nullptr},
        {"a\x01.txt", nullptr},
        {"a\tb", nullptr},
        {"a|b", nullptr},
        {"what?", nullptr},
        {"star*", nullptr},
        {"q\"uote", nullptr},
        {"<x>", nullptr},
    };
    for (const PathCase& c : cases)
    {
        if (c.szExpected)
        {
            EXPECT_EQ(CZipArchive::SafeRelativePath(c.szName), c.szExpected) << c.szName;
        }
        else
        {
            EXPECT_THROW(CZipArchive::SafeRelativePath(c.szName), CZipException) << c.szName;
        }
    }
    // A device name must match as a whole up to the first dot: "COM1" is refused, but "COM10" and
    // "CONSOLE.txt" only begin like one.
    EXPECT_EQ(CZipArchive::SafeRelativePath("COM10"), "COM10");
    EXPECT_EQ(CZipArchive::SafeRelativePath("CONSOLE.txt"), "CONSOLE.txt");
    // The length limit is inclusive: a name of 255 characters passes unchanged and one of 256 is
    // refused, not shortened.
    EXPECT_THROW(CZipArchive::SafeRelativePath(std::string(256, 'n')), CZipException);
    EXPECT_EQ(CZipArchive::SafeRelativePath(std::string(255, 'n')), std::string(255, 'n'));
}
