/*
 * Takes one HTTP request off a Transport, lets a Handler answer it, and returns an Ending that
 * tells the caller how to close the connection. ServeConnection owns the request, the response and
 * the BodyPlan; ReadRequest feeds received bytes to RequestParser, which fills the request. Once
 * the head is complete, and before any body byte is parsed, the handler's Admit sets the plan:
 * refuse, collect the body or stream it to a sink. The body then comes in under the plan's limit
 * and deadline, the handler or the sink writes the response, and SendAnswer sends it. No
 * connection carries a second request, so each answer says "Connection: close".
 */
#include "connection.h"

#include "list_handler.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>

namespace tovimo {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Keeps the method and target of a request, and its fields and body only when the listener
// wants them: the widget list needs neither, so the service port stores nothing else.
class RequestParser final : public http::basic_parser<true> {
public:
    // Holds `request` by reference, so the request must outlive the parser.
    RequestParser(const ListenerLimits& limits, Request& request)
        : full_(limits.fullRequests), request_(request), limit_(limits.bodyLimit) {
        header_limit(kHeadLimit);
        // The handler's limit is counted below, once the head is in.
        body_limit(std::numeric_limits<std::uint64_t>::max());
    }

    // Has to be called before any of the body is parsed: Keep subtracts the bytes already counted
    // from this limit, and the unsigned result would wrap if the limit were the smaller.
    void SetBodyLimit(uint64_t limit) { limit_ = limit; }
    // The sink is borrowed; the BodyPlan owns it and must keep it until parsing has ended.
    void SetSink(BodySink* sink) { sink_ = sink; }
    // What the sink threw, which stopped the parse.
    const std::exception_ptr& SinkFailure() const { return sinkFailure_; }

private:
    void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                         int, beast::error_code&) override {
        // The views point into ReadRequest's buffer, which is overwritten as more arrives, so the
        // text is copied.
        request_.method.assign(methodText.data(), methodText.size());
        request_.target.assign(targetText.data(), targetText.size());
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
        if (full_) { // bounded by the head limit
            request_.fields.emplace_back(std::string(name.data(), name.size()),
                                         std::string(value.data(), value.size()));
        }
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
        return Keep(body, ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    // Chunk data goes through the same count as a plain body; the chunk lines themselves are not
    // counted.
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                              beast::error_code& ec) override {
        return Keep(body, ec);
    }
    void on_finish_impl(beast::error_code&) override {}

    // Passes a piece of body to the sink, or to the request, or drops it when neither wants it; it
    // is counted in each case. Returning 0 with `ec` set stops the parser.
    size_t Keep(beast::string_view body, beast::error_code& ec) {
        // Compared by subtraction so that the sum cannot overflow. With a limit of 100 and 90
        // received, a piece of 10 passes and one of 11 is refused whole.
        if (body.size() > limit_ - received_) {
            ec = http::error::body_limit;
            return 0;
        }
        received_ += body.size();
        if (sink_ != nullptr) {
            try {
                sink_->Write(std::string_view(body.data(), body.size()));
            } catch (...) {
                // Held here instead of being thrown through the parser. The error code only makes
                // the parser stop; ReadRequest looks at SinkFailure before it looks at the code.
                sinkFailure_ = std::current_exception();
                ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
                return 0;
            }
        } else if (full_) { // bounded by the body limit
            request_.body.append(body.data(), body.size());
        }
        return body.size();
    }

    bool full_;
    Request& request_;
    // The listener's limit until the head is in, then the one from the plan.
    uint64_t limit_;
    uint64_t received_ = 0;
    BodySink* sink_ = nullptr;
    std::exception_ptr sinkFailure_;
};

// The default covers 500 and any status not listed, so a new status needs a case here to get its
// own phrase.
std::string_view Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 412:
        return "Precondition Failed";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 507:
        return "Insufficient Storage";
    default:
        return "Internal Server Error";
    }
}

void AppendNumber(std::string& out, uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, r.ptr);
}

// How reading ended. NoAnswer covers malformed input as well as a receive that brought nothing;
// Refused means that Admit turned the request down and the response is already written.
enum class Read { Complete, NoAnswer, HeadTooLarge, BodyTooLarge, Refused, SinkFailed };

// Room for a whole head and a read beyond it.
constexpr size_t kBufferSize = 2 * kHeadLimit;

// Called once the head has arrived: false when the request is refused from its head.
using AdmitFn = bool (*)(void* context, BodyPlan& plan);

