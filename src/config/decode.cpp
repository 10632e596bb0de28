#include "config/decode.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/quote.h"
#include "config/base64.h"
#include "config/scalar.h"
#include "config/yaml_tree.h"

namespace config {

namespace {

// A longer list would only bury the first faults; a hostile file could otherwise make the
// message grow with the square of its size (every pair of repeated keys is one entry).
constexpr std::size_t kMaxFaults = 1000;

// Decoding through aliases may do this much work beyond ten times the document's own size;
// "work" is one per node plus one per 16 bytes of text.
constexpr std::size_t kAliasAllowance = 100000;
constexpr std::size_t kAliasFactor = 10;

enum class Dest { Int, Text, List, Group, Check, Table };

std::string_view destName(Dest dest) {
    switch (dest) {
        case Dest::Int: return "int";
        case Dest::Text: return "string";
        case Dest::List: return "[]string";
        case Dest::Group: return "config.Group";
        case Dest::Check: return "config.Check";
        case Dest::Table: break;
    }
    return "map[string]config.Group";
}

// Where the entries of a mapping go: the group table, a Group or a Check.
struct Target {
    Dest dest;
    GroupTable* table = nullptr;
    Group* group = nullptr;
    Check* check = nullptr;
};

// The schema: each record's keys and the members they fill. A member's type picks its decoder
// (Decoder::decodeValue); a key that is not here is passed over unexamined.
template <class Record>
using Member =
    std::variant<std::string Record::*, std::int64_t Record::*, std::vector<std::string> Record::*, Check Record::*>;

template <class Record>
struct Field {
    std::string_view key;
    Member<Record> member;
};

const std::array<Field<Group>, 4> kGroupFields = {{
    {"group", &Group::Name},
    {"tables", &Group::Tables},
    {"hosts", &Group::Hosts},
    {"check", &Group::Check},
}};

const std::array<Field<Check>, 7> kCheckFields = {{
    {"type", &Check::Type},
    {"host", &Check::Host},
    {"port", &Check::Port},
    {"uri", &Check::Uri},
    {"method", &Check::Method},
    {"timeout", &Check::Timeout},
    {"interval", &Check::Interval},
}};

// Which of a mapping's fields were named already; sized for the larger record.
using NamedFields = std::array<bool, std::max(kGroupFields.size(), kCheckFields.size())>;

// A scalar after its tag (or, without one, its plain form) decided what it is.
struct ScalarValue {
    ScalarKind kind = ScalarKind::Str;
    // The tag that a wrong-kind entry shows.
    std::string tag;
    bool fitsInt64 = false;
    std::int64_t integer = 0;
    // !!binary: the decoded bytes replace the text.
    std::optional<std::string> bytes;
};

// "!" only says "not a specific tag": the scalar resolves as if none was written.
bool hasTag(const YamlNode& node) { return !node.tag.empty() && node.tag != "!"; }

bool isMergeKey(const YamlNode& node) {
    return node.kind == NodeKind::Scalar && node.text == "<<" &&
           ((node.plain && !hasTag(node)) || node.tag == "!!merge");
}

std::string lineText(int line) { return "line " + std::to_string(line) + ": "; }

class Decoder {
public:
    explicit Decoder(const YamlTree& tree)
        : tree_(tree), aliasBudget_(kAliasAllowance + kAliasFactor * (tree.nodes.size() + tree.textBytes / 16)) {}

    base::MaybeError run(GroupTable& conf) {
        GroupTable table;
        if (tree_.hasRoot) {
            decodeRoot(table);
        }
        if (stop_) {
            return base::makeError("yaml: " + *stop_);
        }
        if (!faults_.empty()) {
            std::string message = "yaml: unmarshal errors:";
            for (const std::string& fault : faults_) {
                message += "\n  " + fault;
            }
            if (faultsCut_) {
                message += "\n  too many errors, the rest are not listed";
            }
            return base::makeError(std::move(message));
        }
        conf = std::move(table);
        return std::nullopt;
    }

private:
    // The node that decoding works on: an alias is followed to its anchored node for the
    // scope's lifetime, and all work done meanwhile counts as alias work.
    class Visit {
    public:
        Visit(Decoder& decoder, NodeId id) : decoder_(decoder) {
            const YamlNode* node = &decoder.tree_[id];
            if (node->kind == NodeKind::Alias) {
                if (node->insideTarget) {
                    decoder.fail("anchor '" + node->text + "' value contains itself");
                    return;
                }
                ++decoder.aliasDepth_;
                entered_ = true;
                node = &decoder.tree_[node->target];
            }
            if (decoder.charge(1 + node->text.size() / 16)) {
                node_ = node;
            }
        }
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;
        ~Visit() {
            if (entered_) {
                --decoder_.aliasDepth_;
            }
        }

