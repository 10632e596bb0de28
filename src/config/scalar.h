#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace config {

// What the text of a scalar is when no tag says otherwise.
enum class ScalarKind { Null, Bool, Int, Float, Timestamp, Str };

struct PlainScalar {
    ScalarKind kind = ScalarKind::Str;
    // Int and Float: whether the value, truncated toward zero, is a signed 64-bit integer,
    // and that integer.
    bool fitsInt64 = false;
    std::int64_t integer = 0;
};

// Resolves the text of a plain, untagged scalar: null (~, null, Null, NULL, nothing), the six
// booleans, integers (underscores dropped; 0x, 0o, 0b and leading-0 octal), floats (.inf and
// .nan included), dates; everything else is text. "<<" is text too: it is special only as a
// mapping key, which the decoder tells apart on its own.
PlainScalar resolvePlainScalar(std::string_view text);

// An integer read as a floating value, as under the tag !!float: the nearest double (half to
// even, as strtod rounds the same number written with a fraction), then truncated toward zero
// like every floating value. A double holds every integer up to 2^53 exactly, so only larger
// ones change: !!float 9007199254740993 is 9007199254740992. The kind becomes Float.
PlainScalar integerAsFloat(const PlainScalar& integer);

// The short tag of a kind: "!!null", "!!bool", "!!int", "!!float", "!!timestamp", "!!str".
std::string_view scalarKindTag(ScalarKind kind);

// The kind that a tag demands of its text, for the tags that demand one (!!null, !!bool,
// !!int, !!float, !!timestamp).
std::optional<ScalarKind> kindDemandedBy(std::string_view shortTag);

// A date, alone (2024-01-02), with a blank and a time of day, or with T or t, a time of day
// and a zone (Z or +hh:mm).
bool isTimestamp(std::string_view text);

}  // namespace config
