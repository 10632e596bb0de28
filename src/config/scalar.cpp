#include "config/scalar.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "base/text.h"

namespace config {

namespace {

// Compares exactly, case included, so "NULL" is a null but "nULL" is not.
bool oneOf(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view word : words) {
        if (text == word) {
            return true;
        }
    }
    return false;
}

// Reads 1 or 2 digits; false when there are none.
bool readShortNumber(std::string_view text, std::size_t& pos, int& value) {
    if (pos >= text.size() || !base::isDigit(text[pos])) {
        return false;
    }
    value = text[pos++] - '0';
    // A third digit stays unread and trips the caller's next check: in "123:00:00" the hour
    // becomes 12 and the expected colon turns out to be "3".
    if (pos < text.size() && base::isDigit(text[pos])) {
        value = value * 10 + (text[pos++] - '0');
    }
    return true;
}

// Needs exactly width digits. On failure pos may already have moved past some of them, so callers
// must give up rather than try another form from there.
bool readFixedNumber(std::string_view text, std::size_t& pos, std::size_t width, int& value) {
    value = 0;
    for (std::size_t i = 0; i < width; ++i, ++pos) {
        if (pos >= text.size() || !base::isDigit(text[pos])) {
            return false;
        }
        value = value * 10 + (text[pos] - '0');
    }
    return true;
}

// A miss leaves pos where it was, which lets readZone go on to look for a sign after finding no
// "Z".
bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// The month must be 1 to 12, since it indexes the table; isTimestamp tests that first. Leap years
// follow the Gregorian rule: February has 29 days in 2000 but 28 in 1900, which divides by 100 and
// not by 400.
int daysInMonth(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// hh:mm:ss with one or two digits each and an optional fraction of a second.
bool readTimeOfDay(std::string_view text, std::size_t& pos) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (!readShortNumber(text, pos, hour) || !expect(text, pos, ':') || !readShortNumber(text, pos, minute) ||
        !expect(text, pos, ':') || !readShortNumber(text, pos, second)) {
        return false;
    }
    // No 24:00:00 and no leap second: 23:59:60 is refused.
    if (hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    // A point counts only with a digit behind it. In "1:02:03." it stays unread, and isTimestamp
    // then refuses the text because of what is left over.
    if (pos + 1 < text.size() && text[pos] == '.' && base::isDigit(text[pos + 1])) {
        ++pos;
        while (pos < text.size() && base::isDigit(text[pos])) {
            ++pos;
        }
    }
    return true;
}

// Takes a capital Z only, or a sign with exactly two digits on each side of the colon: "+01:00"
// passes, "+1:00" and "+0100" do not.
bool readZone(std::string_view text, std::size_t& pos) {
    if (expect(text, pos, 'Z')) {
        return true;
    }
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) {
        return false;
    }
    ++pos;
    int hours = 0;
    int minutes = 0;
    return readFixedNumber(text, pos, 2, hours) && expect(text, pos, ':') && readFixedNumber(text, pos, 2, minutes) &&
           hours <= 24 && minutes <= 59;
}

// [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool looksLikeFloat(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        ++pos;
    }
    // Moves pos over a run of digits and tells whether there was at least one.
    auto digits = [&] {
        std::size_t start = pos;
        while (pos < text.size() && base::isDigit(text[pos])) {
            ++pos;
        }
        return pos > start;
    };
    if (expect(text, pos, '.')) {
        if (!digits()) {
            return false;
        }
    } else {
        if (!digits()) {
            return false;
        }
        if (expect(text, pos, '.')) {
            // The result is ignored because digits after the point are optional here: "1." is a
            // float, while a lone "." failed above.
            digits();
        }
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            ++pos;
        }
        if (!digits()) {
            return false;
        }
    }
    // Anything left over disqualifies the text: "1.5x" stops at the "x".
    return pos == text.size();
}

double parseDouble(const std::string& text) {
    // The C locale regardless of the process's: a decimal point is always ".".
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    // No end pointer is needed, as looksLikeFloat has already accepted the whole text. A value too
    // large, such as 1e999, comes back as infinity, which setTruncated marks as not fitting.
    return strtod_l(text.c_str(), nullptr, cLocale);
}

// An optional sign, then 0x/0o/0b and digits, 0 and octal digits, or decimal digits. False
// for anything else and for a value outside -2^63 .. 2^64-1.
bool readInteger(std::string_view text, PlainScalar& result) {
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    std::string_view rest = text.substr(pos);
    unsigned base = 10;
    if (rest.size() >= 2 && rest[0] == '0') {
        switch (rest[1]) {
            case 'x':
            case 'X':
                base = 16;
                rest.remove_prefix(2);
                break;
            case 'o':
            case 'O':
                base = 8;
                rest.remove_prefix(2);
                break;
            case 'b':
            case 'B':
                base = 2;
                rest.remove_prefix(2);
                break;
            default:
                base = 8;
                rest.remove_prefix(1);
                break;
        }
    }
    if (rest.empty()) {
        return false;
    }
    std::uint64_t magnitude = 0;
    for (char c : rest) {
        auto digit = static_cast<unsigned>(base::hexDigitValue(c));  // -1: beyond any base
        if (digit >= base) {
            return false;
        }
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
            return false;
        }
        magnitude = magnitude * base + digit;
    }
    constexpr std::uint64_t maxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    result.kind = ScalarKind::Int;
    if (negative) {
        if (magnitude > maxSigned + 1) {
            return false;  // below -2^63: read as a floating value, if it is decimal
        }
        result.fitsInt64 = true;
        result.integer = magnitude == maxSigned + 1 ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude);
    } else {
        result.fitsInt64 = magnitude <= maxSigned;
        result.integer = result.fitsInt64 ? static_cast<std::int64_t>(magnitude) : 0;
    }
    return true;
}

