/*
 * Checks CFile, CFileException and CFileFind against real files, each file test working in a
 * scratch folder of its own. The folder is declared before the file and find objects, so it is
 * destroyed after them. Expected failures are checked both by return value and by the cause they
 * report, and the error box is caught by CHostCallsFake instead of being shown.
 */
#include "HostCallsFake.h"
#include "WineTestUtil.h"
#include "afxwin.h"

#include <gtest/gtest.h>

using wintest::CScratchFolder;

TEST(CFileTest, WriteReadSeekAndLength)
{
    CScratchFolder dir;
    const std::string path = dir / "data.bin";
    {
        // The inner block ends the writer's life before the file is reopened, since an open write
        // handle would conflict with shareDenyWrite.
        CFile f(path.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::typeBinary);
        f.Write("0123456789", 10);
        EXPECT_EQ(f.GetLength(), 10u);
        EXPECT_STREQ(f.GetFileName(), "data.bin");
    }
    CFile f;
    ASSERT_TRUE(f.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite));
    // Zero-filled, so the four bytes read below form a terminated string.
    char buf[16] = {};
    // Four back from the end of 10 bytes is position 6, which leaves "6789" for a 16-byte request.
    EXPECT_EQ(f.Seek(-4, CFile::end), 6u);
    EXPECT_EQ(f.Read(buf, sizeof buf), 4u);
    EXPECT_STREQ(buf, "6789");
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u); // end of file: a short read, not an error
    f.Close();
    EXPECT_FALSE(f.IsOpen());
}

TEST(CFileTest, FailuresGiveTheCauseAndTheOsError)
{
    CScratchFolder dir;
    const std::string missing = dir / "missing.bin";

    CFile f;
    CFileException error;
    EXPECT_FALSE(f.Open(missing.c_str(), CFile::modeRead, &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
    EXPECT_EQ(error.m_lOsError, LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(error.m_strFileName, missing.c_str());

    // The constructor throws the framework's way: a heap exception that the catcher deletes.
    int cause = -1;
    try
    {
        // If nothing is thrown, cause keeps its -1 and the check after the handler fails.
        CFile thrown(missing.c_str(), CFile::modeRead);
    }
    catch (CFileException* e)
    {
        cause = e->m_cause;
        char text[256];
        EXPECT_TRUE(e->GetErrorMessage(text, sizeof text));
        EXPECT_NE(std::string(text).find("missing.bin"), std::string::npos) << text;
        e->Delete();
    }
    EXPECT_EQ(cause, CFileException::fileNotFound);
}

TEST(CFileTest, ExclusiveOpenMeetsOtherHandles)
{
    CScratchFolder dir;
    const std::string path = dir / "locked.bin";
    ASSERT_TRUE(wintest::WriteFileBytes(path, "abc"));
    CFile reader;
    ASSERT_TRUE(reader.Open(path.c_str(), CFile::modeRead | CFile::shareDenyNone));

    CFile exclusive;
    CFileException error;
    // The reader shares everything, yet the open fails: shareExclusive cannot be granted while
    // another handle is open.
    EXPECT_FALSE(exclusive.Open(path.c_str(), CFile::modeRead | CFile::shareExclusive, &error));
    EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
    reader.Close();
    // The same object can be opened again after its failed attempt, now that the reader is closed.
    EXPECT_TRUE(exclusive.Open(path.c_str(), CFile::modeRead | CFile::shareExclusive, &error));
}

TEST(CFileTest, ReportErrorGoesThroughTheHostMessageBox)
{
    // Must exist before ReportError, so that the box is recorded and answered with IDOK without a
    // user.
    CHostCallsFake host;
    CFileException e(CFileException::accessDenied, ERROR_ACCESS_DENIED, "C:\\x\\y.zip");
    EXPECT_EQ(e.ReportError(), IDOK);
    ASSERT_EQ(host.messageBoxes.size(), 1u);
    EXPECT_EQ(host.messageBoxes[0].text, "Access to C:\\x\\y.zip was denied.");
    EXPECT_EQ(host.messageBoxes[0].uType, UINT(MB_OK));
}

TEST(CFileFindTest, WalksEveryEntryAndMarksTheLastOne)
{
    CScratchFolder dir;
    ASSERT_TRUE(wintest::WriteFileBytes(dir / "a.txt", "1"));
    ASSERT_TRUE(wintest::WriteFileBytes(dir / "b.txt", "22"));
    ASSERT_TRUE(CreateDirectoryA((dir / "sub").c_str(), nullptr));

    CFileFind finder;
    ASSERT_TRUE(finder.FindFile((dir.Path() + "\\*.*").c_str()));
    std::vector<std::string> files, folders;
    int dots = 0;
    BOOL more = TRUE;
    while (more)
    {
        // The result tells whether another entry follows, not whether this one is valid. With ".",
        // "..", two files and a folder, the fifth call returns FALSE but still delivers an entry,
        // so the body runs before the loop tests more.
        more = finder.FindNextFile();
        if (finder.IsDots())
        {
            ++dots;
            continue;
        }
        EXPECT_EQ(std::string(finder.GetFilePath()), dir / std::string(finder.GetFileName()));
        (finder.IsDirectory() ? folders : files).push_back(std::string(finder.GetFileName()));
    }
    // The order of a directory listing is not guaranteed, so the names are sorted before
    // comparing.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(folders, (std::vector<std::string>{"sub"}));
    EXPECT_EQ(dots, 2);
    EXPECT_FALSE(finder.FindNextFile());

    // A pattern without a match already fails in FindFile.
    EXPECT_FALSE(finder.FindFile((dir.Path() + "\\nothing*").c_str()));
}
