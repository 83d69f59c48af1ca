// The dispatch tables of the two searches, from (dim, element type) to the
// host function of that instance, and the message for a pair that a table
// does not hold. Both tables hold the same 18 pairs: dim kMinDim to kMaxDim, each
// in float (F32) and double (F64).
#pragma once

#include <cstddef>
#include <map>
#include <tuple>
#include <utility>

#include "ffi/handler_frame.h"

namespace kessor::ffi {

inline constexpr int kMinDim = 2;
inline constexpr int kMaxDim = 10;

template <typename Fn>
using DispatchTable = std::map<std::tuple<int, DataType>, Fn>;

namespace detail {

template <typename Fn, typename Family, int... dim_offsets>
DispatchTable<Fn> dispatch_table(std::integer_sequence<int, dim_offsets...>) {
  DispatchTable<Fn> table;
  ((table.emplace(std::tuple{kMinDim + dim_offsets, DataType::F32},
                  Family::template instance<kMinDim + dim_offsets, float>),
    table.emplace(std::tuple{kMinDim + dim_offsets, DataType::F64},
                  Family::template instance<kMinDim + dim_offsets, double>)),
   ...);
  return table;
}

}  // namespace detail

// The table of a family of host functions, inserting its entries one by one
// in ascending (dim, element type): Family::instance<dim, T> is the host
// function of (dim, T).
template <typename Fn, typename Family>
DispatchTable<Fn> dispatch_table() {
  return detail::dispatch_table<Fn, Family>(
      std::make_integer_sequence<int, kMaxDim - kMinDim + 1>());
}

// The pairs that every table holds, as the unsupported-pair message lists them.
inline constexpr char kSupportedPairs[] =
    "(2, float), (2, double), (3, float), (3, double), (4, float), (4, double), (5, float), "
    "(5, double), (6, float), (6, double), (7, float), (7, double), (8, float), (8, double), "
    "(9, float), (9, double), (10, float), (10, double)";
static_assert(kMinDim == 2 && kMaxDim == 10, "kSupportedPairs lists dim 2 to 10");

// Text of N - 1 characters and a terminating NUL, made at compile time.
template <size_t N>
struct Text {
  char chars[N];
};

// The concatenation of string literals, at compile time.
template <size_t... Ns>
constexpr Text<(Ns + ...) - sizeof...(Ns) + 1> concat(const char (&... parts)[Ns]) {
  Text<(Ns + ...) - sizeof...(Ns) + 1> text{};
  const char* const starts[] = {parts...};
  const size_t lengths[] = {(Ns - 1)...};
  size_t at = 0;
  for (size_t part = 0; part < sizeof...(Ns); ++part) {
    for (size_t i = 0; i < lengths[part]; ++i) text.chars[at++] = starts[part][i];
  }
  text.chars[at] = '\0';
  return text;
}

// The message of `host_function` for a (dim, element type) that its table
// does not hold; a constant, so that refusing costs no more than copying it.
template <size_t N>
constexpr auto unsupported_combination_message(const char (&host_function)[N]) {
  return concat("\nUnsupported template parameter combination for (dim, tvec) in ",
                host_function, " -- Only supporting:\n", kSupportedPairs);
}

}  // namespace kessor::ffi
