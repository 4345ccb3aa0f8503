// SPDX-License-Identifier: GPL-3.0-or-later
// The browser game's web root as plain calls: what a folder must be to load, what each
// file is answered with (cache headers, compression, the policy, validators), the web app
// manifest and its icons, and paths that try to leave the folder. No socket.
#include "protocol/digest.h"
#include "server/http/compress.h"
#include "server/service.h"
#include "server/site/webroot.h"
#include "tests/server/gunzip.h"

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace server;
using servertest::gunzip;

namespace {

// Builds a small web root in a temporary folder, loads it with loadWebRoot and asks handleRequest
// for its files, checking status, headers and bodies. SetUp writes a set of files that loads, a
// test may change them, load() puts the result into service.web, and get() sends a request to that
// same service. In the fixture tests load() therefore has to succeed before get() can find a file,
// and changes to the folder are made before load(). The last tests cover a service with no web
// root and a folder that does not exist.
constexpr const char* scriptName = "game.0123456789abcdef.js";
// The hex digits in these names are not computed from the bytes SetUp writes; the tests rely on
// the form of the name being enough to load.
constexpr const char* wasmName = "game.fedcba9876543210.wasm";
constexpr const char* clipName = "right.00112233aabbccdd.ogg";
// 1 MiB (1048576 bytes), far above the fewer than 15000 bytes SetUp writes, so the size bound
// stays out of the way in tests about something else.
constexpr std::size_t generousBytes = 1u << 20;

// Returns the first value whose name matches exactly, upper and lower case included. A header that
// is absent and one with an empty value both give "", so a check for absence alone has to search
// res.headers itself.
std::string header(const Response& res, std::string_view name)
{
    for (const auto& [key, value] : res.headers)
        if (key == name)
            return value;
    return {};
}

// A web root of the tests' own, as the web build leaves one: the page and hashed files.
class WebRootFolder : public ::testing::Test {
public:  // the cases of WhatTheFolderMayHold build their folders through these
    void SetUp() override
    {
        // mkdtemp writes the final name over the six X characters in place, so it needs a mutable
        // buffer and dir is taken from pattern only afterwards.
        std::string pattern = fs::temp_directory_path().string() + "/sumsprint-webroot-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        dir = pattern;
        // The web root is one level below dir, so a test can put a file beside it that is outside
        // the root and still removed by TearDown.
        root = dir + "/webroot";
        fs::create_directory(root);
        write("index.html", page());
        std::string script;
        // 400 lines of 15 characters plus the digits of i make 7090 very repetitive bytes, which
        // gzip has to bring below a quarter.
        for (int i = 0; i < 400; ++i)
            script += "Module.pass(" + std::to_string(i) + ");\n";
        write(scriptName, script);
        // The length 8 is needed: the literal begins with a zero byte, and without a length the
        // string would end up empty.
        std::string wasm("\0asm\1\0\0\0", 8);
        wasm += std::string(4096, '\x01');
        write(wasmName, wasm);
        std::string clip = "OggS";
        // The fixed seed gives the same 3000 bytes on every run, so whether the clip shrinks
        // cannot change from run to run.
        std::mt19937 noise(23);  // already compressed bytes: nothing for gzip to find
        for (int i = 0; i < 3000; ++i)
            clip += static_cast<char>(noise() & 0xFF);
        write(clipName, clip);
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the links to /etc and
    // to outside files made by some cases leave their targets alone.
    void TearDown() override { fs::remove_all(dir); }

    // Returns a page that loads as it stands. Both extras go in unescaped, extraHead before the
    // script tag and extraBody at the end of the body. The script inside the HTML comment is there
    // in every page, so the loader must not take commented markup for an inline script.
    static std::string page(std::string_view extraHead = "", std::string_view extraBody = "")
    {
        return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Brindle's SumSprint</title>\n"
               + std::string(extraHead) + "<script src=\"/play/" + scriptName
               + "\"></script>\n</head>\n<body>\n<canvas id=\"board\"></canvas>\n<!-- <script>not run</script> -->\n"
               + std::string(extraBody) + "</body>\n</html>\n";
    }
    void write(const std::string& name, const std::string& bytes)
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before a following load. An existing file is replaced, which is how tests swap the
        // page.
        std::ofstream(root + "/" + name, std::ios::binary) << bytes;
    }
    // Loads into a local root and hands it to the service only on success. After a failed load
    // service.web still holds the root loaded before, if there was one, and error tells the
    // reason.
    bool load(std::string& error, std::size_t maxBytes = generousBytes)
    {
        WebRoot loaded;
        if (!loadWebRoot(root, maxBytes, loaded, error))
            return false;
        service.web = std::make_shared<const WebRoot>(std::move(loaded));
        return true;
    }
    Response get(const std::string& target, std::string_view acceptEncoding = "gzip, deflate, br",
                 http::verb method = http::verb::get)
    {
        Request r{method, target, 11};
        r.set(http::field::host, "x");
        // An empty acceptEncoding sends no Accept-Encoding header at all, which is not the same
        // request as one with an empty header.
        if (!acceptEncoding.empty())
            r.set(http::field::accept_encoding, acceptEncoding);
        return handleRequest(service, r, "127.0.0.1");
    }
    // Finds the file name a link in the page points to: for rel="manifest"
    // href="/play/app.0123456789abcdef.webmanifest" it returns app.0123456789abcdef.webmanifest.
    // It needs rel directly before href and an address under /play/; the first match counts, and
    // no match gives an empty string.
    std::string linked(const std::string& pagePlain, std::string_view rel)
    {
        const std::string attribute = "rel=\"" + std::string(rel) + "\" href=\"/play/";
        const std::size_t at = pagePlain.find(attribute);
        if (at == std::string::npos)
            return {};
        const std::size_t from = at + attribute.size();
        return pagePlain.substr(from, pagePlain.find('"', from) - from);
    }

