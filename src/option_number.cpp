/*
 * Parses option text with std::from_chars, then refuses leftover characters and values out of
 * range.
 */
#include "option_number.hpp"

#include <charconv>
#include <system_error>

namespace corvex {

template <class T>
std::optional<T> option_number(std::string_view text, T lo, T hi) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Every comparison with NaN is false, hence the negation.
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= lo && v <= hi)) return std::nullopt;
  return v;
}

// The template's body is visible only here, so a type not listed would fail to link.
template std::optional<int32_t> option_number(std::string_view, int32_t, int32_t);
template std::optional<int64_t> option_number(std::string_view, int64_t, int64_t);
template std::optional<double> option_number(std::string_view, double, double);

std::optional<int32_t> option_count(std::string_view text, int32_t lo, int32_t hi) {
  // Without this, "-0" would pass as 0 when lo is 0.
  if (text.starts_with('-')) return std::nullopt;
  return option_number<int32_t>(text, lo, hi);
}

}  // namespace corvex
