#pragma once
// One connection's request and answer, apart from how its bytes travel: the server runs it over
// a socket, the fuzz target over bytes in memory.

#include "handler.h"
#include "request_handler.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovimo {

inline constexpr size_t kHeadLimit = 8192; // request line, header lines and the empty line

class Transport {
public:
    virtual ~Transport() = default;
    // Bytes of answers handed to the client so far.
    uint64_t BytesSent() const { return sent_; }
    // Bytes read into `buf`: > 0; 0 once the client has finished sending; < 0 on failure or once
    // `deadline` has passed.
    virtual long Receive(char* buf, size_t size, Clock::time_point deadline) = 0;
    // Sends `head`, then `body`, whole; `more` when a file follows. False when the client has gone
    // or stopped taking bytes.
    virtual bool Send(std::string_view head, std::string_view body, bool more) = 0;
    // Sends the first `size` bytes of the open file `fd`.
    virtual bool SendFile(int fd, uint64_t size) = 0;
    // The textual form of the local address the client reached.
    virtual std::string LocalHost() = 0;
    // The textual form of the client's address; "" when unknown.
    virtual std::string PeerHost() { return {}; }
    // The client has closed the connection or it failed; asked without waiting.
    virtual bool ClientGone() { return false; }

protected:
    uint64_t sent_ = 0; // kept by Send and SendFile
};

enum class Ending {
    Drop,     // no answer is due: close
    Answered, // the answer went out whole and the client sent nothing more: close
    Linger,   // answered while the client may still be sending: stop sending, drain, then close
    Abort,    // the answer could not be sent: reset
};

struct Deadlines {
    Clock::time_point head;             // the whole request head must have arrived by then
    std::chrono::milliseconds bodyIdle; // a read of the body waits no longer than this
    Clock::time_point total = Clock::time_point::max(); // head and body, unless the handler says
};

// What became of the request, for the request log.
struct Served {
    std::string method; // as sent; empty when no request line could be read
    std::string target;
    int status = 0;        // 0: no answer
    bool anyBytes = false; // the client sent something
    bool fromHead = false; // refused by the handler from the head alone, the body unread
};

// Reads one request, has `handler` answer it and tells how the connection should end. `served`,
// when given, learns what the request was and how it was answered.
Ending ServeConnection(Transport& transport, Handler& handler, const ListenerLimits& limits,
                       const Deadlines& deadlines, Served* served = nullptr);
// The same for the widget list service over `context`.
Ending ServeConnection(Transport& transport, const ServiceContext& context,
                       const Deadlines& deadlines, Served* served = nullptr);

// Status line, headers and the empty line of an answer.
std::string AnswerHead(const ResponseInfo& response);

} // namespace tovimo
