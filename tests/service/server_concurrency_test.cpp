#include "support.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <semaphore>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tovimo;
using namespace tovimo::test;

namespace {

// A whole list answer: exact head, the stated length, and only entries of the known packages.
::testing::AssertionResult WellFormedList(const std::string& answer, const std::string& host) {
    static const std::regex head("HTTP/1\\.1 200 OK\r\nConnection: close\r\n"
                                 "Content-Type: application/xml\r\nContent-Length: (\\d+)\r\n\r\n");
    std::smatch m;
    if (!std::regex_search(answer, m, head, std::regex_constants::match_continuous)) {
        return ::testing::AssertionFailure() << "bad head: " << answer.substr(0, 200);
    }
    const std::string body = answer.substr(static_cast<size_t>(m.length(0)));
    if (std::to_string(body.size()) != m[1].str()) {
        return ::testing::AssertionFailure() << "length " << m[1] << " for " << body.size();
    }
    static const std::string docHead =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rsp stat=\"ok\">\n<list>\n";
    static const std::string docTail = "</list>\n</rsp>\n";
    if (body.size() < docHead.size() + docTail.size() || body.compare(0, docHead.size(), docHead) ||
        body.compare(body.size() - docTail.size(), docTail.size(), docTail)) {
        return ::testing::AssertionFailure() << "bad document: " << body;
    }
    // Every entry names a known package pN, whose file holds N bytes; mid-scan a row may not
    // have its title yet.
    const std::regex entry("\t<widget id=\"p(\\d+)\">\n\t\t<title>(?:T_)?p\\1</title>\n"
                           "\t\t<compression size=\"\\1\" type=\"zip\"/>\n"
                           "\t\t<description></description>\n"
                           "\t\t<download>http://" +
                           host +
                           "/widgets/(\\d+)/p\\1\\.zip</download>\n"
                           "\t</widget>\n");
    auto at = body.cbegin() + static_cast<long>(docHead.size());
    const auto end = body.cend() - static_cast<long>(docTail.size());
    int lastRow = 0;
    while (at != end) {
        std::smatch e;
        if (!std::regex_search(at, end, e, entry, std::regex_constants::match_continuous)) {
            return ::testing::AssertionFailure() << "bad entry at: " << std::string(at, end);
        }
        const int row = std::stoi(e[2].str());
        if (row <= lastRow) {
            return ::testing::AssertionFailure() << "rows out of order: " << body;
        }
        lastRow = row;
        at = e[0].second;
    }
    return ::testing::AssertionSuccess();
}

TEST(ServerConcurrency, ParallelListRequestsDuringRescansAreWellFormed) {
    ServerFixture fx;
    constexpr int kPackages = 12;
    for (int i = 0; i < kPackages; ++i) {
        WriteFile(fx.File("p" + std::to_string(i) + ".zip"), std::string(i, 'x'));
    }
    fx.Start();

    constexpr int kClients = 200;
    constexpr int kInFlight = 10;
    std::atomic<int> done{0};
    std::atomic<int> rescans{0};
    std::vector<std::string> answers(kClients);
    // Clients start only once the rescans are under way, so that a slow thread start (a
    // sanitizer's) cannot let every request finish before the first rescan. At most ten are in
    // flight: a burst beyond the listen backlog would test the kernel's handshake retries instead.
    std::counting_semaphore<kInFlight> inFlight(kInFlight);
    std::thread spawner([&] {
        rescans.wait(0);
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            inFlight.acquire();
            clients.emplace_back([&, c] {
                const struct Release {
                    std::counting_semaphore<kInFlight>& s;
                    ~Release() { s.release(); }
                } release{inFlight};
                try {
                    answers[c] = Exchange("127.0.0.1", fx.server->Port(),
                                          "GET /widgetlist.xml HTTP/1.1\r\n\r\n");
                } catch (const std::exception& e) {
                    answers[c] = e.what();
                }
                ++done;
            });
        }
        for (auto& t : clients) {
            t.join();
        }
    });
    // The UI thread's part: rescans, sorts and ticks while the requests run.
    while (done.load() < kClients) {
        fx.catalogue.ClearWidgets();
        for (int i = kPackages - 1; i >= 0; --i) {
            const std::string name = "p" + std::to_string(i);
            const int row = fx.catalogue.AddRow(name + ".zip", name + ".zip", i % 3 != 0);
            fx.catalogue.StoreRead(row, "T " + name, "1", "d", {});
        }
        fx.catalogue.SortByTitle();
        fx.catalogue.SetAllChecked(rescans % 2 == 0);
        ++rescans;
        rescans.notify_all();
        // A real UI thread also paints and waits for input; leave the server a CPU.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    spawner.join();
    for (int c = 0; c < kClients; ++c) {
        EXPECT_TRUE(WellFormedList(answers[c], "127\\.0\\.0\\.1")) << "client " << c;
    }
}

// What the test's UI thread has finished changing, published only once each change is complete:
// an answer to a request sent after that must show the change (or a later one).
struct Published {
    static constexpr int kPackages = 300;      // builds long enough for requests to come meanwhile
    std::atomic<int64_t> size[kPackages] = {}; // files only grow; -1 once deleted, for good
    std::atomic<bool> ticked[kPackages] = {};  // rows are only ever ticked
    std::atomic<bool> sorted{false};           // one sort, which reverses the rows
};

std::string Id(int i) {
    return "p" + std::to_string(i);
}

// Titles in the reverse order of the rows, so that sorting by title turns the rows around.
std::string Title(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "t%03d", Published::kPackages - 1 - i);
    return text;
}

