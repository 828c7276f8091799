#include "package_reader.h"

#include "inflate.h"
#include "scratch.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>
#include <zip.h>

namespace tovimo {

namespace {

constexpr std::string_view kConfigName = "config.xml";
constexpr std::string_view kEncryptedConfigName = "config.xml.spm";

// A step that could not complete, with what it means for the package if the caller lets it
// end the read.
class ExtractError : public std::runtime_error {
public:
    explicit ExtractError(BlankReason reason)
        : std::runtime_error(DescribeBlank(reason)), reason_(std::move(reason)) {}
    const BlankReason& reason() const { return reason_; }

private:
    BlankReason reason_;
};

[[noreturn]] void Fail(BlankKind kind, std::string entry = {}, std::string detail = {}) {
    throw ExtractError(BlankReason{kind, std::move(entry), 0, std::move(detail)});
}

// Why zip_open refused `file`.
[[noreturn]] void FailToOpen(const std::filesystem::path& file, int zipError) {
    switch (zipError) {
    case ZIP_ER_NOZIP:
        Fail(BlankKind::NotZip);
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_EOF:
    case ZIP_ER_MULTIDISK:
        Fail(BlankKind::DamagedArchive);
    case ZIP_ER_MEMORY:
        Fail(BlankKind::ReadFailed);
    case ZIP_ER_NOENT:
        Fail(BlankKind::CannotOpen, {}, "no such file");
    default:
        break;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        Fail(BlankKind::CannotOpen, {}, "it is a folder");
    }
    // libzip keeps the system's reason to itself; opening again finds it.
    errno = 0;
    if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
    } else if (errno != 0) {
        Fail(BlankKind::CannotOpen, {}, std::generic_category().message(errno));
    }
    zip_error_t error;
    zip_error_init_with_code(&error, zipError);
    std::string detail = zip_error_strerror(&error);
    zip_error_fini(&error);
    Fail(BlankKind::CannotOpen, {}, std::move(detail));
}

// A name from the package, cut to a length that fits a line, at a UTF-8 character boundary.
std::string Shortened(std::string_view name) {
    constexpr size_t kMax = 80;
    if (name.size() <= kMax) {
        return std::string(name);
    }
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(name.substr(0, cut)) + "...";
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\' || c == ':';
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string FoldCase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
    return out;
}

std::string TrimBelow33(std::string_view s) {
    auto low = [](char c) { return static_cast<unsigned char>(c) < 33; };
    while (!s.empty() && low(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && low(s.back())) {
        s.remove_suffix(1);
    }
    return std::string(s);
}

// Equal once every backslash of `stored` reads as '/'.
bool EqualsInSlashForm(std::string_view stored, std::string_view slashName) {
    if (stored.size() != slashName.size()) {
        return false;
    }
    for (size_t i = 0; i < stored.size(); ++i) {
        const char c = stored[i] == '\\' ? '/' : stored[i];
        if (c != slashName[i]) {
            return false;
        }
    }
    return true;
}

// Size windows an encrypted package's candidate icon must fit, bounds inclusive.
bool FitsSizeWindow(int w, int h) {
    struct Window {
        int minW, maxW, minH, maxH;
    };
    static constexpr Window kWindows[] = {
        {80, 90, 65, 75}, {90, 100, 73, 83}, {101, 111, 82, 92}, {110, 120, 90, 100}};
    return std::any_of(std::begin(kWindows), std::end(kWindows), [&](const Window& win) {
        return w >= win.minW && w <= win.maxW && h >= win.minH && h <= win.maxH;
    });
}

std::string_view MagicExtension(std::string_view bytes) {
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0x89 && b1 == 0x50) {
            return ".png";
        }
        if (b0 == 0xFF && b1 == 0xD8) {
            return ".jpg";
        }
        if (b0 == 'G' && b1 == 'I') {
            return ".gif";
        }
    }
    return ".bmp";
}

// The icon as the catalogue keeps it; null for none.
SharedPicture Handed(Picture picture, const ReadLimits& limits) {
    if (picture.IsNull()) {
        return nullptr;
    }
    const PictureSize shape{picture.width, picture.height};
    // The grid stretches icons to its box, so each side shrinks on its own.
    Picture shrunk = ShrinkToFit(std::move(picture), limits.iconMaxWidth, limits.iconMaxHeight);
    shrunk.shape = shape;
    static std::atomic<uint64_t> serials{0};
    shrunk.serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    return std::make_shared<const Picture>(std::move(shrunk));
}

