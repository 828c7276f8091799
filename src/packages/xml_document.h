#pragma once
// A config document parsed into the small tree that the package reader walks: elements, text,
// CDATA sections, comments and processing instructions. Parsing checks well-formedness as
// XML 1.0 defines it; nothing outside the given bytes is ever read.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovimo {

// The bytes are not a well-formed document, use an encoding that is not decoded, or would make
// a tree larger than allowed.
class XmlError : public std::runtime_error {
public:
    enum class Kind : uint8_t { NotWellFormed, UnknownEncoding, OverLimit };
    // `line` is where the parser stopped, counted from 1; 0 when no line applies.
    XmlError(Kind kind, const std::string& what, int line = 0)
        : std::runtime_error(what), kind_(kind), line_(line) {}
    Kind kind() const { return kind_; }
    int line() const { return line_; }

private:
    Kind kind_;
    int line_;
};

enum class XmlNodeKind : uint8_t { Document, Element, Text, CData, Comment, Instruction };

class XmlDocument;

// A handle on one node of a document; it stays valid while the document lives. A default one
// is null (false).
class XmlNode {
public:
    XmlNode() = default;
    explicit operator bool() const { return doc_ != nullptr; }

    XmlNodeKind Kind() const;
    // Elements: the tag as written, prefix included. Instructions: the target. Empty otherwise.
    std::string_view Name() const;
    // Text and CDATA: the characters, references replaced and without CDATA markers. Comments:
    // the content. Instructions: the data. Empty for elements and the document. UTF-8.
    std::string_view Value() const;
    XmlNode FirstChild() const;
    XmlNode NextSibling() const;
    // The first direct child element whose name equals `name` exactly; null when there is none.
    XmlNode Child(std::string_view name) const;

private:
    friend class XmlDocument;
    XmlNode(const XmlDocument* doc, uint32_t index) : doc_(doc), index_(index) {}

    const XmlDocument* doc_ = nullptr;
    uint32_t index_ = 0;
};

class XmlDocument {
public:
    // What a parsed tree may hold, in bytes: each node counts as a fixed record plus its name and
    // value. Entity expansion counts too, so a small document cannot grow a huge tree.
    static constexpr size_t kDefaultTreeCap = size_t{64} << 20;

    // Parses a whole document: UTF-8 (with or without byte-order mark), UTF-16 with a byte-order
    // mark or declared, ISO-8859-1 and US-ASCII when declared. Internal entities are expanded;
    // external entities and DTDs are never read. Throws XmlError.
    static XmlDocument Parse(std::string_view bytes, size_t treeCap = kDefaultTreeCap);

    // The document node: its children are the root element and any comments and instructions
    // around it.
    XmlNode Document() const { return {this, 0}; }
    XmlNode Root() const;

private:
    friend class XmlNode;
    friend class XmlTreeBuilder;

    XmlDocument() = default;

    // No node is ever a child of record 0, so 0 doubles as "none" in the links.
    struct Record {
        XmlNodeKind kind;
        uint32_t firstChild = 0;
        uint32_t nextSibling = 0;
        uint32_t nameAt = 0, nameSize = 0;
        uint32_t valueAt = 0, valueSize = 0;
    };

    std::vector<Record> records_;
    std::string texts_; // every name and value, back to back
};

} // namespace tovimo
