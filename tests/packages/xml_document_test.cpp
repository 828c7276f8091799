/*
 * Parses small documents and checks the resulting tree, name lookup and size limits. Tree parses a
 * string and has Dump walk it depth first through FirstChild and NextSibling, so a whole tree
 * compares as a list of lines. The lookup test works on nodes directly, and the limit test looks
 * at nothing but whether Parse throws.
 */
#include "xml_document.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tovimo;

namespace {

// One line per node, indented by depth: kind, name and value.
void Dump(const XmlNode& node, int depth, std::vector<std::string>& out) {
    // Indexed by the numeric value of the node kind, so the order must match XmlNodeKind; a kind
    // beyond the sixth would read past the end.
    static const char* const kKinds[] = {"doc", "elem", "text", "cdata", "comment", "pi"};
    out.push_back(std::string(2 * depth, ' ') + kKinds[static_cast<int>(node.Kind())] + " " +
                  std::string(node.Name()) + "|" + std::string(node.Value()));
    for (XmlNode c = node.FirstChild(); c; c = c.NextSibling()) {
        Dump(c, depth + 1, out);
    }
}

std::vector<std::string> Tree(const std::string& xml) {
    const XmlDocument doc = XmlDocument::Parse(xml);
    std::vector<std::string> out;
    // Each line is an own string built from the node, so the result stays valid once doc is gone.
    Dump(doc.Document(), 0, out);
    return out;
}

TEST(XmlDocument, TreeHoldsElementsTextCDataCommentsAndInstructions) {
    const std::vector<std::string> want = {
        "doc |",
        "  comment | head ",
        "  pi style|x=\"1\"",
        "  elem p:root|",
        "    elem a|",
        "      text |one & two",
        "      comment |c",
        "      text |three",
        "    cdata | <raw> ",
        "    cdata |",
        "    elem b|",
        "      text | \n x \n",
        "  comment |tail",
    };
    // The XML declaration, the DOCTYPE and the whitespace between elements leave no node, while an
    // empty CDATA section keeps its own. In b, "\r\n" and the lone "\r" both become "\n".
    EXPECT_EQ(Tree("<?xml version=\"1.0\"?>\n<!-- head --><?style x=\"1\"?>\n"
                   "<!DOCTYPE p:root [<!ELEMENT p:root ANY>]>"
                   "<p:root xmlns:p=\"urn:x\">\n  <a k=\"v\">one &amp; two<!--c-->three</a>\r\n"
                   "  <![CDATA[ <raw> ]]><![CDATA[]]>\t<b> \r\n x \r</b>\n</p:root><!--tail-->"),
              want);
}

TEST(XmlDocument, ChildFindsTheFirstElementOfAName) {
    const XmlDocument doc = XmlDocument::Parse("<r>t<!--a--><a>1</a><b/><a>2</a></r>");
    const XmlNode root = doc.Root();
    EXPECT_EQ(root.Name(), "r");
    ASSERT_TRUE(root.Child("a"));
    EXPECT_EQ(root.Child("a").FirstChild().Value(), "1");
    EXPECT_EQ(root.Child("b").Kind(), XmlNodeKind::Element);
    EXPECT_FALSE(root.Child("A"));
    // Text and comment nodes have empty names, yet an empty name must not find them.
    EXPECT_FALSE(root.Child(""));
    EXPECT_FALSE(root.Child("b").FirstChild());
}

TEST(XmlDocument, LimitsOfTreeSizeAndNesting) {
    auto nested = [](int depth) {
        std::string xml;
        for (int i = 0; i < depth; ++i) {
            xml += "<a>";
        }
        for (int i = 0; i < depth; ++i) {
            xml += "</a>";
        }
        return xml;
    };
    EXPECT_NO_THROW(XmlDocument::Parse(nested(4096)));
    // 4096 levels is the deepest nesting accepted; one more throws.
    EXPECT_THROW(XmlDocument::Parse(nested(4097)), XmlError);

    // The tree's cap counts stored text, expansions included, and every node.
    const std::string text = "<r>" + std::string(1000, 'x') + "</r>";
    EXPECT_NO_THROW(XmlDocument::Parse(text, 2000));
    EXPECT_THROW(XmlDocument::Parse(text, 1000), XmlError);
    const std::string expanded = "<!DOCTYPE r [<!ENTITY e \"" + std::string(100, 'y') +
                                 "\">]><r>&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;</r>";
    EXPECT_NO_THROW(XmlDocument::Parse(expanded, 2000));
    // Ten references to a 100-character entity store 1000 characters, above 900 although the input
    // itself is far shorter.
    EXPECT_THROW(XmlDocument::Parse(expanded, 900), XmlError);
    std::string many = "<r>";
    for (int i = 0; i < 100; ++i) {
        many += "<a/>";
    }
    many += "</r>";
    EXPECT_NO_THROW(XmlDocument::Parse(many, 10000));
    // The input is 407 characters with hardly any text to store, so it is the charge per node that
    // passes 1000.
    EXPECT_THROW(XmlDocument::Parse(many, 1000), XmlError);
}

} // namespace
