/*
 * Runs the admin handler without a network: requests are built by hand, passed to it, and the
 * answers parsed back from JSON. Data flows from files in a temporary folder through a scan into
 * the core, whose signals make the link take up the new state, and the handler answers from the
 * link. Row changes made on the core should therefore show in the next answer under a newer
 * version. The tests check version-based polling, compression and the details of a single package,
 * comparing results with the files on disk where they can.
 */
#include "admin_handler.h"

#include "admin_link.h"
#include "core.h"
#include "temp_dir.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

using namespace tovimo;
using namespace std::chrono_literals;

// The handler over a real core and catalogue: what /api/widgets and /api/widget send, read as
// the page reads them.
class AdminHandlerTest : public ::testing::Test {
protected:
    // The files hold plain text, not archives, and are listed all the same, so row counts and
    // titles here don't depend on package contents. The signals are connected before the first
    // scan because a row reported earlier would not reach the link through them.
    AdminHandlerTest() : core(dir.path(), ServerOptions{0, true}) {
        dir.Write("widgets/a.zip", "not a zip");
        dir.Write("widgets/sub/b.zip", "nor this one");
        dir.Write("widgets/c d.zip", "nor this");
        core.Create();
        link = std::make_shared<AdminLink>(core);
        const auto update = [this] { link->Update(); };
        QObject::connect(&core, &Core::rowAdded, update);
        QObject::connect(&core, &Core::rowChanged, update);
        QObject::connect(&core, &Core::rowsReset, update);
        QObject::connect(&core, &Core::allRowsChanged, update);
        QObject::connect(&core, &Core::scanFinished, update);
        QObject::connect(&core, &Core::rowsSorted, update);
        QObject::connect(&core, &Core::selectedCountChanged, update);
        // Token and host have to match the Authorization and Host fields that Get() sends, or the
        // requests would not be let in.
        options.token = "secret";
        options.hosts = {"127.0.0.1"};
        options.longPoll = 300ms; // the idle answer comes after this
        handler = std::make_unique<AdminHandler>(link, options);
        Scan();
    }
    // Closes the handler while the link and the core still exist; the members then go in reverse
    // order of declaration, the temporary folder last.
    ~AdminHandlerTest() override { handler->Close(); }

    // Waits by running the Qt event loop rather than by blocking, so that events for this thread
    // are still delivered during the scan. A scan that takes longer than 20 seconds fails the
    // test.
    void Scan() {
        core.ScanWidgets();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !core.Scanning(); }, 20000));
    }

    // A copy of the parts of a response that tests look at; it stays valid after the request and
    // response are gone. Json() gives an empty object when the body is not a JSON object, so
    // lookups in it then yield undefined values instead of failing.
    struct Answer {
        int status = 0;
        std::string body;
        std::map<std::string, std::string> headers;
        QJsonObject Json() const {
            return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
        }
    };

    // As the server calls the handler: Handle, and Failed for what it throws.
    Answer Get(const std::string& target,
               std::vector<std::pair<std::string, std::string>> extra = {},
               std::function<bool()> clientGone = {}) {
        Request request;
        request.clientGone = std::move(clientGone);
        request.method = "GET";
        request.target = target;
        // Without a '?' find() returns npos and the whole target is the path; "/api/widget?path=x"
        // gives "/api/widget".
        request.path = target.substr(0, target.find('?'));
        request.peer = "127.0.0.1";
        request.fields = {{"Host", "127.0.0.1:8079"}, {"Authorization", "Bearer secret"}};
        // Extra fields are added after the standard ones and do not replace them.
        request.fields.insert(request.fields.end(), extra.begin(), extra.end());
        ResponseInfo response;
        try {
            handler->Handle(request, response);
        } catch (...) {
            // current_exception() must be taken inside the catch block, where the exception is
            // still the one being handled.
            handler->Failed(std::current_exception(), response);
        }
        Answer answer{response.status, std::string(response.Text()), {}};
        // A header name sent twice would keep just its last value in the map.
        for (const auto& [name, value] : response.headers) {
            answer.headers[name] = value;
        }
        return answer;
    }

    // Asks without `since`, which brings the full document and its version; tests hand that
    // version back as `since` to ask what changed afterwards.
    uint64_t Version() {
        return static_cast<uint64_t>(Get("/api/widgets").Json()["version"].toInteger());
    }

    // The wire row of `path`, as the page numbers it.
    int RowOf(const std::string& path) {
        for (const auto& p : Get("/api/widgets").Json()["packages"].toArray()) {
            if (p.toObject()["path"].toString().toStdString() == path) {
                return p.toObject()["row"].toInt();
            }
        }
        // Wire rows start at 1, so 0 can mean that the path is not listed. A caller that needs the
        // core's own index subtracts 1.
        return 0;
    }

    TempDir dir;
    Core core;
    std::shared_ptr<AdminLink> link;
    AdminHandlerOptions options;
    std::unique_ptr<AdminHandler> handler;
};

