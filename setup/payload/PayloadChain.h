// The payload chain appended to the launcher's program file, read backwards from the end of the file:
//   [data][u32 data length][name][u32 name length] ... [u32 total][INI data][u32][INI name][u32]"LARKVOICE"
// All numbers are unsigned 32-bit little-endian; the total is the sum of the data lengths of the entries
// before it. Every length is checked against the bytes that lie before the read position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char kPayloadMagic[] = "LARKVOICE";
inline constexpr std::size_t kPayloadMagicLength = sizeof(kPayloadMagic) - 1;

struct PAYLOAD_ENTRY
{
    std::string strName;
    const uint8_t* pData = nullptr;
    uint32_t uSize = 0;
};

enum class PayloadResult
{
    Ok,
    End,         // the data lengths read add up to the total
    BadMagic,    // the file does not end with the magic
    OutOfBounds, // a length reaches past the start of the file
    OverTotal,   // a data length exceeds what is left of the total
    OutOfOrder,  // the caller skipped a step
};

class CPayloadReader
{
  public:
    CPayloadReader(const uint8_t* pImage, std::size_t uSize) : m_pImage(pImage), m_uPos(uSize) {}

    // The last nine bytes, compared without regard to letter case.
    PayloadResult ReadMagic();
    // The package INI entry, right before the magic.
    PayloadResult ReadIniEntry(PAYLOAD_ENTRY& entry);
    // The total, right before the package INI entry.
    PayloadResult ReadTotal();
    // The next payload entry, from the last in the file towards the first; End once the total is used up.
    PayloadResult ReadNextEntry(PAYLOAD_ENTRY& entry);

    uint32_t GetRemainingTotal() const { return m_uRemaining; }
    std::size_t GetPosition() const { return m_uPos; }

  private:
    enum class Step
    {
        Magic,
        Ini,
        Total,
        Entries,
        Done
    };
    bool ReadU32(uint32_t& uValue);
    bool ReadBlock(uint32_t uLength, const uint8_t*& pBlock);
    PayloadResult ReadEntry(PAYLOAD_ENTRY& entry, bool bCheckTotal);
    PayloadResult Fail(PayloadResult result)
    {
        m_step = Step::Done;
        return result;
    }

    const uint8_t* m_pImage;
    std::size_t m_uPos; // bytes before the read position
    uint32_t m_uRemaining = 0;
    Step m_step = Step::Magic;
};

// An entry name is used as a file name in the work folder: it must be one plain file name. Refused:
// empty names, separators, drive or stream colons, "." and "..", names ending in a dot or blank,
// control characters, characters Windows does not allow, device names, more than 255 bytes.
bool IsSafeEntryName(const std::string& strName);
