#pragma once

#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// A signal as it is logged: SIGINT renders as "interrupt".
struct Signal {
    int number;
};

// A value that its own layer rendered (a group, a command): placed like a number, not like text.
struct Rendered {
    std::string text;
};

// One value handed to the logger, rendered at once on the caller's thread.
class LogOperand {
public:
    LogOperand(const char* text) : text_(text), isText_(true) {}
    LogOperand(std::string_view text) : text_(text), isText_(true) {}
    LogOperand(const std::string& text) : text_(text), isText_(true) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) LogOperand(T number) : text_(std::to_string(number)) {}
    LogOperand(bool value) : text_(value ? "true" : "false") {}
    LogOperand(const std::vector<std::string>& list);
    LogOperand(const Error& error) : text_(error.message) {}
    LogOperand(Signal signal);
    LogOperand(Rendered rendered) : text_(std::move(rendered.text)) {}

    const std::string& text() const { return text_; }
    bool isText() const { return isText_; }

private:
    std::string text_;
    bool isText_ = false;
};

// The three ways of composing a message part.
std::string composeLine(std::initializer_list<LogOperand> operands);
std::string composeJoined(std::initializer_list<LogOperand> operands);
// Replaces "%v", "%s" and "%d" from left to right by the operands' renderings.
std::string composeFormat(std::string_view format, std::initializer_list<LogOperand> operands);

// "YYYY/MM/DD hh:mm:ss " for a broken-down local time.
std::string recordHeader(const std::tm& local);

// Writes one record (header, message, line end) to standard error under the logger's lock.
void writeRecord(std::string_view message);
[[noreturn]] void writeRecordAndExit(std::string_view message);

// Writes text to standard error as it is, without a header (the option parser's output).
void writeUnformatted(std::string_view text);

template <class... A>
void logLine(const A&... operands) {
    writeRecord(composeLine({LogOperand(operands)...}));
}

template <class... A>
[[noreturn]] void logFatal(const A&... operands) {
    writeRecordAndExit(composeJoined({LogOperand(operands)...}));
}

template <class... A>
[[noreturn]] void logFatalFormat(std::string_view format, const A&... operands) {
    writeRecordAndExit(composeFormat(format, {LogOperand(operands)...}));
}

}  // namespace base
