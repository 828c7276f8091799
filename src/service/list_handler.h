#pragma once
// The widget list service as a handler of the connection code.

#include "catalogue.h"
#include "handler.h"
#include "list_builds.h"
#include "request_handler.h"
#include "size_watch.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tovimo {

// GET, HEAD and POST go to IdHTTPServer1CommandGet; any other method gets 200 with no body. A
// failure is answered with 500 and its message, under whatever content type was set before it.
class WidgetListHandler : public Handler {
public:
    explicit WidgetListHandler(const ServiceContext& context) : context_(context) {}
    void Handle(const Request& request, ResponseInfo& response) override;
    void Failed(const std::exception_ptr& error, ResponseInfo& response) override;

private:
    const ServiceContext& context_;
};

// The service over a catalogue, with what its requests share: the way to the catalogue, the
// kept list documents and the watch on package sizes.
class WidgetListService final : public WidgetListHandler {
public:
    WidgetListService(const Catalogue& catalogue, std::string widgetsDirText,
                      std::filesystem::path widgetsDir, bool watchSizes, uint16_t port);
    void Close() override; // list requests waiting for a build give up; the catalogue is let go

private:
    CatalogueAccess access_;
    ListBuilds lists_;
    SizeWatch sizes_;
    ServiceContext context_;
};

// A failure as an answer tells it: its kind and its fixed text. Each handler picks its status.
struct FailureText {
    enum class Kind { RowOutOfRange, InvalidInteger, CannotOpen, Other };
    Kind kind = Kind::Other;
    std::string text;
};
FailureText DescribeFailure(const std::exception_ptr& error);

} // namespace tovimo
