/*
 * Renders a command as one text for the log and tells whether its path or an argument holds a NUL;
 * neither changes the command.
 */
#include "channel/command.h"

#include <algorithm>

namespace channel {

namespace {

// Only a NUL changes: the three bytes a, NUL, b come out as the six characters a\x00b.
void appendEscaped(std::string& out, const std::string& text) {
    for (char c : text) {
        if (c == '\0') {
            out += "\\x00";  // the form the service's other quoting gives a control byte
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string renderCommand(const Command& command) {
    std::string text;
    appendEscaped(text, command.path);
    for (const auto& arg : command.args) {
        text += ' ';
        appendEscaped(text, arg);
    }
    return text;
}

bool holdsNul(const Command& command) {
    auto hasNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    return hasNul(command.path) || std::any_of(command.args.begin(), command.args.end(), hasNul);
}

}  // namespace channel
