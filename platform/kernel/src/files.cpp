// Files: Zw* file calls on a sandbox folder that stands for "\SystemRoot\" and "\??\X:\" paths.
#include "internal.h"

#include <ksim_io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace ksim;

namespace
{
// Serves kernel file calls from host files. ZwCreateFile turns a kernel path into a host path with
// MapPath, checks disposition, user rights and sharing, then wraps a descriptor in a FileObject
// behind a handle. Later calls get that object back through FileFromHandle, and reads and writes
// meet in Transfer. KsimCloseFileObject undoes the open: it leaves the share table, closes the
// descriptor and carries out a pending delete. g_fileLock guards the share table, the sandbox root
// and the user access rules; it is not recursive, so Sandbox and MapPath must be called without
// it.
struct FileObject
{
    // As the first member it shares the address of the whole object.
    FILE_OBJECT File;
    // Stays -1 for directories, which are worked on by HostPath alone.
    int Fd = -1;
    bool Directory = false;
    // Set by either synchronous create option; Position is used and advanced just for such
    // handles.
    bool Synchronous = false;
    // CanRead and CanWrite are set after a file has been opened and stay false for directories,
    // which is what keeps FileEndOfFileInformation away from a directory's missing descriptor.
    bool CanRead = false;
    bool CanWrite = false;
    // Comes from the create option and can later be set or cleared through
    // FileDispositionInformation.
    bool DeleteOnClose = false;
    // Matters to the share check alone: other opens must then allow FILE_SHARE_DELETE.
    bool DeleteAccess = false;
    ULONG Share = 0;
    std::string HostPath;
    LONGLONG Position = 0;
};

std::mutex g_fileLock;
std::map<std::string, std::vector<FileObject*>> g_opens; // open files by host path, for share access
std::string g_sandbox;
// True just for a temporary folder made by Sandbox, and so the permission for FilesReset to delete
// the tree.
bool g_ownSandbox = false;
std::map<std::string, ACCESS_MASK> g_userAccess; // upper-case host path -> what user-mode requestors get

// Changes ASCII letters only and keeps the length, so offsets found in the upper-case copy also
// fit the original string.
std::string Upper(std::string s)
{
    for (auto& c : s)
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 32);
    return s;
}

const std::string& Sandbox()
{
    std::lock_guard<std::mutex> lk(g_fileLock);
    // The root is made on first use, and again after FilesReset has emptied the string.
    if (g_sandbox.empty())
    {
        char tmpl[] = "/tmp/hvksim-XXXXXX";
        const char* d = mkdtemp(tmpl);
        g_sandbox = d ? d : "/tmp";
        // If mkdtemp fails, /tmp itself becomes the root; it must not count as owned, or
        // FilesReset would remove it.
        g_ownSandbox = d != nullptr;
    }
    return g_sandbox;
}

