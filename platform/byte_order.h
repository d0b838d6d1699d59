// Explicit little- and big-endian loads and stores: the only way the
// program reads or writes an integer that is stored as bytes.
//
// Integers in database files are little-endian; integers inside index keys
// are big-endian so that keys compare as unsigned byte strings. Byte layouts
// are always read and written through these helpers, never by casting a
// struct onto a buffer. This header depends on nothing, so that every layer
// (the B-link tree included) can use it.

#ifndef TVN_PLATFORM_BYTE_ORDER_H_
#define TVN_PLATFORM_BYTE_ORDER_H_

#include <cstdint>

namespace tvn {

inline uint16_t get16le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get64le(const uint8_t* p) {
  return static_cast<uint64_t>(get32le(p)) | (static_cast<uint64_t>(get32le(p + 4)) << 32);
}
inline void put16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void put64le(uint8_t* p, uint64_t v) {
  put32le(p, static_cast<uint32_t>(v));
  put32le(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint16_t get16be(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get32be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t get64be(const uint8_t* p) {
  return (static_cast<uint64_t>(get32be(p)) << 32) | static_cast<uint64_t>(get32be(p + 4));
}
inline void put16be(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void put64be(uint8_t* p, uint64_t v) {
  put32be(p, static_cast<uint32_t>(v >> 32));
  put32be(p + 4, static_cast<uint32_t>(v));
}

// An unsigned little-endian integer of `width` bytes (0 to 8), and back:
// the fields of a record, whose widths come from a table.
inline uint64_t getLe(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void putLe(uint8_t* p, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// 64-bit value from its low and high 32-bit halves, and back.
inline uint64_t join64(uint32_t low, uint32_t high) {
  return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
}
inline uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }
inline uint32_t high32(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

}  // namespace tvn

#endif  // TVN_PLATFORM_BYTE_ORDER_H_
