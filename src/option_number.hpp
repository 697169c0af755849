#pragma once
// The value of a numeric option, read one way for both programs: the whole
// text must be the number, in the range the option allows.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvex {

// text as a number from lo to hi, or nothing. An integer is decimal digits
// after an optional '-' ("-0" is 0); a floating-point number is what strtod
// reads ("0.5", ".5", "5e-1", "inf", "nan"), without leading blanks, '+' or
// hexadecimal. Nothing when text holds more, or the number overflows T or
// lies outside [lo, hi]; NaN lies in no range. Defined for int32_t, int64_t
// and double.
template <class T>
[[nodiscard]] std::optional<T> option_number(std::string_view text, T lo, T hi);

// A count: decimal digits alone, no sign, from lo to hi.
[[nodiscard]] std::optional<int32_t> option_count(std::string_view text, int32_t lo, int32_t hi);

}  // namespace corvex
