/*
 * Feeds YAML texts to config::decodeConfiguration and compares the resulting GroupTable, or the
 * failure message, with what is expected. decodeError() folds both outcomes into one string, so a
 * test asserts success by expecting "". Faults in single values are gathered under a common
 * header, which unmarshal() rebuilds, while syntax, anchor, merge and tag faults end the decode
 * with one message that replaces any gathered so far. Expected messages carry line numbers, so a
 * line added to or removed from a YAML text shifts them. The later tests build large or randomly
 * edited documents in code and check limits, elapsed time or merely that decoding returns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

// The expected records name only the fields that a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "config/decode.h"

namespace {

using config::Check;
using config::Group;
using config::GroupTable;

// The decode failure's message, or "" on success.
std::string decodeError(std::string_view yaml, GroupTable* out = nullptr) {
    // The result holds either a table or an error; it converts to true when the table is there.
    auto table = config::decodeConfiguration(yaml);
    // A failed decode also overwrites *out, with an empty table, so a caller that goes on after a
    // failure does not see an older result.
    if (out != nullptr) {
        *out = table ? *table : GroupTable{};
    }
    // Since "" stands for success, a failure is recognised here only by its message having text.
    return table ? "" : table.error().message;
}

std::string unmarshal(std::initializer_list<std::string_view> entries) {
    std::string message = "yaml: unmarshal errors:";
    for (std::string_view entry : entries) {
        message += "\n  ";
        message += entry;
    }
    return message;
}

// Widens each character to two bytes with a zero high byte, which is correct UTF-16 for ASCII
// only. 'a' (0x61) becomes 00 61 in big endian and 61 00 in little endian. The result always opens
// with a byte order mark; callers that join two pieces drop the second one's mark with substr(2).
std::string utf16(std::string_view ascii, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
        // The braces matter: they select the constructor that takes a list of characters, giving
        // exactly two. With parentheses the first argument would be a repeat count, and
        // std::string('\0', c) would be empty.
        out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

// Mixes block and flow lists and leaves some keys out of each group. The IPv6 address needs no
// quotes because none of its colons is followed by a space. The mutation test at the end also
// starts from this text.
const char* const kExample = R"(web:
  group: front web servers
  tables:
    - web_up
    - lb_pool
  hosts:
    - 192.0.2.10
    - 192.0.2.11
    - 2001:db8::10
  check:
    type: http
    host: portal
    uri: /health
    method: GET
    timeout: 3
    interval: 10
db:
  tables: [db_up]
  hosts: [192.0.2.20]
  check:
    type: tcp
    port: 5432
)";

// What the YAML leaves out is left out here too, so the comparison also proves that decoding
// leaves absent fields at the defaults of a fresh Group: web has no port, db has no name, timeout
// or interval.
const GroupTable kExampleTable = {
    {"web",
     Group{
         .Name = "front web servers",
         .Tables = {"web_up", "lb_pool"},
         .Hosts = {"192.0.2.10", "192.0.2.11", "2001:db8::10"},
         .Check = {.Type = "http", .Host = "portal", .Uri = "/health", .Method = "GET", .Timeout = 3, .Interval = 10}}},
    {"db", Group{.Tables = {"db_up"}, .Hosts = {"192.0.2.20"}, .Check = {.Type = "tcp", .Port = 5432}}},
};

// Texts that must decode without any fault, each with the complete table expected. A wrongly kept
// null key or unknown key would show up as an extra group or a changed field.
TEST(Decode, FilesThatDecode) {
    struct Case {
        const char* name;
        // A std::string rather than a pointer, because the UTF-16 texts contain zero bytes, at
        // which a C string would end.
        std::string yaml;
        GroupTable want;
    };
    // In the merge of a sequence, port 1 comes from the first mapping, type a from the second, and
    // uri u from the merge nested in the second, which ranks ahead of the third mapping's v; the
    // nested port 3 loses. In lists, ~ and null are dropped while the quoted '' stays as an empty
    // string. Among group keys, ~, an empty key and NULL are dropped, but the quoted "null" is
    // ordinary text. Keys match by exact case, so Hosts is unknown and its value ignored.
    const Case cases[] = {
        {"example", kExample, kExampleTable},
        {"utf-8 bom", "\xEF\xBB\xBF" + std::string(kExample), kExampleTable},
        {"utf-16le bom", utf16(kExample, false), kExampleTable},
        {"utf-16be bom", utf16(kExample, true), kExampleTable},
        {"empty file", "", {}},
        {"comments only", "\n# nothing\n\n", {}},
        {"document marker only", "---\n", {}},
        {"tilde root", "~\n", {}},
        {"null root", "null\n", {}},
        {"second document ignored, even broken", "a: {tables: [t]}\n---\nb: [\n", {{"a", Group{.Tables = {"t"}}}}},
        {"after an end marker", "a:\n...\n]]]\n", {{"a", Group{}}}},
        {"bytes after the first document are not read", "a:\n---\n\x01\xFF\n", {{"a", Group{}}}},
        {"group keys as text; null keys dropped",
         "123: \n~: {tables: [x]}\n? \n: {tables: [y]}\n\"null\": {group: g}\nNULL: {tables: [z]}\n",
         {{"123", Group{}}, {"null", Group{.Name = "g"}}}},
        {"unknown keys are not examined",
         "g:\n  Hosts: [a]\n  interval_: x\n  junk: {port: !!int nope, <<: 5, hosts: !!binary \"!\"}\n",
         {{"g", Group{}}}},
        {"text as written",
         "g:\n  group: 1.50\n  check: {type: 123, method: yes, host: 0x1F, uri: true}\n",
         {{"g", Group{.Name = "1.50", .Check = {.Type = "123", .Host = "0x1F", .Uri = "true", .Method = "yes"}}}}},
        {"quotes, escapes and folding",
         "g:\n  group: \"a\\tb ~\"\n  check:\n    type: '~'\n    uri: >-\n      /x\n      y\n    host: |\n      h\n",
         {{"g", Group{.Name = "a\tb ~", .Check = {.Type = "~", .Host = "h\n", .Uri = "/x y"}}}}},
        {"null text and lists",
         "g: {group: ~, tables: , hosts: [a, ~, null, '', b]}\n",
         {{"g", Group{.Hosts = {"a", "", "b"}}}}},
        {"null check", "g: {check: ~}\n", {{"g", Group{}}}},
        {"tags that fit",
         "g: {group: !!binary aGVsbG8=, check: {port: !!int \"80\", timeout: !!float 7, type: !!str 12, host: !local "
         "x}}\n",
         {{"g", Group{.Name = "hello", .Check = {.Type = "12", .Host = "x", .Port = 80, .Timeout = 7}}}}},
        {"binary in a block with line breaks",
         "g:\n  group: !!binary |\n    aGVs\n    bG8=\n",
         {{"g", Group{.Name = "hello"}}}},
        {"anchored check used by alias",
         "a:\n  check: &c {type: tcp, port: 22}\nb:\n  check: *c\n",
         {{"a", Group{.Check = {.Type = "tcp", .Port = 22}}}, {"b", Group{.Check = {.Type = "tcp", .Port = 22}}}}},
        {"merge: own keys win wherever << stands",
         "base: &b {tables: [t], hosts: [h1], group: base}\nweb: {hosts: [h2], <<: *b, group: web}\n",
         {{"base", Group{.Name = "base", .Tables = {"t"}, .Hosts = {"h1"}}},
          {"web", Group{.Name = "web", .Tables = {"t"}, .Hosts = {"h2"}}}}},
        {"merge: first mapping of a sequence wins, nested merges too",
         "x:\n  check:\n    <<: [{port: 1}, {port: 2, type: a, <<: {uri: u, port: 3}}, {uri: v}]\n",
         {{"x", Group{.Check = {.Type = "a", .Port = 1, .Uri = "u"}}}}},
        {"merge into the group table",
         "<<: {a: {tables: [from_merge]}, b: {tables: [b]}}\na: {tables: [own]}\n",
         {{"a", Group{.Tables = {"own"}}}, {"b", Group{.Tables = {"b"}}}}},
        {"merge key tagged, quoted << is a plain key",
         "g:\n  !!merge <<: {group: m}\n\"<<\": {group: q}\n",
         {{"g", Group{.Name = "m"}}, {"<<", Group{.Name = "q"}}}},
        {"alias in a list", "a: {hosts: [&h x, *h]}\n", {{"a", Group{.Hosts = {"x", "x"}}}}},
        {"byte order mark inside a line is text",
         "\xEF\xBB\xBFg\xEF\xBB\xBF: {group: \xEF\xBB\xBFx}\n",
         {{"g\xEF\xBB\xBF", Group{.Name = "\xEF\xBB\xBFx"}}}},
        {"byte order mark after the first document is not read", "a:\n...\n\xEF\xBB\xBF b:\n", {{"a", Group{}}}},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that each case starts from an empty table.
        GroupTable got;
        EXPECT_EQ(decodeError(c.yaml, &got), "") << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Checks how a scalar becomes an integer by decoding it as the port of a check. Besides plain
// decimals this covers base prefixes, underscores, fractions cut towards zero, nulls that leave 0,
// and the limits of 64 bits.
TEST(Decode, IntegerFields) {
    struct Case {
        const char* written;
        // Compared only when fault is null; the rows with a fault carry 0 as a filler.
        std::int64_t want;
        const char* fault;  // the wrong-kind entry's tag and value, or nullptr
        // A plain float text of the same number, which must decode alike (the same value, or a
        // wrong-kind fault too), or nullptr.
        const char* asFloatText = nullptr;
    };
    // A leading zero means octal only if the digits allow it: 010 is 8, but 018 is 18. Such a
    // decimal passes through a double, so 09007199254740993 loses its last unit even untagged.
    // That number is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53; 2^53 +
    // 3 goes up to 2^53 + 4. Near the top, 2^63 - 513 rounds down to 2^63 - 1024 and fits, while
    // 2^63 - 512 is a tie that rounds to 2^63 and is a fault. On the negative side -2^63 itself
    // still fits.
    const Case cases[] = {
        {"80", 80, nullptr},
        {"+80", 80, nullptr},
        {"-1", -1, nullptr},
        {"8_0", 80, nullptr},
        {"0x50", 80, nullptr},
        {"0X5_0", 80, nullptr},
        {"-0x50", -80, nullptr},
        {"0o17", 15, nullptr},
        {"0b101", 5, nullptr},
        {"010", 8, nullptr},
        {"017", 15, nullptr},
        {"08", 8, nullptr},
        {"018", 18, nullptr},
        {"80.9", 80, nullptr},
        {"-2.9", -2, nullptr},
        {"1e2", 100, nullptr},
        {"5.", 5, nullptr},
        {".5", 0, nullptr},
        {"~", 0, nullptr},
        {"null", 0, nullptr},
        {"", 0, nullptr},
        {"9223372036854775807", 9223372036854775807, nullptr},
        {"-9223372036854775808", INT64_MIN, nullptr},
        {"9223372036854775808", 0, "!!int `9223372...`"},
        {"-9223372036854775809", 0, "!!float `-922337...`"},
        {"9.3e18", 0, "!!float `9.3e18`"},
        {".inf", 0, "!!float `.inf`"},
        {"-.inf", 0, "!!float `-.inf`"},
        {".nan", 0, "!!float `.nan`"},
        // An integer under !!float is the nearest double (half to even), then truncated. Near
        // 2^53 a double's integers are 2 apart, near 2^63 1024 apart.
        {"!!float 0x50", 80, nullptr, "80.0"},
        {"!!float 9007199254740992", 9007199254740992, nullptr, "9007199254740992.0"},
        {"!!float 9007199254740993", 9007199254740992, nullptr, "9007199254740993.0"},
        {"!!float 9_007_199_254_740_995", 9007199254740996, nullptr, "9007199254740995.0"},
        {"!!float -9007199254740993", -9007199254740992, nullptr, "-9007199254740993.0"},
        {"!!float 0x20000000000001", 9007199254740992, nullptr, "9007199254740993.0"},
        {"!!float 0x20000000000003", 9007199254740996, nullptr, "9007199254740995.0"},
        {"!!float -0x20000000000001", -9007199254740992, nullptr, "-9007199254740993.0"},
        {"!!float 0o400000000000000001", 9007199254740992, nullptr, "9007199254740993.0"},
        {"!!float 0400000000000000003", 9007199254740996, nullptr, "9007199254740995.0"},
        {"!!float -0o400000000000000003", -9007199254740996, nullptr, "-9007199254740995.0"},
        {"!!float 0b100000000000000000000000000000000000000000000000000001", 9007199254740992, nullptr,
         "9007199254740993.0"},
        {"!!float 09007199254740993", 9007199254740992, nullptr, "9007199254740993.0"},
        {"09007199254740993", 9007199254740992, nullptr, "9007199254740993.0"},
        {"!!float 9223372036854775295", 9223372036854774784, nullptr, "9223372036854775295.0"},
        {"!!float 0x7ffffffffffffdff", 9223372036854774784, nullptr, "9223372036854775295.0"},
        {"!!float 0o777777777777777776777", 9223372036854774784, nullptr, "9223372036854775295.0"},
        {"!!float 0x7ffffffffffffa00", 9223372036854773760, nullptr, "9223372036854774272.0"},
        {"!!float 0x7ffffffffffffe00", 0, "!!float `0x7ffff...`", "9223372036854775296.0"},
        {"!!float 9223372036854775807", 0, "!!float `9223372...`", "9223372036854775807.0"},
        {"!!float 0o777777777777777777777", 0, "!!float `0o77777...`", "9223372036854775807.0"},
        {"!!float 18446744073709551615", 0, "!!float `1844674...`", "18446744073709551615.0"},
        {"!!float 0xffffffffffffffff", 0, "!!float `0xfffff...`", "18446744073709551615.0"},
        {"!!float 18446744073709551616", 0, "!!float `1844674...`", "18446744073709551616.0"},
        {"!!float -9223372036854775808", INT64_MIN, nullptr, "-9223372036854775808.0"},
        {"!!float -0x8000000000000000", INT64_MIN, nullptr, "-9223372036854775808.0"},
        {"!!float -0o777777777777777777001", INT64_MIN, nullptr, "-9223372036854775297.0"},
        {"!!float -0x7ffffffffffffe01", INT64_MIN, nullptr, "-9223372036854775297.0"},
        // Integer text below -2^63 is a floating value already, judged exactly as without the
        // tag; the double of -9223372036854775809.0 is -2^63 and fits.
        {"!!float -9223372036854775809", 0, "!!float `-922337...`"},
        {"\"80\"", 0, "!!str `80`"},
        {"'80'", 0, "!!str `80`"},
        {"!!str 80", 0, "!!str `80`"},
        {"eighty", 0, "!!str `eighty`"},
        {"true", 0, "!!bool `true`"},
        {"yes", 0, "!!str `yes`"},
        {"2024-01-02", 0, "!!timestamp `2024-01-02`"},
        {"0x", 0, "!!str `0x`"},
        {"<<", 0, "!!str `<<`"},
        {"\"<<\"", 0, "!!str `<<`"},
        {"!!merge <<", 0, "!!merge `<<`"},
        {"!port 80", 0, "!port `80`"},
        {"!!binary NDI=", 0, "!!binary `NDI=`"},
        {"[80]", 0, "!!seq"},
        {"{a: 1}", 0, "!!map"},
    };
    // Decodes one written value as a port and returns the message, with the number in port. The
    // text is spliced in raw, so tags, quotes and collections in it are parsed as YAML.
    auto decodePort = [](std::string_view written, std::int64_t& port) {
        std::string yaml = "g:\n  check:\n    port: " + std::string(written) + "\n";
        GroupTable got;
        std::string err = decodeError(yaml, &got);
        // After a failure got is empty, so the lookup inserts a default group and port receives
        // that group's value instead of a stale one.
        port = got["g"].Check.Port;
        return err;
    };
    for (const Case& c : cases) {
        std::int64_t port = 0;
        std::string err = decodePort(c.written, port);
        if (c.fault == nullptr) {
            EXPECT_EQ(err, "") << c.written;
            EXPECT_EQ(port, c.want) << c.written;
        } else {
            // The fault text holds only the tag and the shortened value, or the tag alone for a
            // collection; the position before it and the target type after it are the same in each
            // row.
            EXPECT_EQ(err, unmarshal({"line 3: cannot unmarshal " + std::string(c.fault) + " into int"})) << c.written;
        }
        // The second decode ties a tagged integer to the float spelling of the same number, so
        // that both round alike whichever base the integer is written in.
        if (c.asFloatText != nullptr) {
            std::int64_t floatPort = 0;
            std::string floatErr = decodePort(c.asFloatText, floatPort);
            if (c.fault == nullptr) {
                EXPECT_EQ(floatErr, "") << c.asFloatText;
                // Compared with the port just decoded rather than with want, so a difference
                // between the two spellings is reported with both texts.
                EXPECT_EQ(floatPort, port) << c.written << " and " << c.asFloatText;
            } else {
                // Only the start can be compared, since the quoted value differs between the
                // spellings: 0x7ffffffffffffe00 is shown as 0x7ffff... and its float form as
                // 9223372....
                EXPECT_TRUE(floatErr.starts_with(unmarshal({"line 3: cannot unmarshal !!float `"})))
                    << c.asFloatText << ": " << floatErr;
            }
        }
    }
}

// Faults that do not stop the decode: it goes on and lists them together in document order. Each
// entry gives a line, the tag and value found, and the type wanted, or the two lines of a repeated
// key.
TEST(Decode, ValueFaults) {
    struct Case {
        const char* name;
        const char* yaml;
        std::string want;
    };
    const Case cases[] = {
        {"sequence root", "- a\n- b\n", unmarshal({"line 1: cannot unmarshal !!seq into map[string]config.Group"})},
        {"word root", "hello\n", unmarshal({"line 1: cannot unmarshal !!str `hello` into map[string]config.Group"})},
        {"faults in document order, key never named",
         "g:\n  tables: web_up\n  check:\n    type: tcp\n    port: eighty\nh:\n  hosts: [192.0.2.10, [192.0.2.11]]\n",
         unmarshal({"line 2: cannot unmarshal !!str `web_up` into []string",
                    "line 5: cannot unmarshal !!str `eighty` into int", "line 7: cannot unmarshal !!seq into string"})},
        {"10 bytes whole, 11 cut to 7", "g:\n  hosts: 192.0.2.10\nh:\n  hosts: 192.0.2.100\n",
         unmarshal({"line 2: cannot unmarshal !!str `192.0.2.10` into []string",
                    "line 4: cannot unmarshal !!str `192.0.2...` into []string"})},
        {"wrong kinds for group, check and list",
         "a: [x]\nb: word\nc: {check: [x]}\nd: {check: 5}\ne: {tables: {x: y}}\nf: {group: [x]}\n",
         unmarshal({"line 1: cannot unmarshal !!seq into config.Group",
                    "line 2: cannot unmarshal !!str `word` into config.Group",
                    "line 3: cannot unmarshal !!seq into config.Check",
                    "line 4: cannot unmarshal !!int `5` into config.Check",
                    "line 5: cannot unmarshal !!map into []string", "line 6: cannot unmarshal !!seq into string"})},
        {"plain << as a value is text", "a: <<\nb: {hosts: <<, check: <<}\n",
         unmarshal({"line 1: cannot unmarshal !!str `<<` into config.Group",
                    "line 2: cannot unmarshal !!str `<<` into []string",
                    "line 2: cannot unmarshal !!str `<<` into config.Check"})},
        {"collection keys", "[a]: {}\ng: {{x: 1}: 2}\n",
         unmarshal({"line 1: cannot unmarshal !!seq into string", "line 2: cannot unmarshal !!map into string"})},
        {"tagged collection shows its tag and an empty value", "g: {group: !thing [x]}\n",
         unmarshal({"line 1: cannot unmarshal !thing `` into string"})},
        {"repeated group key alone, with its pairs in order", "web: {tables: x}\ndb: {}\n'web': {}\nweb: {}\n",
         unmarshal({"line 3: mapping key \"web\" already defined at line 1",
                    "line 4: mapping key \"web\" already defined at line 1",
                    "line 4: mapping key \"web\" already defined at line 3"})},
        {"repeated key inside check among other faults",
         "a: {hosts: x}\nb:\n  check:\n    port: 1\n    port: oops\nc: {hosts: y}\n",
         unmarshal({"line 1: cannot unmarshal !!str `x` into []string",
                    "line 5: mapping key \"port\" already defined at line 4",
                    "line 6: cannot unmarshal !!str `y` into []string"})},
        {"repeated key quoted with escapes",
         "\"a\\\"b\\\\c\\n\\t\\x01\\u00ad\": 1\n\"a\\\"b\\\\c\\n\\t\\x01\\u00ad\": 2\n",
         unmarshal({"line 2: mapping key \"a\\\"b\\\\c\\n\\t\\x01\\u00ad\" already defined at line 1"})},
        {"fault through an alias has the anchored line", "a:\n  hosts: &h one\nb:\n  hosts: *h\n",
         unmarshal({"line 2: cannot unmarshal !!str `one` into []string",
                    "line 2: cannot unmarshal !!str `one` into []string"})},
    };
    for (const Case& c : cases) {
        // The whole message is compared, so the order and the number of entries are asserted as
        // well as their wording.
        EXPECT_EQ(decodeError(c.yaml), c.want) << c.name;
    }
}

// Two keys that are written differently but name the same field get their own wording. The line
// given is that of the alias key, not of the anchor that holds the word.
TEST(Decode, FieldNamedTwiceThroughAliasKey) {
    // An alias key is not the same key as the plain word, so this is no repeated key.
    EXPECT_EQ(decodeError("a: {group: &k port}\ng:\n  check:\n    port: 2\n    *k : 3\n"),
              unmarshal({"line 5: field port already set in type config.Check"}));
    EXPECT_EQ(decodeError("a: {group: &k hosts}\ng:\n  hosts: [one]\n  *k : [two]\n  Hosts: [three]\n"),
              unmarshal({"line 4: field hosts already set in type config.Group"}));
}

// Faults that end the decode at once. Their message has no "unmarshal errors" header, and value
// faults found before them are lost, as the cases that also contain hosts: x or tables: x show.
TEST(Decode, StoppingFaults) {
    struct Case {
        const char* name;
        // Must be a std::string: the UTF-16 cases contain zero bytes and the nesting case is built
        // at run time.
        std::string yaml;
        std::string want;
    };
    const Case cases[] = {
        {"block key", "a:\n  b: 1\n c: 2\n", "yaml: line 3: did not find expected key"},
        {"mapping value", "a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
        {"tab indentation", "a:\n\tb: 1\n", "yaml: line 2: found character that cannot start any token"},
        {"control character", "a: \x01\n", "yaml: control characters are not allowed"},
        {"invalid utf-8", "a: \xC3(\n", "yaml: invalid trailing UTF-8 octet"},
        {"syntax fault drops earlier value faults", "a: {hosts: x}\nb: [\n",
         "yaml: line 3: did not find expected node content"},
        {"unknown anchor, even where nothing is examined", "g: {junk: *nope, hosts: x}\n",
         "yaml: unknown anchor 'nope' referenced"},
        {"anchor used before it is defined", "a: *x\nb: &x {}\n", "yaml: unknown anchor 'x' referenced"},
        {"alias inside its own anchor", "g: &a {tables: [x], <<: *a}\n", "yaml: anchor 'a' value contains itself"},
        {"alias inside its own list", "g: {hosts: &h [a, *h]}\n", "yaml: anchor 'h' value contains itself"},
        {"merge of a scalar", "a: {tables: x}\ng: {<<: 5}\n",
         "yaml: map merge requires map or sequence of maps as the value"},
        {"merge of a null", "g: {<<: }\n", "yaml: map merge requires map or sequence of maps as the value"},
        {"merge of an alias of a list", "a: {hosts: &l [x]}\ng: {<<: *l}\n",
         "yaml: map merge requires map or sequence of maps as the value"},
        {"merge of a sequence with a scalar", "g: {<<: [{group: x}, y]}\n",
         "yaml: map merge requires map or sequence of maps as the value"},
        {"tag the text does not fit: int", "g: {group: !!int abc}\n", "yaml: cannot decode !!str `abc` as a !!int"},
        {"tag the text does not fit: bool", "g: {check: {port: !!bool 1}}\n",
         "yaml: cannot decode !!int `1` as a !!bool"},
        {"tag the text does not fit: float", "g: {group: !!float yes}\n",
         "yaml: cannot decode !!str `yes` as a !!float"},
        {"tag the text does not fit: int of a float", "g: {check: {port: !!int 1.5}}\n",
         "yaml: cannot decode !!float `1.5` as a !!int"},
        {"tag the text does not fit: float of hexadecimal beyond 2^64",
         "g: {check: {port: !!float 0x10000000000000000}}\n",
         "yaml: cannot decode !!str `0x10000000000000000` as a !!float"},
        {"tag the text does not fit: null", "g: {group: !!null x}\n", "yaml: cannot decode !!str `x` as a !!null"},
        {"tag the text does not fit: timestamp", "g: {group: !!timestamp 2024-02-30}\n",
         "yaml: cannot decode !!str `2024-02-30` as a !!timestamp"},
        {"tag the text does not fit: quoted <<", "g: {check: {port: !!bool \"<<\"}}\n",
         "yaml: cannot decode !!str `<<` as a !!bool"},
        {"tag the text does not fit: plain <<", "g: {check: {port: !!int <<}}\n",
         "yaml: cannot decode !!str `<<` as a !!int"},
        {"tag fault in a key", "!!int k: {}\n", "yaml: cannot decode !!str `k` as a !!int"},
        {"invalid base64", "g: {group: !!binary abc}\n", "yaml: !!binary value contains invalid base64 data"},
        {"deep nesting", std::string(100000, '['), "yaml: line 1: collections nested more than 1000 deep"},
        // libyaml would take each mark for a column of indentation: g became part of ~'s value.
        {"byte order mark at the start of a line", "~:\n\xEF\xBB\xBFg:\n  tables: [a]\n",
         "yaml: line 2: found a byte order mark at the start of a line"},
        {"byte order mark after the opening one", "\xEF\xBB\xBF\xEF\xBB\xBFg: {}\n",
         "yaml: line 1: found a byte order mark at the start of a line"},
        {"byte order mark after CR LF, CR and NEL line ends", "a:\r\nb:\rc:\xC2\x85\xEF\xBB\xBF d:\n",
         "yaml: line 4: found a byte order mark at the start of a line"},
        {"byte order mark in utf-16", utf16("a:\n", false) + "\xFF\xFE" + utf16("g: {}\n", false).substr(2),
         "yaml: line 2: found a byte order mark at the start of a line"},
        {"byte order mark in utf-16be", utf16("a:\n", true) + "\xFE\xFF" + utf16("g: {}\n", true).substr(2),
         "yaml: line 2: found a byte order mark at the start of a line"},
    };
    for (const Case& c : cases) {
        // On a mismatch the case is identified by its name, since one of the texts is 100000
        // brackets long.
        EXPECT_EQ(decodeError(c.yaml), c.want) << c.name;
    }
}

// Three short documents whose expansion is far larger than their text, by breadth, by depth and by
// volume. All must give the same refusal.
TEST(Decode, AliasBombIsRefusedQuickly) {
    // Nine levels of nine merges each: 9^8 mapping decodes if nothing stopped it.
    std::string yaml = "l0: &l0 {tables: [t], hosts: [h]}\n";
    // Each level merges the one before it nine times, so the work multiplies by nine per level
    // while the text grows by a single line.
    for (int level = 1; level <= 9; ++level) {
        std::string previous = "*l" + std::to_string(level - 1);
        // Level 1 comes out as l1: &l1 {<<: [*l0, *l0, ...]} with nine aliases in the list.
        yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {<<: [";
        for (int i = 0; i < 9; ++i) {
            yaml += (i ? ", " : "") + previous;
        }
        yaml += "]}\n";
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decodeError(yaml), "yaml: document contains excessive aliasing");
    // The message alone would not show that the refusal came before the expansion; the time limit
    // does. The clock is a steady one, so a change of the system time cannot disturb the
    // measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // A long chain of merges through aliases would recurse once per link.
    std::string chain = "junk:\n  - &m0 {group: x}\n";
    // Each list item merges only its predecessor, so breadth plays no part here and the depth
    // alone has to trigger the refusal.
    for (int i = 1; i <= 5000; ++i) {
        chain += "  - &m" + std::to_string(i) + " {<<: *m" + std::to_string(i - 1) + "}\n";
    }
    // The single merge in g leads through all 5000 links down to m0. The list under junk is a
    // wrong kind for a group, but the refusal replaces that value fault.
    chain += "g: {<<: *m5000}\n";
    EXPECT_EQ(decodeError(chain), "yaml: document contains excessive aliasing");

    // Big text copied through aliases counts too.
    std::string big = "s: {group: &s " + std::string(100000, 'x') + "}\n";
    // Each short line copies 100000 characters, so 200 of them would turn a text of about 100 KB
    // into some 20 million characters.
    for (int i = 0; i < 200; ++i) {
        big += "g" + std::to_string(i) + ": {group: *s}\n";
    }
    EXPECT_EQ(decodeError(big), "yaml: document contains excessive aliasing");
}

// The counterpart to the refusals above: if the allowance on aliases is tightened too far, this
// test fails.
TEST(Decode, ModestAliasUseIsFine) {
    // A check written once and used by many groups stays well inside the allowance.
    std::string yaml = "base: &base {check: &c {type: tcp, port: 22, timeout: 2, interval: 5}, tables: [t]}\n";
    for (int i = 0; i < 2000; ++i) {
        // Every group uses two aliases. Its own check stands beside the one merged from base, and
        // tables arrives only through the merge.
        yaml += "g" + std::to_string(i) + ": {<<: *base, hosts: [h], check: *c}\n";
    }
    GroupTable got;
    EXPECT_EQ(decodeError(yaml, &got), "");
    // The 2000 generated groups and base, which is a group like the others.
    EXPECT_EQ(got.size(), 2001u);
    EXPECT_EQ(got["g1999"].Check.Port, 22);
    EXPECT_EQ(got["g1999"].Tables, std::vector<std::string>{"t"});
}

// Repeated keys are reported by pairs, so 3000 equal keys would make 3000 * 2999 / 2, or 4498500,
// entries. The list has to be cut, and the search for pairs has to stop with it to stay within the
// time limit.
TEST(Decode, ManyRepeatedKeysListAThousandFaults) {
    std::string yaml;
    for (int i = 0; i < 3000; ++i) {
        yaml += "a: 1\n";
    }
    auto start = std::chrono::steady_clock::now();
    std::string err = decodeError(yaml);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Each entry is preceded by a newline and the header by none: 1000 faults and the closing line
    // make 1001.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1001);
    EXPECT_TRUE(err.ends_with("\n  too many errors, the rest are not listed")) << err.substr(err.size() - 100);
}

// Runs 3000 edited texts from a fixed seed. The numbers are taken straight from the engine, whose
// sequence the C++ standard fixes, and reduced with %, so a failing round comes back the same on
// the next run.
TEST(Decode, ArbitraryBytesEndInAMessageOrATable) {
    // Mutations of a valid file: whatever comes out, decoding returns.
    std::mt19937 random(12345);
    // The added lines bring an anchor merged into itself and a !!binary value within reach of the
    // edits, next to the ordinary groups.
    const std::string base = std::string(kExample) + "x: &a {<<: *a}\ny: !!binary Zm9v\n";
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // The text cannot become empty, as eight edits remove at most 32 bytes, so the
            // remainder is defined and pos is always a valid index.
            std::size_t pos = random() % text.size();
            switch (random() % 3) {
                // Any byte may be written, including zero and bytes that break UTF-8.
                case 0: text[pos] = static_cast<char>(random() % 256); break;
                // Inserts a character with a meaning in YAML, or a space or newline. 18 is the
                // length of the literal and must change with it; a larger number could pick the
                // terminating zero or read past it.
                case 1: text.insert(pos, 1, "[]{}:,-&*!|>'\"\n #?"[random() % 18]); break;
                // Removes one to four bytes; erase stops at the end of the text if fewer are left.
                default: text.erase(pos, 1 + random() % 4); break;
            }
        }
        auto result = config::decodeConfiguration(text);
        base::MaybeError err = result ? base::MaybeError() : base::MaybeError(result.error());
        // Either outcome is accepted. A table is not looked at, and a failure need only carry the
        // common prefix; a crash or an endless decode is what would make a round fail otherwise.
        if (err) {
            EXPECT_TRUE(err->message.starts_with("yaml: ")) << err->message;
        }
    }
}

}  // namespace
