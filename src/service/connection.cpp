#include "connection.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <exception>

namespace tovimo {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Keeps the method and target of a request and drops its fields and body: nothing else of a
// request matters here, so nothing else is stored.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(kHeadLimit);
        body_limit(kBodyLimit);
    }
    std::string method;
    std::string target;

private:
    void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                         int, beast::error_code&) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view,
                       beast::error_code&) override {}
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

std::string_view Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Internal Server Error";
    }
}

void AppendNumber(std::string& out, uint64_t value) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
}

// Methods are matched without regard to letter case.
bool SameMethod(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
               return fold(x) == fold(y);
           });
}

enum class Read { Complete, NoAnswer, HeadTooLarge, BodyTooLarge };

// Room for a whole head and a read beyond it.
constexpr size_t kBufferSize = 2 * kHeadLimit;

Read ReadRequest(Transport& transport, RequestParser& parser, const Deadlines& deadlines,
                 bool& bytesLeft, bool& anyBytes) {
    char buf[kBufferSize];
    size_t begin = 0;
    size_t end = 0;
    size_t headUsed = 0;
    for (;;) {
        while (begin < end) {
            const bool inHead = !parser.is_header_done();
            size_t offer = end - begin;
            if (inHead) {
                offer = std::min(offer, kHeadLimit - headUsed);
            }
            beast::error_code ec;
            const size_t used = parser.put(boost::asio::const_buffer(buf + begin, offer), ec);
            begin += used;
            if (inHead) {
                headUsed += used;
            }
            if (ec == http::error::body_limit) {
                return Read::BodyTooLarge;
            }
            if (ec == http::error::header_limit) {
                return Read::HeadTooLarge;
            }
            if (ec && ec != http::error::need_more) {
                return Read::NoAnswer;
            }
            if (parser.is_done()) {
                bytesLeft = begin < end;
                return Read::Complete;
            }
            if (used == 0) {
                break;
            }
        }
        if (!parser.is_header_done() && headUsed + (end - begin) >= kHeadLimit) {
            return Read::HeadTooLarge;
        }
        if (begin == end) {
            begin = end = 0;
        } else if (kBufferSize - end < kHeadLimit / 2) {
            std::memmove(buf, buf + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (end == kBufferSize) {
            return Read::NoAnswer; // a body piece (a chunk line) that no buffer holds
        }
        // The head has one deadline for all of it; the body only has to keep coming.
        const Clock::time_point deadline =
            parser.is_header_done() ? Clock::now() + deadlines.bodyIdle : deadlines.head;
        const long n = transport.Receive(buf + end, kBufferSize - end, deadline);
        if (n <= 0) {
            return Read::NoAnswer;
        }
        anyBytes = true;
        end += static_cast<size_t>(n);
    }
}

bool SendAnswer(Transport& transport, const ResponseInfo& response, bool headOnly) {
    const std::string head = AnswerHead(response);
    switch (response.body) {
    case ResponseInfo::Body::Text:
        if (!headOnly && response.textFile && !response.Text().empty()) {
            return transport.Send(head, {}, true) &&
                   transport.SendFile(response.textFile->Get(), response.Text().size());
        }
        return transport.Send(head, headOnly ? std::string_view() : response.Text(), false);
    case ResponseInfo::Body::File:
        if (headOnly || response.fileSize == 0) {
            return transport.Send(head, {}, false);
        }
        return transport.Send(head, {}, true) &&
               transport.SendFile(response.file.Get(), response.fileSize);
    case ResponseInfo::Body::None:
        break;
    }
    return transport.Send(head, {}, false);
}

} // namespace

std::string AnswerHead(const ResponseInfo& response) {
    std::string head;
    head.reserve(96 + response.contentType.size());
    head.append("HTTP/1.1 ");
    AppendNumber(head, static_cast<uint64_t>(response.status));
    head.push_back(' ');
    head.append(Reason(response.status));
    head.append("\r\nConnection: close\r\n");
    if (!response.contentType.empty()) {
        head.append("Content-Type: ").append(response.contentType).append("\r\n");
    }
    if (response.body != ResponseInfo::Body::None) {
        head.append("Content-Length: ");
        AppendNumber(head, response.body == ResponseInfo::Body::File ? response.fileSize
                                                                     : response.Text().size());
        head.append("\r\n");
    }
    head.append("\r\n");
    return head;
}

Ending ServeConnection(Transport& transport, const ServiceContext& context,
                       const Deadlines& deadlines, Served* served) {
    RequestParser parser;
    bool bytesLeft = false;
    bool anyBytes = false;
    ResponseInfo response;
    const Read read = ReadRequest(transport, parser, deadlines, bytesLeft, anyBytes);
    if (served != nullptr) {
        served->anyBytes = anyBytes;
        served->method = parser.method;
        served->target = parser.target;
    }
    switch (read) {
    case Read::NoAnswer:
        return Ending::Drop;
    case Read::HeadTooLarge:
        response.status = 431;
        break;
    case Read::BodyTooLarge:
        response.status = 413;
        break;
    case Read::Complete: {
        const std::string_view method = parser.method;
        const bool headOnly = SameMethod(method, "HEAD");
        if (headOnly || SameMethod(method, "GET") || SameMethod(method, "POST")) {
            const std::string path = RequestPath(parser.target);
            const std::string host = transport.LocalHost();
            try {
                IdHTTPServer1CommandGet(context, RequestInfo{path, host}, response);
            } catch (const std::exception& e) {
                response.SetText(500, e.what());
            }
        }
        if (served != nullptr) {
            served->status = response.status;
        }
        if (!SendAnswer(transport, response, headOnly)) {
            return Ending::Abort;
        }
        return bytesLeft ? Ending::Linger : Ending::Answered;
    }
    }
    // A limit was passed: the client may still be sending.
    if (served != nullptr) {
        served->status = response.status;
    }
    return transport.Send(AnswerHead(response), {}, false) ? Ending::Linger : Ending::Abort;
}

} // namespace tovimo
