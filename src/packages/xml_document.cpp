#include "xml_document.h"

#include <algorithm>
#include <climits>
// The limits on entity amplification are declared only for a library built with DTD support, as
// Debian's is; without it the link fails rather than the limit silently going missing.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include <memory>

namespace tovimo {

namespace {

struct ParserFree {
    void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Entity expansion is stopped once the parsed text, expansions included, passes 1 MiB and is
// more than four times the document's own bytes. Expat's defaults (8 MiB, a hundredfold) would
// let a 4 MiB document cost seconds; a config document has no use for more than a little.
constexpr unsigned long long kAmplificationThreshold = 1ull << 20;
constexpr float kMaxAmplification = 4.0f;

// Nesting deeper than this is refused: each open element costs the parser a tag record, and
// a few megabytes of "<a>" would otherwise hold hundreds of megabytes.
constexpr size_t kMaxDepth = 4096;

// Expat joins a UTF-16 high surrogate with whatever unit follows it, so an unpaired surrogate
// would read as a wrong character instead of failing. The byte order is found the way Expat
// finds it: a byte-order mark, else the side of the first character that is zero.
bool HasUnpairedSurrogate(std::string_view bytes) {
    if (bytes.size() < 2) {
        return false;
    }
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    bool bigEndian = false;
    if ((b0 == 0xFE && b1 == 0xFF) || b0 == 0) {
        bigEndian = true;
    } else if (!((b0 == 0xFF && b1 == 0xFE) || b1 == 0)) {
        return false; // an 8-bit encoding: Expat checks UTF-8 itself
    }
    auto unit = [&](size_t i) {
        const auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
        const auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
        return static_cast<unsigned>(hi << 8 | lo);
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const unsigned u = unit(i);
        if (u >= 0xDC00 && u <= 0xDFFF) {
            return true;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF) {
                return true;
            }
            i += 2;
        }
    }
    return false;
}

} // namespace

// Turns Expat's callbacks into records. Callbacks cannot throw through the C parser: a refusal
// stops the parser and is reported after XML_Parse returns.
class XmlTreeBuilder {
public:
    XmlTreeBuilder(XmlDocument& doc, XML_Parser parser, size_t treeCap)
        : doc_(doc), parser_(parser), treeCap_(std::min<size_t>(treeCap, UINT32_MAX)) {
        doc_.records_.push_back({XmlNodeKind::Document});
        open_.push_back({0, 0});
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &XmlTreeBuilder::OnStart, &XmlTreeBuilder::OnEnd);
        XML_SetCharacterDataHandler(parser_, &XmlTreeBuilder::OnText);
        XML_SetCdataSectionHandler(parser_, &XmlTreeBuilder::OnCDataStart,
                                   &XmlTreeBuilder::OnCDataEnd);
        XML_SetCommentHandler(parser_, &XmlTreeBuilder::OnComment);
        XML_SetProcessingInstructionHandler(parser_, &XmlTreeBuilder::OnInstruction);
    }

    const char* refusal() const { return refusal_; }

private:
    struct Open {
        uint32_t index;
        uint32_t lastChild;
    };

    static XmlTreeBuilder& Self(void* userData) { return *static_cast<XmlTreeBuilder*>(userData); }

    static void XMLCALL OnStart(void* userData, const XML_Char* name, const XML_Char**) {
        XmlTreeBuilder& b = Self(userData);
        b.FlushText();
        if (b.open_.size() > kMaxDepth) {
            b.Refuse("elements nested too deeply");
            return;
        }
        const uint32_t index = b.Append(XmlNodeKind::Element, name, {});
        if (index != 0) {
            b.open_.push_back({index, 0});
        }
    }

    static void XMLCALL OnEnd(void* userData, const XML_Char*) {
        XmlTreeBuilder& b = Self(userData);
        b.FlushText();
        if (b.open_.size() > 1) {
            b.open_.pop_back();
        }
    }

    static void XMLCALL OnText(void* userData, const XML_Char* s, int len) {
        XmlTreeBuilder& b = Self(userData);
        if (b.refusal_ != nullptr) {
            return;
        }
        const auto n = static_cast<size_t>(len);
        if (!b.Charge(n)) {
            return;
        }
        b.text_.append(s, n);
    }

    static void XMLCALL OnCDataStart(void* userData) {
        XmlTreeBuilder& b = Self(userData);
        b.FlushText();
        b.inCData_ = true;
    }

    static void XMLCALL OnCDataEnd(void* userData) {
        XmlTreeBuilder& b = Self(userData);
        // A CDATA section is a node even when empty or blank.
        b.Append(XmlNodeKind::CData, {}, b.text_);
        b.ClearText();
        b.inCData_ = false;
    }

    static void XMLCALL OnComment(void* userData, const XML_Char* data) {
        XmlTreeBuilder& b = Self(userData);
        b.FlushText();
        b.Append(XmlNodeKind::Comment, {}, data);
    }

    static void XMLCALL OnInstruction(void* userData, const XML_Char* target,
                                      const XML_Char* data) {
        XmlTreeBuilder& b = Self(userData);
        b.FlushText();
        b.Append(XmlNodeKind::Instruction, target, data);
    }

