// Writes the seed corpus of fuzz_request into the folder given as the only argument: requests of
// every route, method and limit, each behind the target's leading mode byte.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// Holds the requests as literal text and writes each one behind three mode bytes, so 18 requests
// give request0 to request53. Nothing computes or corrects the framing, which lets a seed announce
// a body it does not carry or hold two requests in a row. A wrong argument count returns 2 before
// the folder is made.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    const std::string requests[] = {
        "GET /widgetlist.xml HTTP/1.1\r\nHost: x\r\n\r\n",
        "get /widgetlist.xml?all=1 HTTP/1.0\r\n\r\n",
        "HEAD /widgetlist.xml HTTP/1.1\r\n\r\n",
        "GET /widgets/1/a.zip HTTP/1.1\r\n\r\n",
        "GET /widgets/%203%20/x.zip HTTP/1.1\r\n\r\n",
        "GET /widgets/2/b.zip HTTP/1.1\r\n\r\n",
        "GET /widgets/5 HTTP/1.1\r\n\r\n",
        "GET /widgets/-1/x HTTP/1.1\r\n\r\n",
        "GET /widgets/abc/x HTTP/1.1\r\n\r\n",
        "HEAD /widgets/4/empty.zip HTTP/1.1\r\n\r\n",
        "GET http://host:80/widgets/6/x?y HTTP/1.1\r\n\r\n",
        "POST /widgetlist.xml HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
        "POST /widgets/3/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
        "PUT /widgetlist.xml HTTP/1.1\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(8200, 'x') + "\r\n\r\n",
        "GET /widgetlist.xml HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
    };
    int n = 0;
    for (const auto& request : requests) {
        // Request i fills files 3i to 3i+2. The mode is a char, so the stream writes it as one raw
        // byte, the zero included, and the request starts at offset 1.
        for (const char mode : {'\0', '\x03', '\x41'}) {
            std::ofstream(out / ("request" + std::to_string(n++)), std::ios::binary)
                << mode << request;
        }
    }
    return 0;
}
