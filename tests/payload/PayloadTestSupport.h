// Shared helpers of the payload tests: scratch folders, tree snapshots and the archive fixtures.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace payloadtest
{
namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, the same as a file of no bytes.
inline std::vector<uint8_t> ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Takes the characters alone; no terminating null is added.
inline std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A folder of its own below the build tree, removed again at the end.
class ScratchFolder
{
  public:
    explicit ScratchFolder(const std::string& strTag)
    {
        // The process id keeps test processes running side by side apart, the counter the folders
        // within one process.
        m_path = fs::path(HV_BINARY_DIR) / "payload-scratch" /
                 (strTag + "-" + std::to_string(getpid()) + "-" + std::to_string(s_counter++));
        // A process that ended early may have left a folder under the same id, so it is emptied
        // first.
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~ScratchFolder()
    {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

  private:
    static inline int s_counter = 0;
    fs::path m_path;
};

// Relative path -> contents ("<dir>" for folders); what a tree holds, to compare two trees byte for byte.
inline std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    // A missing root and an empty folder both give an empty map.
    if (!fs::exists(root))
        return tree;
    for (const auto& item : fs::recursive_directory_iterator(root))
    {
        std::string strRelative = fs::relative(item.path(), root).generic_string();
        // Links are tested first because is_directory follows them and would report a link to a
        // folder as a folder.
        if (item.is_symlink())
            tree[strRelative] = "<symlink>";
        else if (item.is_directory())
            tree[strRelative] = "<dir>";
        else
        {
            std::vector<uint8_t> data = ReadBytes(item.path());
            tree[strRelative] = std::string(data.begin(), data.end());
        }
    }
    return tree;
}

// Returns the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it.
inline int RunCommand(const std::string& strCommand)
{
    int iStatus = std::system(strCommand.c_str());
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
}

// The archives of make_zip_fixtures.py, made once per test process.
class ZipFixtures
{
  public:
    static const fs::path& Folder()
    {
        // Built on the first call and destroyed at process exit, which also removes the folder.
        static ZipFixtures fixtures;
        return fixtures.m_folder.Path();
    }
    static fs::path Archive(const std::string& strName) { return Folder() / strName; }

  private:
    ZipFixtures() : m_folder("fixtures")
    {
        std::string strCommand =
            "python3 " HV_SOURCE_DIR "/tests/payload/make_zip_fixtures.py '" + m_folder.Path().string() + "'";
        // A failure is charged to the test that first asks for the fixtures; later tests then find
        // archives missing.
        if (RunCommand(strCommand) != 0)
            ADD_FAILURE() << "fixture maker failed: " << strCommand;
    }
    ScratchFolder m_folder;
};
} // namespace payloadtest
