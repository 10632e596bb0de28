#pragma once
/* A message line of bounded length, built on the stack: the backend's messages are short, and
 * building one must not fail or need the heap. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for the longest message: two names of 255 bytes, each named three times. */
#define NFT_LINE_CAPACITY 4096

struct nft_line {
    size_t len;
    char buf[NFT_LINE_CAPACITY];
};

void nft_line_clear(struct nft_line* line);
void nft_line_add(struct nft_line* line, const char* text);
void nft_line_add_n(struct nft_line* line, const char* text, size_t size);
void nft_line_add_char(struct nft_line* line, char c);
void nft_line_add_number(struct nft_line* line, unsigned long value);
/* Outside text in double quotes, shown as text but never able to break the line: bytes outside
 * printable ASCII, '"' and '\' are escaped, and a long value is cut short. */
void nft_line_add_quoted(struct nft_line* line, const char* value);

#ifdef __cplusplus
}
#endif
