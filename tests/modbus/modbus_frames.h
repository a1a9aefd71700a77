// Building Modbus/TCP request frames for the tests.
#pragma once

#include <cstdint>
#include <vector>

namespace zr4::didod {

using Bytes = std::vector<std::uint8_t>;

// The ADU of `pdu` with transaction `tid` for unit `unit` (protocol 0).
inline Bytes Adu(const Bytes& pdu, std::uint16_t tid = 7, std::uint8_t unit = 1)
{
    const auto length = static_cast<unsigned>(pdu.size() + 1);
    const unsigned t = tid;
    const unsigned header[] = {t >> 8u, t & 0xFFu, 0u, 0u, length >> 8u, length & 0xFFu, unit};
    Bytes adu;
    adu.reserve(pdu.size() + 7);
    for (const unsigned byte : header) {
        adu.push_back(static_cast<std::uint8_t>(byte));
    }
    for (const std::uint8_t byte : pdu) {
        adu.push_back(byte);
    }
    return adu;
}

} // namespace zr4::didod
