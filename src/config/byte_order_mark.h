#pragma once

namespace config {

/// Watches the bytes handed to libyaml for a byte-order mark at the start of a line, other than
/// the one that may open the stream and name its encoding. libyaml skips a mark there and counts
/// it as a column of indentation, so a group written after one became part of the value above
/// it, unseen. Inside a line a mark is text, as libyaml reads it. Lines are counted as libyaml
/// counts them (CR LF, CR, LF, NEL, LS and PS end one), in UTF-8 or in the UTF-16 that an opening
/// mark names.
class ByteOrderMarkWatch {
public:
    void add(unsigned char byte);

    /// The line of the first such mark, counted from 1; 0 while there is none.
    int misplacedLine() const { return misplacedLine_; }

private:
    enum class Encoding { Unknown, Utf8, Utf16LittleEndian, Utf16BigEndian };

    void addUtf8(unsigned char byte);
    void addCharacter(char32_t character);

    Encoding encoding_ = Encoding::Unknown;
    unsigned char first_ = 0;  // the stream's first byte, while it may open a UTF-16 mark
    char32_t partial_ = 0;     // a character still missing `missing_` bytes
    int missing_ = 0;
    bool started_ = false;  // a character was seen
    bool atLineStart_ = true;
    bool afterCarriageReturn_ = false;
    int line_ = 1;
    int misplacedLine_ = 0;
};

}  // namespace config
