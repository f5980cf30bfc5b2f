// WAV files read and written a block at a time (see WavFile.h).
#include "WavFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace hvhost
{
namespace
{

uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p)
{
    // The top byte is made unsigned before the shift, because a value of 0x80 or more moved up by
    // 24 bits does not fit a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p)
{
    return Le32(p) | uint64_t(Le32(p + 4)) << 32;
}
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, uint16_t(v));
    Put16(p + 2, uint16_t(v >> 16));
}
void Put64(uint8_t* p, uint64_t v)
{
    Put32(p, uint32_t(v));
    Put32(p + 4, uint32_t(v >> 32));
}

// KSDATAFORMAT_SUBTYPE_PCM as stored in a file.
const uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

std::string Quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// The writer's header: RIFF, a JUNK chunk that becomes ds64 for RF64, fmt and the data chunk's header.
const size_t kJunkOffset = 12, kFmtOffset = 48, kDataOffset = 72, kHeaderBytes = 80;
const size_t kFileBuffer = size_t(1) << 18;

} // namespace

WavReader::~WavReader()
{
    if (m_file)
        std::fclose(m_file);
}

bool WavReader::Open(const std::string& path, std::string* error)
{
    // A reader can be opened again: the earlier stream is closed and all state is reset first, so
    // no warning or position carries over.
    if (m_file)
        std::fclose(m_file);
    m_warnings.clear();
    m_format = WavFormat();
    m_dataOffset = m_dataBytes = m_dataRead = 0;
    m_failed = false;
    m_path = path;
    const std::string name = Quoted(path);
    m_file = std::fopen(path.c_str(), "rb");
    if (!m_file)
    {
        *error = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    // On some systems fopen succeeds on a directory, so the type is checked here. The chunk walk
    // also relies on st_size, which gives a length only for a regular file.
    if (fstat(fileno(m_file), &st) != 0 || !S_ISREG(st.st_mode))
    {
        *error =
            name + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a regular file") + ", not a WAV file";
        return false;
    }
    const uint64_t fileSize = uint64_t(st.st_size);
    uint8_t head[12];
    if (std::fread(head, 1, sizeof head, m_file) != sizeof head ||
        (std::memcmp(head, "RIFF", 4) && std::memcmp(head, "RF64", 4)) || std::memcmp(head + 8, "WAVE", 4))
    {
        *error = name + " is not a RIFF WAVE file";
        return false;
    }
    const bool rf64 = !std::memcmp(head, "RF64", 4);
    uint64_t riffSize = Le32(head + 4), rf64DataSize = 0;
    bool haveFormat = false, haveData = false, haveDs64 = false;
    // Walks the chunks by position. Each round seeks to pos, so a branch may read as much or as
    // little of its chunk as it likes. Fewer than 8 bytes left at the end cannot hold a chunk
    // header and are ignored.
    for (uint64_t pos = 12; pos + 8 <= fileSize;)
    {
        uint8_t chunk[8];
        if (fseeko(m_file, off_t(pos), SEEK_SET) != 0 || std::fread(chunk, 1, 8, m_file) != 8)
            break;
        uint64_t size = Le32(chunk + 4);
        // The loop condition guarantees at least 8 bytes after pos, so this cannot wrap below
        // zero.
        const uint64_t avail = fileSize - pos - 8;
        if (rf64 && !haveDs64 && !std::memcmp(chunk, "ds64", 4))
        {
            uint8_t ds64[24];
            if (size < 24 || std::fread(ds64, 1, 24, m_file) != 24)
            {
                *error = "the ds64 chunk of " + name + " is cut short";
                return false;
            }
            // The 64-bit RIFF size comes first and the data size second. They replace the 32-bit
            // fields, which cannot hold sizes of 4 GiB and more.
            riffSize = Le64(ds64);
            rf64DataSize = Le64(ds64 + 8);
            haveDs64 = true;
        }
        else if (!std::memcmp(chunk, "fmt ", 4))
        {
            if (haveFormat)
                m_warnings.push_back(name + " has a second format chunk (at byte " + std::to_string(pos) +
                                     "); the first one is used");
            else
            {
                uint8_t body[40] = {};
                // Up to 40 bytes are read, enough for the extensible form. A plain 16-byte chunk
                // leaves the rest of body zero, and anything shorter is refused.
                if (size < 16 || size > avail ||
                    std::fread(body, 1, size_t(std::min<uint64_t>(size, 40)), m_file) !=
                        std::min<uint64_t>(size, 40))
                {
                    *error = "the format chunk of " + name + " is cut short";
                    return false;
                }
                m_format.formatTag = Le16(body);
                m_format.channels = Le16(body + 2);
                m_format.rate = Le32(body + 4);
                m_format.blockAlign = Le16(body + 12);
                m_format.bits = Le16(body + 14);
                if (m_format.formatTag == 0xFFFE && size >= 40)
                {
                    m_format.extensible = true;
                    m_format.channelMask = Le32(body + 20);
                    // An extensible format gets its tag from the subformat: PCM becomes 1,
                    // anything else 0xFFFF, which PinTakes refuses. An extensible chunk under 40
                    // bytes keeps 0xFFFE and is refused the same way.
                    m_format.formatTag = std::memcmp(body + 24, kPcmSubformat, 16) ? 0xFFFF : 1;
                }
                haveFormat = true;
            }
        }
        else if (!std::memcmp(chunk, "data", 4))
        {
            // In RF64 this value means that the real size is in ds64. It works only when ds64 came
            // before the data chunk; any other 32-bit size is used as it stands.
            if (rf64 && haveDs64 && size == 0xFFFFFFFF)
                size = rf64DataSize;
            if (haveData)
                m_warnings.push_back(name + " has a second data chunk (at byte " + std::to_string(pos) +
                                     "); only the first one plays");
            else
            {
                m_dataOffset = pos + 8;
                m_dataBytes = size;
                if (size > avail)
                {
                    m_warnings.push_back(name + "'s data chunk says " + std::to_string(size) +
                                         " bytes, but the file ends after " + std::to_string(avail) +
                                         "; those " + std::to_string(avail) + " play");
                    m_dataBytes = avail;
                }
                haveData = true;
            }
        }
        // Chunks start at even offsets, so an odd size is followed by a pad byte that the size
        // does not count: a 5-byte chunk at 72 puts the next one at 72 + 8 + 5 + 1 = 86.
        pos += 8 + size + (size & 1);
    }
    if (rf64 && !haveDs64)
    {
        *error = name + " is an RF64 file without a ds64 chunk";
        return false;
    }
    if (!haveFormat || !haveData)
    {
        *error = name + " has no " + std::string(haveFormat ? "data" : "format") + " chunk";
        return false;
    }
    // The RIFF size counts everything after the first 8 bytes of the file.
    if (riffSize != fileSize - 8)
        m_warnings.push_back(name + "'s RIFF size says " + std::to_string(riffSize) +
                             " bytes, but the file holds " + std::to_string(fileSize - 8) + " after it");
    std::string why;
    // This must pass before the division below, since an accepted format has a blockAlign of at
    // least 1.
    if (!PinTakes(m_format, name, &why))
    {
        *error = why;
        return false;
    }
    // With 4-byte frames, 10 data bytes are cut to 8, so Read ends on a frame boundary.
    if (m_dataBytes % m_format.blockAlign)
    {
        m_warnings.push_back(name + "'s data ends in the middle of a frame; the part frame does not play");
        m_dataBytes -= m_dataBytes % m_format.blockAlign;
    }
    // The walk leaves the stream wherever the last chunk header or body ended, so it has to be
    // moved to the data.
    if (!Rewind())
    {
        *error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool WavReader::Rewind()
{
    m_dataRead = 0;
    // A successful seek also clears an earlier read failure, and Read works again.
    m_failed = !m_file || fseeko(m_file, off_t(m_dataOffset), SEEK_SET) != 0;
    return !m_failed;
}

size_t WavReader::Read(uint8_t* buffer, size_t max)
{
    if (!m_file || m_failed || !m_format.blockAlign)
        return 0;
    // Rounds max down to whole frames and stops at the end of the data: 1000 bytes with 6-byte
    // frames give 166 * 6 = 996. A buffer smaller than one frame gets 0 bytes, just as at the end.
    const uint64_t want =
        std::min<uint64_t>(max / m_format.blockAlign * m_format.blockAlign, m_dataBytes - m_dataRead);
    size_t got = std::fread(buffer, 1, size_t(want), m_file);
    if (got < want)
    {
        // Open limited the data to what the file held, so a short read here is a failure and not
        // the normal end. The part frame is dropped, and later calls return 0 until Rewind
        // succeeds.
        m_failed = true;
        got -= got % m_format.blockAlign;
    }
    m_dataRead += got;
    return got;
}

bool PinTakes(const WavFormat& f, const std::string& what, std::string* why)
{
    if (f.formatTag != 1)
    {
        *why = what + " is not integer PCM (format tag " + std::to_string(f.formatTag) +
               "); the render pin takes PCM only";
        return false;
    }
    // The blockAlign test demands tightly packed samples: stereo at 24 bits must have 2 * 24 / 8 =
    // 6 bytes a frame, so 24-bit samples stored in 4 bytes each are refused.
    if (f.channels < 1 || f.channels > 8 || (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) ||
        f.blockAlign != f.channels * f.bits / 8 || f.rate < 100 || f.rate > 192000)
    {
        *why = what + " has a format the render pin does not take (" + std::to_string(f.channels) +
               " channels, " + std::to_string(f.bits) + " bits, " + std::to_string(f.rate) + " Hz, " +
               std::to_string(f.blockAlign) +
               "-byte frames; it takes 1 to 8 channels of 8, 16, 24 or 32 bits at 100 to 192000 Hz)";
        return false;
    }
    return true;
}

WavWriter::~WavWriter()
{
    // Closing here does not complete the header; only Close fills in the sizes. The stream has to
    // go before m_buffer is freed, because it still writes through that memory.
    if (m_file)
        std::fclose(m_file);
}

bool WavWriter::Open(const std::string& path, uint16_t channels, uint32_t rate, std::string* error,
                     uint64_t riffLimit)
{
    return Start(path, channels, rate, 16, error, riffLimit);
}

bool WavWriter::OpenPcm(const std::string& path, uint16_t channels, uint32_t rate, uint16_t bits,
                        std::string* error)
{
    return Start(path, channels, rate, bits, error, 0xFFFFFFFFull);
}

bool WavWriter::Start(const std::string& path, uint16_t channels, uint32_t rate, uint16_t bits,
                      std::string* error, uint64_t riffLimit)
{
    if (m_file)
        std::fclose(m_file);
    m_path = path;
    m_dataBytes = 0;
    m_blockAlign = uint16_t(channels * (bits / 8));
    m_riffLimit = riffLimit;
    m_failed = false;
    // An existing file is written over in place and cut to its length at Close: truncating it to nothing
    // first makes the file system drop its cached pages at once and write the new ones back at close.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // Unlike fopen, fdopen with "wb" does not truncate, so the old contents stay in place.
    m_file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!m_file)
    {
        *error = "cannot write " + Quoted(path) + ": " + std::strerror(errno);
        // If fdopen failed, no stream owns the descriptor and it must be closed here. The message
        // is built first because close may change errno.
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    struct stat st;
    m_regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!m_buffer)
        m_buffer.reset(new char[kFileBuffer]);
    // setvbuf has to come before any other operation on the stream. The buffer is kept in the
    // object and reused when another file is started.
    std::setvbuf(m_file, m_buffer.get(), _IOFBF, kFileBuffer);
    // The RIFF and data sizes stay zero until Close knows them.
    uint8_t h[kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + kJunkOffset, "JUNK", 4);
    // A body of 28 bytes puts fmt at 12 + 8 + 28 = 48, and it is exactly the size of a ds64 body
    // without a table: three 64-bit values and one 32-bit value.
    Put32(h + kJunkOffset + 4, 28);
    std::memcpy(h + kFmtOffset, "fmt ", 4);
    Put32(h + kFmtOffset + 4, 16);
    Put16(h + kFmtOffset + 8, 1);
    Put16(h + kFmtOffset + 10, channels);
    Put32(h + kFmtOffset + 12, rate);
    Put32(h + kFmtOffset + 16, rate * m_blockAlign);
    Put16(h + kFmtOffset + 20, m_blockAlign);
    Put16(h + kFmtOffset + 22, bits);
    std::memcpy(h + kDataOffset, "data", 4);
    // A failure here does not fail Start; it shows in the next write and in Close.
    if (std::fwrite(h, 1, sizeof h, m_file) != sizeof h)
        m_failed = true;
    return true;
}

bool WavWriter::Write(const int16_t* samples, size_t count)
{
    if constexpr (std::endian::native == std::endian::little)
    {
        // The samples are already in the file's byte order.
        return WriteBytes(reinterpret_cast<const uint8_t*>(samples), 2 * count) && !m_failed;
    }
    // On a big-endian host the samples are converted in blocks of 4096. count is in samples, not
    // frames.
    uint8_t block[8192];
    while (count)
    {
        size_t n = std::min(count, sizeof block / 2);
        for (size_t i = 0; i < n; i++)
            Put16(block + 2 * i, uint16_t(samples[i]));
        if (!WriteBytes(block, 2 * n))
            return false;
        samples += n;
        count -= n;
    }
    return !m_failed;
}

bool WavWriter::WriteBytes(const uint8_t* bytes, size_t count)
{
    if (!m_file || m_failed)
        return false;
    // The first failure sticks: later writes are refused and Close reports it, so a caller may
    // check only Close.
    if (std::fwrite(bytes, 1, count, m_file) != count)
        m_failed = true;
    m_dataBytes += count;
    return !m_failed;
}

bool WavWriter::Close(std::string* error)
{
    if (!m_file)
    {
        *error = "cannot write " + Quoted(m_path);
        return false;
    }
    if (m_dataBytes & 1)
    {
        const uint8_t pad = 0;
        if (std::fwrite(&pad, 1, 1, m_file) != 1)
            m_failed = true;
    }
    // The 72 header bytes after the RIFF size field, the data and its pad byte: 5 data bytes give
    // 72 + 5 + 1 = 78. With the default limit, 4294967222 data bytes are the most that still fit
    // plain RIFF.
    const uint64_t riffSize = kHeaderBytes - 8 + m_dataBytes + (m_dataBytes & 1);
    // Only the parts filled in below are written back, so fmt and the other bytes from Start stay
    // untouched in the file.
    uint8_t h[kHeaderBytes];
    if (riffSize > m_riffLimit)
    {
        std::memcpy(h, "RF64", 4);
        Put32(h + 4, 0xFFFFFFFF);
        std::memcpy(h + kJunkOffset, "ds64", 4);
        Put32(h + kJunkOffset + 4, 28); // the size of the JUNK chunk it replaces
        Put64(h + kJunkOffset + 8, riffSize);
        Put64(h + kJunkOffset + 16, m_dataBytes);
        Put64(h + kJunkOffset + 24, m_blockAlign ? m_dataBytes / m_blockAlign : 0);
        Put32(h + kJunkOffset + 32, 0); // no table
        Put32(h + kDataOffset + 4, 0xFFFFFFFF);
        // Patches three places: the first 8 bytes, the 36 bytes of the former JUNK chunk (8 of
        // header, 28 of body) and the data size.
        if (fseeko(m_file, 0, SEEK_SET) || std::fwrite(h, 1, 8, m_file) != 8 ||
            fseeko(m_file, off_t(kJunkOffset), SEEK_SET) ||
            std::fwrite(h + kJunkOffset, 1, 36, m_file) != 36 ||
            fseeko(m_file, off_t(kDataOffset + 4), SEEK_SET) ||
            std::fwrite(h + kDataOffset + 4, 1, 4, m_file) != 4)
            m_failed = true;
    }
    else
    {
        Put32(h + 4, uint32_t(riffSize));
        Put32(h + kDataOffset + 4, uint32_t(m_dataBytes));
        if (fseeko(m_file, 4, SEEK_SET) || std::fwrite(h + 4, 1, 4, m_file) != 4 ||
            fseeko(m_file, off_t(kDataOffset + 4), SEEK_SET) ||
            std::fwrite(h + kDataOffset + 4, 1, 4, m_file) != 4)
            m_failed = true;
    }
    // riffSize + 8 is the full file length. Writing 86 bytes over an old file of 200 would
    // otherwise leave 114 stale bytes at the end.
    if (m_regular && (std::fflush(m_file) != 0 || ftruncate(fileno(m_file), off_t(riffSize + 8)) != 0))
        m_failed = true;
    // Buffered bytes may reach the file only now, so the result of fclose counts as a write result
    // too.
    if (std::fclose(m_file) != 0)
        m_failed = true;
    // Cleared even after a failure, since the stream is gone either way and the destructor must
    // not close it again.
    m_file = nullptr;
    if (m_failed)
    {
        *error = "cannot write " + Quoted(m_path) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace hvhost