// Finds an existing entry of `dir` whose name matches `name` without regard to case.
std::string MatchCase(const std::string& dir, const std::string& name)
{
    struct stat st;
    // An exact match wins, which matters on a case-sensitive host where "a.sys" and "A.sys" can
    // both exist; it also avoids reading the folder.
    if (lstat((dir + "/" + name).c_str(), &st) == 0)
        return name;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return name;
    // Without a match the caller's spelling is returned, so a new file is created under the name
    // as it was given.
    std::string want = Upper(name), found = name;
    while (dirent* e = readdir(d))
    {
        if (Upper(e->d_name) == want)
        {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// Maps a kernel path to a host path inside the sandbox.
NTSTATUS MapPath(const std::string& kernel, std::string* host)
{
    // Prefixes are compared in upper case, but the rest is cut from the original so that its
    // spelling survives.
    std::string up = Upper(kernel);
    std::string rest, top;
    if (up.rfind("\\SYSTEMROOT\\", 0) == 0)
    {
        top = "SystemRoot";
        rest = kernel.substr(12);
    }
    else if (up.rfind("\\??\\", 0) == 0 || up.rfind("\\DOSDEVICES\\", 0) == 0)
    {
        std::string tail = kernel.substr(up[1] == '?' ? 4 : 12);
        if (tail.size() < 2 || tail[1] != ':' || !isalpha((unsigned char)tail[0]) ||
            (tail.size() > 2 && tail[2] != '\\'))
            return STATUS_OBJECT_PATH_NOT_FOUND;
        top = std::string(1, (char)toupper((unsigned char)tail[0]));
        rest = tail.size() > 3 ? tail.substr(3) : "";
    }
    else
        return STATUS_ACCESS_DENIED; // outside the sandbox
    std::string path = Sandbox() + "/" + top;
    // The top folder is made even when the caller just asks for a mapping, so opens directly below
    // a drive or SystemRoot find their parent.
    std::filesystem::create_directories(path);
    size_t i = 0;
    // Walks one component at a time, because the case match of each needs the host folder found so
    // far. Doubled or trailing backslashes give empty components, which are skipped.
    while (i <= rest.size())
    {
        size_t j = rest.find('\\', i);
        if (j == std::string::npos)
            j = rest.size();
        std::string comp = rest.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".")
            continue;
        // Going up could leave the sandbox, so ".." is refused rather than resolved.
        if (comp == "..")
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        // A slash inside a component would act as a separator on the host and get past the
        // component checks.
        if (comp.find_first_of("/:*?\"<>|") != std::string::npos)
            return STATUS_OBJECT_NAME_INVALID;
        comp = MatchCase(path, comp);
        path += "/" + comp;
        struct stat st;
        // A link could point outside the sandbox. lstat looks at the link itself, and a component
        // that does not exist yet passes, which lets new files be named.
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return STATUS_ACCESS_DENIED;
    }
    *host = path;
    return STATUS_SUCCESS;
}

NTSTATUS Errno(int e)
{
    switch (e)
    {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
        return STATUS_DISK_FULL;
    case ENOTEMPTY:
        return (NTSTATUS)0xC0000121L;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

bool CheckIrql(const char* what)
{
    // Callers must leave with an error when this returns false; it reports the violation but does
    // not stop the call itself.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    {
        Violation("file access (%s) at IRQL %u", what, KeGetCurrentIrql());
        return false;
    }
    return true;
}

NTSTATUS FileFromHandle(HANDLE h, FileObject** out)
{
    PVOID obj;
    // The type argument rejects handles to other objects, which makes the cast below valid. No
    // access is asked for here, so callers test CanRead and CanWrite themselves.
    NTSTATUS st = ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &obj, nullptr);
    if (!NT_SUCCESS(st))
        return st;
    // The reference is dropped at once, so the pointer returned is borrowed and the handle must
    // stay open while it is in use.
    ObfDereferenceObject(obj);
    *out = static_cast<FileObject*>(obj);
    return STATUS_SUCCESS;
}

LARGE_INTEGER ToNtTime(const struct timespec& ts)
{
    LARGE_INTEGER t;
    // The result counts 100 ns ticks: a time of 1 s and 500 ns adds 10000000 + 5 to the constant,
    // and smaller remainders are cut off.
    t.QuadPart = 116444736000000000ll + (LONGLONG)ts.tv_sec * 10000000ll + ts.tv_nsec / 100;
    return t;
}
} // namespace

namespace
{
// The platform's share check: each open's access must be shared by every other open, and the other way round.
bool ShareConflict(const std::string& host, bool rd, bool wr, bool del, ULONG share)
{
    // The caller must hold g_fileLock. Directories are not in g_opens, so they do not conflict.
    auto it = g_opens.find(host);
    if (it == g_opens.end())
        return false;
    for (FileObject* f : it->second)
    {
        // First direction: what the new open wants against what the earlier one shares. If the
        // earlier open shares just reading, a new open for writing fails here.
        if ((rd && !(f->Share & FILE_SHARE_READ)) || (wr && !(f->Share & FILE_SHARE_WRITE)) ||
            (del && !(f->Share & FILE_SHARE_DELETE)))
            return true;
        // Second direction: what the earlier open already holds against what the new one shares. A
        // new open with share 0 fails here if the earlier one can read.
        if ((f->CanRead && !(share & FILE_SHARE_READ)) || (f->CanWrite && !(share & FILE_SHARE_WRITE)) ||
            (f->DeleteAccess && !(share & FILE_SHARE_DELETE)))
            return true;
    }
    return false;
}
} // namespace

namespace ksim
{
void FilesReset()
{
    std::lock_guard<std::mutex> lk(g_fileLock);
    // Forgets the opens without closing them; KsimCloseFileObject copes with a FileObject that is
    // no longer listed.
    g_opens.clear();
    g_userAccess.clear();
    if (g_ownSandbox && !g_sandbox.empty())
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing.
        std::filesystem::remove_all(g_sandbox, ec);
    }
    g_sandbox.clear();
    g_ownSandbox = false;
}
} // namespace ksim