struct FdClose {
    int fd;
    ~FdClose() { ::close(fd); }
};

// A package small enough to read whole: one read, where libzip would seek and read for the
// directory and again for every entry. Empty when the file cannot be read so (too large, not a
// regular file, any error): then libzip opens it and tells what is wrong.
// The bytes are not zeroed first: every one is read into.
struct WholeBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool empty() const { return size == 0; }
};

WholeBytes WholeFile(const std::filesystem::path& file) {
    constexpr off_t kWhole = off_t{4} << 20;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    const FdClose closing{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kWhole) {
        return {};
    }
    const auto size = static_cast<size_t>(st.st_size);
    WholeBytes bytes{std::make_unique_for_overwrite<char[]>(size), size};
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data.get() + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {}; // shrank or failed while read: libzip's turn
        }
        got += static_cast<size_t>(n);
    }
    return bytes;
}

struct ZipSourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One ReadWidget call: the archive stays open from the examination to the end of the call.
class PackageRead {
public:
    explicit PackageRead(const ReadLimits& limits) : limits_(limits) {}

    // Returns the result; an ExtractError (or any other failure) escaping means false.
    bool Run(const std::filesystem::path& file, std::string_view fileNameText, WidgetInfo& out);

private:
    void Examine(const std::filesystem::path& file);
    void ExtractByList(const std::string& name, size_t cap);
    void ExtractEntry(zip_uint64_t index, size_t cap);
    bool InflateWhole(zip_uint64_t index, const zip_stat_t& st, size_t cap);
    void Charge(size_t bytes, const std::string& entry);
    bool LoadIcon(const std::string& entryName);
    std::optional<PictureSize> CandidateSize(const std::string& entryName);
    void ChoosePlainIcon(std::string name);
    void ChooseEncryptedIcon();
    XmlDocument Parse(const std::string& configEntry) const;

    const ReadLimits& limits_;
    WholeBytes whole_; // the package's bytes when read whole; before archive_, which reads it
    std::unique_ptr<zip_t, ZipDiscard> archive_;
    std::vector<std::string> names_; // stored names as raw bytes, archive order
    std::unordered_map<std::string, std::vector<zip_uint64_t>> byFoldedName_;
    std::string configFolder_;
    std::string zipBuffer_;
    // InflateWhole's room for an entry's deflated and inflated bytes: the sizes come from the
    // package, so nothing is spent on them before bytes really arrive.
    ScratchBytes rawBytes_;
    ScratchBytes inflatedBytes_;
    size_t spent_ = 0;
    Picture icon_;
};

void PackageRead::Examine(const std::filesystem::path& file) {
    int error = 0;
    whole_ = WholeFile(file);
    if (!whole_.empty()) {
        zip_error_t sourceError;
        zip_error_init(&sourceError);
        std::unique_ptr<zip_source_t, ZipSourceFree> source(
            zip_source_buffer_create(whole_.data.get(), whole_.size, 0, &sourceError));
        zip_error_fini(&sourceError);
        if (!source) {
            Fail(BlankKind::ReadFailed);
        }
        zip_error_t openError;
        zip_error_init(&openError);
        archive_.reset(zip_open_from_source(source.get(), ZIP_RDONLY, &openError));
        error = zip_error_code_zip(&openError);
        zip_error_fini(&openError);
        if (archive_) {
            source.release(); // the archive owns it now
        }
    } else {
        archive_.reset(zip_open(file.c_str(), ZIP_RDONLY, &error));
    }
    if (!archive_) {
        FailToOpen(file, error);
    }
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    if (count < 0) {
        Fail(BlankKind::DamagedArchive);
    }
    names_.reserve(static_cast<size_t>(count));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        const char* name = zip_get_name(archive_.get(), i, ZIP_FL_ENC_RAW);
        if (name == nullptr) {
            Fail(BlankKind::DamagedArchive);
        }
        names_.emplace_back(name);
        byFoldedName_[FoldCase(names_.back())].push_back(i);
    }
}

