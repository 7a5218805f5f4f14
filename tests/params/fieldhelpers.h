// Helpers over the TIOParams field table: give every field a value that
// depends on a seed, and render every field as text, so tests can compare
// whole records field by field.
#pragma once

#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>

#include "record/ioparams.h"

namespace paramstest {

// Supplies a non-null address for procedure fields; the helpers here only compare it with null and
// do not call it.
inline void DummyLzwProc() {}

// Picks the value by the field's type at compile time, so equal seed and index give equal values.
// Booleans, enumerations and pointers depend only on whether the seed is odd, so two seeds meant
// to differ in every field must differ in parity: 1 and 2 will do, 1 and 3 will not.
template <class T>
void Distinct(T& f, int seed, int idx) {
  if constexpr (std::is_same_v<T, bool>) {
    f = seed % 2 == 1;
  } else if constexpr (std::is_enum_v<T>) {
    f = (T)(seed % 2);  // every enumeration has members 0 and 1
  } else if constexpr (std::is_integral_v<T>) {
    // The cast wraps in narrow types: seed 1 with index 0 is 1000, which an unsigned 8-bit field
    // holds as 232.
    f = (T)(seed * 1000 + idx);
  } else if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, TIEDateToday>) {
    // A quarter is exact in binary, and a copy that goes through an integer would lose it.
    f = seed * 1000 + idx + 0.25;
  } else if constexpr (std::is_same_v<T, std::string>) {
    f = "v" + std::to_string(seed) + "_" + std::to_string(idx);
  } else if constexpr (std::is_same_v<T, TRGB>) {
    f = TRGB{(uint8_t)seed, (uint8_t)idx, 9};
  } else if constexpr (std::is_pointer_v<T>) {
    f = seed % 2 == 1 ? &DummyLzwProc : nullptr;
  } else if constexpr (std::is_same_v<T, TIEWicCodecInfo>) {
    Distinct(f.Name, seed, idx);
    Distinct(f.Author, seed, idx + 1);
    Distinct(f.Version, seed, idx + 2);
  } else if constexpr (std::is_same_v<T, TIOICOSize>) {
    f = TIOICOSize{seed, idx};
  } else if constexpr (std::is_same_v<T, TIOPDFImageOptions>) {
    f = TIOPDFImageOptions::FromBits((uint8_t)seed);
  } else if constexpr (std::is_same_v<T, TIEArrayOfByte>) {
    f = TIEArrayOfByte{(uint8_t)seed, (uint8_t)idx};
  } else if constexpr (std::is_same_v<T, TIEExifRawTags>) {
    f = {TIEExifRawTag{TIEExifRawDir::Gps, (uint16_t)idx, 1, 1, {(uint8_t)seed, 0, 0, 0}}};
  } else {  // std::array
    // Each element gets its own index, 48, 49 and so on for field 3, so swapped elements show.
    // Arrays of up to 16 elements do not overlap with those of the next field.
    int k = 0;
    for (auto& e : f) Distinct(e, seed, idx * 16 + k++);
  }
}

template <class T>
std::string ToText(const T& v) {
  std::ostringstream o;
  if constexpr (std::is_same_v<T, bool>) {
    o << (v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    o << (int)v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    // Seventeen significant digits tell any two different doubles apart.
    o << std::setprecision(17) << v;
  } else if constexpr (std::is_same_v<T, TIEDateToday>) {
    o << std::setprecision(17) << double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    o << '"' << v << '"';
  } else if constexpr (std::is_same_v<T, TRGB>) {
    o << (int)v.r << ',' << (int)v.g << ',' << (int)v.b;
  } else if constexpr (std::is_pointer_v<T>) {
    // Only presence is shown, since an address can change from run to run.
    o << (v ? "proc" : "none");
  } else if constexpr (std::is_same_v<T, TIEWicCodecInfo>) {
    o << v.Name << '|' << v.Author << '|' << v.Version;
  } else if constexpr (std::is_same_v<T, TIOICOSize>) {
    o << v.cx << 'x' << v.cy;
  } else if constexpr (std::is_same_v<T, TIOPDFImageOptions>) {
    o << "set" << (int)v.Bits();
  } else if constexpr (std::is_same_v<T, TIEExifRawTag>) {
    o << (int)v.Dir << ':' << v.Tag << ':' << v.Type << ':' << v.Count << ':' << ToText(v.Value);
  } else {
    // The remaining types are containers, rendered element by element through this same function,
    // which is how the raw tag case above is reached.
    o << '[';
    for (const auto& e : v) o << ToText(e) << ';';
    o << ']';
  }
  return o.str();
}

// Every field of the table set from Seed (raw fields, no setters).
inline void SetEveryField(TIOParams& p, int Seed) {
  // The index follows the order of the field table, so records filled with the same seed match.
  int idx = 0;
  p.VisitFields([&](const TIOParamsFieldInfo&, auto& f) { Distinct(f, Seed, idx++); });
}

// Writes an Integer field of the table by name, bypassing its setter.
inline void SetRawInt(TIOParams& p, const std::string& Name, int32_t Value) {
  // The lambda is compiled for every field type, and the constexpr test removes the assignment
  // where it would not fit. A name that matches no 32-bit integer field changes nothing.
  p.VisitFields([&](const TIOParamsFieldInfo& i, auto& f) {
    if constexpr (std::is_same_v<std::decay_t<decltype(f)>, int32_t>)
      if (Name == i.Name) f = Value;
  });
}

struct FieldText {
  std::string Text;
  char Def;
  char Cpy;
};

// name -> text of every field of the table.
inline std::map<std::string, FieldText> Snapshot(const TIOParams& p) {
  // Keyed by name, so two snapshots can be compared without regard to table order.
  std::map<std::string, FieldText> m;
  p.VisitFields([&](const TIOParamsFieldInfo& i, const auto& f) {
    m[i.Name] = FieldText{ToText(f), i.Def, i.Cpy};
  });
  return m;
}

}  // namespace paramstest
