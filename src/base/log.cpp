/*
 * Renders log operands to text, joins them into a message and writes it to standard error. Each
 * LogOperand holds its finished text, so the three compose functions only decide spacing and
 * placement; the header's templates pass their result to writeRecord or writeRecordAndExit.
 * writeRecord stamps the message with local time and assembles it in one shared buffer. One mutex
 * covers that buffer and the writes, so records from different threads do not mix.
 */
#include "base/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

namespace base {

namespace {

std::mutex logMutex;
std::string logBuffer;  // reused for every record, only touched under logMutex

void appendTwoDigits(std::string& out, int value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A standard error shared with a parent that made it non-blocking: wait for the
            // reader as a blocking write would, so that the record is written whole, in order.
            if (errno == EAGAIN) {
                pollfd writable{fd, POLLOUT, 0};
                // No timeout: the caller blocks here with logMutex held, so other threads that log
                // wait too.
                if (::poll(&writable, 1, -1) >= 0 || errno == EINTR) {
                    continue;
                }
            }
            return;  // a lost record is not the caller's problem
        }
        // write may take only part of the data; the loop goes on with the rest.
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

// isText_ stays false, so composeJoined places a list like a number; an empty list gives "[]".
LogOperand::LogOperand(const std::vector<std::string>& list) {
    text_ = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            text_ += ' ';
        }
        text_ += list[i];
    }
    text_ += ']';
}

LogOperand::LogOperand(Signal signal) {
    if (signal.number == SIGINT) {
        text_ = "interrupt";
    } else {
        // The abbreviation comes without its prefix, "TERM" for SIGTERM, and is null for an
        // unknown number.
        const char* name = ::sigabbrev_np(signal.number);
        text_ = name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal.number);
    }
}

std::string composeLine(std::initializer_list<LogOperand> operands) {
    std::string out;
    bool first = true;
    for (const auto& op : operands) {
        if (!first) {
            out += ' ';
        }
        first = false;
        out += op.text();
    }
    out += '\n';
    return out;
}

std::string composeJoined(std::initializer_list<LogOperand> operands) {
    std::string out;
    const LogOperand* previous = nullptr;
    for (const auto& op : operands) {
        // Only two non-text neighbours get a space: "port", 80, 443 becomes "port80 443".
        if (previous != nullptr && !previous->isText() && !op.isText()) {
            out += ' ';
        }
        out += op.text();
        previous = &op;
    }
    return out;
}

std::string composeFormat(std::string_view format, std::initializer_list<LogOperand> operands) {
    std::string out;
    auto next = operands.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // The three verbs act alike, whatever the operand's type. A verb with no operand left is
        // copied as it stands, and surplus operands are dropped.
        if (c == '%' && i + 1 < format.size() && next != operands.end() &&
            (format[i + 1] == 'v' || format[i + 1] == 's' || format[i + 1] == 'd')) {
            out += next->text();
            ++next;
            ++i;
            continue;
        }
        out += c;
    }
    return out;
}

std::string recordHeader(const std::tm& local) {
    std::string out;
    std::string year = std::to_string(local.tm_year + 1900);
    if (year.size() < 4) {
        year.insert(0, 4 - year.size(), '0');
    }
    out += year;
    out += '/';
    appendTwoDigits(out, local.tm_mon + 1);
    out += '/';
    appendTwoDigits(out, local.tm_mday);
    out += ' ';
    appendTwoDigits(out, local.tm_hour);
    out += ':';
    appendTwoDigits(out, local.tm_min);
    out += ':';
    appendTwoDigits(out, local.tm_sec);
    out += ' ';
    return out;
}

void writeRecord(std::string_view message) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);

    std::string header = recordHeader(local);

    std::lock_guard<std::mutex> lock(logMutex);
    logBuffer.clear();
    logBuffer += header;
    logBuffer += message;
    // composeLine's text already ends the line, composeJoined's does not; this test spares the
    // former a blank line.
    if (message.empty() || message.back() != '\n') {
        logBuffer += '\n';
    }
    writeAll(STDERR_FILENO, logBuffer.data(), logBuffer.size());
}

void writeUnformatted(std::string_view text) {
    std::lock_guard<std::mutex> lock(logMutex);
    writeAll(STDERR_FILENO, text.data(), text.size());
}

// _exit runs no atexit handlers or static destructors, so the record is written before it.
void writeRecordAndExit(std::string_view message) {
    writeRecord(message);
    ::_exit(1);
}

}  // namespace base
