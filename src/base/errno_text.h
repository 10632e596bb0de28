#pragma once

#include <string>

#include "base/error.h"

namespace base {

// The text of a system error number as it appears in messages: lower-case first letter,
// "errno N" for numbers without a text of their own.
std::string errnoText(int number);

// "WHAT: TEXT", the failure of a system call or of a step made of them.
Error systemError(const std::string& what, int number);

}  // namespace base