        explicit operator bool() const { return node_ != nullptr; }
        const YamlNode& operator*() const { return *node_; }
        const YamlNode* operator->() const { return node_; }

    private:
        Decoder& decoder_;
        const YamlNode* node_ = nullptr;
        bool entered_ = false;
    };

    bool halted() const { return stop_.has_value() || faultsCut_; }

    void fail(std::string text) {
        if (!stop_) {
            stop_ = std::move(text);
        }
    }

    void fault(std::string entry) {
        if (faults_.size() >= kMaxFaults) {
            faultsCut_ = true;
            return;
        }
        faults_.push_back(std::move(entry));
    }

    // Counts decoding work; false once aliases made it excessive.
    bool charge(std::size_t work) {
        if (aliasDepth_ > 0) {
            aliasWork_ += work;
            if (aliasWork_ > aliasBudget_) {
                fail("document contains excessive aliasing");
            }
        }
        return !halted();
    }

    void wrongKind(const YamlNode& node, const std::string& tag, Dest dest) {
        std::string value;
        if (tag != "!!seq" && tag != "!!map") {
            std::string_view text = node.text;
            value = text.size() > 10 ? " `" + std::string(text.substr(0, 7)) + "...`" : " `" + std::string(text) + "`";
        }
        fault(lineText(node.line) + "cannot unmarshal " + tag + value + " into " + std::string(destName(dest)));
    }

    void wrongKindCollection(const YamlNode& node, Dest dest) {
        std::string tag = hasTag(node) ? node.tag : node.kind == NodeKind::Mapping ? "!!map" : "!!seq";
        wrongKind(node, tag, dest);
    }

    std::optional<ScalarValue> resolve(const YamlNode& node) {
        ScalarValue value;
        if (!hasTag(node)) {
            if (!node.plain) {
                value.tag = "!!str";
                return value;
            }
            PlainScalar plain = resolvePlainScalar(node.text);
            value.kind = plain.kind;
            value.tag = std::string(scalarKindTag(plain.kind));
            value.fitsInt64 = plain.fitsInt64;
            value.integer = plain.integer;
            return value;
        }
        value.tag = node.tag;
        if (node.tag == "!!binary") {
            value.bytes = decodeBase64(node.text);
            if (!value.bytes) {
                fail("!!binary value contains invalid base64 data");
                return std::nullopt;
            }
            return value;
        }
        std::optional<ScalarKind> demanded = kindDemandedBy(node.tag);
        if (!demanded) {
            return value;  // !!str and tags of our own: text
        }
        PlainScalar plain = resolvePlainScalar(node.text);
        bool fits = plain.kind == *demanded || (*demanded == ScalarKind::Float && plain.kind == ScalarKind::Int);
        if (!fits) {
            fail("cannot decode " + std::string(scalarKindTag(plain.kind)) + " `" + node.text + "` as a " + node.tag);
            return std::nullopt;
        }
        if (*demanded == ScalarKind::Float && plain.kind == ScalarKind::Int) {
            plain = integerAsFloat(plain);
        }
        value.kind = *demanded;
        value.fitsInt64 = plain.fitsInt64;
        value.integer = plain.integer;
        return value;
    }

    // Text: true when a value was given (a null leaves the destination alone).
    bool decodeText(NodeId id, std::string& out) {
        Visit node(*this, id);
        if (!node) {
            return false;
        }
        if (node->kind != NodeKind::Scalar) {
            wrongKindCollection(*node, Dest::Text);
            return false;
        }
        std::optional<ScalarValue> value = resolve(*node);
        if (!value || value->kind == ScalarKind::Null) {
            return false;
        }
        // Not a conditional expression: its type would be a const string, copied from both.
        if (value->bytes) {
            out = std::move(*value->bytes);
        } else {
            out = node->text;
        }
        return true;
    }

    void decodeInt(NodeId id, std::int64_t& out) {
        Visit node(*this, id);
        if (!node) {
            return;
        }
        if (node->kind != NodeKind::Scalar) {
            wrongKindCollection(*node, Dest::Int);
            return;
        }
        std::optional<ScalarValue> value = resolve(*node);
        if (!value || value->kind == ScalarKind::Null) {
            return;
        }
        if ((value->kind == ScalarKind::Int || value->kind == ScalarKind::Float) && value->fitsInt64) {
            out = value->integer;
            return;
        }
        wrongKind(*node, value->tag, Dest::Int);
    }

