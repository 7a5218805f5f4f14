// Block decoders and encoders of the DDS codec: one 4x4 block at a time.
// Decoders write 16 pixels row by row into Out (4 bytes per pixel, B,G,R,A
// order; BC4 writes the value into every colour byte).
#pragma once

#include <cstdint>

namespace lmr::imaging::dds {

// Colour part of BC1/BC2/BC3; FourColour forces the four-colour mode (BC2
// and BC3 never use the three-colour mode with transparent black).
void DecodeBC1(const uint8_t* Block, uint8_t* Out, bool FourColour);
void DecodeBC2Alpha(const uint8_t* Block, uint8_t* Out);
// A single-channel block (BC3 alpha, BC4, one half of BC5) into byte
// Channel of each pixel. Signed: the end points are signed bytes standing
// for -1..1, mapped to 0..255.
void DecodeBC4Channel(const uint8_t* Block, uint8_t* Out, int Channel, bool Signed);
// BC6H, clamped to 0..1 and scaled to bytes.
void DecodeBC6H(const uint8_t* Block, uint8_t* Out, bool Signed);
void DecodeBC7(const uint8_t* Block, uint8_t* Out);

// Encoders take 16 B,G,R,A pixels.
void EncodeBC1(const uint8_t* Pixels, uint8_t* Block);
void EncodeBC3(const uint8_t* Pixels, uint8_t* Block);

}  // namespace lmr::imaging::dds
