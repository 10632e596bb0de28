#pragma once

#include <string>

namespace base {

// The text of a system error number as it appears in messages: lower-case first letter,
// "errno N" for numbers without a text of their own.
std::string errnoText(int number);

}  // namespace base
