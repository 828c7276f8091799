// The API's package routes: an upload streamed to a staged file beside its place, read by the
// package reader, then renamed into place and put into the catalogue by itself; a removal moved
// out of the widgets folder into the removed folder.

#include "admin_handler.h"
#include "admin_shared.h"
#include "core.h"
#include "json.h"
#include "read_widget.h"

#include <charconv>
#include <limits>

namespace tovimo {

namespace fs = std::filesystem;

namespace {

// An upload may take this long whatever its size, and as long again per kSlowestRate bytes:
// a slow line finishes, a stalled one is cut off by the listener's idle timeout long before.
constexpr auto kUploadBase = std::chrono::seconds(20);
constexpr uint64_t kSlowestRate = 256 * 1024; // bytes per second

// Reader results that mean the body is no package at all, so it never reaches the folder. A
// package whose config.xml is broken is kept: a scan would list it, with the reason.
bool NoPackage(const WidgetInfo& info) {
    if (!info.blank) {
        return false;
    }
    switch (info.blank->kind) {
    case BlankKind::NotZip:
    case BlankKind::DamagedArchive:
    case BlankKind::NoConfig:
        return true;
    default:
        return false;
    }
}

// The entity tag of If-Match, without a weak marker: "W/\"x\"" and "\"x\"" name the same file.
std::string_view Tag(std::string_view value) {
    value = Trim(value);
    if (value.size() > 2 && value.substr(0, 2) == "W/") {
        value.remove_prefix(2);
    }
    return value;
}

PackagePath PathOf(const Request& request) {
    return ParsePackagePath(std::string_view(request.path).substr(kPackagesPrefix.size()));
}

std::string EntryJson(const std::string& path, const Core::PackageEntry& entry,
                      const std::optional<std::string>& validator) {
    std::string out = "{\"path\": ";
    AppendJsonString(out, path);
    AppendPackageFields(out, entry.title, entry.version, entry.description, entry.published);
    out += ", \"replaced\": ";
    out += entry.replaced ? "true" : "false";
    out += ", \"problem\": ";
    if (entry.problem) {
        AppendJsonString(out, *entry.problem);
    } else {
        out += "null";
    }
    out += ", \"validator\": ";
    AppendJsonString(out, validator.value_or(""));
    return out + "}";
}

} // namespace

// One upload: its body goes to a staged file as it arrives; Finish checks it and puts it in place.
class AdminHandler::Upload final : public BodySink {
public:
    Upload(AdminHandler& handler, PackagePath path, const fs::path& folder,
           UploadsUnderWay::Claim claim, bool replace, std::optional<std::string> ifMatch,
           bool publish)
        : handler_(handler), path_(std::move(path)), target_(folder / path_.relative.filename()),
          claim_(std::move(claim)), staged_(folder, handler.options_.maxUpload), replace_(replace),
          ifMatch_(std::move(ifMatch)), publish_(publish) {}

    void Write(std::string_view bytes) override { staged_.Write(bytes); }