// Unpacks a whole gzip body in one call. Failures are reported with EXPECT because ASSERT cannot
// be used in a function that returns a value.
std::string Gunzip(const std::string& packed) {
    z_stream z{};
    // 15 is the largest window size and the added 16 makes zlib accept the gzip format only, so a
    // body in bare zlib format would fail here.
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    // Z_FINISH in a single call needs room for the entire output. A packed body of 1,000 bytes
    // gets 51,024 bytes; one that shrank by much more than fifty times would not end with
    // Z_STREAM_END.
    std::string out(packed.size() * 50 + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST_F(AdminHandlerTest, AnIdlePageIsAnsweredInAFewBytes) {
    const uint64_t v = Version();
    // The version is current, so this request is held for the 300 ms long poll before it is
    // answered as unchanged.
    const Answer idle = Get("/api/widgets?since=" + std::to_string(v));
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.body, "{\"version\": " + std::to_string(v) + ", \"unchanged\": true}");

    // A page back after a failure asks not to wait: the same answer, long before a long poll
    // would end.
    options.longPoll = std::chrono::minutes(10);
    // A new handler is made to work with the longer poll. With ten minutes to wait, an answer
    // within one minute proves that the wait was cut short, and leaves room for a slow machine.
    handler = std::make_unique<AdminHandler>(link, options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/api/widgets?since=" + std::to_string(v) + "&wait=0").body, idle.body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

    // A page that went away (reloaded, closed) holds no wait, so no slot, until the wait's end.
    int asked = 0;
    // The callback says "still there" the first time and "gone" the second. A count of exactly 2
    // shows that the handler asks again while it waits and stops at the first yes.
    Get("/api/widgets?since=" + std::to_string(v), {}, [&asked] { return ++asked == 2; });
    EXPECT_EQ(asked, 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST_F(AdminHandlerTest, AChangeSendsOnlyTheRowsThatChanged) {
    const uint64_t before = Version();
    // Toggle() counts rows from 0, the page from 1.
    core.Toggle(RowOf("sub/b.zip") - 1);
    const QJsonObject delta = Get("/api/widgets?since=" + std::to_string(before)).Json();
    // A delta has "changed" in place of "packages", yet its totals cover the whole list: three
    // packages, of which the toggled one is published.
    EXPECT_FALSE(delta.contains("packages"));
    const QJsonArray changed = delta["changed"].toArray();
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0].toObject()["path"].toString(), "sub/b.zip");
    EXPECT_TRUE(changed[0].toObject()["published"].toBool());
    EXPECT_EQ(delta["total"].toInt(), 3);
    EXPECT_EQ(delta["published"].toInt(), 1);
    EXPECT_EQ(delta["since"].toInteger(), static_cast<qint64>(before));

    // A row gone since: the whole list again. So for a version never sent.
    const uint64_t withThree = Version();
    // A delta carries changed rows and has no entry for a removed one, so after this rescan even
    // the version just read must lead to the full list, with the two packages left.
    std::filesystem::remove(dir.path() / "widgets/a.zip");
    Scan();
    for (const uint64_t since : {withThree, uint64_t{1}}) {
        const QJsonObject full = Get("/api/widgets?since=" + std::to_string(since)).Json();
        EXPECT_FALSE(full.contains("changed")) << since;
        EXPECT_EQ(full["packages"].toArray().size(), 2) << since;
    }
}

TEST_F(AdminHandlerTest, CompressesWhenTheClientTakesGzip) {
    // Enough rows that the document passes the size below which nothing is compressed.
    for (int i = 0; i < 40; ++i) {
        dir.Write("widgets/more/p" + std::to_string(i) + ".zip", "not a zip either");
    }
    Scan();
    const Answer plain = Get("/api/widgets");
    // Guards the cases below: if the document were too short to be compressed, the ones expecting
    // gzip would fail for the wrong reason.
    ASSERT_GT(plain.body.size(), 1024u);
    // Encoding names are matched whole and in either case, and a quality of zero, written "0" or
    // "0.0", refuses the encoding. Any other quality accepts it, and so "br, GZIP;q=0.5" gets
    // gzip.
    const struct {
        const char* accept;
        bool gzip;
    } cases[] = {
        {"gzip", true},           {"gzip, deflate, br", true},
        {"br, GZIP;q=0.5", true}, {"gzip;q=0", false},
        {"gzip; q=0.0", false},   {"deflate", false},
        {"identity", false},      {"", false},
        {"x-gzip-not", false},
    };
    for (const auto& c : cases) {
        const Answer got = Get("/api/widgets", {{"Accept-Encoding", c.accept}});
        EXPECT_EQ(got.headers.count("Content-Encoding") == 1, c.gzip) << c.accept;
        if (c.gzip) {
            EXPECT_EQ(got.headers.at("Content-Encoding"), "gzip");
            // The rows are much alike, so gzip must bring the body below a third of its plain
            // size.
            EXPECT_LT(got.body.size() * 3, plain.body.size()) << c.accept;
            EXPECT_EQ(Gunzip(got.body), plain.body) << c.accept;
        } else {
            EXPECT_EQ(got.body, plain.body) << c.accept;
        }
    }
    // A short answer is sent as it is.
    const Answer small = Get("/api/session", {{"Accept-Encoding", "gzip"}});
    // Compressing is a choice by size: the client accepts gzip here and still gets the plain text.
    EXPECT_EQ(small.headers.count("Content-Encoding"), 0u);
}

TEST_F(AdminHandlerTest, DetailsSayWhatClientsSeeAndTheFilesSizeAndTime) {
    // "%20" in the query has to be decoded before the lookup, as the row's path holds a real
    // space.
    const Answer got = Get("/api/widget?path=c%20d.zip");
    ASSERT_EQ(got.status, 200) << got.body;
    const QJsonObject d = got.Json();
    const int row = RowOf("c d.zip");
    EXPECT_EQ(d["list"].toObject()["id"].toString(), "c_d");
    EXPECT_EQ(d["list"].toObject()["title"].toString(), "c_d"); // no title: the id
    const std::string download = d["list"].toObject()["download"].toString().toStdString();
    // The address carries the wire row number and the safe id, with '_' for the space, rather than
    // the file's real name.
    EXPECT_NE(download.find("/widgets/" + std::to_string(row) + "/c_d.zip"), std::string::npos)
        << download;
    EXPECT_EQ(download.rfind("http://", 0), 0u) << download;
    EXPECT_EQ(d["size"].toInteger(), static_cast<qint64>(std::string("nor this").size()));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "widgets/c d.zip").c_str(), &st), 0);
    // An ISO date without fractions is exact to the second, so only whole seconds are compared.
    EXPECT_EQ(QDateTime::fromString(d["modified"].toString(), Qt::ISODate).toSecsSinceEpoch(),
              st.st_mtim.tv_sec);

    // The file replaced by a folder since the scan: said, not a failure.
    std::filesystem::remove(dir.path() / "widgets/c d.zip");
    // No scan follows, so the row is still listed while its path no longer leads to a regular
    // file. The answer then has a null size and an error text.
    std::filesystem::create_directories(dir.path() / "widgets/c d.zip");
    const QJsonObject gone = Get("/api/widget?path=c%20d.zip").Json();
    EXPECT_TRUE(gone["size"].isNull());
    EXPECT_FALSE(gone["fileError"].toString().isEmpty());

    // A path that no row has is told apart from a request that names no path at all.
    EXPECT_EQ(Get("/api/widget?path=nope.zip").status, 404);
    EXPECT_EQ(Get("/api/widget").status, 400);
}

} // namespace
