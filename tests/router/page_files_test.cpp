// The page, its script and the chart library, served from memory byte for byte.
#include <openssl/evp.h>

#include <string>

#include "router_fixture.h"
#include "support/http_client.h"
#include "support/in_process_panel.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

namespace qvk::test {
namespace {

using test::PrintTo;

// QVK_SOURCE_DIR must be a string literal from the build. Expected bytes are read from the source
// tree at run time, so the served files are compared with the files on disk.
const std::string kSourceDir = QVK_SOURCE_DIR;
const std::string kChartJsFile = kSourceDir + "/node_modules/chart.js/dist/chart.umd.min.js";
// The pin test and the HTTP test both check this size, so moving to another library file means
// changing this value and the hash file together.
constexpr std::size_t kChartJsBytes = 208522;  // chart.js 4.5.1, dist/chart.umd.min.js
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kScript = "application/javascript; charset=utf-8";

// Returns the SHA-256 of bytes as lowercase hex, two characters per digest byte with the high
// nibble first; a byte 0x3a becomes "3a". Comparing digests keeps failure output short for the
// large chart file.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xf]);
    }
    return out;
}

// file is a std::string because each value is built by concatenation when the cases are
// instantiated.
struct PageCase {
    const char* name;
    const char* target;
    std::string file;
    const char* content_type;
};

class PageFiles : public RouterTest, public ::testing::WithParamInterface<PageCase> {};

// Comparing digests checks that each page is served byte for byte. The "/?v=2" case shows the
// query is dropped before matching.
TEST_P(PageFiles, FileBytesWithContentType) {
    auto reply = send(request("GET", GetParam().target));
    EXPECT_EQ(reply.status_code, 200);
    EXPECT_EQ(reply.content_type, GetParam().content_type);
    EXPECT_EQ(sha256_hex(wire_body(reply)), sha256_hex(read_file(GetParam().file)));
}

INSTANTIATE_TEST_SUITE_P(RouterPages, PageFiles,
                         ::testing::Values(PageCase{"index", "/", kSourceDir + "/web/index.html", kHtml},
                                           PageCase{"index_with_query", "/?v=2", kSourceDir + "/web/index.html", kHtml},
                                           PageCase{"script", "/app.js", kSourceDir + "/web/app.js", kScript},
                                           PageCase{"chart_library", "/chart.js", kChartJsFile, kScript}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the installed library against the size constant and against the hash in
// cmake/chart.js.sha256, after trailing spaces and line endings are cut from the hash file.
TEST(RouterChartLibrary, NpmFileIsThePinnedRelease) {
    const std::string npm_file = read_file(kChartJsFile);
    EXPECT_EQ(npm_file.size(), kChartJsBytes);
    std::string pinned = read_file(kSourceDir + "/cmake/chart.js.sha256");
    // An all-space file makes find_last_not_of return npos, and npos + 1 wraps to 0, so the whole
    // string is erased.
    pinned.erase(pinned.find_last_not_of(" \r\n") + 1);
    EXPECT_EQ(sha256_hex(npm_file), pinned);
}

// Over a real socket, Content-Length must equal the file size, so the body arrives whole and
// unchanged.
TEST(RouterPagesOverHttp, ChartLibraryGoesOutByteForByte) {
    InProcessPanel panel;
    auto r = get(panel.port(), "/chart.js");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Content-Type"), kScript);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(kChartJsBytes));
    EXPECT_EQ(r.body.size(), kChartJsBytes);
    EXPECT_EQ(sha256_hex(r.body), sha256_hex(read_file(kChartJsFile)));
}

// The default panel has no accounts, which shows pages are served without login.
TEST(RouterPagesOverHttp, IndexAndScriptWithTheirContentTypes) {
    InProcessPanel panel;
    auto index = get(panel.port(), "/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("Content-Type"), kHtml);
    EXPECT_EQ(index.body, read_file(kSourceDir + "/web/index.html"));
    auto script = get(panel.port(), "/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type"), kScript);
    EXPECT_EQ(script.body, read_file(kSourceDir + "/web/app.js"));
}

}  // namespace
}  // namespace qvk::test
