/*
 * Writes small ZIP packages to a temporary folder and checks what ReadWidget and ReadWidgetLimited
 * put into a WidgetInfo: the texts, the icon and the reason for a blank title. Most tests are
 * tables of cases. A case's entries go through Write, a helper may then patch header bytes in the
 * finished file, and Read runs the reader with raised icon limits, because icons are told apart by
 * size. The first tests call the name, text and XML helpers directly; the later ones go from
 * choosing the config entry through icons to the limits on extraction.
 */
#include "fixtures.h"
#include "package_reader.h"

#include <QSize>
#include <QString>
#include <gtest/gtest.h>

using namespace tovimo;
using fixtures::Config;
using fixtures::Entry;
using fixtures::Method;

namespace {

// A default QSize is -1 by -1, the value SizeOf returns for a null picture, so cases with and
// without an icon share one comparison.
const QSize kNone; // an invalid size: no icon expected

// What a failed read must leave behind, whatever the struct held before. `blank` is not checked
// here, since a failed read fills it with the reason.
void ExpectEmpty(const WidgetInfo& info) {
    EXPECT_EQ(info.title, "");
    EXPECT_EQ(info.version, "");
    EXPECT_EQ(info.description, "");
    EXPECT_FALSE(info.icon);
}

QSize SizeOf(const Picture& picture) {
    return picture.IsNull() ? QSize() : QSize(picture.width, picture.height);
}

QSize IconSize(const WidgetInfo& info) {
    return info.icon ? SizeOf(*info.icon) : QSize();
}

// Most tests tell which icon won by its size, so they read with icons kept as decoded.
ReadLimits KeepIconSize() {
    // Sides of up to 1048576 pixels pass unshrunk; the other limits keep their defaults.
    ReadLimits limits;
    limits.iconMaxWidth = limits.iconMaxHeight = 1 << 20;
    return limits;
}

QSize Handed(QSize decoded) {
    return decoded;
}

class Packages : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::vector<Entry>& entries) {
        auto path = NextPath();
        fixtures::WriteZip(path, entries);
        return path;
    }

    // Names run p0.zip, p1.zip and so on. Nothing is created at the path, which the cases of a
    // missing file and of a folder rely on.
    std::filesystem::path NextPath() {
        return dir_.path() / ("p" + std::to_string(next_++) + ".zip");
    }

    // A false result brings its own check that `out` was emptied, so callers need not repeat it.
    // `text` is the file name as the reader is told it, separate from the real path. An encrypted
    // package takes its title from it, which is why many cases expect "pk".
    bool Read(const std::filesystem::path& file, WidgetInfo& out,
              std::string_view text = "games\\pk.zip") {
        const bool ok = ReadWidgetLimited(file, text, out, KeepIconSize());
        if (!ok) {
            ExpectEmpty(out);
        }
        return ok;
    }

    bool ReadEntries(const std::vector<Entry>& entries, WidgetInfo& out) {
        return Read(Write(entries), out);
    }

    TempDir dir_;
    int next_ = 0;
};

// The title goes in unescaped, so a caller may pass markup such as a CDATA section and has to
// escape a literal & or < itself.
std::string Titled(std::string_view title) {
    return Config("<widgetname>" + std::string(title) + "</widgetname>");
}

// ---------------------------------------------------------------- name parts and texts

TEST(NameParts, SplitOnSlashBackslashAndColon) {
    // The cut falls after the last slash, backslash or colon, and the separator stays with the
    // folder, so folder and file name put together give the name back. The extension runs from the
    // last dot of the file name and includes it: "a.tar.gz" gives ".gz" and "x." gives ".".
    struct Case {
        std::string_view name, folder, file, ext;
    } cases[] = {
        {"config.xml", "", "config.xml", ".xml"},
        {"w/config.xml", "w/", "config.xml", ".xml"},
        {"w\\sub\\t.PNG", "w\\sub\\", "t.PNG", ".PNG"},
        {"c:t.png", "c:", "t.png", ".png"},
        {"a/b\\c", "a/b\\", "c", ""},
        {"img.d/icon", "img.d/", "icon", ""}, // a dot in the folder is no extension
        {"w/", "w/", "", ""},
        {"a.tar.gz", "", "a.tar.gz", ".gz"},
        {".png", "", ".png", ".png"},
        {"x.", "", "x.", "."},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(FolderPart(c.name), c.folder);
        EXPECT_EQ(FileNamePart(c.name), c.file);
        EXPECT_EQ(Extension(c.name), c.ext);
    }
}

TEST(StripCData, RemovesLiteralMarkersThenTrims) {
    // A marker at the very start is dropped once, a "]]>" is dropped if the first one found also
    // ends the text, and then blanks and control characters are trimmed. "<![CDATA[ abc ]]>"
    // becomes " abc " and then "abc". Trimming comes last, so leading spaces keep the opening
    // marker in place while the ending still goes.
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"<![CDATA[abc", "abc"},
        {"abc]]>", "abc"},
        {"]]>", ""},
        {"a]]>b]]>", "a]]>b]]>"}, // an earlier "]]>" keeps the ending
        {"<![CDATA[ abc ]]>", "abc"},
        {"<![CDATA[]]>", ""},
        {"  <![CDATA[abc]]>", "<![CDATA[abc"},    // the wrapper must start the text
        {"<![CDATA[<![CDATA[x]]>", "<![CDATA[x"}, // removed once
        {"\t\r\n abc \x01", "abc"},
        {"", ""},
        {"caf\xc3\xa9 ", "caf\xc3\xa9"}, // bytes above 127 are not trimmed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StripCData(c.in), c.out) << c.in;
    }
}

TEST(GetNodeText, FirstChildValueTrimmed) {
    // The rule behind the rows: take the first direct child element of exactly that name, pass
    // over comments, instructions and blank text in it, and return the text of the next node,
    // trimmed. If that node is an element, or there is none, the result is empty. Text and CDATA
    // are separate nodes, so "one<![CDATA[two]]>" gives "one".
    struct Case {
        const char* xml;
        const char* name;
        std::string text;
    } cases[] = {
        {"<r><a>  two  spaces  </a></r>", "a", "two  spaces"},
        {"<r><a><![CDATA[ cdata ]]></a></r>", "a", "cdata"},
        {"<r><a>\n   <![CDATA[ after break ]]>\n</a></r>", "a", "after break"},
        {"<r><a>x &amp; &lt;y&gt; &#x263A;</a></r>", "a", "x & <y> \xe2\x98\xba"},
        {"<r><a>&#9;tab&#10;</a></r>", "a", "tab"},
        {"<r><a><b>inner</b>tail</a></r>", "a", ""}, // a child element first
        {"<r><a/></r>", "a", ""},
        {"<r><a></a></r>", "a", ""},
        {"<r></r>", "a", ""},
        {"<r><A>upper</A></r>", "a", ""},
        {"<r><x><a>deep</a></x></r>", "a", ""},
        {"<r><a>first</a><a>second</a></r>", "a", "first"},
        {"<r><a lang=\"en\">attr</a></r>", "a", "attr"},
        {"<r><a>one<b/>two</a></r>", "a", "one"},
        {"<r><a><!-- note -->after</a></r>", "a", "after"}, // comments are passed over
        {"<r><a><?pi data?><!--c--> <![CDATA[x]]></a></r>", "a", "x"},
        {"<r><a><!-- only a comment --></a></r>", "a", ""},
        {"<r><a>one<!--c-->two</a></r>", "a", "one"},
        {"<r><a>one<![CDATA[two]]></a></r>", "a", "one"},
        {"<r><a><![CDATA[]]>after</a></r>", "a", ""}, // an empty CDATA section is a node
        {"<r><a>  <b/></a></r>", "a", ""},
        {"<r><a>&#32;<![CDATA[x]]></a></r>", "a", "x"}, // a space by reference is still blank
    };
    for (const auto& c : cases) {
        const XmlDocument doc = XmlDocument::Parse(c.xml);
        EXPECT_EQ(GetNodeText(doc.Root(), c.name), c.text) << c.xml;
    }
}

// ---------------------------------------------------------------- config entry choice