void PackageRead::Charge(size_t bytes, const std::string& entry) {
    if (bytes > limits_.packageBudget - std::min(spent_, limits_.packageBudget)) {
        Fail(BlankKind::TooLarge, entry);
    }
    spent_ += bytes;
}

// Every entry whose name equals `name` but for ASCII letter case, in archive order, each into
// the freshly emptied buffer: the last one is what stays.
void PackageRead::ExtractByList(const std::string& name, size_t cap) {
    std::string().swap(zipBuffer_);
    const auto found = byFoldedName_.find(FoldCase(name));
    if (found == byFoldedName_.end()) {
        return;
    }
    for (const zip_uint64_t index : found->second) {
        ExtractEntry(index, cap);
    }
}

void PackageRead::ExtractEntry(zip_uint64_t index, size_t cap) {
    std::string().swap(zipBuffer_);
    const std::string& name = names_[index];
    Charge(limits_.entryFloor, name);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
        return; // a folder entry writes nothing
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_.get(), index, 0, &st) != 0 ||
        (st.valid & ZIP_STAT_COMP_METHOD) == 0) {
        Fail(BlankKind::DamagedEntry, name);
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
        Fail(BlankKind::PasswordProtected, name);
    }
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
        Fail(BlankKind::UnsupportedCompression, name);
    }
    if (st.comp_method == ZIP_CM_DEFLATE && InflateWhole(index, st, cap)) {
        return;
    }
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive_.get(), index, 0));
    if (!entry) {
        Fail(BlankKind::DamagedEntry, name);
    }
    size_t charged = limits_.entryFloor;
    char chunk[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), chunk, sizeof chunk);
        if (n < 0) {
            Fail(BlankKind::DamagedEntry, name); // libzip checks the CRC-32 at the end
        }
        if (n == 0) {
            break;
        }
        const auto got = static_cast<size_t>(n);
        if (got > cap - zipBuffer_.size()) {
            Fail(BlankKind::TooLarge, name);
        }
        zipBuffer_.append(chunk, got);
        if (zipBuffer_.size() > charged) {
            Charge(zipBuffer_.size() - charged, name);
            charged = zipBuffer_.size();
        }
    }
}

// A deflated entry of a package read whole, inflated in one call into a buffer of the size the
// directory gives and checked against its CRC-32. False, with nothing charged and the buffer
// empty, when anything is off or over a limit: libzip's streaming read then finds what is wrong
// and says so, as it does for every entry of a package too large to read whole.
bool PackageRead::InflateWhole(zip_uint64_t index, const zip_stat_t& st, size_t cap) {
    constexpr auto kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
    // Deflate cannot expand past about 1032 to 1: a size beyond that is a lie libzip will find.
    constexpr zip_uint64_t kMostRatio = 1032;
    if (whole_.empty() || (st.valid & kNeeded) != kNeeded || st.size > cap ||
        st.comp_size > whole_.size || st.size > st.comp_size * kMostRatio + 1024) {
        return false;
    }
    const size_t left = limits_.packageBudget - std::min(spent_, limits_.packageBudget);
    if (st.size > limits_.entryFloor && st.size - limits_.entryFloor > left) {
        return false;
    }
    const std::unique_ptr<zip_file_t, ZipFileClose> raw(
        zip_fopen_index(archive_.get(), index, ZIP_FL_COMPRESSED));
    if (!raw) {
        return false;
    }
    char* const deflated = rawBytes_.Room(st.comp_size);
    if (zip_fread(raw.get(), deflated, st.comp_size) != static_cast<zip_int64_t>(st.comp_size)) {
        return false;
    }
    auto* const inflated = reinterpret_cast<std::uint8_t*>(inflatedBytes_.Room(st.size));
    if (!InflateRawExact(std::string_view(deflated, st.comp_size), inflated, st.size)) {
        return false;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(inflated), st.size);
    if (Crc32(bytes) != st.crc) {
        return false;
    }
    zipBuffer_.assign(bytes);
    if (st.size > limits_.entryFloor) {
        Charge(st.size - limits_.entryFloor, names_[index]);
    }
    return true;
}

