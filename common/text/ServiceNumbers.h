#pragma once
// Numbers the service sends, read into the range of the field that keeps them. Text that is no
// number reads as the fallback (as the protocol has always read it: usually 0); a number outside
// the range, or too large for any integer, is saturated to the nearest bound and logged once per
// value at level 2 with the field's name, so a hostile or broken value never wraps around
// (undefined behaviour) into a time in the past, a negative size or a vanished limit.
// Any thread.
#include <cstdint>
#include <string>

namespace velko {

int64_t ServiceInteger(const std::string& text, const char* field, int64_t minimum, int64_t maximum,
                       int64_t fallback = 0);
// NaN reads as the fallback; infinities saturate like any other value out of range.
double ServiceReal(const std::string& text, const char* field, double minimum, double maximum, double fallback);

// Arithmetic on such values that stops at the bounds of int64_t instead of overflowing.
int64_t SaturatedAdd(int64_t a, int64_t b);
int64_t SaturatedSub(int64_t a, int64_t b);
int64_t SaturatedMul(int64_t a, int64_t b);

}  // namespace velko