TEST_F(Packages, ConfigEntryChoice) {
    // Entries whose file name is exactly config.xml or config.xml.spm compete. The shortest folder
    // part wins, "s/" with 2 characters over "long/" with 5, and among equal lengths the one
    // listed first. If the winner is the .spm, the package counts as encrypted: its title comes
    // from the file name given to Read, and its description is the fixed "(encrypted)".
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        bool ok;
        std::string title;
        std::string description;
    } cases[] = {
        {"root beats a folder listed first",
         {{"w/config.xml", Titled("folder")}, {"config.xml", Titled("root")}},
         true,
         "root",
         ""},
        {"encrypted first among equal folders",
         {{"a/config.xml.spm", "x"}, {"b/config.xml", Titled("plain")}},
         true,
         "pk",
         "(encrypted)"},
        {"plain first among equal folders",
         {{"b/config.xml", Titled("plain")}, {"a/config.xml.spm", "x"}},
         true,
         "plain",
         ""},
        {"same folder, plain first",
         {{"w/config.xml", Titled("plain")}, {"w/config.xml.spm", "x"}},
         true,
         "plain",
         ""},
        {"same folder, encrypted first",
         {{"w/config.xml.spm", "x"}, {"w/config.xml", Titled("plain")}},
         true,
         "pk",
         "(encrypted)"},
        {"shorter folder wins over order",
         {{"long/config.xml", Titled("long")}, {"s/config.xml", Titled("short")}},
         true,
         "short",
         ""},
        {"equal lengths: first listed",
         {{"b/config.xml", Titled("b")}, {"a/config.xml", Titled("a")}},
         true,
         "b",
         ""},
        {"encrypted at the root beats plain in a folder",
         {{"w/config.xml", Titled("plain")}, {"config.xml.spm", "x"}},
         true,
         "pk",
         "(encrypted)"},
        {"deeper folder", {{"w/sub/config.xml", Titled("sub")}}, true, "sub", ""},
        {"backslash folder", {{"w\\config.xml", Titled("bs")}}, true, "bs", ""},
        {"colon separates", {{"c:config.xml", Titled("colon")}}, true, "colon", ""},
        {"Config.xml is no config entry", {{"Config.xml", Titled("x")}}, false, "", ""},
        {"CONFIG.XML.SPM is no config entry", {{"CONFIG.XML.SPM", "x"}}, false, "", ""},
        {"longer file name", {{"myconfig.xml", Titled("x")}}, false, "", ""},
        {"config folder only", {{"config.xml/", ""}, {"config.xml/a.txt", "a"}}, false, "", ""},
        {"no config", {{"readme.txt", "hello"}}, false, "", ""},
        {"empty archive", {}, false, "", ""},
        {"a later case variant is extracted last",
         {{"config.xml", Titled("first")}, {"CONFIG.XML", Titled("second")}},
         true,
         "second",
         ""},
    };
    // Choosing an entry and extracting it follow different rules, as the last row shows.
    // "CONFIG.XML" cannot be chosen, but extraction matches names without regard to case, so its
    // content replaces that of the chosen "config.xml".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WidgetInfo out;
        EXPECT_EQ(ReadEntries(c.entries, out), c.ok);
        EXPECT_EQ(out.title, c.title);
        EXPECT_EQ(out.version, "");
        EXPECT_EQ(out.description, c.description);
    }
}

TEST_F(Packages, EntriesOfOneStoredNameAllExtractedLastWins) {
    // The second entry is written under another name of the same ten bytes and renamed in the
    // finished file, so lengths and offsets stay right. A ZIP holds a name twice, in the local
    // header and in the central directory, hence the 2.
    const auto path = Write({{"config.xml", Titled("first")}, {"donfig.xml", Titled("second")}});
    ASSERT_EQ(fixtures::RenameEntry(path, "donfig.xml", "config.xml"), 2);
    WidgetInfo out;
    EXPECT_TRUE(Read(path, out));
    EXPECT_EQ(out.title, "second");
}

// ---------------------------------------------------------------- the config document

TEST_F(Packages, ConfigDocument) {
    // The three texts are not cleaned alike: title and description lose literal CDATA markers,
    // while the version is only trimmed. The same escaped markers therefore vanish around "Lit"
    // and stay around "1.2".
    struct Case {
        const char* label;
        std::string doc;
        // These documents are well-formed, so the root's name decides: it must be exactly
        // "widget", in that case and without a prefix, whatever a DOCTYPE says. A missing text
        // leaves its field empty and the read still succeeds.
        bool ok;
        std::string title, version, description;
    } cases[] = {
        {"full", Config("<widgetname>T</widgetname><ver>1.0</ver><description>D</description>"),
         true, "T", "1.0", "D"},
        {"root Widget", "<Widget><widgetname>T</widgetname></Widget>", false, "", "", ""},
        {"prefixed root", "<w:widget xmlns:w=\"u\"><widgetname>T</widgetname></w:widget>", false,
         "", "", ""},
        {"doctype named widget",
         "<?xml version=\"1.0\"?><!DOCTYPE widget [<!ELEMENT widget ANY>]>"
         "<widget><widgetname>T</widgetname></widget>",
         true, "T", "", ""},
        {"doctype named widget, root Widget", "<!DOCTYPE widget><Widget/>", false, "", "", ""},
        {"comment and instruction before the root",
         "<!-- c --><?pi widget?><widget><ver>2</ver></widget>", true, "", "2", ""},
        {"title with two spaces around", Config("<widgetname>  My Widget  </widgetname>"), true,
         "My Widget", "", ""},
        {"title in CDATA with one space around",
         Config("<widgetname><![CDATA[ My Widget ]]></widgetname>"), true, "My Widget", "", ""},
        {"version trimmed", Config("<ver> 1.2 </ver>"), true, "", "1.2", ""},
        {"version keeps literal CDATA markers", Config("<ver>&lt;![CDATA[1.2]]&gt;</ver>"), true,
         "", "<![CDATA[1.2]]>", ""},
        {"title loses literal CDATA markers",
         Config("<widgetname>&lt;![CDATA[ Lit ]]&gt;</widgetname>"), true, "Lit", "", ""},
        {"description: line break, indentation, then CDATA",
         Config("<description>\n    <![CDATA[ Line one\nline two ]]>\n  </description>"), true, "",
         "", "Line one\nline two"},
        {"description with an earlier ]]> keeps its end",
         Config("<description>a]]&gt;b]]&gt;</description>"), true, "", "", "a]]>b]]>"},
        {"no description", Config("<widgetname>T</widgetname><ver>1</ver>"), true, "T", "1", ""},
        {"empty widget", "<widget/>", true, "", "", ""},
        {"two ver elements", Config("<ver>1</ver><ver>2</ver>"), true, "", "1", ""},
        {"names compare with case", Config("<WidgetName>T</WidgetName><Ver>1</Ver>"), true, "", "",
         ""},
        {"only direct children count", Config("<meta><widgetname>T</widgetname></meta>"), true, "",
         "", ""},
        {"control characters trimmed", Config("<widgetname>\t\r\n T&#9;&#10;</widgetname>"), true,
         "T", "", ""},
        {"references decoded", Config("<widgetname>A &amp; B &#xE9;</widgetname>"), true,
         "A & B \xc3\xa9", "", ""},
        {"internal entities are expanded",
         "<!DOCTYPE widget [<!ENTITY t \"Expanded\"><!ENTITY m \"<ver>9</ver>\">]>"
         "<widget><widgetname>&t; &amp; &t;</widgetname>&m;</widget>",
         true, "Expanded & Expanded", "9", ""},
        {"nested entities are expanded",
         "<!DOCTYPE widget [<!ENTITY a \"ab\"><!ENTITY b \"&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;\">]><widget><widgetname>&c;</widgetname></widget>",
         true, "abababababab", "", ""},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + Titled("bom"), true, "bom", "", ""},
        {"Latin-1 declared",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
         "<widget><widgetname>\xE9t\xE9</widgetname></widget>",
         true, "\xc3\xa9t\xc3\xa9", "", ""},
        {"US-ASCII declared",
         "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><widget><ver>A</ver></widget>", true, "",
         "A", ""},
    };
    // Two rows worth tracing: entity m holds a whole element, so expanding it in place yields
    // version 9; and with a = "ab", b is three copies and c six, the twelve letters expected.
    // Latin-1 input comes out as UTF-8, its byte E9 as C3 A9.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WidgetInfo out;
        EXPECT_EQ(ReadEntries({{"config.xml", c.doc}}, out), c.ok);
        EXPECT_EQ(out.title, c.title);
        EXPECT_EQ(out.version, c.version);
        EXPECT_EQ(out.description, c.description);
        EXPECT_FALSE(out.icon);
    }
}

