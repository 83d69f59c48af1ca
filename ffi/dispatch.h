// The dispatch tables of the two searches, from (dim, element type) to the
// host function of that instance, and the error for a pair that a table does
// not hold. Both tables hold the same 18 pairs: dim 2 to 10, each in float
// (F32) and double (F64).
#pragma once

#include <map>
#include <string>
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

// The internal error of `host_function` for a (dim, element type) that its
// table does not hold, listing the pairs that it does.
template <typename Fn>
Error unsupported_combination(const char* host_function, const DispatchTable<Fn>& table) {
  std::string message = "\nUnsupported template parameter combination for (dim, tvec) in ";
  message += host_function;
  message += " -- Only supporting:\n";
  const char* separator = "";
  for (const auto& entry : table) {
    const auto& [dim, type] = entry.first;
    message += separator;
    message += "(" + std::to_string(dim) + (type == DataType::F32 ? ", float)" : ", double)");
    separator = ", ";
  }
  return Error(ErrorCode::kInternal, message);
}

}  // namespace kessor::ffi