    void Refuse(const char* why) {
        if (refusal_ == nullptr) {
            refusal_ = why;
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    // Counts `bytes` more against the tree's cap; false (and the parse stops) when over it.
    bool Charge(size_t bytes) {
        if (bytes > treeCap_ - std::min(spent_, treeCap_)) {
            Refuse("document tree too large");
            return false;
        }
        spent_ += bytes;
        return true;
    }

    void ClearText() {
        // The pending text was charged; stored or dropped, it no longer takes room.
        spent_ -= text_.size();
        text_.clear();
    }

    // Text between tags becomes a node unless it is whitespace only.
    void FlushText() {
        if (!text_.empty() && !std::all_of(text_.begin(), text_.end(), IsXmlSpace)) {
            const std::string text = std::move(text_);
            text_.clear();
            spent_ -= text.size();
            Append(XmlNodeKind::Text, {}, text);
            return;
        }
        ClearText();
    }

    // The new record's index, or 0 when the tree would grow past its cap.
    uint32_t Append(XmlNodeKind kind, std::string_view name, std::string_view value) {
        if (refusal_ != nullptr ||
            !Charge(sizeof(XmlDocument::Record) + name.size() + value.size())) {
            return 0;
        }
        auto& records = doc_.records_;
        auto& texts = doc_.texts_;
        const auto index = static_cast<uint32_t>(records.size());
        XmlDocument::Record r{kind};
        r.nameAt = static_cast<uint32_t>(texts.size());
        r.nameSize = static_cast<uint32_t>(name.size());
        texts.append(name);
        r.valueAt = static_cast<uint32_t>(texts.size());
        r.valueSize = static_cast<uint32_t>(value.size());
        texts.append(value);
        records.push_back(r);

        Open& parent = open_.back();
        if (parent.lastChild == 0) {
            records[parent.index].firstChild = index;
        } else {
            records[parent.lastChild].nextSibling = index;
        }
        parent.lastChild = index;
        return index;
    }

    XmlDocument& doc_;
    XML_Parser parser_;
    size_t treeCap_;
    size_t spent_ = 0;
    std::vector<Open> open_; // the document, then every element not yet closed
    std::string text_;       // character data not yet made into a node
    bool inCData_ = false;
    const char* refusal_ = nullptr;
};

XmlDocument XmlDocument::Parse(std::string_view bytes, size_t treeCap) {
    // No namespace processing: names compare as written. No encoding forced: a byte-order mark
    // or the declaration decides, UTF-8 otherwise.
    if (HasUnpairedSurrogate(bytes)) {
        throw XmlError(XmlError::Kind::NotWellFormed, "unpaired surrogate");
    }
    std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        throw XmlError(XmlError::Kind::OverLimit, "out of memory");
    }
    // External DTDs and parameter entities are never read, and no external entity handler is
    // set, so a reference to an external entity is passed over rather than fetched.
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kMaxAmplification);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), kAmplificationThreshold);

    XmlDocument doc;
    XmlTreeBuilder builder(doc, parser.get(), treeCap);
    constexpr size_t kChunk = size_t{1} << 30; // XML_Parse takes an int length
    XML_Status status = XML_STATUS_OK;
    do {
        const size_t n = std::min(bytes.size(), kChunk);
        status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(n), n == bytes.size());
        bytes.remove_prefix(n);
    } while (status == XML_STATUS_OK && !bytes.empty());

    if (builder.refusal() != nullptr) {
        throw XmlError(XmlError::Kind::OverLimit, builder.refusal());
    }
    if (status != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser.get());
        const auto line = XML_GetCurrentLineNumber(parser.get());
        const std::string what = std::string(XML_ErrorString(code)) + " at line " +
                                 std::to_string(line) + ", column " +
                                 std::to_string(XML_GetCurrentColumnNumber(parser.get()) + 1);
        if (code == XML_ERROR_UNKNOWN_ENCODING) {
            throw XmlError(XmlError::Kind::UnknownEncoding, what);
        }
        if (code == XML_ERROR_AMPLIFICATION_LIMIT_BREACH || code == XML_ERROR_NO_MEMORY) {
            throw XmlError(XmlError::Kind::OverLimit, what);
        }
        throw XmlError(XmlError::Kind::NotWellFormed, what,
                       static_cast<int>(std::min<XML_Size>(line, INT_MAX)));
    }
    return doc;
}

XmlNode XmlDocument::Root() const {
    for (XmlNode n = Document().FirstChild(); n; n = n.NextSibling()) {
        if (n.Kind() == XmlNodeKind::Element) {
            return n;
        }
    }
    return {}; // a parsed document always has one
}

XmlNodeKind XmlNode::Kind() const {
    return doc_->records_[index_].kind;
}

std::string_view XmlNode::Name() const {
    const auto& r = doc_->records_[index_];
    return std::string_view(doc_->texts_).substr(r.nameAt, r.nameSize);
}

std::string_view XmlNode::Value() const {
    const auto& r = doc_->records_[index_];
    return std::string_view(doc_->texts_).substr(r.valueAt, r.valueSize);
}

XmlNode XmlNode::FirstChild() const {
    const uint32_t i = doc_->records_[index_].firstChild;
    return i == 0 ? XmlNode() : XmlNode(doc_, i);
}

XmlNode XmlNode::NextSibling() const {
    const uint32_t i = doc_->records_[index_].nextSibling;
    return i == 0 ? XmlNode() : XmlNode(doc_, i);
}

XmlNode XmlNode::Child(std::string_view name) const {
    for (XmlNode n = FirstChild(); n; n = n.NextSibling()) {
        if (n.Kind() == XmlNodeKind::Element && n.Name() == name) {
            return n;
        }
    }
    return {};
}

} // namespace tovimo