// Tears down an open: the share entry goes first, then the descriptor, and last the name if a
// delete is pending.
void KsimCloseFileObject(void* Object)
{
    auto* f = static_cast<FileObject*>(Object);
    {
        std::lock_guard<std::mutex> lk(g_fileLock);
        auto it = g_opens.find(f->HostPath);
        if (it != g_opens.end())
        {
            auto& v = it->second;
            v.erase(std::remove(v.begin(), v.end(), f), v.end());
            // Dropping the empty list keeps the map from growing with each path ever opened.
            if (v.empty())
                g_opens.erase(it);
        }
    }
    if (f->Fd >= 0)
        close(f->Fd);
    f->Fd = -1;
    if (f->DeleteOnClose)
    {
        // rmdir removes just an empty folder; the result of either delete is not reported.
        if (f->Directory)
            rmdir(f->HostPath.c_str());
        else
            unlink(f->HostPath.c_str());
    }
}

extern "C" VOID KsimSetSandboxRoot(PCSTR HostPath)
{
    std::lock_guard<std::mutex> lk(g_fileLock);
    g_sandbox = HostPath;
    // A folder chosen by the caller is not owned, so FilesReset leaves its contents in place.
    g_ownSandbox = false;
    std::filesystem::create_directories(g_sandbox);
}

extern "C" PCSTR KsimGetSandboxRoot(VOID)
{
    // The pointer refers to the shared string, so it must not be kept across FilesReset or
    // KsimSetSandboxRoot.
    return Sandbox().c_str();
}

extern "C" BOOLEAN KsimSandboxPath(PCWSTR KernelPath, PCHAR HostPath, SIZE_T HostPathSize)
{
    std::string host;
    if (!NT_SUCCESS(MapPath(Narrow(KernelPath), &host)))
        return FALSE;
    // The size includes the terminator: a 10-character path needs 11 bytes. On FALSE the buffer is
    // left untouched.
    if (host.size() + 1 > HostPathSize)
        return FALSE;
    memcpy(HostPath, host.c_str(), host.size() + 1);
    return TRUE;
}

