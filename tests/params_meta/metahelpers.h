// Small helpers of the metadata tests: JPEG segments of a file, byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace metatest {

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The APPn/COM segments of a JPEG file up to the start of scan: (code, payload).
inline std::vector<std::pair<uint8_t, std::vector<uint8_t>>> JpegSegments(
    const std::vector<uint8_t>& f) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
  size_t p = 2;
  while (p + 4 <= f.size() && f[p] == 0xFF) {
    const uint8_t code = f[p + 1];
    if (code == 0xDA || code == 0xD9) break;
    const size_t len = (size_t(f[p + 2]) << 8) | f[p + 3];
    if (len < 2 || p + 2 + len > f.size()) break;
    if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE)
      out.emplace_back(code, std::vector<uint8_t>(f.begin() + p + 4, f.begin() + p + 2 + len));
    p += 2 + len;
  }
  return out;
}

// Inserts a segment right after the SOI of a JPEG file.
inline std::vector<uint8_t> InsertSegment(const std::vector<uint8_t>& f, uint8_t code,
                                          const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(f.begin(), f.begin() + 2);
  const size_t len = payload.size() + 2;
  out.insert(out.end(), {0xFF, code, uint8_t(len >> 8), uint8_t(len)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), f.begin() + 2, f.end());
  return out;
}

}  // namespace metatest
