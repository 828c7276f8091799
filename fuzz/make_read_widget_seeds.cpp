// Writes the seed corpus of fuzz_read_widget into the folder given as the only argument:
// whole packages, and inputs for each wrapping mode of the target (first byte 1, 2 or 3).

#include "fixtures.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

using fixtures::Config;
using fixtures::Entry;
using fixtures::Method;

// Writes numbered files through two helpers: one makes whole zip packages, the other puts a mode
// byte before raw bytes. Both draw on one counter, so the packages are package0 to package5 and
// the raw inputs run from mode1_6 to mode3_18; a seed added in between renumbers those after it.
// An exception returns 1 and leaves the files written so far.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    try {
        std::filesystem::create_directories(out);
        int n = 0;
        auto zip = [&](const std::vector<Entry>& entries) {
            fixtures::WriteZip(out / ("package" + std::to_string(n++)), entries);
        };
        // The mode is a byte value, not a digit: raw(1, full) starts its file with the byte 1.
        auto raw = [&](char mode, const std::string& bytes) {
            fixtures::WriteFile(
                out / ("mode" + std::to_string(int(mode)) + "_" + std::to_string(n++)),
                std::string(1, mode) + bytes);
        };
        const std::string full =
            Config("<widgetname> Name </widgetname><ver>1.0</ver>"
                   "<description>\n  <![CDATA[ Text &amp; more ]]>\n</description>"
                   "<ThumbIcon>./img/t.png</ThumbIcon><ListIcon>l.gif</ListIcon>"
                   "<preIcon>p</preIcon>");

        zip({{"w/config.xml", full, Method::Store},
             {"w/img/t.png", fixtures::Png(20, 16), Method::Store},
             {"w/l.gif", fixtures::Gif(8, 8), Method::Store},
             {"w/p", fixtures::Bmp(8, 8), Method::Store}});
        zip({{"w/config.xml", full}, {"w/img/t.png", fixtures::Png(20, 16)}});
        // Backslashes separate the folders, and the config asks for T.PNG while the entry is
        // t.png, so a match has to ignore case.
        zip({{"w\\config.xml", Config("<ThumbIcon>img\\T.PNG</ThumbIcon>"), Method::Store},
             {"w\\img\\t.png", fixtures::Png(9, 9), Method::Store}});
        zip({{"w/config.xml.spm", "x", Method::Store},
             {"w/a.png", fixtures::Png(85, 70), Method::Store},
             {"w/b.PNG", fixtures::Png(95, 78), Method::Store},
             {"w/sub/c.png", fixtures::Png(85, 70), Method::Store}});
        // Two configs share this package, and two entries differ only in case, the second holding
        // an ICO under a JPEG name.
        zip({{"long/config.xml", full, Method::Store},
             {"s/config.xml", Config("<ListIcon>i.jpeg</ListIcon>"), Method::Store},
             {"s/i.jpeg", fixtures::Jpeg(12, 10), Method::Store},
             {"S/I.JPEG", fixtures::Ico(16, 16), Method::Store}});
        zip({{"config.xml", "<!DOCTYPE widget [<!ENTITY a \"x\">]><widget>&a;</widget>",
              Method::Store}});

        raw(1, full);
        raw(1, "\xEF\xBB\xBF<?xml version=\"1.0\"?><widget><widgetname>&#x263A;"
               "</widgetname><ThumbIcon>i.png</ThumbIcon></widget>");
        // The length is given because the text holds zero bytes: the byte-order mark and nine
        // two-byte characters make 20. Without it the string would end at the first zero, after
        // three bytes.
        raw(1, std::string("\xFF\xFE<\0w\0i\0d\0g\0e\0t\0/\0>\0", 20));
        raw(1, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><widget><ver>\xE9</ver>"
               "<ThumbIcon>i</ThumbIcon></widget>");
        // Entity m expands to a ver element that itself uses entity t, so the text of ver becomes
        // Té.
        raw(1, "<!DOCTYPE widget [<!ENTITY t \"T&#233;\"><!ENTITY m \"<ver>&t;</ver>\">"
               "<!ATTLIST widget a CDATA \"d\">]><!--c--><?pi x?><widget a=\"&t;\">"
               "<widgetname>&t;<!--n-->x</widgetname>&m;<description><![CDATA[]]>d"
               "</description></widget><!--tail-->");
        // UTF-16 BE holding a pair of surrogates (a G clef)
        static const char kUtf16[] = "\xFE\xFF\0<\0w\0i\0d\0g\0e\0t\0>\xD8\x34\xDD\x1E"
                                     "\0<\0/\0w\0i\0d\0g\0e\0t\0>";
        // One less than sizeof leaves out the literal's closing zero, which would add an odd byte
        // to the two-byte characters.
        raw(1, std::string(kUtf16, sizeof kUtf16 - 1));
        // The byte after the mode is built by count, since the literal "\0" would make an empty
        // string.
        raw(2, std::string(1, '\0') + fixtures::Png(4, 4));
        raw(2, std::string(1, '\2') + fixtures::Jpeg(8, 8));
        raw(2, std::string(1, '\4') + fixtures::Gif(5, 3));
        raw(2, std::string(1, '\5') + fixtures::Bmp(3, 5));
        raw(2, std::string(1, '\6') + fixtures::Ico(16, 16));
        raw(3, fixtures::Png(90, 74));
        // 100000 by 100000 is ten thousand million pixels, a product that does not fit in 32 bits.
        raw(3, fixtures::PngClaiming(100000, 100000));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