// Drops the fraction: 2.9 gives 2 and -2.9 gives -2. The range is tested first because converting
// a double outside it is undefined. The upper bound is exclusive, as 2^63 itself no longer fits,
// while -2^63 does.
void setTruncated(double value, PlainScalar& result) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    result.fitsInt64 = !std::isnan(value) && value < limit && value >= -limit;
    result.integer = result.fitsInt64 ? static_cast<std::int64_t>(value) : 0;
}

PlainScalar floatScalar(const std::string& text) {
    PlainScalar result;
    result.kind = ScalarKind::Float;
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    bool integral =
        !digits.empty() && digits.find_first_not_of("0123456789", digits[0] == '-' ? 1 : 0) == std::string_view::npos;
    if (integral) {
        // Whole decimal numbers (08, or beyond the integer range) are judged against the range
        // exactly, since a double cannot tell -2^63 from -2^63-1; one within it is still a
        // floating value, so 09007199254740993 is the double 9007199254740992.
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            setTruncated(static_cast<double>(value), result);
        }
        return result;
    }
    setTruncated(parseDouble(text), result);
    return result;
}

}  // namespace

bool isTimestamp(std::string_view text) {
    std::size_t pos = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!readFixedNumber(text, pos, 4, year) || !expect(text, pos, '-') || !readShortNumber(text, pos, month) ||
        !expect(text, pos, '-') || !readShortNumber(text, pos, day)) {
        return false;
    }
    // The order matters: the month is known to be valid before daysInMonth uses it as an index.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) {
        return false;
    }
    if (pos == text.size()) {
        return true;
    }
    char separator = text[pos++];
    // After a blank the time must end the text, so a zone is refused here; after T or t one is
    // required.
    if (separator == ' ') {
        return readTimeOfDay(text, pos) && pos == text.size();
    }
    if (separator == 'T' || separator == 't') {
        return readTimeOfDay(text, pos) && readZone(text, pos) && pos == text.size();
    }
    return false;
}

PlainScalar resolvePlainScalar(std::string_view text) {
    PlainScalar result;
    // Taking the empty text here is also what makes reading text[0] further down valid.
    if (oneOf(text, {"", "~", "null", "Null", "NULL"})) {
        result.kind = ScalarKind::Null;
        return result;
    }
    if (oneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
        result.kind = ScalarKind::Bool;
        return result;
    }
    // These keep fitsInt64 false, since neither infinity nor NaN has an integer value. "+.nan" is
    // not in the list and ends up as text.
    if (oneOf(text,
              {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"})) {
        result.kind = ScalarKind::Float;
        return result;
    }
    char first = text[0];
    // Text starting with a point is judged with its underscores in place: ".5_0" is text, whereas
    // "0.5_0" reaches the stripping below and is a float.
    if (first == '.') {
        return looksLikeFloat(text) ? floatScalar(std::string(text)) : result;
    }
    if (!base::isDigit(first) && first != '+' && first != '-') {
        return result;
    }
    // Dates are tested on the text as written, before underscores are dropped, so an underscore
    // inside one rules it out.
    if (isTimestamp(text)) {
        result.kind = ScalarKind::Timestamp;
        return result;
    }
    std::string plain;
    plain.reserve(text.size());
    for (char c : text) {
        if (c != '_') {
            plain += c;
        }
    }
    PlainScalar integer;
    // Integers go first because looksLikeFloat accepts whole numbers too; in the other order "12"
    // would become a float. The separate object keeps a half-filled failure out of result.
    if (readInteger(plain, integer)) {
        return integer;
    }
    if (looksLikeFloat(plain)) {
        return floatScalar(plain);
    }
    // Text that merely begins like a number, such as "1.2.3" or "12:30", ends here as Str.
    return result;
}

PlainScalar integerAsFloat(const PlainScalar& integer) {
    PlainScalar result;
    result.kind = ScalarKind::Float;
    // The conversion rounds to nearest, half to even. An integer outside the signed range is
    // above 2^63 (readInteger refuses any below -2^63), and so is its double.
    if (integer.fitsInt64) {
        setTruncated(static_cast<double>(integer.integer), result);
    }
    return result;
}

std::string_view scalarKindTag(ScalarKind kind) {
    switch (kind) {
        case ScalarKind::Null: return "!!null";
        case ScalarKind::Bool: return "!!bool";
        case ScalarKind::Int: return "!!int";
        case ScalarKind::Float: return "!!float";
        case ScalarKind::Timestamp: return "!!timestamp";
        case ScalarKind::Str: break;
    }
    return "!!str";
}

// Compares against scalarKindTag, so the spellings live in one place. Expects the short form that
// shortTag makes; "!!str" and unknown tags give nothing.
std::optional<ScalarKind> kindDemandedBy(std::string_view shortTag) {
    for (ScalarKind kind :
         {ScalarKind::Null, ScalarKind::Bool, ScalarKind::Int, ScalarKind::Float, ScalarKind::Timestamp}) {
        if (shortTag == scalarKindTag(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

}  // namespace config
