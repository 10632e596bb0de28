#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace config {

// The first document of a YAML text as a tree of nodes, built from libyaml's events. Unlike
// libyaml's own document loader it keeps tags exactly as written (none when none was written)
// and tells plain scalars from quoted and block ones, which decoding needs.
enum class NodeKind { Mapping, Sequence, Scalar, Alias };

using NodeId = std::uint32_t;

struct YamlNode {
    NodeKind kind = NodeKind::Scalar;
    // Line on which the node starts, counted from 1.
    int line = 0;
    // Short form: "!!int" for the standard types, otherwise as libyaml resolved it ("!foo").
    // Empty when no tag was written.
    std::string tag;
    // Scalar: the text after quotes, escapes and folding. Alias: the anchor's name.
    std::string text;
    // Scalar written without quotes and not as a block scalar.
    bool plain = false;
    // Mapping: key, value, key, value, ... Sequence: the items. In document order.
    std::vector<NodeId> children;
    // Alias: the anchored node.
    NodeId target = 0;
    // Alias that stands inside the very node its anchor marks.
    bool insideTarget = false;
};

struct YamlTree {
    // Every node; the tree owns them all, so no node owns another and nothing recurses
    // on destruction.
    std::vector<YamlNode> nodes;
    // False for a text without any document.
    bool hasRoot = false;
    NodeId root = 0;
    // Scalar bytes of the whole document, a measure of its own size.
    std::size_t textBytes = 0;

    const YamlNode& operator[](NodeId id) const { return nodes[id]; }
};

// Collections nested deeper than this are refused; decoding recurses along nesting.
inline constexpr std::size_t kMaxNesting = 1000;

// Parses up to the end of the first document. Fails with the complete message: "yaml: line N:
// PROBLEM" for a syntax fault, "yaml: unknown anchor 'NAME' referenced" for an alias to an
// anchor not defined before it.
base::Result<YamlTree> parseYamlTree(std::string_view content);

// "tag:yaml.org,2002:int" -> "!!int"; every other tag unchanged.
std::string shortTag(std::string_view tag);

}  // namespace config
