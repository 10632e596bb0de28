/*
 * Builds a message in a fixed buffer without failing: every append ends in nft_line_add_char,
 * which alone tests the capacity and silently drops what does not fit. A line must be cleared
 * before its first append, and as no closing zero byte is written, its end is known only from
 * `len`.
 */
#include "line.h"

#include <string.h>

void nft_line_clear(struct nft_line* line) { line->len = 0; }

void nft_line_add_char(struct nft_line* line, char c) {
    if (line->len < NFT_LINE_CAPACITY) {
        line->buf[line->len++] = c;
    }
}

void nft_line_add_n(struct nft_line* line, const char* text, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        nft_line_add_char(line, text[i]);
    }
}

void nft_line_add(struct nft_line* line, const char* text) { nft_line_add_n(line, text, strlen(text)); }

void nft_line_add_number(struct nft_line* line, unsigned long value) {
    char digits[24];
    size_t n = 0;
    /* Digits come out lowest first, 407 as 7, 0, 4, and are then written backwards. Testing after
       the step gives zero its one digit. */
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        nft_line_add_char(line, digits[--n]);
    }
}

void nft_line_add_quoted(struct nft_line* line, const char* value) {
    /* Enough to recognise the value; the message stays one readable line. */
    enum { shown = 80 };
    static const char hex[] = "0123456789abcdef";
    const size_t size = strlen(value);
    nft_line_add_char(line, '"');
    /* The limit counts bytes of the value, not of the output: 80 newlines become 320 characters of
       `\x0a`. */
    for (size_t i = 0; i < size && i < shown; ++i) {
        const unsigned char byte = (unsigned char)value[i];
        if (byte == '"' || byte == '\\') {
            nft_line_add_char(line, '\\');
            nft_line_add_char(line, (char)byte);
        } else if (byte < 0x20 || byte >= 0x7f) {
            nft_line_add(line, "\\x");
            nft_line_add_char(line, hex[byte >> 4]);
            nft_line_add_char(line, hex[byte & 0xf]);
        } else {
            nft_line_add_char(line, (char)byte);
        }
    }
    if (size > shown) {
        nft_line_add(line, "...");
    }
    nft_line_add_char(line, '"');
}
