#include "config/yaml_tree.h"

#include <yaml.h>

#include <limits>
#include <unordered_map>

#include "config/byte_order_mark.h"

namespace config {

namespace {

constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

class Parser {
public:
    explicit Parser(std::string_view content) : rest_(content) {
        ok_ = yaml_parser_initialize(&parser_) != 0;
        if (ok_) {
            // libyaml detects a UTF-16 or UTF-8 byte-order mark by itself and skips it.
            yaml_parser_set_input(&parser_, &Parser::read, this);
        }
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser() {
        if (ok_) {
            yaml_parser_delete(&parser_);
        }
    }

    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &parser_; }
    int misplacedMarkLine() const { return marks_.misplacedLine(); }

private:
    // Hands libyaml one byte per call. Given the whole text at once its reader checks every
    // byte of its buffer for encoding faults, also bytes after the end of the first document,
    // which are never to be looked at.
    static int read(void* self, unsigned char* buffer, std::size_t size, std::size_t* length) {
        std::string_view& rest = static_cast<Parser*>(self)->rest_;
        *length = 0;
        if (size > 0 && !rest.empty()) {
            buffer[0] = static_cast<unsigned char>(rest[0]);
            static_cast<Parser*>(self)->marks_.add(buffer[0]);
            rest.remove_prefix(1);
            *length = 1;
        }
        return 1;
    }

    yaml_parser_t parser_{};
    std::string_view rest_;
    ByteOrderMarkWatch marks_;
    bool ok_ = false;
};

// One event, freed when it goes out of scope. libyaml zeroes the event before it parses, so
// deleting one that failed to parse is harmless.
struct Event {
    yaml_event_t event{};
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&event); }
};

// libyaml counts lines from 0. The cap is applied before adding 1, so a huge line number ends at
// the largest int instead of overflowing.
int lineOf(const yaml_mark_t& mark) {
    constexpr std::size_t top = static_cast<std::size_t>(std::numeric_limits<int>::max() - 1);
    return static_cast<int>(mark.line < top ? mark.line : top) + 1;
}

