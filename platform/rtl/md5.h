// MD5 message digest (RFC 1321), for names that other programs derive from
// a text with it (the desktop's thumbnail cache names a thumbnail by the MD5
// of the file's address). Not for anything that must resist tampering.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The 16 bytes of the digest of Size bytes at Data.
std::array<uint8_t, 16> IEMd5(const void* Data, size_t Size);
// The digest of Text as 32 lower-case hexadecimal digits.
std::string IEMd5Hex(std::string_view Text);
