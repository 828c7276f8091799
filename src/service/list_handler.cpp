/*
 * Routes list requests to the list builder and turns what goes wrong into an answer. `Handle` lets
 * exceptions pass through; `Failed` takes one as an `exception_ptr` and sends its text, which
 * `DescribeFailure` supplies. The service object holds the context that every request reads by
 * reference.
 */
#include "list_handler.h"

#include "error.h"

#include <utility>

namespace tovimo {

void WidgetListHandler::Handle(const Request& request, ResponseInfo& response) {
    const std::string_view method = request.method;
    if (EqualsNoCase(method, "GET") || EqualsNoCase(method, "HEAD") ||
        EqualsNoCase(method, "POST")) {
        IdHTTPServer1CommandGet(context_, RequestInfo{request.path, request.local}, response);
    }
}

void WidgetListHandler::Failed(const std::exception_ptr& error, ResponseInfo& response) {
    response.SetText(500, DescribeFailure(error).text);
}

// The base gets a reference to `context_` before that member is constructed, which works because
// its constructor stores the reference and reads nothing.
WidgetListService::WidgetListService(const Catalogue& catalogue, std::string widgetsDirText,
                                     std::filesystem::path widgetsDir, bool watchSizes,
                                     uint16_t port)
    : WidgetListHandler(context_), access_(catalogue),
      list_(access_, widgetsDir, port, watchSizes), context_{access_, std::move(widgetsDirText),
                                                             std::move(widgetsDir), &list_, port} {}

void WidgetListService::Close() {
    list_.Stop();
    access_.Close();
}

// Rethrowing recovers the exception's real type. The first matching clause wins, so the specific
// types stand before `std::exception`; below it their kinds would be lost. `error` must not be
// null.
FailureText DescribeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const RowOutOfRange& e) {
        return {FailureText::Kind::RowOutOfRange, e.what()};
    } catch (const InvalidInteger& e) {
        return {FailureText::Kind::InvalidInteger, e.what()};
    } catch (const CannotOpen& e) {
        return {FailureText::Kind::CannotOpen, e.what()};
    } catch (const std::exception& e) {
        return {FailureText::Kind::Other, e.what()};
    } catch (...) {
        return {FailureText::Kind::Other, "Unknown error"};
    }
}

} // namespace tovimo
