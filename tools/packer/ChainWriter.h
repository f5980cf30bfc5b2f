// Writes a payload chain: the inverse of the launcher's CPayloadReader.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct PAYLOAD_ITEM
{
    std::string strName;
    std::vector<uint8_t> data;
};

class CChainError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Appends the chain to image: the entries in the order the launcher reads them (it walks the file
// backwards, so they are laid out last to first), the total, the package INI entry and the magic.
// Raises CChainError for an unsafe name or a total that does not fit 32 bits.
void AppendPayloadChain(std::vector<uint8_t>& image, const PAYLOAD_ITEM& ini,
                        const std::vector<PAYLOAD_ITEM>& entries);

// Low-level pieces, for building damaged chains in tests.
void AppendU32(std::vector<uint8_t>& out, uint32_t uValue);
void AppendEntry(std::vector<uint8_t>& out, const std::string& strName, const std::vector<uint8_t>& data);