    std::string dir;
    std::string root;
    Service service;
};

TEST(WebRootNames, HashedNamesAreStemSixteenLowerHexDigitsAndAnExtension)
{
    struct Case {
        const char* name;
        bool hashed;
    };
    // The stem may hold dots of its own, as in sumsprint.core, so the digits are the part just
    // before the extension. The last two names fail for a missing dot after the digits and for g,
    // which is no hex digit.
    const Case cases[] = {
        {"game.0123456789abcdef.js", true},
        {"sumsprint.core.0123456789abcdef.wasm", true},
        {"a.0000000000000000.b", true},
        {"index.html", false},
        {"game.0123456789ABCDEF.js", false},  // upper case
        {"game.0123456789abcde.js", false},    // 15 digits
        {"game.0123456789abcdef0.js", false},  // 17 digits
        {".0123456789abcdef.js", false},       // no stem
        {"0123456789abcdef.js", false},
        {"game.0123456789abcdef.", false},     // no extension
        {"game.0123456789abcdefjs", false},
        {"game.0123456789abcdeg.js", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isHashedName(c.name), c.hashed) << c.name;
}

TEST_F(WebRootFolder, HashedFilesAreImmutableForAYearThePageIsRevalidated)
{
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    const Response script = get(std::string("/play/") + scriptName);
    EXPECT_EQ(script.status, 200u);
    EXPECT_EQ(script.contentType, "text/javascript; charset=utf-8");
    // 31536000 seconds are 365 days. A hashed file can be kept that long because new content comes
    // under a new name.
    EXPECT_EQ(header(script, "Cache-Control"), "public, max-age=31536000, immutable");
    const Response wasm = get(std::string("/play/") + wasmName);
    EXPECT_EQ(wasm.contentType, "application/wasm");  // streaming compilation needs exactly this
    EXPECT_EQ(header(wasm, "Cache-Control"), "public, max-age=31536000, immutable");

    const Response page = get("/play");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    // The page keeps one address while its content changes, so a cache has to ask again each time;
    // the ETag checked next makes that a cheap 304.
    EXPECT_EQ(header(page, "Cache-Control"), "no-cache");
    EXPECT_FALSE(header(page, "ETag").empty());
    EXPECT_EQ(get("/play?from=home").status, 200u);
    // /play/ and /play/index.html lead to the one address of the page
    for (const char* other : {"/play/", "/play/index.html", "/play/?x=1"}) {
        const Response moved = get(other);
        EXPECT_EQ(moved.status, 301u) << other;
        // The query is dropped on the way: /play/?x=1 leads to plain /play.
        EXPECT_EQ(header(moved, "Location"), "/play") << other;
    }
}

TEST_F(WebRootFolder, CompressedWhereAcceptedAndWherePaysOnly)
{
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    struct Case {
        const char* acceptEncoding;
        bool gzip;
    };
    // gzip is used even where the client ranks br higher, and a bare * counts as accepting it. In
    // the last case the explicit gzip;q=0 outweighs the wildcard. The empty string stands for a
    // request without the header.
    const Case cases[] = {
        {"gzip", true}, {"gzip, deflate, br", true}, {"br;q=1, gzip;q=0.5", true}, {"*", true},
        {"", false}, {"identity", false}, {"br", false}, {"gzip;q=0", false}, {"*, gzip;q=0", false},
    };
    const std::string target = std::string("/play/") + scriptName;
    // The uncompressed form is the reference for the loop: compressed answers must unpack to it
    // and all others must equal it.
    const Response plain = get(target, "");
    for (const Case& c : cases) {
        const Response res = get(target, c.acceptEncoding);
        EXPECT_EQ(header(res, "Content-Encoding"), c.gzip ? "gzip" : "") << c.acceptEncoding;
        // Expected on the plain answers too: without it a shared cache could store one form and
        // hand it to a client that asked for the other.
        EXPECT_EQ(header(res, "Vary"), "Accept-Encoding") << c.acceptEncoding;
        if (c.gzip) {
            EXPECT_LT(res.body->size(), plain.body->size() / 4);
            EXPECT_EQ(gunzip(*res.body), *plain.body);
            EXPECT_NE(header(res, "ETag"), header(plain, "ETag")) << "each form has a validator of its own";
        } else {
            EXPECT_EQ(*res.body, *plain.body);
        }
    }
    // Bytes that do not shrink (an Ogg clip) are sent as they are, with no Vary to split caches.
    const Response clip = get(std::string("/play/") + clipName, "gzip");
    EXPECT_EQ(clip.contentType, "audio/ogg");
    EXPECT_EQ(header(clip, "Content-Encoding"), "");
    EXPECT_EQ(header(clip, "Vary"), "");
    // The same body object each time: compressed once at load, not per request.
    EXPECT_EQ(get(target, "gzip").body.get(), get(target, "gzip").body.get());
}

TEST_F(WebRootFolder, ValidatorsAnswer304WithTheHeadersAndNoBody)
{
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    for (const char* acceptEncoding : {"gzip", ""}) {
        const Response first = get("/play", acceptEncoding);
        Request again{http::verb::get, "/play", 11};
        again.set(http::field::host, "x");
        if (*acceptEncoding)
            again.set(http::field::accept_encoding, acceptEncoding);
        // The matching tag comes second, behind one that does not match, so the whole list has to
        // be searched and not just its first entry.
        again.set(http::field::if_none_match, "\"0000000000000000\", " + header(first, "ETag"));
        const Response res = handleRequest(service, again, "127.0.0.1");
        EXPECT_EQ(res.status, 304u) << acceptEncoding;
        // body is dereferenced here, so a 304 must still carry a body object, an empty one, and
        // not a null pointer.
        EXPECT_TRUE(res.body->empty());
        EXPECT_EQ(header(res, "ETag"), header(first, "ETag"));
        EXPECT_EQ(header(res, "Cache-Control"), "no-cache");
        // a validator of the other form does not match
        again.set(http::field::accept_encoding, *acceptEncoding ? "identity" : "gzip");
        // This relies on the page having a compressed copy: were both forms the same bytes with
        // one ETag, the answer would be 304 again.
        EXPECT_EQ(handleRequest(service, again, "127.0.0.1").status, 200u) << acceptEncoding;
    }
}

TEST_F(WebRootFolder, EveryFileCarriesThePolicyThatAllowsTheWasmAndNothingFromOutside)
{
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    for (const std::string& target : {std::string("/play"), std::string("/play/") + scriptName}) {
        const Response res = get(target);
        const std::string csp = header(res, "Content-Security-Policy");
        // The closing semicolon is part of the search, so any further source added to script-src
        // would fail the test.
        EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos) << csp;
        EXPECT_NE(csp.find("default-src 'self';"), std::string::npos) << csp;
        EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
        EXPECT_NE(csp.find("object-src 'none'"), std::string::npos) << csp;
        // The quotes matter in 'unsafe-eval': the policy holds 'wasm-unsafe-eval', which contains
        // the words but not the opening quote right before unsafe. Inline code is checked for
        // script-src only, so another directive may allow it.
        for (const char* loose : {"http:", "https:", "*", "'unsafe-eval'", "script-src 'self' 'unsafe-inline'"})
            EXPECT_EQ(csp.find(loose), std::string::npos) << loose << " in " << csp;
        EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    }
}

// The page's inline scripts run by their hashes, as the browser computes them (over the
// text with CR LF read as LF), and only the page's policy names them.
TEST_F(WebRootFolder, ThePagePolicyNamesExactlyItsInlineScripts)
{
    write("index.html", page("<script>alert('Hello, world.');</script>\n<script type=\"application/json\">{}</script>\n",
                             "<script>\r\ngo();\r</script>\n<!-- <script>notRun()</script> -->\n"));
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    const std::string pagePolicy = header(get("/play"), "Content-Security-Policy");
    const std::string filePolicy = header(get(std::string("/play/") + scriptName), "Content-Security-Policy");
    const auto sources = [](const std::string& policy) {
        const std::size_t at = policy.find("script-src ");
        return at == std::string::npos ? std::string() : policy.substr(at, policy.find(';', at) - at);
    };
    // the documented example's hash; "\ngo();\n" for the second
    EXPECT_EQ(sources(pagePolicy), "script-src 'self' 'wasm-unsafe-eval' 'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng=' "
                                   "'sha256-" + [] {
                                       const digest::Sha256 d = digest::sha256("\ngo();\n");
                                       return digest::base64(d.data(), d.size());
                                   }() + "'") << pagePolicy;
    EXPECT_EQ(sources(filePolicy), "script-src 'self' 'wasm-unsafe-eval'") << filePolicy;
    // the rest of the policy is the same for both
    std::string rest = pagePolicy;
    rest.replace(rest.find("script-src "), sources(pagePolicy).size(), sources(filePolicy));
    EXPECT_EQ(rest, filePolicy);
    // a page without inline scripts: the plain policy
    write("index.html", page());
    ASSERT_TRUE(load(error)) << error;
    EXPECT_EQ(header(get("/play"), "Content-Security-Policy"), std::string(playContentSecurityPolicy));
}

TEST_F(WebRootFolder, TheManifestAndItsIconsLetTheGameBeAddedToAHomeScreen)
{
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    // SetUp writes neither a manifest nor icons, so the links found in this page were added by the
    // loader.
    const std::string pagePlain = *get("/play", "").body;
    const std::string manifestName = linked(pagePlain, "manifest");
    ASSERT_TRUE(isHashedName(manifestName)) << pagePlain;
    EXPECT_TRUE(isHashedName(linked(pagePlain, "apple-touch-icon")));
    EXPECT_NE(pagePlain.find("<meta name=\"theme-color\""), std::string::npos);
    EXPECT_LT(pagePlain.find("rel=\"manifest\""), pagePlain.find("</head>"));

    const Response manifest = get("/play/" + manifestName);
    ASSERT_EQ(manifest.status, 200u);
    EXPECT_EQ(manifest.contentType, "application/manifest+json");
    EXPECT_EQ(header(manifest, "Cache-Control"), "public, max-age=31536000, immutable");
    // get() accepts gzip by default, so the manifest may arrive compressed. JSON text starts with
    // a brace and a gzip stream with byte 0x1f, which tells the two apart.
    const auto json = nlohmann::json::parse(manifest.body->find('{') == 0 ? *manifest.body : gunzip(*manifest.body));
    EXPECT_EQ(json.at("start_url"), "/play");
    EXPECT_EQ(json.at("scope"), "/play");
    EXPECT_EQ(json.at("display"), "standalone");
    EXPECT_FALSE(json.at("name").get<std::string>().empty());
    EXPECT_FALSE(json.at("short_name").get<std::string>().empty());
    // Installable: PNG icons of 192 and 512 pixels, each answering as what it says it is.
    std::set<std::string> sizes;
    for (const auto& icon : json.at("icons")) {
        const std::string src = icon.at("src");
        ASSERT_TRUE(src.starts_with("/play/")) << src;
        // Asked for without compression, since the image bytes are read directly below.
        const Response res = get(src, "");
        ASSERT_EQ(res.status, 200u) << src;
        EXPECT_EQ(res.contentType, icon.at("type").get<std::string>()) << src;
        EXPECT_EQ(header(res, "Cache-Control"), "public, max-age=31536000, immutable");
        if (icon.at("type") == "image/png") {
            const std::string& png = *res.body;
            // A PNG has 8 bytes of signature, then 4 of chunk length and 4 of chunk type, so the
            // width is at 16 and the height at 20. Reading both needs bytes 16 to 23.
            ASSERT_GT(png.size(), 24u);
            ASSERT_EQ(png.substr(1, 3), "PNG");
            // PNG numbers are big-endian. The casts stop sign extension: 192 is stored as 00 00 00
            // C0, and C0 taken as a signed char would be -64.
            auto be32 = [&png](std::size_t at) {
                return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16)
                     | (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
            };
            // Compares the size in the image itself with the manifest's claim, for instance
            // "192x192".
            EXPECT_EQ(std::to_string(be32(16)) + "x" + std::to_string(be32(20)), icon.at("sizes")) << src;
        } else {
            EXPECT_NE(res.body->find("<svg"), std::string::npos);
        }
        sizes.insert(icon.at("sizes").get<std::string>());
    }
    EXPECT_TRUE(sizes.contains("192x192") && sizes.contains("512x512"));
}

TEST_F(WebRootFolder, APageWithAManifestOfItsOwnKeepsIt)
{
    write("app.0123456789abcdef.webmanifest", "{}");
    // The link goes in through extraHead and names a file written just above; the loader refuses a
    // page that refers to a file the root lacks.
    write("index.html", page("<link rel=\"manifest\" href=\"/play/app.0123456789abcdef.webmanifest\">\n"));
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    const std::string pagePlain = *get("/play", "").body;
    EXPECT_EQ(linked(pagePlain, "manifest"), "app.0123456789abcdef.webmanifest");
    // The first and the last occurrence are at the same place, so no second manifest link was
    // added.
    EXPECT_EQ(pagePlain.find("rel=\"manifest\""), pagePlain.rfind("rel=\"manifest\""));
    // A page that brings its own manifest gets no icon links either.
    EXPECT_EQ(pagePlain.find("rel=\"icon\""), std::string::npos);
}

TEST_F(WebRootFolder, APageWithAnIconOfItsOwnKeepsItAndGetsTheManifest)
{
    // Only the icon is the page's own here, so the manifest is still added and no second icon link
    // is.
    write("index.html", page("<link rel=\"icon\" href=\"data:,\">\n"));
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    const std::string pagePlain = *get("/play", "").body;
    EXPECT_TRUE(isHashedName(linked(pagePlain, "manifest"))) << pagePlain;
    EXPECT_EQ(pagePlain.find("rel=\"icon\""), pagePlain.rfind("rel=\"icon\"")) << pagePlain;
}

TEST_F(WebRootFolder, PathsThatTryToLeaveTheFolderFindNothing)
{
    // Placed beside the root, so ../secret.txt names a file that really exists and a path that got
    // out would return its text.
    std::ofstream(dir + "/secret.txt") << "outside";
    std::string error;
    ASSERT_TRUE(load(error)) << error;
    // The %-forms stand for a dot (2e), a slash (2f), a backslash (5c), the letter i (69) and a
    // zero byte (00). Names are not decoded or normalised into a match: /play/%69ndex.html is 404,
    // while /play/index.html is a redirect. A slash after a real file name finds nothing either.
    const char* targets[] = {
        "/play/../secret.txt",        "/play/%2e%2e/secret.txt",  "/play/%2E%2E%2Fsecret.txt",
        "/play/..%2fsecret.txt",      "/play/..%5csecret.txt",    "/play//etc/passwd",
        "/play/./index.html",         "/play/%69ndex.html",       "/play/game.0123456789abcdef.js/",
        "/play/game.0123456789abcdef.js%00.png", "/play/webroot/index.html", "/play/.",
        "/play/..",                   "/play/\\..\\secret.txt",
    };
    for (const char* target : targets) {
        const Response res = get(target);
        EXPECT_EQ(res.status, 404u) << target;
        EXPECT_EQ(res.body->find("outside"), std::string::npos) << target;
        EXPECT_EQ(res.contentType, "text/html; charset=utf-8") << target;
        EXPECT_NE(res.body->find("Not found"), std::string::npos) << target;
    }
}

TEST_F(WebRootFolder, WhatTheFolderMayHold)
{
    struct Case {
        const char* what;
        std::function<void(WebRootFolder&)> make;
        const char* reason;  // in the error; empty: it loads
    };
    const std::string scriptTag = std::string("<script src=\"/play/") + scriptName + "\"></script>";
    const Case cases[] = {
        {"references relative to /play", [&](WebRootFolder& f) {
             f.write("index.html", page("<link rel=\"stylesheet\" href=\"./play/look.0123456789abcdef.css\">\n",
                                        "<img src=\"play/right.00112233aabbccdd.ogg?v=1#x\"><a href=\"https://elsewhere.example/\">link</a>\n"));
             f.write("look.0123456789abcdef.css", "body{}");
         }, ""},
        {"a data block and data: images", [](WebRootFolder& f) {
             f.write("index.html", page("<script type=\"application/json\">{\"a\":1}</script>\n", "<img src=\"data:image/png;base64,AA==\">\n"));
         }, ""},
        {"an unquoted reference", [](WebRootFolder& f) {
             f.write("index.html", page("<script src=play/game.0123456789abcdef.js></script>\n"));
         }, ""},
        {"an unfinished tag at the end", [](WebRootFolder& f) { f.write("index.html", page() + "<script src=\"play/x"); }, "lacks"},
        {"an unfinished script at the end", [](WebRootFolder& f) { f.write("index.html", page() + "<script>go("); }, "without its end tag"},
        {"an unfinished comment", [](WebRootFolder& f) { f.write("index.html", page() + "<!-- <script>go()</script>"); }, ""},
        {"no page", [](WebRootFolder& f) { fs::remove(f.root + "/index.html"); }, "no index.html"},
        {"a symbolic link to a file outside", [](WebRootFolder& f) {
             std::ofstream(f.dir + "/secret.txt") << "outside";
             fs::create_symlink(f.dir + "/secret.txt", f.root + "/secret.0123456789abcdef.txt");
         }, "symbolic link"},
        {"a symbolic link to a folder", [](WebRootFolder& f) { fs::create_directory_symlink("/etc", f.root + "/etc"); }, "symbolic link"},
        {"a subfolder", [](WebRootFolder& f) { fs::create_directory(f.root + "/clips"); }, "is a folder"},
        {"a hidden file", [](WebRootFolder& f) { f.write(".htaccess", "x"); }, "not served"},
        {"a name with a space", [](WebRootFolder& f) { f.write("my file.js", "x"); }, "not served"},
        {"a name with a percent sign", [](WebRootFolder& f) { f.write("a%2e.js", "x"); }, "not served"},
        {"a named pipe", [](WebRootFolder& f) { ASSERT_EQ(mkfifo((f.root + "/pipe.0123456789abcdef.js").c_str(), 0600), 0); }, "not a regular file"},
        {"an inline script", [](WebRootFolder& f) { f.write("index.html", page("<script>\nalert(1)\n</script>\n")); }, ""},
        {"an inline module", [](WebRootFolder& f) { f.write("index.html", page("<SCRIPT type=module>import('x')</SCRIPT>\n")); }, ""},
        {"an inline script with a NUL byte", [](WebRootFolder& f) {
             f.write("index.html", page(std::string("<script>go(\0)</script>\n", 22)));
         }, "NUL byte"},
        {"more inline scripts than the policy names", [](WebRootFolder& f) {
             std::string scripts;
             for (std::size_t i = 0; i <= maxInlineScripts; ++i)
                 scripts += "<script>go(" + std::to_string(i) + ")</script>\n";
             f.write("index.html", page(scripts));
         }, "inline scripts"},
        {"an inline handler", [](WebRootFolder& f) { f.write("index.html", page("", "<body onload=\"go()\">\n")); }, "inline event handler"},
        {"a script from outside", [](WebRootFolder& f) { f.write("index.html", page("<script src=\"https://cdn.example/x.js\"></script>\n")); }, "from outside"},
        {"a protocol-relative script", [](WebRootFolder& f) { f.write("index.html", page("<script src=\"//cdn.example/x.js\"></script>\n")); }, "from outside"},
        {"a file outside /play/", [](WebRootFolder& f) { f.write("index.html", page("<link rel=\"icon\" href=\"/favicon.ico\">\n")); }, "not a file under /play/"},
        {"a name relative to /play, so outside /play/", [](WebRootFolder& f) { f.write("index.html", page("<script src=\"game.0123456789abcdef.js\"></script>\n")); }, "not a file under /play/"},
        {"a way out through ..", [](WebRootFolder& f) { f.write("index.html", page("<script src=\"play/../play/game.0123456789abcdef.js\"></script>\n")); }, "not a file under /play/"},
        {"a file the root lacks", [](WebRootFolder& f) { f.write("index.html", page("<script src=\"play/gone.0123456789abcdef.js\"></script>\n")); }, "lacks"},
        {"a file in a subfolder", [](WebRootFolder& f) { f.write("index.html", page("<script src=\"/play/js/x.js\"></script>\n")); }, "flat folder"},
        {"a name of the service's own", [](WebRootFolder& f) {
             // the icon's hashed name is fixed by its bytes: take it from a loaded root
             std::string error;
             ASSERT_TRUE(f.load(error)) << error;
             for (const auto& [name, file] : f.service.web->files)
                 if (name.starts_with("icon-192."))
                     f.write(name, "x");
         }, "of the service's own"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        c.make(*this);
        WebRoot loaded;
        std::string error;
        const bool ok = loadWebRoot(root, generousBytes, loaded, error);
        if (*c.reason == '\0') {
            EXPECT_TRUE(ok) << c.what << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
            EXPECT_NE(error.find(root), std::string::npos) << c.what << ": " << error;
        }
    }
}

TEST_F(WebRootFolder, TheBoundOnWhatTheFolderHolds)
{
    std::size_t total = 0;
    for (const auto& entry : fs::directory_iterator(root))
        total += entry.file_size();
    std::string error;
    EXPECT_TRUE(load(error, total)) << error;  // exactly at the bound
    EXPECT_LE(service.web->readBytes, total);
    // One byte less than the files hold is refused, so together with the load above the bound is
    // exact and inclusive.
    EXPECT_FALSE(load(error, total - 1));
    EXPECT_NE(error.find("more than " + std::to_string(total - 1) + " bytes"), std::string::npos) << error;
    EXPECT_NE(error.find("--web-root-max-mib"), std::string::npos) << error;

    // What is held (each body, its compressed copy, the added files) stays within twice the
    // bound plus the service's own few files.
    ASSERT_TRUE(load(error, total)) << error;
    std::size_t held = 0;
    // gzip is null for a file kept in plain form only, such as the clip, which then counts once
    // with its 3004 bytes.
    for (const auto& [name, file] : service.web->files)
        held += file.plain->size() + (file.gzip ? file.gzip->size() : 0);
    EXPECT_EQ(held, service.web->heldBytes);
    EXPECT_LT(held, 2 * total + 16384);

    // A big file is refused before it is read: a sparse file of 4 GiB.
    {
        // Seeking to 2^32 - 1 and writing one byte gives a length of 4294967296 with almost
        // nothing stored on disk. A size cut to 32 bits would come out as 0 and pass. The
        // enclosing block closes the stream, so the full length is there before load.
        std::ofstream big(root + "/big.0123456789abcdef.data", std::ios::binary);
        big.seekp((std::streamoff{1} << 32) - 1);
        big.put('\0');
    }
    // Shifting by 20 turns MiB into bytes: 32 MiB are 33554432. The message gives this bound in
    // MiB, whereas total - 1 above was reported in bytes.
    EXPECT_FALSE(load(error, std::size_t{defaultWebRootMaxMiB} << 20));
    EXPECT_NE(error.find("more than 32 MiB"), std::string::npos) << error;
    // The big file has to go first, or the next load could fail for its size and not for the
    // number of files.
    fs::remove(root + "/big.0123456789abcdef.data");

    // These files alone reach the limit, and the four from SetUp take the folder past it. They
    // hold one byte each, so it is the count that grows and hardly the size.
    for (std::size_t i = 0; i < maxWebRootFiles; ++i)
        write("f" + std::to_string(i) + ".0123456789abcdef.txt", "x");
    EXPECT_FALSE(load(error));
    EXPECT_NE(error.find("more than " + std::to_string(maxWebRootFiles) + " files"), std::string::npos) << error;
}

TEST(WebRootMissing, PlayAnswersAPageThatSaysTheGameIsNotInstalled)
{
    Service service;  // no web root
    // With no root every address below /play gets the same 404 page, including /play/ and
    // /play/index.html, which redirect once a game is loaded.
    for (const char* target : {"/play", "/play/", "/play/index.html", "/play/game.0123456789abcdef.js"}) {
        Request r{http::verb::get, target, 11};
        r.set(http::field::host, "x");
        const Response res = handleRequest(service, r, "127.0.0.1");
        EXPECT_EQ(res.status, 404u) << target;
        EXPECT_EQ(res.contentType, "text/html; charset=utf-8");
        EXPECT_NE(res.body->find("Browser game not installed"), std::string::npos) << *res.body;
        EXPECT_NE(res.body->find("--web-root"), std::string::npos);
        // Searches the list itself because header() returns "" for a missing header as well as for
        // an empty one.
        EXPECT_EQ(res.headers.end(), std::find_if(res.headers.begin(), res.headers.end(),
                                                  [](const auto& h) { return h.first == "Cache-Control"; }))
            << "not cached: the operator may install the game";
    }
}

TEST(WebRootMissing, AFolderThatIsNotThereIsAnError)
{
    WebRoot loaded;
    std::string error;
    // Loading has to report the failure through its return value and error, with the path in the
    // text, and not by throwing.
    EXPECT_FALSE(loadWebRoot("/nonexistent/sumsprint-web", generousBytes, loaded, error));
    EXPECT_NE(error.find("/nonexistent/sumsprint-web"), std::string::npos) << error;
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