namespace
{
// What a user-mode requestor may do with a host path: the rule of the longest folder or file that holds
// it; "\SystemRoot\" is read-only for users unless a rule says otherwise, everything else is theirs.
ACCESS_MASK UserAccess(const std::string& host)
{
    const std::string up = Upper(host);
    std::lock_guard<std::mutex> lk(g_fileLock);
    size_t best = 0;
    ACCESS_MASK granted = GENERIC_ALL;
    // Reads g_sandbox directly, because Sandbox() would lock g_fileLock a second time; MapPath has
    // already set the root by then.
    const std::string systemRoot = Upper(g_sandbox + "/SystemRoot");
    auto consider = [&](const std::string& rule, ACCESS_MASK a) {
        // The character after the prefix must be a separator, so a rule for ".../C/DIR" covers
        // ".../C/DIR/A" but not ".../C/DIRTY".
        if (up.compare(0, rule.size(), rule) == 0 && (up.size() == rule.size() || up[rule.size()] == '/') &&
            rule.size() >= best)
        {
            best = rule.size();
            granted = a;
        }
    };
    // Considered first, so that a rule set on the SystemRoot folder itself, which has the same
    // length, replaces it through the >= test.
    consider(systemRoot, GENERIC_READ | GENERIC_EXECUTE);
    for (auto& kv : g_userAccess)
        consider(kv.first, kv.second);
    return granted;
}

bool Grants(ACCESS_MASK granted, bool read, bool write)
{
    const bool all = (granted & GENERIC_ALL) != 0;
    // Just these bits count; execute or append rights in a rule grant neither reading nor writing.
    const bool canRead = all || (granted & (GENERIC_READ | FILE_READ_DATA)) != 0;
    const bool canWrite = all || (granted & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
    return (!read || canRead) && (!write || canWrite);
}
} // namespace

extern "C" VOID KsimSetUserFileAccess(PCWSTR KernelPath, ACCESS_MASK Granted)
{
    std::string host;
    // MapPath has to run before the lock is taken, since it locks g_fileLock through Sandbox. A
    // path that cannot be mapped sets no rule.
    if (!NT_SUCCESS(MapPath(Narrow(KernelPath), &host)))
        return;
    std::lock_guard<std::mutex> lk(g_fileLock);
    // Upper case matches the comparison in UserAccess; a second call for the same path replaces
    // the first.
    g_userAccess[Upper(host)] = Granted;
}

extern "C" NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                       PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                       ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                       ULONG EaLength)
{
    if (!CheckIrql("ZwCreateFile"))
        return STATUS_INVALID_DEVICE_STATE;
    if (!FileHandle || !ObjectAttributes || !ObjectAttributes->ObjectName || !IoStatusBlock)
        return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes->RootDirectory)
        return STATUS_NOT_IMPLEMENTED;
    if (CreateDisposition > FILE_MAXIMUM_DISPOSITION)
        return STATUS_INVALID_PARAMETER;
    std::string host;
    NTSTATUS st = MapPath(Narrow(ObjectAttributes->ObjectName), &host);
    if (!NT_SUCCESS(st))
        return st;
    bool wantDir = (CreateOptions & FILE_DIRECTORY_FILE) != 0;
    struct stat sb;
    bool exists = stat(host.c_str(), &sb) == 0;
    bool isDir = exists && S_ISDIR(sb.st_mode);
    std::string parent = host.substr(0, host.rfind('/'));
    struct stat pb;
    // Just the last component can be created; a missing parent folder is an error with each
    // disposition.
    if (!exists && (stat(parent.c_str(), &pb) != 0 || !S_ISDIR(pb.st_mode)))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    if (exists && isDir && (CreateOptions & FILE_NON_DIRECTORY_FILE))
        return STATUS_FILE_IS_A_DIRECTORY;
    if (exists && !isDir && wantDir)
        return STATUS_NOT_A_DIRECTORY;
    // Besides being the result for the caller, info later decides whether rights to change are
    // needed and whether the file is truncated.
    ULONG_PTR info = FILE_OPENED;
    switch (CreateDisposition)
    {
    case FILE_OPEN:
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        break;
    case FILE_CREATE:
        if (exists)
            return STATUS_OBJECT_NAME_COLLISION;
        info = FILE_CREATED;
        break;
    case FILE_OPEN_IF:
        info = exists ? FILE_OPENED : FILE_CREATED;
        break;
    case FILE_OVERWRITE:
        if (!exists)
            return STATUS_OBJECT_NAME_NOT_FOUND;
        info = FILE_OVERWRITTEN;
        break;
    case FILE_OVERWRITE_IF:
        info = exists ? FILE_OVERWRITTEN : FILE_CREATED;
        break;
    case FILE_SUPERSEDE:
        // An existing file is superseded by truncating it in place, just as for an overwrite; the
        // two differ in the value reported.
        info = exists ? FILE_SUPERSEDED : FILE_CREATED;
        break;
    }
    ACCESS_MASK a = DesiredAccess;
    // MAXIMUM_ALLOWED is treated as a request for both reading and writing, here and on the next
    // line.
    bool rd = (a & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED)) != 0;
    bool wr = (a & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA | MAXIMUM_ALLOWED)) != 0;
    bool del = (a & (DELETE | GENERIC_ALL)) != 0 || (CreateOptions & FILE_DELETE_ON_CLOSE) != 0;
    // A handle opened for a user-mode requestor: the requestor's rights count, also for the truncation of an
    // overwrite and the creation of a new file.
    PEPROCESS requestor = PsGetCurrentProcess();
    if ((ObjectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK) && requestor && requestor->User)
    {
        // Opening for reading with FILE_OVERWRITE_IF still empties or creates the file, so it
        // needs the right to write even though wr is false.
        const bool changes = wr || del || info == FILE_OVERWRITTEN || info == FILE_SUPERSEDED || !exists;
        if (!Grants(UserAccess(host), rd, changes))
            return STATUS_ACCESS_DENIED;
    }
    {
        std::lock_guard<std::mutex> lk(g_fileLock);
        // Must come before the open below, since O_TRUNC would already have destroyed data that
        // another opener refuses to share.
        if (!wantDir && !isDir && ShareConflict(host, rd, wr, del, ShareAccess))
            return STATUS_SHARING_VIOLATION;
    }
    auto* f = ObCreate<FileObject>(&g_FileType, ObDestroyAs<FileObject>);
    f->DeleteAccess = del;
    f->Share = ShareAccess;
    memset(&f->File, 0, sizeof f->File);
    f->File.Type = IO_TYPE_FILE;
    f->File.Size = sizeof(FILE_OBJECT);
    f->HostPath = host;
    f->Synchronous = (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
    f->DeleteOnClose = (CreateOptions & FILE_DELETE_ON_CLOSE) != 0;
    if (wantDir || isDir)
    {
        // Reached for a missing folder when the disposition allows creation; an existing one is
        // just wrapped.
        if (!exists && mkdir(host.c_str(), 0755) != 0)
        {
            ObfDereferenceObject(f);
            return Errno(errno);
        }
        f->Directory = true;
    }
    else
    {
        int flags = O_CLOEXEC | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
        // O_EXCL makes the open fail if the file has appeared since the stat above, and Errno
        // turns that into STATUS_OBJECT_NAME_COLLISION.
        if (!exists)
            flags |= O_CREAT | O_EXCL;
        else if (info == FILE_OVERWRITTEN || info == FILE_SUPERSEDED)
            flags |= O_TRUNC | (wr ? 0 : O_RDWR);
        f->Fd = open(host.c_str(), flags, 0644);
        if (f->Fd < 0)
        {
            // Saved first, because destroying the object can itself change errno.
            int e = errno;
            ObfDereferenceObject(f);
            return Errno(e);
        }
        f->CanRead = rd;
        f->CanWrite = wr;
        std::lock_guard<std::mutex> lk(g_fileLock);
        // From here later opens are checked against this one, until KsimCloseFileObject takes it
        // out.
        g_opens[host].push_back(f);
    }
    *FileHandle = HandleInsert(f, DesiredAccess, (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
    // Gives up this function's own reference; the object now lives through the handle.
    ObfDereferenceObject(f);
    // Written on success alone; the error returns above leave the block untouched.
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = info;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG ShareAccess, ULONG OpenOptions)
{
    // FILE_OPEN neither creates nor truncates, so a missing file gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess,
                        FILE_OPEN, OpenOptions, nullptr, 0);
}

namespace
{
// Does the whole transfer before returning: it checks the handle, settles the offset, moves the
// bytes, then fills in the status block and sets the event.
NTSTATUS Transfer(bool write, HANDLE FileHandle, HANDLE Event, PIO_STATUS_BLOCK Iosb, PVOID Buffer,
                  ULONG Length, PLARGE_INTEGER ByteOffset)
{
    if (!CheckIrql(write ? "ZwWriteFile" : "ZwReadFile"))
        return STATUS_INVALID_DEVICE_STATE;
    FileObject* f;
    NTSTATUS st = FileFromHandle(FileHandle, &f);
    if (!NT_SUCCESS(st))
        return st;
    if (f->Directory)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (write ? !f->CanWrite : !f->CanRead)
        return STATUS_ACCESS_DENIED;
    // With HighPart -1, two LowPart values are markers rather than offsets: one means the current
    // position, the other, for writes, the end of the file.
    bool usePos = ByteOffset == nullptr ||
                  (ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_USE_FILE_POINTER_POSITION);
    // An asynchronous handle has no current position, so it must pass an explicit offset.
    if (usePos && !f->Synchronous)
        return STATUS_INVALID_PARAMETER;
    LONGLONG off = usePos ? f->Position : ByteOffset->QuadPart;
    if (write && ByteOffset && ByteOffset->HighPart == -1 && ByteOffset->LowPart == FILE_WRITE_TO_END_OF_FILE)
        off = (LONGLONG)lseek(f->Fd, 0, SEEK_END);
    // Catches the remaining negative offsets, including the end-of-file marker on a read, and a
    // failed lseek.
    if (off < 0)
        return STATUS_INVALID_PARAMETER;
    // Positioned calls ignore the descriptor's own offset, so the lseek above has no effect on
    // later transfers.
    ssize_t n = write ? pwrite(f->Fd, Buffer, Length, off) : pread(f->Fd, Buffer, Length, off);
    if (n < 0)
        return Errno(errno);
    // An explicit offset moves the position too: 20 bytes read at offset 100 leave it at 120.
    if (f->Synchronous)
        f->Position = off + n;
    Iosb->Information = (ULONG_PTR)n;
    // A partial read succeeds: 8 bytes asked at offset 6 of a 10-byte file give 4. Just a read
    // that gets nothing is end of file, and a zero-length read is not.
    st = (!write && n == 0 && Length > 0) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
    Iosb->Status = st;
    // Signalled last, so a waiter finds the status block filled in; the error returns above do not
    // signal it.
    if (Event)
        ZwSetEvent(Event, nullptr);
    return st;
}
} // namespace

extern "C" NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                     PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                     ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    return Transfer(false, FileHandle, Event, IoStatusBlock, Buffer, Length, ByteOffset);
}