int64_t Rank(int64_t size) {
    return size < 0 ? INT64_MAX : size; // deletion comes after every size
}

// Checks one list answer against what was published before its request was sent.
::testing::AssertionResult NoOlderThan(const std::string& answer,
                                       const int64_t (&size)[Published::kPackages],
                                       const bool (&ticked)[Published::kPackages], bool sorted) {
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/"
                             "xml\r\nContent-Length: ";
    const size_t bodyAt = answer.find("\r\n\r\n");
    if (answer.compare(0, head.size(), head) != 0 || bodyAt == std::string::npos) {
        return ::testing::AssertionFailure() << "bad head: " << answer.substr(0, 200);
    }
    const std::string body = answer.substr(bodyAt + 4);
    std::string entries;
    bool listed[Published::kPackages] = {};
    int listedRows = 0;
    int reversedRows = 0;
    for (size_t at = body.find("\t<widget id=\"p"); at != std::string::npos;
         at = body.find("\t<widget id=\"p", at + 1)) {
        const int i = std::atoi(body.c_str() + at + 14);
        const size_t sizeAt = body.find("size=\"", at) + 6;
        const size_t rowAt = body.find("/widgets/", at) + 9;
        if (i < 0 || i >= Published::kPackages || listed[i]) {
            return ::testing::AssertionFailure() << "bad entry at " << at << ": " << body;
        }
        const int64_t shown = std::atoll(body.c_str() + sizeAt);
        const int row = std::atoi(body.c_str() + rowAt);
        if (Rank(shown) < Rank(size[i])) {
            return ::testing::AssertionFailure()
                   << Id(i) << " shows size " << shown << ", older than " << size[i];
        }
        listed[i] = true;
        ++listedRows;
        reversedRows += row == Published::kPackages - i ? 1 : 0;
        if (row != i + 1 && row != Published::kPackages - i) {
            return ::testing::AssertionFailure() << Id(i) << " at row " << row;
        }
        entries += ListEntry(Id(i), Title(i), std::to_string(shown), "127.0.0.1", row);
    }
    if (answer != Answer(200, "application/xml", ListDocument(entries))) {
        return ::testing::AssertionFailure() << "not a well-formed list: " << body;
    }
    for (int i = 0; i < Published::kPackages; ++i) {
        if (ticked[i] && !listed[i]) {
            return ::testing::AssertionFailure() << Id(i) << " was ticked but is not listed";
        }
    }
    if (sorted && reversedRows != listedRows) {
        return ::testing::AssertionFailure() << "rows in the order before the sort: " << body;
    }
    return ::testing::AssertionSuccess();
}

TEST(ServerConcurrency, SharedListBuildsNeverAnswerWithAStateOlderThanTheRequest) {
    constexpr int N = Published::kPackages;
    ServerFixture fx;
    Published now;
    for (int i = 0; i < N; ++i) {
        fx.AddPackage(Id(i) + ".zip", i % 2 == 0, std::string(1, 'x'), Title(i));
        now.size[i] = 1;
        now.ticked[i] = i % 2 == 0;
    }
    fx.Start();

    constexpr int kClients = 8;
    constexpr int kRequests = 120;
    std::atomic<int> answered{0};
    std::atomic<int> finished{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int r = 0; r < kRequests && failures[c].empty(); ++r, ++answered) {
                int64_t size[N];
                bool ticked[N];
                const bool sorted = now.sorted.load();
                for (int i = 0; i < N; ++i) {
                    size[i] = now.size[i].load();
                    ticked[i] = now.ticked[i].load();
                }
                std::string answer;
                try {
                    answer = Exchange("127.0.0.1", fx.server->Port(),
                                      "GET /widgetlist.xml HTTP/1.1\r\n\r\n");
                } catch (const std::exception& e) {
                    failures[c] = e.what();
                    break;
                }
                const auto checked = NoOlderThan(answer, size, ticked, sorted);
                if (!checked) {
                    failures[c] = checked.message();
                }
            }
            ++finished;
        });
    }

    // The UI thread's part while the requests run: files grow (in place or replaced by a
    // rename), rows are ticked, the rows are sorted once and two files are deleted. Answers may
    // come from a document kept from before: none may show less than what came before its request.
    const auto rowOf = [&](int i) { return now.sorted ? N - i : i + 1; };
    int64_t step = 0;
    bool deleted = false;
    while (finished.load() < kClients) {
        const int i = static_cast<int>(step % N);
        if (now.size[i].load() > 0) {
            const int64_t grown = now.size[i].load() + 1 + step;
            const auto file = fx.File(Id(i) + ".zip");
            if (step % 3 == 0) { // replaced whole by a rename
                WriteSparseFile(fx.widgets / "next.tmp", static_cast<uint64_t>(grown));
                std::filesystem::rename(fx.widgets / "next.tmp", file);
            } else {
                ASSERT_EQ(::truncate(file.c_str(), grown), 0);
            }
            now.size[i] = grown;
        }
        if (step % 7 == 0) {
            for (int j = 1; j < N; j += 2) {
                if (!now.ticked[j]) {
                    fx.catalogue.SetChecked(rowOf(j) - 1, true);
                    now.ticked[j] = true;
                    break;
                }
            }
        }
        if (!now.sorted && answered.load() > kClients * kRequests / 3) {
            fx.catalogue.SortByTitle();
            now.sorted = true;
        }
        if (!deleted && answered.load() > kClients * kRequests / 2) {
            for (const int gone : {3, 8}) {
                std::filesystem::remove(fx.File(Id(gone) + ".zip"));
                now.size[gone] = -1;
            }
            deleted = true;
        }
        ++step;
        std::this_thread::yield();
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_TRUE(now.sorted);
    EXPECT_TRUE(deleted);
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(failures[c], "") << "client " << c;
    }
}