TEST_F(Packages, ConfigThatIsNotWellFormedReadsFalse) {
    const std::string name = "<widgetname>T</widgetname>";
    struct Case {
        const char* label;
        // A std::string and not a char pointer, because some documents contain NUL bytes. Those
        // literals need an explicit length, such as 9 for "<widget>" and its NUL.
        std::string doc;
    } cases[] = {
        {"bare & in text", Config("<widgetname>A & B</widgetname>")},
        {"bare & in an attribute", "<widget a=\"x & y\">" + name + "</widget>"},
        {"undeclared entity", Config("<widgetname>&nbsp;T</widgetname>")},
        {"undeclared entity with an internal subset",
         "<!DOCTYPE widget [<!ENTITY t \"T\">]><widget><widgetname>&u;</widgetname></widget>"},
        {"]]> in text", Config("<widgetname>a]]>b</widgetname>")},
        {"< in an attribute", "<widget a=\"x<y\">" + name + "</widget>"},
        {"duplicate attribute", "<widget a=\"1\" a=\"2\">" + name + "</widget>"},
        {"text before the root", "hello<widget>" + name + "</widget>"},
        {"text after the root", "<widget>" + name + "</widget>bye"},
        {"second root", "<widget>" + name + "</widget><widget/>"},
        {"C0 control in text", Config("<widgetname>T\x01</widgetname>")},
        {"form feed in text", Config("<widgetname>T\x0C</widgetname>")},
        {"C0 control by reference", Config("<widgetname>T&#1;</widgetname>")},
        {"-- inside a comment", "<widget><!-- a -- b -->" + name + "</widget>"},
        {"declaration after a space", " <?xml version=\"1.0\"?><widget>" + name + "</widget>"},
        {"declaration after a comment",
         "<!--c--><?xml version=\"1.0\"?><widget>" + name + "</widget>"},
        {"DOCTYPE after the root", "<widget>" + name + "</widget><!DOCTYPE widget>"},
        {"NUL then more", std::string("<widget>\0", 9) + name + "</widget>"},
        {"NUL at the end", "<widget>" + name + "</widget>" + std::string(1, '\0')},
        {"surrogate by reference", Config("<widgetname>&#xD800;</widgetname>")},
        {"U+FFFE by reference", Config("<widgetname>&#xFFFE;</widgetname>")},
        {"invalid UTF-8", Config("<widgetname>\xC3(</widgetname>")},
        {"overlong UTF-8", Config("<widgetname>\xC0\xAF</widgetname>")},
        {"UTF-8 surrogate", Config("<widgetname>\xED\xA0\x80</widgetname>")},
        {"unknown encoding declared",
         "<?xml version=\"1.0\" encoding=\"x-unknown\"?><widget>" + name + "</widget>"},
        {"empty document", ""},
        {"only whitespace", " \r\n\t"},
        {"only a declaration", "<?xml version=\"1.0\"?>"},
        {"mismatched end tag", "<widget><widgetname>T</widget>"},
        {"unclosed root", "<widget>" + name},
        {"unquoted attribute", "<widget a=1>" + name + "</widget>"},
        {"binary", std::string("\0\x01\x02\xff", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Checked twice: the parser itself must throw XmlError, and the reader must turn that into
        // false with an emptied result instead of letting the exception out.
        EXPECT_THROW(XmlDocument::Parse(c.doc), XmlError);
        WidgetInfo out;
        EXPECT_FALSE(ReadEntries({{"config.xml", c.doc}}, out));
    }
}

TEST_F(Packages, EntityExpansionIsBounded) {
    // Ten levels of ten references: 10^10 "lol"s if expanded in full.
    std::string laughs = "<!DOCTYPE widget [<!ENTITY l0 \"lol\">";
    // Level i is ten references to level i - 1, so a level adds about 55 bytes to the document and
    // multiplies the expansion by ten. Level 10 would come to 30 GB of text.
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            laughs += "&l" + std::to_string(i - 1) + ";";
        }
        laughs += "\">";
    }
    laughs += "]>";
    // Padding raises the document's own size, and with it the expansion allowed.
    const std::string pad = "<!--" + std::string(ReadLimits{}.configCap - 2000, 'p') + "-->";
    // The 2000 bytes that the padding leaves free hold the entity declarations, under 600 bytes,
    // and the few tags, so the padded document still fits under the config cap.
    struct Case {
        const char* label;
        std::string doc;
    } cases[] = {
        {"in text", laughs + "<widget><widgetname>&l10;</widgetname></widget>"},
        {"in an attribute", laughs + "<widget a=\"&l10;\"><widgetname>T</widgetname></widget>"},
        {"in text after padding", laughs + "<widget>" + pad + "<ver>&l10;</ver></widget>"},
        {"quadratic blow-up", "<!DOCTYPE widget [<!ENTITY x \"" + std::string(50000, 'x') +
                                  "\">]><widget><ver>" +
                                  [] {
                                      // No nesting here: one entity of 50000 characters is named
                                      // 30000 times. Some 140 KB of document would grow to 1.5
                                      // billion characters, which a limit on nesting alone does
                                      // not catch.
                                      std::string refs;
                                      for (int i = 0; i < 30000; ++i) {
                                          refs += "&x;";
                                      }
                                      return refs;
                                  }() +
                                  "</ver></widget>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Within the cap the document cannot be refused for its own size, so the refusal has to
        // come from the expansion.
        ASSERT_LE(c.doc.size(), ReadLimits{}.configCap);
        WidgetInfo out;
        EXPECT_FALSE(ReadEntries({{"config.xml", c.doc}}, out));
    }
}

TEST_F(Packages, ExternalEntitiesAndDtdsAreNeverRead) {
    // Both files exist, so an empty description means that the reader did not fetch them, not that
    // they could not be found.
    const auto secret = dir_.path() / "secret.txt";
    fixtures::WriteFile(secret, "SECRET");
    const auto dtd = dir_.path() / "t.dtd";
    fixtures::WriteFile(dtd, "<!ENTITY t \"SECRET\">");
    const std::string s = secret.string();
    const std::string d = dtd.string();
    // The ways in are an entity by path and by file URL, a DTD named in the DOCTYPE, and the same
    // DTD pulled in by a parameter entity. The last two refer to &t;, which is declared nowhere
    // but in t.dtd.
    struct Case {
        const char* label;
        std::string doc;
    } cases[] = {
        {"external general entity",
         "<!DOCTYPE widget [<!ENTITY x SYSTEM \"" + s +
             "\">]>"
             "<widget><widgetname>T</widgetname><description>&x;</description></widget>"},
        {"the same as a file URL",
         "<!DOCTYPE widget [<!ENTITY x SYSTEM \"file://" + s +
             "\">]>"
             "<widget><widgetname>T</widgetname><description>&x;</description></widget>"},
        {"external DTD",
         "<!DOCTYPE widget SYSTEM \"" + d +
             "\">"
             "<widget><widgetname>T</widgetname><description>&t;</description></widget>"},
        {"external parameter entity",
         "<!DOCTYPE widget [<!ENTITY % p SYSTEM \"" + d +
             "\"> %p;]>"
             "<widget><widgetname>T</widgetname><description>&t;</description></widget>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WidgetInfo out;
        // Well-formed: a reference the reader cannot resolve without reading outside is passed
        // over, and nothing of the file shows.
        EXPECT_TRUE(ReadEntries({{"config.xml", c.doc}}, out));
        EXPECT_EQ(out.title, "T");
        EXPECT_EQ(out.description, "");
    }
}

TEST_F(Packages, Utf16DocumentEqualsItsUtf8Twin) {
    // The characters take up to four bytes in UTF-8, and the last lies beyond U+FFFF, so UTF-16
    // needs a surrogate pair for it that has to be joined again.
    const std::string title = "Zw\xc3\xb6lf \xce\xa9 \xe6\x97\xa5 \xf0\x9d\x84\x9e"; // G clef
    const std::string body = "<widget><widgetname> " + title + " </widgetname><ver>1\xc2\xb7" +
                             "2</ver><description><![CDATA[ \xc3\xa9t\xc3\xa9 ]]></description>" +
                             "</widget>";
    WidgetInfo twin;
    ASSERT_TRUE(ReadEntries({{"config.xml", "<?xml version=\"1.0\"?>" + body}}, twin));
    ASSERT_EQ(twin.title, title);
    // The literal is in two parts because a hex escape swallows the hex digits that follow it: a 2
    // right after b7 would be read as part of the escape.
    ASSERT_EQ(twin.version, "1\xc2\xb7"
                            "2");
    ASSERT_EQ(twin.description, "\xc3\xa9t\xc3\xa9");

    // Turns UTF-8 into 16-bit units and writes each as two bytes in the order asked for. U+00F6
    // gives F6 00 in little endian and 00 F6 in big endian; the BOM is one more unit in front and
    // follows the same order.
    auto utf16 = [](const std::string& text, bool bigEndian, bool bom) {
        std::u16string units =
            (bom ? u"\uFEFF" : u"") + QString::fromStdString(text).toStdU16String();
        std::string bytes;
        for (const char16_t u : units) {
            const char hi = static_cast<char>(u >> 8);
            const char lo = static_cast<char>(u & 0xFF);
            bytes += bigEndian ? hi : lo;
            bytes += bigEndian ? lo : hi;
        }
        return bytes;
    };
    const std::string declared = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body;
    // Without a BOM the byte order has to be told from the first bytes, where '<' is 3C 00 or 00
    // 3C; the declaration names UTF-16 but no order. With a BOM the declaration may be left out.
    struct Case {
        const char* label;
        std::string doc;
    } cases[] = {
        {"little endian with BOM", utf16(declared, false, true)},
        {"big endian with BOM", utf16(declared, true, true)},
        {"little endian without BOM", utf16(declared, false, false)},
        {"big endian without BOM", utf16(declared, true, false)},
        {"without declaration", utf16(body, false, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WidgetInfo out;
        EXPECT_TRUE(ReadEntries({{"config.xml", c.doc}}, out));
        EXPECT_EQ(out.title, twin.title);
        EXPECT_EQ(out.version, twin.version);
        EXPECT_EQ(out.description, twin.description);
    }

    // A lone surrogate, high or low, is not a character: the document is not well-formed.
    for (const bool bigEndian : {false, true}) {
        // These are the first and last values of the high range, D800 to DBFF, and of the low
        // range, DC00 to DFFF.
        for (const char16_t unit : {u'\xD800', u'\xDBFF', u'\xDC00', u'\xDFFF'}) {
            for (const char* after : {"b</widgetname></widget>", "</widgetname></widget>"}) {
                SCOPED_TRACE(std::to_string(unit) + (bigEndian ? " BE " : " LE ") + after);
                // The unit's bytes are put in by hand between two encoded pieces, since the helper
                // takes UTF-8, where a lone surrogate has no valid form. Only the first piece gets
                // a BOM, because a second one would become a character inside the text.
                const char hi = static_cast<char>(unit >> 8);
                const char lo = static_cast<char>(unit & 0xFF);
                const std::string doc = utf16("<widget><widgetname>a", bigEndian, true) +
                                        (bigEndian ? std::string{hi, lo} : std::string{lo, hi}) +
                                        utf16(after, bigEndian, false);
                WidgetInfo out;
                EXPECT_FALSE(ReadEntries({{"config.xml", doc}}, out));
            }
        }
    }

    // UTF-32 is not among the encodings read.
    std::string utf32("\xFF\xFE\0\0", 4);
    // An ASCII character in little-endian UTF-32 is its byte and three zeros. The mark in front,
    // FF FE 00 00, begins like the UTF-16 one, and read that way the document would contain NULs,
    // so it must fail on either reading.
    for (const char ch : std::string("<widget><widgetname>T</widgetname></widget>")) {
        utf32 += ch;
        utf32 += std::string(3, '\0');
    }
    WidgetInfo wide;
    EXPECT_FALSE(ReadEntries({{"config.xml", utf32}}, wide));
}

// ---------------------------------------------------------------- archives that fail

TEST_F(Packages, UnreadableArchivesReadFalse) {
    const std::string good = Titled("T");
    struct Case {
        const char* label;
        // Gets a path where nothing exists yet and leaves there what the case needs. ASSERT_EQ
        // works in functions returning void, and when it fails it ends this maker and not the
        // test.
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"text file named .zip",
         [](const auto& p) { fixtures::WriteFile(p, "just some text\r\nnot an archive\r\n"); }},
        {"zero bytes", [](const auto& p) { fixtures::WriteFile(p, ""); }},
        {"missing file", [](const auto&) {}},
        {"a folder where the file should be",
         [](const auto& p) { std::filesystem::create_directory(p); }},
        {"truncated archive",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"config.xml", good}, {"pad.bin", std::string(4000, 'x')}});
             const std::string b = ReadAll(p);
             // The ZIP directory stands at the end of the file, so the half that remains has lost
             // it.
             fixtures::WriteFile(p, b.substr(0, b.size() / 2));
         }},
        {"deflated config with a wrong CRC",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"config.xml", good, Method::Deflate}});
             // The CRC is stored in the local header and in the central directory. Both are
             // damaged, so the reader meets a wrong value whichever it uses.
             ASSERT_EQ(fixtures::DamageCrcField(p, "config.xml"), 2);
         }},
        {"stored config with a wrong CRC",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"config.xml", good, Method::Store}});
             ASSERT_EQ(fixtures::DamageCrcField(p, "config.xml"), 2);
         }},
        {"damaged deflate stream",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"config.xml", good + std::string(500, ' '), Method::Deflate}});
             std::string b = ReadAll(p);
             // The data starts after the 30 fixed bytes of the local header, the 10 of
             // "config.xml" and the extra field, whose length stands at 28, low byte first.
             const size_t data = 30 + 10 + static_cast<unsigned char>(b[28]) +
                                 static_cast<unsigned char>(b[29]) * 256;
             for (size_t i = data; i < data + 8; ++i) {
                 // The low three bits of FF announce a final block of type 3, which deflate
                 // reserves, so inflating fails at the first byte.
                 b[i] = static_cast<char>(0xFF);
             }
             fixtures::WriteFile(p, b);
         }},
        {"bzip2 method",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"config.xml", good, Method::Store}});
             // Just the method number changes, 12 being bzip2; the bytes are still stored plainly.
             // A reader that ignored the field would find a good config.
             ASSERT_EQ(fixtures::SetMethodField(p, "config.xml", 12), 2);
         }},
        {"LZMA method",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"config.xml", good, Method::Store}});
             ASSERT_EQ(fixtures::SetMethodField(p, "config.xml", 14), 2);
         }},
        {"unknown method",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"config.xml", good, Method::Store}});
             ASSERT_EQ(fixtures::SetMethodField(p, "config.xml", 77), 2);
         }},
        {"a damaged later case variant of the config",
         [&](const auto& p) {
             // Extraction takes each entry whose name matches without regard to case, so one
             // damaged variant spoils the read although the exact config.xml is intact. In the
             // next case the damaged one comes first, and the good one after it does not make up
             // for that.
             fixtures::WriteZip(p, {{"config.xml", good}, {"Config.XML", good}});
             ASSERT_EQ(fixtures::DamageCrcField(p, "Config.XML"), 2);
         }},
        {"a damaged earlier case variant of the config",
         [&](const auto& p) {
             fixtures::WriteZip(p, {{"CONFIG.xml", good}, {"config.xml", good}});
             ASSERT_EQ(fixtures::DamageCrcField(p, "CONFIG.xml"), 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = NextPath();
        c.make(path);
        WidgetInfo out;
        // Leftovers as from an earlier read, which Read expects to be gone after the failure. The
        // picture is consistent, 4 x 4 x 4 = 64 bytes, so it would count as an icon if it stayed.
        out.title = "stale";
        out.icon = std::make_shared<const Picture>(Picture{4, 4, std::vector<uint8_t>(64), {}, 0});
        EXPECT_FALSE(Read(path, out));
    }
}

// Every package that ends without a title says why, in the words the grid, the log and the
// admin page show.
TEST_F(Packages, WhyAPackageIsBlank) {
    const std::string good = Titled("T");
    // Returns a maker that runs later, in the loop, so the entries are captured by value: this
    // call's argument is gone by then.
    auto zip = [](std::vector<Entry> entries) {
        return [entries](const std::filesystem::path& p) { fixtures::WriteZip(p, entries); };
    };
    // Like zip, but the finished file is patched. The patch returns how many places it changed,
    // and 2 stands for the local header and the central directory.
    auto patched = [](std::vector<Entry> entries,
                      std::function<int(const std::filesystem::path&)> patch) {
        return [entries, patch](const std::filesystem::path& p) {
            fixtures::WriteZip(p, entries);
            ASSERT_EQ(patch(p), 2);
        };
    };
    std::string deep;
    // 5000 opening tags without one end tag. The depth limit must be met before the end of the
    // text, so the reason is OverLimit and not NotWellFormed.
    for (int i = 0; i < 5000; ++i) {
        deep += "<a>";
    }
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> make;
        // true in the last three rows: a config without a usable title, or a file name that gives
        // none, is no failure, yet the reason for the blank is recorded.
        bool ok;
        BlankKind kind;
        std::string text;
        std::string fileNameText = "games\\pk.zip";
    } cases[] = {
        {"text file named .zip", [](const auto& p) { fixtures::WriteFile(p, "not an archive\n"); },
         false, BlankKind::NotZip, "not a ZIP archive"},
        {"zero bytes", [](const auto& p) { fixtures::WriteFile(p, ""); }, false, BlankKind::NotZip,
         "not a ZIP archive"},
        {"missing file", [](const auto&) {}, false, BlankKind::CannotOpen,
         "cannot be opened: no such file"},
        {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, false,
         BlankKind::CannotOpen, "cannot be opened: it is a folder"},
        {"no config entry", zip({{"readme.txt", "hello"}, {"Config.xml", good}}), false,
         BlankKind::NoConfig, "no config.xml entry"},
        {"not well-formed on line 3",
         zip({{"config.xml", "<widget>\n<widgetname>T</widgetname>\n<ver>1</widget>\n"}}), false,
         BlankKind::NotWellFormed, "config.xml is not well-formed (line 3)"},
        {"not well-formed in a folder", zip({{"w/config.xml", "<widget>"}}), false,
         BlankKind::NotWellFormed, "w/config.xml is not well-formed (line 1)"},
        {"empty config", zip({{"config.xml", ""}}), false, BlankKind::NotWellFormed,
         "config.xml is not well-formed (line 1)"},
        {"unknown encoding",
         zip({{"config.xml", "<?xml version=\"1.0\" encoding=\"x-unknown\"?>" + good}}), false,
         BlankKind::UnknownEncoding, "config.xml is in an encoding that is not read"},
        {"nested too deeply", zip({{"config.xml", deep}}), false, BlankKind::OverLimit,
         "config.xml goes past a limit: elements nested too deeply"},
        {"root is Widget", zip({{"config.xml", "<Widget><widgetname>T</widgetname></Widget>"}}),
         false, BlankKind::RootNotWidget,
         "the root element of config.xml is \"Widget\", not \"widget\""},
        {"a very long root name is cut", zip({{"config.xml", "<" + std::string(100, 'r') + "/>"}}),
         false, BlankKind::RootNotWidget,
         "the root element of config.xml is \"" + std::string(80, 'r') + "...\", not \"widget\""},
        {"password-protected config",
         patched({{"config.xml", good}},
                 [](const auto& p) { return fixtures::SetEncryptedFlag(p, "config.xml"); }),
         false, BlankKind::PasswordProtected, "config.xml is password-protected"},
        {"config too large", zip({{"config.xml", std::string(ReadLimits{}.configCap + 1, ' ')}}),
         false, BlankKind::TooLarge, "config.xml is too large"},
        {"config compressed with bzip2",
         patched({{"config.xml", good, Method::Store}},
                 [](const auto& p) { return fixtures::SetMethodField(p, "config.xml", 12); }),
         false, BlankKind::UnsupportedCompression,
         "config.xml uses a compression method that is not read"},
        {"config with a wrong CRC",
         patched({{"w\\config.xml", good}},
                 [](const auto& p) { return fixtures::DamageCrcField(p, "w\\config.xml"); }),
         false, BlankKind::DamagedEntry, "w\\config.xml is damaged"},
        {"damaged icon candidate of an encrypted package",
         patched({{"config.xml.spm", "x"}, {"a.png", fixtures::Png(85, 70)}},
                 [](const auto& p) { return fixtures::DamageCrcField(p, "a.png"); }),
         false, BlankKind::DamagedEntry, "a.png is damaged"},
        {"no widgetname", zip({{"config.xml", Config("<ver>1</ver>")}}), true,
         BlankKind::NoWidgetName, "config.xml names no widgetname"},
        {"blank widgetname", zip({{"w/config.xml", Titled("<![CDATA[  ]]>")}}), true,
         BlankKind::NoWidgetName, "w/config.xml names no widgetname"},
        {"encrypted package named .zip", zip({{"config.xml.spm", "x"}}), true,
         BlankKind::NoNameInFileName, "encrypted, and the file name gives no title", "games\\.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = NextPath();
        c.make(path);
        WidgetInfo out;
        EXPECT_EQ(Read(path, out, c.fileNameText), c.ok);
        EXPECT_EQ(out.title, "");
        ASSERT_TRUE(out.blank.has_value());
        EXPECT_EQ(out.blank->kind, c.kind);
        // Compared word for word. The row with the long root name shows that a name is cut to 80
        // characters and marked with "...", which keeps the message short.
        EXPECT_EQ(DescribeBlank(*out.blank), c.text);
    }

    // A title, plain or encrypted, leaves no reason behind.
    for (const std::string& config : {std::string("config.xml"), std::string("config.xml.spm")}) {
        // The same content under both names: as config.xml its title is parsed, as config.xml.spm
        // the title comes from the file name.
        WidgetInfo out;
        EXPECT_TRUE(ReadEntries({{config, good}}, out));
        EXPECT_NE(out.title, "");
        EXPECT_FALSE(out.blank.has_value()) << config;
    }
}

TEST_F(Packages, StoredAndDeflatedEntriesBothRead) {
    for (const Method m : {Method::Store, Method::Deflate}) {
        WidgetInfo out;
        EXPECT_TRUE(ReadEntries({{"config.xml", Titled("T"), m}}, out));
        EXPECT_EQ(out.title, "T");
    }
}

// ---------------------------------------------------------------- icons of plain packages

TEST_F(Packages, PlainIconChoice) {
    // Writes the three icon elements in the order they are consulted. Empty arguments still write
    // their elements, so the row for missing elements builds its own document.
    auto icons = [](std::string_view thumb, std::string_view list, std::string_view pre) {
        return Config("<widgetname>T</widgetname><ThumbIcon>" + std::string(thumb) +
                      "</ThumbIcon><ListIcon>" + std::string(list) + "</ListIcon><preIcon>" +
                      std::string(pre) + "</preIcon>");
    };
    // The first element with text left after trimming decides for good: if its path names no entry
    // there is no icon, and the next element is not tried. The path loses one leading dot and
    // separator and is taken relative to the config's folder, with slash and backslash treated
    // alike. "././img/t.png" is left as "./img/t.png", which names no entry under "w/".
    struct Case {
        const char* label;
        // Letter case is forgiven for ASCII letters in names stored with slashes, but not in the
        // row whose names are stored with backslashes. When case variants match, the last one
        // extracted stays: of "w/t.png" and "w/T.PNG" it is the second, 20 x 21.
        std::vector<Entry> entries;
        QSize icon;
    } cases[] = {
        {"ThumbIcon first",
         {{"w/config.xml", icons("t.png", "l.png", "p.png")},
          {"w/t.png", fixtures::Png(10, 11)},
          {"w/l.png", fixtures::Png(20, 21)}},
         {10, 11}},
        {"empty ThumbIcon moves to ListIcon",
         {{"w/config.xml", icons("", "list.png", "p.png")}, {"w/list.png", fixtures::Png(20, 21)}},
         {20, 21}},
        {"ThumbIcon of spaces counts as empty",
         {{"w/config.xml", icons("   ", "list.png", "")}, {"w/list.png", fixtures::Png(20, 21)}},
         {20, 21}},
        {"preIcon when both are empty",
         {{"w/config.xml", icons("", " ", "pre.png")}, {"w/pre.png", fixtures::Png(30, 31)}},
         {30, 31}},
        {"missing elements count as empty",
         {{"w/config.xml", Config("<widgetname>T</widgetname><preIcon>pre.png</preIcon>")},
          {"w/pre.png", fixtures::Png(30, 31)}},
         {30, 31}},
        {"a path naming no entry does not move on",
         {{"w/config.xml", icons("missing.png", "list.png", "")},
          {"w/list.png", fixtures::Png(20, 21)}},
         kNone},
        {"\"./\" alone leaves nothing, ListIcon not consulted",
         {{"w/config.xml", icons("./", "list.png", "")}, {"w/list.png", fixtures::Png(20, 21)}},
         kNone},
        {"\"./\" removed",
         {{"w/config.xml", icons("./img/t.png", "", "")}, {"w/img/t.png", fixtures::Png(12, 13)}},
         {12, 13}},
        {"only the first \"./\" removed",
         {{"w/config.xml", icons("././img/t.png", "", "")}, {"w/img/t.png", fixtures::Png(12, 13)}},
         kNone},
        {"dot and backslash removed",
         {{"w/config.xml", icons(".\\img\\t.png", "", "")}, {"w/img/t.png", fixtures::Png(12, 13)}},
         {12, 13}},
        {"backslash path, slash stored name",
         {{"w/config.xml", icons("img\\t.png", "", "")}, {"w/img/t.png", fixtures::Png(12, 13)}},
         {12, 13}},
        {"backslash path, backslash stored names",
         {{"w\\config.xml", icons("img\\t.png", "", "")}, {"w\\img\\t.png", fixtures::Png(14, 15)}},
         {14, 15}},
        {"slash path, backslash stored names",
         {{"w\\config.xml", icons("img/t.png", "", "")}, {"w\\img\\t.png", fixtures::Png(14, 15)}},
         {14, 15}},
        {"letter case differs, slash stored name",
         {{"w/config.xml", icons("T.PNG", "", "")}, {"w/t.png", fixtures::Png(16, 17)}},
         {16, 17}},
        {"letter case differs, backslash stored names",
         {{"w\\config.xml", icons("T.PNG", "", "")}, {"w\\t.png", fixtures::Png(16, 17)}},
         kNone},
        {"the walk takes the first stored name in slash form",
         {{"w/config.xml", icons("t.png", "", "")},
          {"w\\t.png", fixtures::Png(18, 19)},
          {"w/t.png", fixtures::Png(20, 21)}},
         {18, 19}},
        {"every case variant is extracted, the last stays",
         {{"w/config.xml", icons("t.png", "", "")},
          {"w/t.png", fixtures::Png(18, 19)},
          {"w/T.PNG", fixtures::Png(20, 21)}},
         {20, 21}},
        {"config at the root",
         {{"config.xml", icons("t.png", "", "")}, {"t.png", fixtures::Png(22, 23)}},
         {22, 23}},
        {"path relative to a deeper config folder",
         {{"w/sub/config.xml", icons("t.png", "", "")},
          {"w/t.png", fixtures::Png(10, 10)},
          {"w/sub/t.png", fixtures::Png(24, 25)}},
         {24, 25}},
        {"non-ASCII name, same bytes",
         {{"w/config.xml", icons("\xc3\xa9.png", "", "")},
          {"w/\xc3\xa9.png", fixtures::Png(26, 27)}},
         {26, 27}},
        {"non-ASCII letters are not folded",
         {{"w/config.xml", icons("\xc3\x89.png", "", "")},
          {"w/\xc3\xa9.png", fixtures::Png(26, 27)}},
         kNone},
        {"folder entry",
         {{"w/config.xml", icons("img/", "", "")},
          {"w/img/", ""},
          {"w/img/t.png", fixtures::Png(9, 9)}},
         kNone},
        {"backslash folder entry writes nothing",
         {{"w/config.xml", icons("img\\", "", "")}, {"w\\img\\", fixtures::Png(9, 9)}},
         kNone},
        {"entry of zero bytes", {{"w/config.xml", icons("t.png", "", "")}, {"w/t.png", ""}}, kNone},
        {"data that does not decode",
         {{"w/config.xml", icons("t.png", "", "")}, {"w/t.png", "not a picture at all"}},
         kNone},
        {"stored icon",
         {{"w/config.xml", icons("t.png", "", "")},
          {"w/t.png", fixtures::Png(7, 8), Method::Store}},
         {7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WidgetInfo out;
        // An icon that is absent, empty or undecodable does not fail a plain package: the read
        // succeeds and the title is there in each row.
        EXPECT_TRUE(ReadEntries(c.entries, out));
        EXPECT_EQ(out.title, "T");
        EXPECT_EQ(IconSize(out), c.icon);
    }
}

TEST_F(Packages, IconFormats) {
    const std::string png = fixtures::Png(21, 12);
    struct Case {
        // Serves as the name for DecodePicture and as the path in ThumbIcon. An extension picks
        // the decoder whatever the content, so PNG data in icon.jpg gives nothing, and "icon." has
        // the extension ".", which no decoder takes. Without a dot in the file name the first
        // bytes decide, and data that is not PNG, JPEG or GIF goes to the BMP decoder.
        const char* name;
        std::string data;
        QSize icon;
    } cases[] = {
        {"icon.png", png, {21, 12}},
        {"icon.PNG", png, {21, 12}},
        {"icon.jpg", fixtures::Jpeg(22, 13), {22, 13}},
        {"icon.jpeg", fixtures::Jpeg(22, 13), {22, 13}},
        {"icon.JPEG", fixtures::Jpeg(22, 13), {22, 13}},
        {"icon.gif", fixtures::Gif(23, 14), {23, 14}},
        {"icon.bmp", fixtures::Bmp(24, 15), {24, 15}},
        {"icon.ico", fixtures::Ico(16, 16), {16, 16}},
        {"icon", png, {21, 12}},                    // magic bytes: PNG
        {"icon", fixtures::Jpeg(22, 13), {22, 13}}, // magic bytes: JPEG
        {"icon", fixtures::Gif(23, 14), {23, 14}},  // magic bytes: GIF
        {"icon", fixtures::Bmp(24, 15), {24, 15}},  // anything else: BMP
        {"icon", fixtures::Ico(16, 16), kNone},     // ICO tried as BMP
        {"img.d/icon", png, {21, 12}},              // a dot in the folder is no extension
        {"icon.txt", png, kNone},                   // no decoder for .txt
        {"icon.", png, kNone},
        {"icon.jpg", png, kNone}, // the extension's decoder only
        {"icon.png", fixtures::Jpeg(22, 13), kNone},
        {"icon", "\x89", kNone}, // one byte: tried as BMP
        {"icon", "\x89P", kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " holding " + c.data.substr(0, 4));
        // The decoder by itself first, then the same data through a package: both ways must choose
        // alike.
        EXPECT_EQ(SizeOf(DecodePicture(c.data, c.name)), c.icon);
        WidgetInfo out;
        EXPECT_TRUE(ReadEntries(
            {{"w/config.xml", Config("<ThumbIcon>" + std::string(c.name) + "</ThumbIcon>")},
             {"w/" + std::string(c.name), c.data}},
            out));
        EXPECT_EQ(IconSize(out), c.icon);
    }
}

TEST_F(Packages, IconHandedOverNoLargerThanTheGridBox) {
    struct Case {
        // Each side is held to the 49 x 40 box on its own, without keeping proportions: 200 x 30
        // becomes 49 x 30 and 30 x 200 becomes 30 x 40. Pictures that fit are not enlarged.
        QSize decoded, handed;
    } cases[] = {
        {{16, 16}, {16, 16}},  {{49, 40}, {49, 40}},   {{50, 40}, {49, 40}},
        {{49, 41}, {49, 40}},  {{100, 80}, {49, 40}},  {{200, 30}, {49, 30}},
        {{30, 200}, {30, 40}}, {{640, 480}, {49, 40}}, {{1, 1000}, {1, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoded.width());
        WidgetInfo out;
        // Calls ReadWidget itself, since Read would raise the very limits under test.
        EXPECT_TRUE(
            ReadWidget(Write({{"config.xml", Config("<ThumbIcon>i.png</ThumbIcon>")},
                              {"i.png", fixtures::Png(c.decoded.width(), c.decoded.height())}}),
                       "pk.zip", out));
        EXPECT_EQ(IconSize(out), c.handed);
        ASSERT_TRUE(out.icon);
        // The shrunk picture still carries its decoded size; without it the distortion of 640 x
        // 480 into 49 x 40 could not be undone on display.
        const PictureSize shape = IconShape(*out.icon); // the shape a page can show it in
        EXPECT_EQ(QSize(shape.width, shape.height), c.decoded);
    }
}

TEST_F(Packages, FailedIconExtractionKeepsTextsOfAPlainPackage) {
    // For a plain package the icon is an extra, so failing to extract it costs the icon alone. An
    // encrypted package with a damaged candidate fails as a whole.
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> damage;
    } cases[] = {
        {"wrong CRC", [](const auto& p) { ASSERT_EQ(fixtures::DamageCrcField(p, "w/t.png"), 2); }},
        {"bzip2 method",
         [](const auto& p) { ASSERT_EQ(fixtures::SetMethodField(p, "w/t.png", 12), 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = Write(
            {{"w/config.xml", Config("<widgetname>T</widgetname><ver>3</ver>"
                                     "<description>D</description><ThumbIcon>t.png</ThumbIcon>")},
             {"w/t.png", fixtures::Png(10, 10)}});
        c.damage(path);
        WidgetInfo out;
        EXPECT_TRUE(Read(path, out));
        EXPECT_EQ(out.title, "T");
        EXPECT_EQ(out.version, "3");
        EXPECT_EQ(out.description, "D");
        EXPECT_FALSE(out.icon);
    }
}

// ---------------------------------------------------------------- encrypted packages

TEST_F(Packages, EncryptedTitleFromTheFileName) {
    struct Case {
        // The name is cut after the last backslash or colon and before the last dot:
        // "C:\w\pk\My.Widget.zip" gives "My.Widget", and "plain", having no dot, stays whole.
        std::string_view fileName, title;
    } cases[] = {
        {"C:\\w\\pk\\My.Widget.zip", "My.Widget"},
        {"games\\chess.zip", "chess"},
        {"a/b.zip", "a/b"}, // '/' does not separate here
        {"plain", "plain"},
        {"d:x.y.zip", "x.y"},
    };
    // One archive serves the whole table, because the title depends on the text passed to Read and
    // not on the path on disk.
    const auto path = Write({{"config.xml.spm", "opaque"}});
    for (const auto& c : cases) {
        WidgetInfo out;
        EXPECT_TRUE(Read(path, out, c.fileName));
        EXPECT_EQ(out.title, c.title);
        EXPECT_EQ(out.version, "");
        EXPECT_EQ(out.description, "(encrypted)");
        EXPECT_FALSE(out.icon);
    }
}

TEST_F(Packages, EncryptedIconBySize) {
    auto png = [](std::string name, int w, int h) {
        return Entry{std::move(name), fixtures::Png(w, h)};
    };
    // The content is arbitrary, because the config of an encrypted package is not opened. Its name
    // alone selects the encrypted way and "w/" as the folder to search.
    const Entry spm{"w/config.xml.spm", "opaque"};
    struct Case {
        // A candidate is a .png, in either letter case, directly in the config's folder. It must
        // fit one of four size windows; of those that fit the narrowest wins, and at equal width
        // the earlier one. With widths of 85, 95 and 115 the 85 is taken in either listing order.
        const char* label;
        // Some rows pin the windows from both sides: 80 x 65 passes while 79 x 70 and 85 x 64 do
        // not, 85 x 76 falls between two windows, and 120 x 100 passes where 121 x 95 is too wide.
        std::vector<Entry> entries;
        // In the last row A.png with 150 x 150 replaces a.png on extraction, and the new size fits
        // no window, hence kNone. The two large rows append 5 MiB of zeros to a PNG. The one from
        // PngClaiming fits by its header but does not decode, and the choice moves on to b.png.
        QSize icon;
    } cases[] = {
        {"narrowest fitting wins",
         {spm, png("w/a.png", 85, 70), png("w/b.png", 95, 78), png("w/c.png", 115, 95)},
         {85, 70}},
        {"a later narrower one wins",
         {spm, png("w/c.png", 115, 95), png("w/b.png", 95, 78), png("w/a.png", 85, 70)},
         {85, 70}},
        {"equal widths: the earlier wins",
         {spm, png("w/a.png", 95, 78), png("w/b.png", 95, 80)},
         {95, 78}},
        {"height only decides the fit",
         {spm, png("w/a.png", 100, 80), png("w/b.png", 90, 74)},
         {90, 74}},
        {"100x100 fits no window", {spm, png("w/a.png", 100, 100)}, kNone},
        {"121x95 too wide", {spm, png("w/a.png", 121, 95)}, kNone},
        {"90x74 fits window 1", {spm, png("w/a.png", 90, 74)}, {90, 74}},
        {"90x80 fits window 2", {spm, png("w/a.png", 90, 80)}, {90, 80}},
        {"80x65 lowest corner", {spm, png("w/a.png", 80, 65)}, {80, 65}},
        {"79x70 too narrow", {spm, png("w/a.png", 79, 70)}, kNone},
        {"85x64 too low", {spm, png("w/a.png", 85, 64)}, kNone},
        {"85x76 between windows", {spm, png("w/a.png", 85, 76)}, kNone},
        {"100x83 top of window 2", {spm, png("w/a.png", 100, 83)}, {100, 83}},
        {"101x82 bottom of window 3", {spm, png("w/a.png", 101, 82)}, {101, 82}},
        {"111x100 fits window 4 only", {spm, png("w/a.png", 111, 100)}, {111, 100}},
        {"120x100 top of window 4", {spm, png("w/a.png", 120, 100)}, {120, 100}},
        {"110x89 fits window 3", {spm, png("w/a.png", 110, 89)}, {110, 89}},
        {"upper-case extension is a candidate", {spm, png("w/a.PNG", 85, 70)}, {85, 70}},
        {"subfolder is no candidate", {spm, png("w/sub/a.png", 85, 70)}, kNone},
        {"other folder is no candidate", {spm, png("x/a.png", 85, 70)}, kNone},
        {"root config, root candidate",
         {{"config.xml.spm", ""}, png("a.png", 85, 70), png("w/b.png", 84, 70)},
         {85, 70}},
        {"JPEG is no candidate",
         {spm, {"w/a.jpg", fixtures::Jpeg(85, 70)}, png("w/b.png", 95, 78)},
         {95, 78}},
        {"undecodable candidate skipped",
         {spm, {"w/a.png", "garbage"}, png("w/b.png", 95, 78)},
         {95, 78}},
        {"JPEG data in a .png skipped",
         {spm, {"w/a.png", fixtures::Jpeg(85, 70)}, png("w/b.png", 95, 78)},
         {95, 78}},
        {"zero-byte candidate skipped", {spm, {"w/a.png", ""}, png("w/b.png", 95, 78)}, {95, 78}},
        {"huge claimed size skipped",
         {spm, {"w/a.png", fixtures::PngClaiming(100000, 100000)}, png("w/b.png", 95, 78)},
         {95, 78}},
        // Past a few megabytes a fitting candidate's bytes are not kept but extracted again.
        {"large fitting candidate",
         {spm,
          {"w/a.png", fixtures::Png(85, 70) + std::string(size_t{5} << 20, '\0')},
          png("w/b.png", 95, 78)},
         {85, 70}},
        {"large fitting candidate that does not decode",
         {spm,
          {"w/a.png", fixtures::PngClaiming(85, 70) + std::string(size_t{5} << 20, '\0')},
          png("w/b.png", 95, 78)},
         {95, 78}},
        {"no candidates", {spm, {"w/readme.txt", "hi"}}, kNone},
        {"case variants: the last extracted decides",
         {spm, png("w/a.png", 95, 78), png("w/A.png", 150, 150)},
         kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        WidgetInfo out;
        EXPECT_TRUE(ReadEntries(c.entries, out));
        EXPECT_EQ(out.title, "pk");
        EXPECT_EQ(out.description, "(encrypted)");
        EXPECT_EQ(IconSize(out), Handed(c.icon));
    }
}

TEST_F(Packages, EncryptedFailsWhenAnyCandidateFailsToExtract) {
    // Each candidate of an encrypted package has to extract, the losing 300 x 300 one too. Damage
    // to entries that are no candidates does not matter.
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> damage;
        bool ok;
    } cases[] = {
        {"losing candidate with a wrong CRC",
         [](const auto& p) { ASSERT_EQ(fixtures::DamageCrcField(p, "w/big.png"), 2); }, false},
        {"winning candidate with a wrong CRC",
         [](const auto& p) { ASSERT_EQ(fixtures::DamageCrcField(p, "w/a.png"), 2); }, false},
        {"candidate with bzip2",
         [](const auto& p) { ASSERT_EQ(fixtures::SetMethodField(p, "w/big.png", 12), 2); }, false},
        {"damaged entry that is no candidate",
         [](const auto& p) { ASSERT_EQ(fixtures::DamageCrcField(p, "w/sub/x.png"), 2); }, true},
        {"damaged config.xml.spm is never opened",
         [](const auto& p) { ASSERT_EQ(fixtures::DamageCrcField(p, "w/config.xml.spm"), 2); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // a.png wins, big.png is a candidate that fits no window, and sub/x.png has the winning
        // size but lies in a deeper folder.
        const auto path = Write({{"w/config.xml.spm", "opaque"},
                                 {"w/a.png", fixtures::Png(85, 70)},
                                 {"w/big.png", fixtures::Png(300, 300)},
                                 {"w/sub/x.png", fixtures::Png(85, 70)}});
        c.damage(path);
        WidgetInfo out;
        EXPECT_EQ(Read(path, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(IconSize(out), QSize(85, 70));
        }
    }
}

// ---------------------------------------------------------------- caps

TEST_F(Packages, ZipBombConfigFails) {
    const std::string head = "<widget><widgetname>T</widgetname><pad>";
    const std::string tail = "</pad></widget>";
    // The cap is inclusive: a document of exactly that many bytes is read, and one byte more is
    // refused.
    const size_t cap = ReadLimits{}.configCap;
    struct Case {
        size_t size;
        bool ok;
    } cases[] = {{cap, true}, {cap + 1, false}, {size_t{64} << 20, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string doc = head;
        // Fills the document to exactly c.size bytes, both ends counted, which the row of one byte
        // over the cap depends on.
        doc.append(c.size - head.size() - tail.size(), ' ');
        doc += tail;
        const auto path = Write({{"config.xml", doc}});
        doc.clear();
        // clear alone keeps the memory; this asks for its release, so that the largest document's
        // 64 MiB need not stay around while the reader runs.
        doc.shrink_to_fit();
        EXPECT_LT(std::filesystem::file_size(path), size_t{2} << 20); // small on disk
        WidgetInfo out;
        EXPECT_EQ(Read(path, out), c.ok);
        EXPECT_EQ(out.title, c.ok ? "T" : "");
    }
}

TEST_F(Packages, HugeDimensionPngFails) {
    // A valid picture whose pixels would take 144 MB: the decoder's allocation limit refuses it.
    const std::string big = fixtures::BlackPng(6000, 6000);
    ASSERT_LT(big.size(), size_t{1} << 20);
    EXPECT_TRUE(DecodePicture(big, "b.png").IsNull());
    // The same maker with fewer pixels decodes, so it is the size that is refused and not this
    // kind of PNG.
    EXPECT_EQ(SizeOf(DecodePicture(fixtures::BlackPng(500, 400), "s.png")), QSize(500, 400));

    // 10 billion pixels claimed in under 200 bytes. In the package below this costs the icon and
    // nothing else.
    const std::string png = fixtures::PngClaiming(100000, 100000);
    ASSERT_LT(png.size(), 200u);
    EXPECT_TRUE(DecodePicture(png, "i.png").IsNull());
    WidgetInfo out;
    EXPECT_TRUE(ReadEntries(
        {{"config.xml", Config("<widgetname>T</widgetname><ThumbIcon>i.png</ThumbIcon>")},
         {"i.png", png}},
        out));
    EXPECT_EQ(out.title, "T");
    EXPECT_FALSE(out.icon);
}

TEST_F(Packages, ExtractionCapsAndPackageBudget) {
    // Limits small enough to reach with a few dozen entries. An extracted entry is charged to the
    // package budget with its size, but with at least entryFloor, so an empty one still costs
    // 1000.
    ReadLimits small;
    small.configCap = 2000;
    small.iconCap = 3000;
    small.packageBudget = 40000;
    small.entryFloor = 1000;

    // Returns a document of exactly `size` bytes. `size` must cover the fixed text, or the
    // unsigned subtraction wraps round.
    auto configOf = [](size_t size, std::string_view icon) {
        std::string doc = "<widget><widgetname>T</widgetname><ThumbIcon>" + std::string(icon) +
                          "</ThumbIcon><pad>";
        const std::string tail = "</pad></widget>";
        doc.append(size - doc.size() - tail.size(), ' ');
        return doc + tail;
    };
    auto paddedPng = [](size_t size) { // PNG decoders stop at IEND: trailing bytes are ignored
        std::string png = fixtures::Png(10, 10);
        png.append(size - png.size(), '\0');
        return png;
    };
    auto variants = [](const std::string& name, int first, int count, const std::string& data) {
        // Case variants of one name: extraction by list takes them all.
        std::vector<size_t> letters;
        // Holds the positions of the letters, extension included. Their number limits how many
        // variants exist: "icon.png" has 7, so 128. The cast is needed because isalpha is
        // undefined for negative values other than EOF.
        for (size_t i = 0; i < name.size(); ++i) {
            if (std::isalpha(static_cast<unsigned char>(name[i]))) {
                letters.push_back(i);
            }
        }
        std::vector<Entry> out;
        // The bits of i pick the letters to raise, bit 0 the first: for "icon.png" 5 gives
        // "IcOn.png" and 0 the name unchanged. Callers that start at 1 leave out the exact name.
        for (int i = first; i < first + count; ++i) {
            std::string v = name;
            for (size_t b = 0; b < letters.size(); ++b) {
                if ((i >> b) & 1) {
                    v[letters[b]] =
                        static_cast<char>(std::toupper(static_cast<unsigned char>(v[letters[b]])));
                }
            }
            out.push_back({v, data});
        }
        return out;
    };
    auto plus = [](std::vector<Entry> a, const std::vector<Entry>& b) {
        // The order is kept, a before b. The config rows need that: the real config.xml comes
        // last, so its content is the one that stays.
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The budget in numbers: 14 icon variants of 2900 bytes make 40600 and go past 40000, while 13
    // make 37700 and leave room for the config. 40 empty config variants and the real one cost
    // 41000, 38 and the real one 39000.
    struct Case {
        const char* label;
        // Encrypted candidates cost more than their count suggests, because extracting one takes
        // its case variants along. Seven candidates with seven matches each are 49 charges of
        // 1000, past the budget; six are 36. The 10 x 10 pictures fit no window, so there is no
        // icon either way.
        std::vector<Entry> entries;
        // Going over a limit at the icon leaves a plain package readable without it; at the config
        // or an encrypted candidate it fails the read.
        bool ok;
        QSize icon;
    } cases[] = {
        {"config at the cap", {{"config.xml", configOf(2000, "")}}, true, kNone},
        {"config over the cap", {{"config.xml", configOf(2001, "")}}, false, kNone},
        {"icon at the cap",
         {{"config.xml", configOf(500, "i.png")}, {"i.png", paddedPng(3000)}},
         true,
         {10, 10}},
        {"plain icon over the cap",
         {{"config.xml", configOf(500, "i.png")}, {"i.png", paddedPng(3001)}},
         true,
         kNone},
        {"encrypted candidate over the cap",
         {{"config.xml.spm", ""}, {"i.png", paddedPng(3001)}},
         false,
         kNone},
        {"plain icon past the budget",
         plus({{"config.xml", configOf(500, "icon.png")}},
              variants("icon.png", 0, 14, paddedPng(2900))),
         true, kNone},
        {"plain icon within the budget",
         plus({{"config.xml", configOf(500, "icon.png")}},
              variants("icon.png", 0, 13, paddedPng(2900))),
         true,
         {10, 10}},
        {"encrypted candidates past the budget",
         plus({{"config.xml.spm", ""}}, variants("abcd.png", 0, 7, paddedPng(200))), false, kNone},
        {"encrypted candidates within the budget",
         plus({{"config.xml.spm", ""}}, variants("abcd.png", 0, 6, paddedPng(200))), true, kNone},
        {"many empty matches count against the budget",
         plus(variants("config.xml", 1, 40, ""), {{"config.xml", configOf(500, "")}}), false,
         kNone},
        {"empty matches within the budget",
         plus(variants("config.xml", 1, 38, ""), {{"config.xml", configOf(500, "")}}), true, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = Write(c.entries);
        WidgetInfo out;
        // Called directly, since Read would put its own limits in place of `small`.
        EXPECT_EQ(ReadWidgetLimited(path, "pk.zip", out, small), c.ok);
        EXPECT_EQ(IconSize(out), c.icon);
    }
}

} // namespace