    void decodeList(NodeId id, std::vector<std::string>& out) {
        Visit node(*this, id);
        if (!node) {
            return;
        }
        if (node->kind == NodeKind::Sequence) {
            std::vector<std::string> items;
            for (NodeId item : node->children) {
                std::string text;
                if (decodeText(item, text)) {
                    items.push_back(std::move(text));
                }
                if (halted()) {
                    return;
                }
            }
            out = std::move(items);
            return;
        }
        if (node->kind == NodeKind::Mapping) {
            wrongKindCollection(*node, Dest::List);
            return;
        }
        std::optional<ScalarValue> value = resolve(*node);
        if (!value) {
            return;
        }
        if (value->kind == ScalarKind::Null) {
            out.clear();
            return;
        }
        wrongKind(*node, value->tag, Dest::List);
    }

    // A Group or a Check from a mapping; a null leaves it zero. For a Group: true when it is
    // to be stored.
    bool decodeRecord(NodeId id, Target target) {
        Visit node(*this, id);
        if (!node) {
            return false;
        }
        if (node->kind == NodeKind::Mapping) {
            return decodeMapping(*node, target, nullptr);
        }
        if (node->kind == NodeKind::Sequence) {
            wrongKindCollection(*node, target.dest);
            return false;
        }
        std::optional<ScalarValue> value = resolve(*node);
        if (!value) {
            return false;
        }
        if (value->kind == ScalarKind::Null) {
            return true;
        }
        wrongKind(*node, value->tag, target.dest);
        return false;
    }

    void decodeRoot(GroupTable& table) {
        Visit node(*this, tree_.root);
        if (!node) {
            return;
        }
        Target target{Dest::Table, &table};
        if (node->kind == NodeKind::Mapping) {
            decodeMapping(*node, target, nullptr);
        } else if (node->kind == NodeKind::Sequence) {
            wrongKindCollection(*node, Dest::Table);
        } else if (std::optional<ScalarValue> value = resolve(*node); value && value->kind != ScalarKind::Null) {
            wrongKind(*node, value->tag, Dest::Table);
        }
    }

    // Records every pair of repeated keys, first-second, first-third, second-third and so on;
    // false when there was any. Sequences and mappings as keys have no text to compare.
    bool checkRepeatedKeys(const YamlNode& map) {
        std::size_t count = map.children.size() / 2;
        if (!charge(count) || count < 2) {
            return !halted();
        }
        // Per key text, the positions of the keys that have it, in order.
        std::unordered_map<std::string_view, std::vector<std::size_t>> scalars;
        std::unordered_map<std::string_view, std::vector<std::size_t>> aliases;
        std::vector<const std::vector<std::size_t>*> sameAs(count, nullptr);
        bool repeated = false;
        for (std::size_t i = 0; i < count; ++i) {
            const YamlNode& key = tree_[map.children[2 * i]];
            if (key.kind != NodeKind::Scalar && key.kind != NodeKind::Alias) {
                continue;
            }
            auto& positions = (key.kind == NodeKind::Scalar ? scalars : aliases)[key.text];
            positions.push_back(i);
            repeated = repeated || positions.size() > 1;
            sameAs[i] = &positions;
        }
        if (!repeated) {
            return true;
        }
        for (std::size_t i = 0; i < count && !halted(); ++i) {
            if (sameAs[i] == nullptr) {
                continue;
            }
            const YamlNode& first = tree_[map.children[2 * i]];
            for (std::size_t j : *sameAs[i]) {
                if (j <= i) {
                    continue;
                }
                const YamlNode& later = tree_[map.children[2 * j]];
                fault(lineText(later.line) + "mapping key " + base::quoteText(later.text) +
                      " already defined at line " + std::to_string(first.line));
                if (halted()) {
                    break;
                }
            }
        }
        return false;
    }

    // Decodes the entries of a mapping into the target. `merged` is set while the mapping is
    // merged into another: it holds the keys already given, which this mapping may not change.
    // False when repeated keys left the mapping out.
    bool decodeMapping(const YamlNode& map, Target target, std::unordered_set<std::string>* merged) {
        // Only aliases can take decoding deeper than the document nests.
        if (depth_ >= kMaxNesting) {
            fail("document contains excessive aliasing");
            return false;
        }
        ++depth_;
        bool decoded = decodeEntries(map, target, merged);
        --depth_;
        return decoded;
    }