// Reads a whole download and checks every byte against the pattern as it arrives.
void CheckPatternDownload(const std::string& address, uint16_t port, uint64_t size,
                          std::string& failure) {
    Client client(address, port);
    client.Send("GET /widgets/1/big.zip HTTP/1.1\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/zip"
                             "\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    std::string got;
    std::vector<char> buf(1 << 16);
    uint64_t offset = 0;
    bool inHead = true;
    for (;;) {
        const long n = client.Read(buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        size_t i = 0;
        if (inHead) {
            const size_t take = std::min(head.size() - got.size(), static_cast<size_t>(n));
            got.append(buf.data(), take);
            i = take;
            if (got.size() < head.size()) {
                continue;
            }
            if (got != head) {
                failure = "bad head: " + got;
                return;
            }
            inHead = false;
        }
        const size_t fresh = static_cast<size_t>(n) - i;
        if (offset + fresh > size || !MatchesPattern(buf.data() + i, offset, fresh)) {
            failure = "bytes from " + std::to_string(offset) + " differ";
            return;
        }
        offset += fresh;
    }
    if (offset != size) {
        failure = "got " + std::to_string(offset) + " of " + std::to_string(size) + " bytes";
    }
}

TEST(ServerConcurrency, TwoClientsDownloadTheSame200MBPackageWhole) {
    ServerFixture fx;
    constexpr uint64_t kSize = 200ull * 1000 * 1000 + 7;
    WritePatternFile(fx.File("big.zip"), kSize);
    fx.catalogue.AddRow("big.zip", "big.zip", true);
    fx.Start();
    std::string first;
    std::string second;
    std::thread a([&] { CheckPatternDownload("127.0.0.1", fx.server->Port(), kSize, first); });
    const std::string other = fx.server->ListensOnIPv6() ? "::1" : "127.0.0.1";
    std::thread b([&] { CheckPatternDownload(other, fx.server->Port(), kSize, second); });
    a.join();
    b.join();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "");
}

TEST(ServerConcurrency, StopCutsOpenConnectionsAndReleasesTheCatalogue) {
    auto fx = std::make_unique<ServerFixture>();
    WriteSparseFile(fx->File("big.zip"), 256ull << 20);
    fx->catalogue.AddRow("big.zip", "big.zip", true);
    fx->Start();
    const uint16_t port = fx->server->Port();

    // Half-sent requests, a download nobody reads, and list requests in a loop. A client that has
    // sent nothing at all is not handed over yet, so each sends something.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<Client>("127.0.0.1", port));
        idle.back()->Send(i % 2 == 0 ? "GET /widgetlist.xml HTTP/1.1\r\nHost:" : "G");
    }
    Client stalled("127.0.0.1", port, std::chrono::seconds(30), 4096);
    stalled.Send("GET /widgets/1/big.zip HTTP/1.1\r\n\r\n");
    std::atomic<bool> stop{false};
    std::thread listing([&] {
        while (!stop) {
            try {
                Exchange("127.0.0.1", port, "GET /widgetlist.xml HTTP/1.1\r\n\r\n");
            } catch (const std::exception&) {
                // refused once the server is off
            }
        }
    });
    Eventually([&] { return fx->server->Connections() >= 11u; });
    EXPECT_GE(fx->server->Connections(), 11u);

    const auto before = std::chrono::steady_clock::now();
    fx->server->Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(fx->server->Active());
    fx.reset(); // catalogue and folder go; no connection thread may touch them now
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    listing.join();
    for (auto& c : idle) {
        EXPECT_EQ(c->ReadAll(), "");
    }
}

} // namespace