// Alternates between parsing what is buffered and receiving more. The bytes from `begin` to `end`
// are received but not yet parsed. `bytesLeft` is set only for Refused and Complete.
Read ReadRequest(Transport& transport, RequestParser& parser, const Deadlines& deadlines,
                 AdmitFn admit, void* context, BodyPlan& plan, bool& bytesLeft, bool& anyBytes) {
    char buf[kBufferSize];
    size_t begin = 0;
    size_t end = 0;
    // Head bytes the parser has consumed. They may have left the buffer, so the head's size cannot
    // be told from `begin` and `end` alone.
    size_t headUsed = 0;
    bool admitted = false;
    for (;;) {
        while (begin < end) {
            const bool inHead = !parser.is_header_done();
            size_t offer = end - begin;
            if (inHead) {
                // Keeps the parser from being offered more than kHeadLimit bytes in search of the
                // head's end, even when one receive brought more.
                offer = std::min(offer, kHeadLimit - headUsed);
            }
            beast::error_code ec;
            // Beast's parser, unless set to be eager, returns at the end of the head even when
            // body bytes follow. That leaves room to admit the request and set the limit and sink
            // before the next round parses the body.
            const size_t used = parser.put(boost::asio::const_buffer(buf + begin, offer), ec);
            begin += used;
            if (inHead) {
                headUsed += used;
            }
            if (parser.SinkFailure()) {
                return Read::SinkFailed;
            }
            if (ec == http::error::body_limit) {
                return Read::BodyTooLarge;
            }
            if (ec == http::error::header_limit) {
                return Read::HeadTooLarge;
            }
            // need_more is no failure: the unfinished tail stays in the buffer until more bytes
            // complete it.
            if (ec && ec != http::error::need_more) {
                return Read::NoAnswer;
            }
            if (parser.is_header_done() && !admitted) {
                // The handler decides from the head whether any of the body is read.
                admitted = true;
                // Set before Admit runs, so a handler that does not touch the deadline gets the
                // ordinary one.
                plan.deadline = deadlines.total;
                if (!admit(context, plan)) {
                    bytesLeft = begin < end || !parser.is_done(); // a body may be on its way
                    return Read::Refused;
                }
                // The body, read under the handler's limit: one announced larger is refused
                // before a byte of it arrives.
                if (parser.content_length() && *parser.content_length() > plan.limit) {
                    return Read::BodyTooLarge;
                }
                // A chunked body announces no length, so it passes the check above and is held to
                // this limit piece by piece in Keep.
                parser.SetBodyLimit(plan.limit);
                // A Stream plan without a sink is treated like a collected body, here and again
                // when the request is complete.
                if (plan.kind == BodyPlan::Kind::Stream && plan.sink) {
                    parser.SetSink(plan.sink.get());
                }
            }
            // A request without a body is done as soon as its head is, so it completes here
            // without another receive.
            if (parser.is_done()) {
                bytesLeft = begin < end;
                return Read::Complete;
            }
            // The parser can do nothing with what is buffered; without leaving the loop it would
            // be offered the same bytes forever.
            if (used == 0) {
                break;
            }
        }
        // Counts consumed and waiting bytes together. A head that ends exactly at the limit is
        // already done by now and passes; an unfinished one of that size is refused.
        if (!parser.is_header_done() && headUsed + (end - begin) >= kHeadLimit) {
            return Read::HeadTooLarge;
        }
        // An empty buffer starts again at the front. Otherwise the unparsed bytes move there once
        // less than half of kHeadLimit is free: with a limit of 1000 and a buffer of 2000, that is
        // when `end` passes 1500.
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
        // The head has one deadline for all of it; the body has to keep coming, and to have
        // come whole by the request's own deadline, which the handler may have moved.
        const Clock::time_point deadline =
            parser.is_header_done() ? std::min(Clock::now() + deadlines.bodyIdle, plan.deadline)
                                    : std::min(deadlines.head, deadlines.total);
        // The idle limit starts anew with each receive but never reaches past the plan's deadline:
        // with 10 seconds of idle time allowed and 4 left in the plan, the wait is 4.
        const long n = transport.Receive(buf + end, kBufferSize - end, deadline);
        if (n <= 0) {
            return Read::NoAnswer;
        }
        // Lets the caller tell a connection that never sent anything from one that broke off.
        anyBytes = true;
        end += static_cast<size_t>(n);
    }
}

// For a HEAD request the head still gives the length of the body, which is itself left out. Send's
// last argument is true just where file bytes follow the head. False means that sending failed.
bool SendAnswer(Transport& transport, const ResponseInfo& response, bool headOnly) {
    const std::string head = AnswerHead(response);
    switch (response.body) {
    case ResponseInfo::Body::Text:
        // The length sent is that of Text(), so `textFile` has to hold the same bytes.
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
    // Without a body there is no Content-Length, and the closing of the connection ends the
    // answer.
    if (response.body != ResponseInfo::Body::None) {
        head.append("Content-Length: ");
        AppendNumber(head, response.body == ResponseInfo::Body::File ? response.fileSize
                                                                     : response.Text().size());
        head.append("\r\n");
    }
    // Written as they stand after the fields above, so a handler that put Content-Length or
    // Content-Type here would send it twice.
    for (const auto& [name, value] : response.headers) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    head.append("\r\n");
    return head;
}

// Folds ASCII letters only, whatever the locale: 'h' (104) becomes 'H' (72). The sizes are
// compared first, so std::equal cannot read past the end of `b`.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
               return fold(x) == fold(y);
           });
}