extern "C" NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                      PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                      ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    return Transfer(true, FileHandle, Event, IoStatusBlock, Buffer, Length, ByteOffset);
}

extern "C" NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                                 PVOID FileInformation, ULONG Length,
                                                 FILE_INFORMATION_CLASS FileInformationClass)
{
    if (!CheckIrql("ZwQueryInformationFile"))
        return STATUS_INVALID_DEVICE_STATE;
    FileObject* f;
    NTSTATUS st = FileFromHandle(FileHandle, &f);
    if (!NT_SUCCESS(st))
        return st;
    struct stat sb;
    // Asks by path because a directory has no descriptor.
    if (stat(f->HostPath.c_str(), &sb) != 0)
        return Errno(errno);
    switch (FileInformationClass)
    {
    case FileStandardInformation: {
        if (Length < sizeof(FILE_STANDARD_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        auto* i = static_cast<PFILE_STANDARD_INFORMATION>(FileInformation);
        i->EndOfFile.QuadPart = f->Directory ? 0 : (LONGLONG)sb.st_size;
        // Rounds up to whole 4096-byte units: 5000 becomes 8192, 4096 stays 4096 and 0 stays 0.
        i->AllocationSize.QuadPart = (i->EndOfFile.QuadPart + 4095) & ~4095ll;
        i->NumberOfLinks = 1;
        i->DeletePending = f->DeleteOnClose;
        i->Directory = f->Directory;
        IoStatusBlock->Information = sizeof *i;
        break;
    }
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart = f->Position;
        IoStatusBlock->Information = sizeof(FILE_POSITION_INFORMATION);
        break;
    }
    case FileBasicInformation: {
        if (Length < sizeof(FILE_BASIC_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        auto* i = static_cast<PFILE_BASIC_INFORMATION>(FileInformation);
        // struct stat has no creation time, so the inode change time is used here and again for
        // ChangeTime.
        i->CreationTime = ToNtTime(sb.st_ctim);
        i->LastAccessTime = ToNtTime(sb.st_atim);
        i->LastWriteTime = ToNtTime(sb.st_mtim);
        i->ChangeTime = ToNtTime(sb.st_ctim);
        i->FileAttributes = f->Directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        IoStatusBlock->Information = sizeof *i;
        break;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass)
{
    if (!CheckIrql("ZwSetInformationFile"))
        return STATUS_INVALID_DEVICE_STATE;
    FileObject* f;
    NTSTATUS st = FileFromHandle(FileHandle, &f);
    if (!NT_SUCCESS(st))
        return st;
    switch (FileInformationClass)
    {
    case FilePositionInformation: {
        if (Length < sizeof(FILE_POSITION_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        LONGLONG p = static_cast<PFILE_POSITION_INFORMATION>(FileInformation)->CurrentByteOffset.QuadPart;
        if (p < 0)
            return STATUS_INVALID_PARAMETER;
        // A position beyond the end is accepted; the next read there returns STATUS_END_OF_FILE.
        f->Position = p;
        break;
    }
    case FileEndOfFileInformation: {
        if (Length < sizeof(FILE_END_OF_FILE_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        if (!f->CanWrite)
            return STATUS_ACCESS_DENIED;
        // Can shrink or grow the file, with zeros in the added part; Position is not adjusted.
        if (ftruncate(
                f->Fd,
                (off_t) static_cast<PFILE_END_OF_FILE_INFORMATION>(FileInformation)->EndOfFile.QuadPart))
            return Errno(errno);
        break;
    }
    case FileDispositionInformation: {
        if (Length < sizeof(FILE_DISPOSITION_INFORMATION))
            return STATUS_INFO_LENGTH_MISMATCH;
        // FALSE cancels a pending delete, even one requested with FILE_DELETE_ON_CLOSE. The delete
        // itself waits for KsimCloseFileObject.
        f->DeleteOnClose = static_cast<PFILE_DISPOSITION_INFORMATION>(FileInformation)->DeleteFile != FALSE;
        break;
    }
    case FileBasicInformation:
        break;
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwDeleteFile(POBJECT_ATTRIBUTES ObjectAttributes)
{
    if (!CheckIrql("ZwDeleteFile"))
        return STATUS_INVALID_DEVICE_STATE;
    if (!ObjectAttributes || !ObjectAttributes->ObjectName)
        return STATUS_INVALID_PARAMETER;
    std::string host;
    NTSTATUS st = MapPath(Narrow(ObjectAttributes->ObjectName), &host);
    if (!NT_SUCCESS(st))
        return st;
    struct stat sb;
    if (stat(host.c_str(), &sb) != 0)
        return Errno(errno);
    // Removes the name at once instead of on close; a folder must be empty.
    int r = S_ISDIR(sb.st_mode) ? rmdir(host.c_str()) : unlink(host.c_str());
    return r == 0 ? STATUS_SUCCESS : Errno(errno);
}

extern "C" NTSTATUS NTAPI ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock)
{
    FileObject* f;
    NTSTATUS st = FileFromHandle(FileHandle, &f);
    if (!NT_SUCCESS(st))
        return st;
    // A directory has nothing to flush and still reports success.
    if (f->Fd >= 0)
        fsync(f->Fd);
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}