bool PackageRead::LoadIcon(const std::string& entryName) {
    icon_ = Picture();
    if (entryName.empty()) {
        return false;
    }
    ExtractByList(entryName, limits_.iconCap);
    if (zipBuffer_.empty()) {
        return false;
    }
    icon_ = DecodePicture(zipBuffer_, entryName);
    return !icon_.IsNull();
}

// The size a candidate of an encrypted package announces in its header: every candidate is a
// ".png", which only the PNG decoder reads, and a PNG's header tells its size. Empty when the
// candidate has no bytes or no PNG header.
std::optional<PictureSize> PackageRead::CandidateSize(const std::string& entryName) {
    ExtractByList(entryName, limits_.iconCap);
    return PngHeaderSize(zipBuffer_);
}

void PackageRead::ChoosePlainIcon(std::string name) {
    if (name.size() >= 2 && name[0] == '.' && (name[1] == '/' || name[1] == '\\')) {
        name.erase(0, 2);
    }
    if (name.empty()) {
        return;
    }
    name.insert(0, configFolder_);
    std::replace(name.begin(), name.end(), '\\', '/');
    for (const std::string& stored : names_) {
        if (EqualsInSlashForm(stored, name)) {
            name = stored;
            break;
        }
    }
    LoadIcon(name);
}

void PackageRead::ChooseEncryptedIcon() {
    // The narrowest candidate that fits a size window and decodes wins; of equal widths the
    // earliest. Every candidate is extracted (a failed extraction fails the package), but only
    // headers are read until the order of the fitting ones is known; then they are decoded in
    // that order, from the bytes already extracted, and the first that decodes is the icon.
    // Decoding every candidate to learn its size would cost most of the scan.
    // Bytes are kept up to a few megabytes in all; a candidate past that is extracted again.
    constexpr size_t kKeptBytes = size_t{4} << 20;
    struct Fitting {
        int width;
        const std::string* name;
        std::optional<std::string> bytes;
    };
    std::vector<Fitting> fitting;
    size_t kept = 0;
    for (const std::string& stored : names_) {
        if (FolderPart(stored) != configFolder_ || FoldCase(Extension(stored)) != ".png") {
            continue;
        }
        const std::optional<PictureSize> size = CandidateSize(stored);
        if (size && FitsSizeWindow(size->width, size->height)) {
            fitting.push_back({size->width, &stored, std::nullopt});
            if (zipBuffer_.size() <= kKeptBytes - kept) {
                kept += zipBuffer_.size();
                fitting.back().bytes = std::move(zipBuffer_);
            }
        }
    }
    std::stable_sort(fitting.begin(), fitting.end(),
                     [](const Fitting& a, const Fitting& b) { return a.width < b.width; });
    icon_ = Picture();
    for (const Fitting& f : fitting) {
        if (f.bytes) {
            icon_ = DecodePicture(*f.bytes, *f.name);
        } else {
            LoadIcon(*f.name);
        }
        if (!icon_.IsNull()) {
            return;
        }
    }
}

// The extracted config document, or the reason it cannot be one.
XmlDocument PackageRead::Parse(const std::string& configEntry) const {
    try {
        return XmlDocument::Parse(zipBuffer_, limits_.treeCap);
    } catch (const XmlError& e) {
        switch (e.kind()) {
        case XmlError::Kind::NotWellFormed:
            throw ExtractError(BlankReason{BlankKind::NotWellFormed, configEntry, e.line(), {}});
        case XmlError::Kind::UnknownEncoding:
            Fail(BlankKind::UnknownEncoding, configEntry);
        case XmlError::Kind::OverLimit:
            break;
        }
        Fail(BlankKind::OverLimit, configEntry, e.what());
    }
}

