#include "config/byte_order_mark.h"

namespace config {

namespace {

constexpr char32_t mark = 0xFEFF;

}  // namespace

void ByteOrderMarkWatch::add(unsigned char byte) {
    switch (encoding_) {
        case Encoding::Unknown:
            // A stream that opens with FF FE or FE FF is UTF-16, any other is UTF-8, as libyaml
            // decides; the first byte waits until the second tells which.
            if (first_ == 0 && (byte == 0xFF || byte == 0xFE)) {
                first_ = byte;
                return;
            }
            if (first_ != 0 && first_ + byte == 0xFF + 0xFE) {
                encoding_ = first_ == 0xFF ? Encoding::Utf16LittleEndian : Encoding::Utf16BigEndian;
                addCharacter(mark);
                first_ = 0;
                return;
            }
            encoding_ = Encoding::Utf8;
            if (first_ != 0) {
                addUtf8(first_);
                first_ = 0;
            }
            addUtf8(byte);
            return;
        case Encoding::Utf8: addUtf8(byte); return;
        case Encoding::Utf16LittleEndian:
        case Encoding::Utf16BigEndian:
            if (missing_ == 0) {
                partial_ = byte;
                missing_ = 1;
                return;
            }
            // A surrogate is a unit of its own here: neither half is a mark or a line end.
            addCharacter(encoding_ == Encoding::Utf16LittleEndian ? partial_ | (char32_t{byte} << 8)
                                                                  : (partial_ << 8) | byte);
            missing_ = 0;
            return;
    }
}

// Faulty sequences are libyaml's to report; here they only must not look like a mark.
void ByteOrderMarkWatch::addUtf8(unsigned char byte) {
    if (missing_ > 0 && (byte & 0xC0) == 0x80) {
        partial_ = (partial_ << 6) | (byte & 0x3F);
        if (--missing_ == 0) {
            addCharacter(partial_);
        }
        return;
    }
    missing_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    partial_ = byte & (0x3F >> missing_);
    if (missing_ == 0) {
        addCharacter(byte);
    }
}

void ByteOrderMarkWatch::addCharacter(char32_t character) {
    const bool opening = !started_;
    started_ = true;
    if (character == mark) {
        if (!opening && atLineStart_ && misplacedLine_ == 0) {
            misplacedLine_ = line_;
        }
        return;  // the line still starts after it
    }
    const bool lineFeedOfCrLf = character == U'\n' && afterCarriageReturn_;
    afterCarriageReturn_ = character == U'\r';
    if (character == U'\n' || character == U'\r' || character == 0x85 || character == 0x2028 || character == 0x2029) {
        if (!lineFeedOfCrLf) {
            ++line_;
        }
        atLineStart_ = true;
        return;
    }
    atLineStart_ = false;
}

}  // namespace config