// The first match wins when a field is repeated. The view points into `fields` and is valid only
// while that is unchanged. RequestParser fills `fields` only for listeners with fullRequests.
std::optional<std::string_view> Request::Field(std::string_view name) const {
    for (const auto& [n, value] : fields) {
        if (EqualsNoCase(n, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Returns Drop when nothing was sent, Abort when sending failed, Linger when the client may still
// be sending, and Answered otherwise.
Ending ServeConnection(Transport& transport, Handler& handler, const ListenerLimits& limits,
                       const Deadlines& deadlines, Served* served) {
    Request request;
    RequestParser parser(limits, request);
    bool bytesLeft = false;
    bool anyBytes = false;
    ResponseInfo response;
    // AdmitFn is a plain function pointer, so the lambda below cannot capture; what it needs
    // travels through `context` in this struct.
    struct Admission {
        Transport& transport;
        Handler& handler;
        const ListenerLimits& limits;
        Request& request;
        ResponseInfo& response;
    } admission{transport, handler, limits, request, response};
    const AdmitFn admit = [](void* context, BodyPlan& plan) {
        auto& a = *static_cast<Admission*>(context);
        a.request.path = RequestPath(a.request.target);
        a.request.local = a.transport.LocalHost();
        if (a.limits.fullRequests) {
            a.request.peer = a.transport.PeerHost();
            // Captures the transport itself, not the Admission, and may be called only while the
            // transport lives.
            a.request.clientGone = [&transport = a.transport] { return transport.ClientGone(); };
        }
        plan.limit = a.limits.bodyLimit;
        try {
            a.handler.Admit(a.request, plan, a.response);
        } catch (...) {
            // A throw from Admit becomes a refusal, whatever kind the plan had by then; otherwise
            // the body would be read for a handler that has already failed.
            a.handler.Failed(std::current_exception(), a.response);
            plan.kind = BodyPlan::Kind::Refuse;
        }
        return plan.kind != BodyPlan::Kind::Refuse;
    };
    BodyPlan plan;
    const Read read =
        ReadRequest(transport, parser, deadlines, admit, &admission, plan, bytesLeft, anyBytes);
    // Filled in before the outcome is sorted out, so a dropped connection is recorded too. Method
    // and target are empty if the request line never arrived whole.
    if (served != nullptr) {
        served->anyBytes = anyBytes;
        served->method = request.method;
        served->target = request.target;
    }
    const bool headOnly = EqualsNoCase(request.method, "HEAD");
    switch (read) {
    case Read::NoAnswer:
        return Ending::Drop;
    case Read::HeadTooLarge:
        response.status = 431;
        break;
    case Read::BodyTooLarge:
        // Admit has already run and may have written to the response, so it starts afresh. At 431
        // the head never got as far as Admit.
        response = ResponseInfo();
        response.status = 413;
        break;
    case Read::Refused:
        // Answered from the head: whatever body follows is never read.
        if (served != nullptr) {
            served->status = response.status;
            served->fromHead = true;
        }
        if (!SendAnswer(transport, response, headOnly)) {
            return Ending::Abort;
        }
        // Closing a TCP socket with unread input can reset the connection and cost the client the
        // answer, so unread bytes call for Linger.
        return bytesLeft ? Ending::Linger : Ending::Answered;
    case Read::SinkFailed:
        // The sink refused a piece: answered now, the rest of the body never read.
        plan.sink.reset();
        // The sink is destroyed first, so whatever it holds is released before the handler reports
        // the failure and the client hears of it.
        handler.Failed(parser.SinkFailure(), response);
        if (served != nullptr) {
            served->status = response.status;
        }
        return SendAnswer(transport, response, headOnly) ? Ending::Linger : Ending::Abort;
    case Read::Complete: {
        try {
            // The same test as in ReadRequest, so Finish is called only on a sink that was given
            // the body.
            if (plan.kind == BodyPlan::Kind::Stream && plan.sink) {
                plan.sink->Finish(request, response);
                plan.sink.reset(); // done with before the client hears of it
            } else {
                handler.Handle(request, response);
            }
        } catch (...) {
            // Finish may have thrown before its own reset was reached; when Handle threw there may
            // be no sink, and the reset does nothing.
            plan.sink.reset();
            handler.Failed(std::current_exception(), response);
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
    handler.Refused(response);
    // Only the 431 and 413 cases get here. The status is taken after Refused, which may have
    // changed the response.
    if (served != nullptr) {
        served->status = response.status;
    }
    return transport.Send(AnswerHead(response), {}, false) ? Ending::Linger : Ending::Abort;
}

// Serves the widget list under the default limits, with a handler that lives for this one call.
Ending ServeConnection(Transport& transport, const ServiceContext& context,
                       const Deadlines& deadlines, Served* served) {
    WidgetListHandler handler(context);
    return ServeConnection(transport, handler, ListenerLimits{}, deadlines, served);
}

} // namespace tovimo
