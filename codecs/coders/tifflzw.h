// TIFF LZW (Compression 5), one row per call in both directions. A strip is
// one LZW stream; its coder state is made by the first call, kept by the
// caller and released by a closing call (or by dropping the pointer).
#pragma once

#include <cstdint>
#include <memory>

class TStream;

struct TTiffLzwDecoder;
struct TTiffLzwEncoder;

struct TTiffLzwDecoderDeleter {
  void operator()(TTiffLzwDecoder* p) const;
};
struct TTiffLzwEncoderDeleter {
  void operator()(TTiffLzwEncoder* p) const;
};
using TTiffLzwDecoderPtr = std::unique_ptr<TTiffLzwDecoder, TTiffLzwDecoderDeleter>;
using TTiffLzwEncoderPtr = std::unique_ptr<TTiffLzwEncoder, TTiffLzwEncoderDeleter>;

// Decodes the next row of RowLen bytes of the strip Data (DataLen bytes).
// State empty: a new state is made for Data (old-style strips, least
// significant bit first, go to the GIF LZW decoder) and the first row is
// decoded. Data null: the state is released and the result is null.
// Returns the row (valid until the next call; read only: later codes copy
// their strings from it), or null when the data are
// corrupt (a code after Clear beyond the table, a table past 4096 entries, an
// old-style strip without the GIF decoder). A row that the codes do not fill
// is completed with zero bytes.
const uint8_t* TiffLzwDecompress(const uint8_t* Data, int32_t DataLen, int32_t RowsPerStrip, int32_t RowLen,
                                 TTiffLzwDecoderPtr& State, int32_t FillOrder);

// What a strip's rows so far were completed for: none, codes that ended
// (the data or an EOI) before the row was whole, or a code beyond the table
// that ended the row. The first such cause of the strip is kept.
enum class TTiffLzwDamage { None, DataEnded, BadCode };
TTiffLzwDamage TiffLzwDamage(const TTiffLzwDecoderPtr& State);

// Codes RowLen bytes of Row, continuing the strip's LZW stream. State empty:
// a new stream starts with Clear. Row null closes the stream (the pending code,
// EOI, the last bits) and releases the state. Output goes to Stream in blocks
// of up to 8 KB.
void TiffLzwCompress(const uint8_t* Row, int32_t RowLen, TStream& Stream, TTiffLzwEncoderPtr& State);