    bool decodeEntries(const YamlNode& map, Target target, std::unordered_set<std::string>* merged) {
        if (!checkRepeatedKeys(map)) {
            return false;
        }
        std::optional<NodeId> mergeValue;
        for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
            if (isMergeKey(tree_[map.children[i]])) {
                mergeValue = map.children[i + 1];
            }
        }
        std::unordered_set<std::string> own;
        std::unordered_set<std::string>* given = merged != nullptr ? merged : mergeValue ? &own : nullptr;
        NamedFields named{};
        for (std::size_t i = 0; i + 1 < map.children.size() && !halted(); i += 2) {
            NodeId keyId = map.children[i];
            if (isMergeKey(tree_[keyId])) {
                continue;
            }
            std::string key;
            if (!decodeText(keyId, key)) {
                continue;  // null, or a collection (recorded)
            }
            if (given != nullptr && !given->insert(key).second && merged != nullptr) {
                continue;  // given by the mapping that merges this one, or by an earlier merge
            }
            decodeEntry(target, tree_[keyId].line, key, map.children[i + 1], named);
        }
        if (mergeValue && !halted()) {
            applyMerge(*mergeValue, target, given);
        }
        return true;
    }

    void decodeEntry(Target target, int keyLine, const std::string& key, NodeId value, NamedFields& named) {
        if (target.dest == Dest::Table) {
            Group group;
            if (decodeRecord(value, Target{Dest::Group, nullptr, &group}) && !halted()) {
                (*target.table)[key] = std::move(group);
            }
            return;
        }
        if (target.dest == Dest::Group) {
            decodeField(kGroupFields, *target.group, Dest::Group, keyLine, key, value, named);
        } else {
            decodeField(kCheckFields, *target.check, Dest::Check, keyLine, key, value, named);
        }
    }

    template <class Record, std::size_t N>
    void decodeField(const std::array<Field<Record>, N>& fields, Record& record, Dest dest, int keyLine,
                     const std::string& key, NodeId value, NamedFields& named) {
        std::size_t index = 0;
        while (index < N && fields[index].key != key) {
            ++index;
        }
        if (index == N) {
            return;  // not a field: passed over unexamined
        }
        if (named[index]) {
            fault(lineText(keyLine) + "field " + key + " already set in type " + std::string(destName(dest)));
            return;
        }
        named[index] = true;
        std::visit([&](auto member) { decodeValue(value, record.*member); }, fields[index].member);
    }

    void decodeValue(NodeId id, std::string& out) { decodeText(id, out); }
    void decodeValue(NodeId id, std::int64_t& out) { decodeInt(id, out); }
    void decodeValue(NodeId id, std::vector<std::string>& out) { decodeList(id, out); }
    void decodeValue(NodeId id, Check& out) { decodeRecord(id, Target{Dest::Check, nullptr, nullptr, &out}); }

    bool isMappingOrAliasOfOne(const YamlNode& node) const {
        return node.kind == NodeKind::Mapping ||
               (node.kind == NodeKind::Alias && tree_[node.target].kind == NodeKind::Mapping);
    }

    // The value of "<<": a mapping, an alias of one, or a sequence of those; the first mapping
    // to give a key wins.
    void applyMerge(NodeId id, Target target, std::unordered_set<std::string>* given) {
        const YamlNode& value = tree_[id];
        if (isMappingOrAliasOfOne(value)) {
            mergeOne(id, target, given);
            return;
        }
        if (value.kind != NodeKind::Sequence) {
            fail("map merge requires map or sequence of maps as the value");
            return;
        }
        for (NodeId item : value.children) {
            if (!isMappingOrAliasOfOne(tree_[item])) {
                fail("map merge requires map or sequence of maps as the value");
                return;
            }
            mergeOne(item, target, given);
            if (halted()) {
                return;
            }
        }
    }

    void mergeOne(NodeId id, Target target, std::unordered_set<std::string>* given) {
        Visit node(*this, id);
        if (node) {
            decodeMapping(*node, target, given);
        }
    }

    const YamlTree& tree_;
    std::vector<std::string> faults_;
    bool faultsCut_ = false;
    std::optional<std::string> stop_;
    std::size_t aliasBudget_;
    std::size_t aliasWork_ = 0;
    int aliasDepth_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace

base::Result<GroupTable> decodeConfiguration(std::string_view content) {
    auto tree = parseYamlTree(content);
    if (!tree) {
        return tree.error();
    }
    GroupTable conf;
    if (base::MaybeError err = Decoder(*tree).run(conf)) {
        return *err;
    }
    return conf;
}

}  // namespace config
