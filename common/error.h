// Error convention of the host functions below the XLA handlers: they return a
// std::string that is empty on success and otherwise holds the whole message.
#pragma once

#include <string>

namespace kessor {

using ErrorString = std::string;

inline bool succeeded(const ErrorString& error) { return error.empty(); }

}  // namespace kessor