bool PackageRead::Run(const std::filesystem::path& file, std::string_view fileNameText,
                      WidgetInfo& out) {
    Examine(file);

    const std::string* config = nullptr; // the chosen config entry's stored name
    bool encrypted = false;
    std::string_view configFolder;
    for (const std::string& stored : names_) {
        const std::string_view f = FileNamePart(stored);
        if (f != kConfigName && f != kEncryptedConfigName) {
            continue;
        }
        const std::string_view d = FolderPart(stored);
        if (config == nullptr || d.size() < configFolder.size()) {
            config = &stored;
            configFolder = d;
            encrypted = f == kEncryptedConfigName;
        }
    }
    if (config == nullptr) {
        Fail(BlankKind::NoConfig);
    }
    configFolder_ = std::string(configFolder);

    if (encrypted) {
        out.title = FileNameOnly(fileNameText);
        out.description = "(encrypted)";
        ChooseEncryptedIcon();
        out.icon = Handed(std::move(icon_), limits_);
        if (out.title.empty()) {
            out.blank = BlankReason{BlankKind::NoNameInFileName, *config, 0, {}};
        }
        return true;
    }

    ExtractByList(configFolder_ + std::string(kConfigName), limits_.configCap);
    const XmlDocument doc = Parse(*config);
    const XmlNode root = doc.Root();
    if (root.Name() != "widget") {
        Fail(BlankKind::RootNotWidget, *config, Shortened(root.Name()));
    }

    out.title = StripCData(GetNodeText(root, "widgetname"));
    if (out.title.empty()) {
        out.blank = BlankReason{BlankKind::NoWidgetName, *config, 0, {}};
    }
    out.version = GetNodeText(root, "ver");
    out.description = StripCData(GetNodeText(root, "description"));

    std::string iconName = GetNodeText(root, "ThumbIcon");
    if (iconName.empty()) {
        iconName = GetNodeText(root, "ListIcon");
    }
    if (iconName.empty()) {
        iconName = GetNodeText(root, "preIcon");
    }
    try {
        ChoosePlainIcon(std::move(iconName));
    } catch (const std::exception&) {
        icon_ = Picture(); // the texts stand; the package just has no icon
    }
    out.icon = Handed(std::move(icon_), limits_);
    return true;
}

} // namespace

PictureSize IconShape(const Picture& icon) {
    return icon.shape.width > 0 && icon.shape.height > 0 ? icon.shape
                                                         : PictureSize{icon.width, icon.height};
}

std::string_view FolderPart(std::string_view name) {
    const auto it = std::find_if(name.rbegin(), name.rend(), IsSeparator);
    return name.substr(0, static_cast<size_t>(name.rend() - it));
}

std::string_view FileNamePart(std::string_view name) {
    return name.substr(FolderPart(name).size());
}

std::string_view Extension(std::string_view name) {
    const std::string_view file = FileNamePart(name);
    const auto dot = file.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : file.substr(dot);
}

std::string GetNodeText(const XmlNode& element, std::string_view name) {
    XmlNode node = element.Child(name);
    node = node ? node.FirstChild() : node;
    while (node &&
           (node.Kind() == XmlNodeKind::Comment || node.Kind() == XmlNodeKind::Instruction)) {
        node = node.NextSibling();
    }
    return node ? TrimBelow33(node.Value()) : std::string();
}

std::string StripCData(std::string_view text) {
    constexpr std::string_view open = "<![CDATA[";
    constexpr std::string_view close = "]]>";
    if (text.starts_with(open)) {
        text.remove_prefix(open.size());
    }
    const auto first = text.find(close);
    if (first != std::string_view::npos && first + close.size() == text.size()) {
        text.remove_suffix(close.size());
    }
    return TrimBelow33(text);
}

void PrepareArchiveReading() {
    ::setenv("TZ", ":/etc/localtime", 0);
}

Picture DecodePicture(std::string_view bytes, std::string_view entryName) {
    std::string ext = FoldCase(Extension(entryName));
    if (ext.empty()) {
        ext = MagicExtension(bytes);
    }
    // The extension's decoder only: data it rejects is not handed to another one.
    const std::optional<PictureFormat> format = DecoderFor(ext);
    return format ? DecodeAs(*format, bytes) : Picture();
}

bool ReadWidgetLimited(const std::filesystem::path& file, std::string_view fileNameText,
                       WidgetInfo& out, const ReadLimits& limits) {
    out = WidgetInfo{};
    BlankReason why;
    try {
        PackageRead read(limits);
        return read.Run(file, fileNameText, out);
    } catch (const ExtractError& e) {
        why = e.reason();
    } catch (...) {
        // no failure leaves the reader
    }
    out = WidgetInfo{};
    out.blank = std::move(why);
    return false;
}

bool ReadWidget(const std::filesystem::path& file, std::string_view fileNameText, WidgetInfo& out) {
    return ReadWidgetLimited(file, fileNameText, out, ReadLimits{});
}

} // namespace tovimo
