/*
 * Maps each kind of blank reason to a short phrase, adding the entry name, line or detail only for
 * the kinds that use them. Names and details go in byte for byte, without escaping or conversion.
 */
#include "blank_reason.h"

namespace tovimo {

std::string DescribeBlank(const BlankReason& r) {
    const std::string& e = r.entry;
    // There is no default label, so a compiler can warn when a new kind has no wording; a value
    // that matches no case still reaches the final return.
    switch (r.kind) {
    case BlankKind::CannotOpen:
        return r.detail.empty() ? "cannot be opened" : "cannot be opened: " + r.detail;
    case BlankKind::NotZip:
        return "not a ZIP archive";
    case BlankKind::DamagedArchive:
        return "damaged ZIP archive";
    case BlankKind::NoConfig:
        return "no config.xml entry";
    case BlankKind::NotWellFormed:
        // A line of 0 means unknown, and the bracketed part is then left out.
        return e + " is not well-formed" +
               (r.line > 0 ? " (line " + std::to_string(r.line) + ")" : std::string());
    case BlankKind::UnknownEncoding:
        return e + " is in an encoding that is not read";
    case BlankKind::OverLimit:
        return e + " goes past a limit: " + r.detail;
    case BlankKind::RootNotWidget:
        // With entry config.xml and detail html: the root element of config.xml is "html", not
        // "widget".
        return "the root element of " + e + " is \"" + r.detail + "\", not \"widget\"";
    case BlankKind::PasswordProtected:
        return e + " is password-protected";
    case BlankKind::TooLarge:
        return e + " is too large";
    case BlankKind::UnsupportedCompression:
        return e + " uses a compression method that is not read";
    case BlankKind::DamagedEntry:
        return e + " is damaged";
    case BlankKind::NoWidgetName:
        return e + " names no widgetname";
    case BlankKind::NoNameInFileName:
        return "encrypted, and the file name gives no title";
    case BlankKind::ReadFailed:
        break;
    }
    return "cannot be read";
}

} // namespace tovimo