    void Finish(const Request& request, ResponseInfo& response) override {
        (void)request;
        staged_.Finish();
        WidgetInfo info;
        ReadWidget(staged_.File(), path_.catalogueName, info);
        if (NoPackage(info)) {
            throw AdminFailure(422, "not a widget package: " + DescribeBlank(*info.blank) +
                                        "; upload a ZIP archive with a config.xml or "
                                        "config.xml.spm");
        }
        // The file may have changed while the body came: If-Match holds at the moment of the swap.
        if (ifMatch_ && PackageValidator(target_) != ifMatch_) {
            throw AdminFailure(412, WirePath(path_.catalogueName) +
                                        " changed while the upload came; read its validator "
                                        "from /api/widgets again");
        }
        staged_.Place(target_, replace_);
        const std::optional<std::string> validator = PackageValidator(target_);
        Core::PackageEntry entry;
        try {
            handler_.OnCore([&, name = path_.catalogueName](Core& core) {
                entry = core.PackageArrived(name, path_.relative, std::move(info), publish_);
            });
        } catch (const AdminFailure& e) {
            throw AdminFailure(e.status, WirePath(path_.catalogueName) +
                                             " is in place, but the list did not take it: " +
                                             e.what() + "; press Refresh to list it");
        }
        SetJson(response, entry.replaced ? 200 : 201,
                EntryJson(WirePath(path_.catalogueName), entry, validator));
        handler_.Refused(response); // the security headers
    }

private:
    AdminHandler& handler_;
    PackagePath path_;
    fs::path target_;
    UploadsUnderWay::Claim claim_; // held until the upload is over, whatever its end
    StagedPackage staged_;
    bool replace_;
    std::optional<std::string> ifMatch_;
    bool publish_;
};

void AdminHandler::AdmitPackage(const Request& request, const Caller& caller, BodyPlan& plan,
                                ResponseInfo& response) {
    const bool put = EqualsNoCase(request.method, "PUT");
    if (!put && !EqualsNoCase(request.method, "DELETE")) {
        AddHeader(response, "Allow", "PUT, DELETE");
        throw AdminFailure(405, "use PUT to upload a package, DELETE to remove it");
    }
    CheckCsrf(request, caller);
    const PackagePath path = PathOf(request);
    const std::string wire = WirePath(path.catalogueName);
    if (const auto status = link_->Status(); status && status->scanning) {
        throw AdminFailure(409, "a scan is under way; try again when it has ended");
    }
    if (!put) {
        plan.limit = 0; // a removal has no body; Handle does it
        return;
    }
    const std::string_view query = QueryOf(request.target);
    const bool replace = FormValue(query, "replace") == "1";
    const bool publish = FormValue(query, "publish") == "1";
    // Said before a byte of the body is read, when its length is announced.
    const auto length = request.Field("Content-Length");
    uint64_t announced = 0;
    if (length &&
        std::from_chars(length->data(), length->data() + length->size(), announced).ec ==
            std::errc() &&
        announced > options_.maxUpload) {
        throw UploadTooLarge(options_.maxUpload);
    }
    const fs::path folder = PrepareFolderFor(options_.widgetsDir, path);
    const std::optional<std::string> current = PackageValidator(folder / path.relative.filename());
    std::optional<std::string> ifMatch;
    if (const auto field = request.Field("If-Match")) {
        if (!current) {
            throw AdminFailure(412, "there is no package at " + wire +
                                        " to replace; upload it without If-Match");
        }
        if (Tag(*field) != "*" && Tag(*field) != *current) {
            throw AdminFailure(412, wire + " has changed since its validator was read; read it "
                                           "from /api/widgets again");
        }
        ifMatch = current;
    } else if (current && !replace) {
        throw AdminFailure(409, "a package is already at " + wire +
                                    "; to replace it send If-Match with its validator from "
                                    "/api/widgets, or add ?replace=1");
    }
    auto claim = uploads_.Take(path.catalogueName);
    if (!claim) {
        throw AdminFailure(409, "another upload to " + wire +
                                    " is under way; try again when it has ended");
    }
    plan.kind = BodyPlan::Kind::Stream;
    plan.sink =
        std::make_unique<Upload>(*this, path, folder, std::move(*claim),
                                 replace || ifMatch.has_value(), std::move(ifMatch), publish);
    plan.limit = std::numeric_limits<uint64_t>::max(); // the staged file counts, and says so
    const uint64_t expected = length ? announced : options_.maxUpload;
    plan.deadline = Clock::now() + kUploadBase + std::chrono::seconds(expected / kSlowestRate);
}

void AdminHandler::RemovePackage(const Request& request, ResponseInfo& response) {
    const PackagePath path = PathOf(request);
    const std::string wire = WirePath(path.catalogueName);
    const fs::path file = options_.widgetsDir / path.relative;
    if (!PackageValidator(file)) {
        throw AdminFailure(404, "there is no package at " + wire);
    }
    const fs::path moved = MoveToRemoved(options_.widgetsDir, options_.removedDir, path,
                                         std::chrono::system_clock::now());
    try {
        OnCore([name = path.catalogueName](Core& core) { core.PackageLeft(name); });
    } catch (const AdminFailure& e) {
        throw AdminFailure(e.status, wire + " was moved to " + moved.string() +
                                         ", but the list did not follow: " + e.what() +
                                         "; press Refresh");
    }
    std::string body = "{\"path\": ";
    AppendJsonString(body, wire);
    body += ", \"movedTo\": ";
    AppendJsonString(body, moved.string());
    SetJson(response, 200, body + "}");
}

} // namespace tovimo