std::string textOf(const yaml_char_t* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Copies the problem text, which belongs to the parser, so the message outlives it. The problem
// can be null, as after a failed allocation.
base::Error syntaxError(const yaml_parser_t& parser) {
    if (parser.problem == nullptr) {
        return base::makeError("yaml: unknown problem parsing YAML content");
    }
    std::string problem = parser.problem;
    // The reader reports a byte offset, not a position: the problem stands alone.
    if (parser.error == YAML_READER_ERROR) {
        return base::makeError("yaml: " + problem);
    }
    return base::makeError("yaml: line " + std::to_string(lineOf(parser.problem_mark)) + ": " + problem);
}

// Follows the events with a stack of open collections: a new node becomes a child of the one on
// top, or the root if there is none. Events must arrive in document order.
class TreeBuilder {
public:
    explicit TreeBuilder(YamlTree& tree) : tree_(tree) {}

    base::MaybeError add(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_SCALAR_EVENT: {
                const auto& scalar = event.data.scalar;
                NodeId id = newNode(NodeKind::Scalar, event, scalar.tag);
                // Taken only after newNode, because adding a node may move the whole vector and
                // leave earlier references dangling.
                YamlNode& node = tree_.nodes[id];
                // Copied by length, so a zero byte written as an escape does not cut the text
                // short.
                node.text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
                node.plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
                tree_.textBytes += scalar.length;
                anchor(scalar.anchor, id);
                attach(id);
                return std::nullopt;
            }
            case YAML_SEQUENCE_START_EVENT:
                return open(NodeKind::Sequence, event, event.data.sequence_start.tag, event.data.sequence_start.anchor);
            case YAML_MAPPING_START_EVENT:
                return open(NodeKind::Mapping, event, event.data.mapping_start.tag, event.data.mapping_start.anchor);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                if (!stack_.empty()) {
                    // From here on, aliases to this collection no longer count as standing inside
                    // it.
                    open_[stack_.back()] = false;
                    stack_.pop_back();
                }
                return std::nullopt;
            case YAML_ALIAS_EVENT: {
                std::string name = textOf(event.data.alias.anchor);
                auto found = anchors_.find(name);
                // Only anchors seen so far are known, so an alias ahead of its anchor fails.
                if (found == anchors_.end()) {
                    return base::makeError("yaml: unknown anchor '" + name + "' referenced");
                }
                NodeId id = newNode(NodeKind::Alias, event, nullptr);
                YamlNode& node = tree_.nodes[id];
                node.target = found->second;
                // In "&a [1, *a]" the sequence is node 0 and still open when the alias arrives, so
                // insideTarget is true. For an alias after the closing bracket it is false.
                node.insideTarget = open_[found->second];
                node.text = std::move(name);
                attach(id);
                return std::nullopt;
            }
            // Start events of the stream and of the document add no node.
            default: return std::nullopt;
        }
    }

private:
    NodeId newNode(NodeKind kind, const yaml_event_t& event, const yaml_char_t* tag) {
        auto id = static_cast<NodeId>(tree_.nodes.size());
        YamlNode& node = tree_.nodes.emplace_back();
        node.kind = kind;
        node.line = lineOf(event.start_mark);
        if (tag != nullptr) {
            node.tag = shortTag(reinterpret_cast<const char*>(tag));
        }
        // Grows in step with tree_.nodes, so a node's id is a valid index into both.
        open_.push_back(false);
        return id;
    }

    base::MaybeError open(NodeKind kind, const yaml_event_t& event, const yaml_char_t* tag, const yaml_char_t* name) {
        // Tested before pushing: 1000 nested collections pass, the 1001st is refused.
        if (stack_.size() >= kMaxNesting) {
            return base::makeError("yaml: line " + std::to_string(lineOf(event.start_mark)) +
                                   ": collections nested more than " + std::to_string(kMaxNesting) + " deep");
        }
        NodeId id = newNode(kind, event, tag);
        anchor(name, id);
        // Must come before the push below; otherwise the collection would be on top of the stack
        // and become its own child. The anchor is already registered by then, so aliases among the
        // children can find it.
        attach(id);
        open_[id] = true;
        stack_.push_back(id);
        return std::nullopt;
    }

    void anchor(const yaml_char_t* name, NodeId id) {
        if (name != nullptr) {
            // A later anchor of the same name serves the aliases after it.
            anchors_[textOf(name)] = id;
        }
    }

    void attach(NodeId id) {
        if (stack_.empty()) {
            tree_.hasRoot = true;
            tree_.root = id;
        } else {
            // Keys and values of a mapping arrive alternately, and appending them in turn gives
            // the key, value order of children.
            tree_.nodes[stack_.back()].children.push_back(id);
        }
    }

    YamlTree& tree_;
    // The collections around the current position, outermost first.
    std::vector<NodeId> stack_;
    // Per node: a collection not yet closed.
    std::vector<bool> open_;
    // The latest node for each anchor name.
    std::unordered_map<std::string, NodeId> anchors_;
};

}  // namespace

// Replaces only the prefix, without checking that the rest names a known type.
std::string shortTag(std::string_view tag) {
    if (tag.starts_with(kStandardPrefix)) {
        return "!!" + std::string(tag.substr(kStandardPrefix.size()));
    }
    return std::string(tag);
}

base::Result<YamlTree> parseYamlTree(std::string_view content) {
    YamlTree tree;
    Parser parser(content);
    if (!parser.ok()) {
        return base::makeError("yaml: unknown problem parsing YAML content");
    }
    TreeBuilder builder(tree);
    for (;;) {
        Event event;
        if (yaml_parser_parse(parser.get(), &event.event) == 0) {
            return syntaxError(*parser.get());
        }
        // Looked at once parsing has reached the mark's line: the reader runs a little ahead,
        // also past the end of the first document.
        if (int line = parser.misplacedMarkLine(); line != 0 && line <= lineOf(event.event.end_mark)) {
            return base::makeError("yaml: line " + std::to_string(line) +
                                   ": found a byte order mark at the start of a line");
        }
        switch (event.event.type) {
            case YAML_STREAM_END_EVENT:
            case YAML_DOCUMENT_END_EVENT:
                // Whatever follows the first document is never parsed.
                return tree;
            default:
                if (base::MaybeError err = builder.add(event.event)) {
                    return *err;
                }
        }
    }
}

}  // namespace config
