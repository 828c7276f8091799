// Writes the seed corpus of fuzz_admin_request into the folder given as the only argument:
// sign-in by link, form and token, the API's reads and changes, and the refusals, each behind the
// target's leading mode byte.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

// Builds a fixed list of raw HTTP requests in memory, then writes each one to its own file, once
// per mode byte. The token, the Host line and the Bearer header are composed first, since the
// requests are concatenated from them. The 26 requests and two modes give the files request0 to
// request51. A wrong argument count returns 2 before anything is created.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    // A Bearer header with any other value is answered with 401, so the seeds that carry it would
    // no longer reach the API calls.
    const std::string token = "0123456789abcdef0123456789abcdef"; // the target's
    const std::string host = "Host: 127.0.0.1:8079\r\n";
    // Holds the Host line already, so a request takes either host or bearer; both together would
    // send two Host fields.
    const std::string bearer = host + "Authorization: Bearer " + token + "\r\n";
    // Content-Length is counted from the body, so the two agree: "token=" and the 32-character
    // token give 38. The head must end with a line break, as Content-Length follows it directly.
    const auto post = [&](const std::string& path, const std::string& head,
                          const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\n" + head +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string requests[] = {
        "GET / HTTP/1.1\r\n" + host + "\r\n",
        "GET /?token=" + token + " HTTP/1.1\r\n" + host + "\r\n",
        "GET /?token=wrong HTTP/1.1\r\n" + host + "\r\n",
        post("/signin", host + "Content-Type: application/x-www-form-urlencoded\r\n",
             "token=" + token),
        "GET /admin.js HTTP/1.1\r\n" + host + "\r\n",
        "GET /api/widgets HTTP/1.1\r\n" + bearer + "\r\n",
        "GET /api/widgets?since=3 HTTP/1.1\r\n" + bearer + "\r\n",
        "GET /api/icon/1 HTTP/1.1\r\n" + bearer + "\r\n",
        "GET /api/icon?path=sub%2Fb.zip HTTP/1.1\r\n" + bearer + "\r\n",
        "GET /api/session HTTP/1.1\r\n" + host + "Cookie: tovimo_admin=abc; x=y\r\n\r\n",
        post("/api/publish", bearer, R"({"paths": ["a.zip", "sub/b.zip"]})"),
        post("/api/unpublish", bearer, R"({"paths": ["x.zip"]})"),
        post("/api/select-all", bearer + "Origin: http://127.0.0.1:8079\r\n", ""),
        post("/api/deselect-all", host + "Cookie: tovimo_admin=abc\r\nX-CSRF-Token: d\r\n", ""),
        post("/api/refresh", bearer + "Sec-Fetch-Site: cross-site\r\n", ""),
        post("/api/signout", host + "Origin: https://evil.example\r\n", ""),
        "GET /api/widgets HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        "GET /api/widgets HTTP/1.1\r\nHost: [::1]:1\r\nAuthorization: Basic x\r\n\r\n",
        "POST /api/publish HTTP/1.1\r\n" + bearer +
            "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"pat\r\n0\r\n\r\n",
        post("/api/publish", bearer, std::string(70000, '[')),
        // Refused from the head, with a body that is never read.
        post("/api/publish", "Host: evil.example\r\n", std::string(3000, 'x')),
        post("/api/refresh", host, std::string(100, 'x')),
        post("/signin", host + "Sec-Fetch-Site: same-site\r\n", "token=" + token),
        "GET /?code=0123456789abcdef0123456789abcdef HTTP/1.1\r\n" + host +
            "Sec-Fetch-Site: cross-site\r\n\r\n",
        post("/api/signin-code", bearer + "X-Forwarded-Proto: https\r\n", ""),
        post("/api/select-all", bearer + "Origin: http://127.0.0.1:9999\r\n", ""),
    };
    int n = 0;
    for (const auto& request : requests) {
        // The counter moves on in this inner loop, so request i fills files 2i and 2i+1: the form
        // sign-in, at index 3, is in request6 and request7.
        for (const char mode : {'\0', '\x05'}) {
            std::ofstream(out / ("request" + std::to_string(n++)), std::ios::binary)
                << mode << request;
        }
    }
    return 0;
}
