// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/site/webroot.h"

#include "protocol/digest.h"
#include "server/http/compress.h"
#include "server/http/query.h"
#include "server/site/site.h"

#include <boost/beast/http/field.hpp>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace server {

namespace embedded {  // written from packaging/icons by server/site/embed.cmake
// Loads a folder with a web build of the game into memory and answers requests from that copy.
// loadWebRoot lists and reads the folder, checks what the page refers to, adds the embedded icons
// and a manifest, and prepares every file with its tags and, where worthwhile, a gzip copy. The
// caller's WebRoot is replaced only once all of this has succeeded. answerPlay then finds a file
// by name, and fileAnswer picks gzip or plain and 200 or 304. Requests don't read the folder, so a
// change in it shows only after another load.
extern const std::string_view iconSvg;
extern const std::string_view icon192Png;
extern const std::string_view icon512Png;
}  // namespace embedded

namespace {

namespace http = boost::beast::http;

constexpr std::size_t bytesPerMiB = std::size_t{1} << 20;
// A compressed copy is kept when it saves at least a tenth.
constexpr std::size_t keptCompressedTenths = 9;
constexpr std::string_view themeColour = "#000000";  // the game's background

struct Type {
    std::string_view extension;
    std::string_view contentType;
};
constexpr Type contentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"wav", "audio/wav"},
    {"txt", "text/plain; charset=utf-8"},
};
constexpr std::string_view otherContentType = "application/octet-stream";

std::string_view contentTypeOf(std::string_view name)
{
    // The last dot decides, so "game.min.js" is served as js. The comparison is case-sensitive:
    // "A.PNG" gets the fallback type, as does a name without a dot.
    const std::size_t dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    for (const Type& t : contentTypes)
        if (t.extension == extension)
            return t.contentType;
    return otherContentType;
}

// Names that pass need no escaping in a path, a message or markup, since slashes, quotes, spaces
// and '%' are all excluded. The ranges are spelled out so that the locale has no influence.
bool plainName(std::string_view name)
{
    if (name.empty() || name.size() > maxWebNameBytes || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
            || c == '_';
    });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded to lower case; a prefix with a capital letter in it would never match.
bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i])
            return false;
    return true;
}

std::size_t findNoCase(std::string_view text, std::string_view lowerNeedle, std::size_t from = 0)
{
    // The bound is written as a sum because text.size() - lowerNeedle.size() would wrap around for
    // a text shorter than the needle.
    for (std::size_t i = from; i + lowerNeedle.size() <= text.size(); ++i)
        if (startsWithNoCase(text.substr(i), lowerNeedle))
            return i;
    return std::string_view::npos;
}

// ---- reading the folder

struct Descriptor {
    // Owned by this struct and closed when it leaves scope, which covers each early return of the
    // readers; a negative value means there is nothing to close.
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct Listing {
    DIR* dir = nullptr;
    ~Listing()
    {
        if (dir)
            closedir(dir);
    }
};

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// One regular file of the folder, read whole: `size` bytes, as listed.
bool readEntry(int folderFd, const std::string& name, std::size_t size, std::string& out, std::string& error)
{
    // The entry may have been replaced since it was listed. O_NOFOLLOW refuses a symbolic link put
    // in its place, and O_NONBLOCK keeps the open from hanging on a FIFO, which the check for a
    // regular file then turns away. fstat looks at the opened file itself, not at its name again.
    Descriptor file{openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        error = quoted(name) + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = quoted(name) + " is not a regular file";
        return false;
    }
    out.resize(size + 1);  // one byte more: a file that grew since it was listed shows
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = read(file.fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = quoted(name) + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        have += static_cast<std::size_t>(n);
        // A full buffer means the file has grown. Listed at 10 bytes, it gets a buffer of 11:
        // reading 11 shows growth, 7 shows it was cut, and both fail the comparison with size
        // below. Stopping here also bounds the reading of a file that keeps growing.
        if (have == out.size())
            break;
    }
    if (have != size) {
        error = quoted(name) + " changed while it was read";
        return false;
    }
    out.resize(have);
    return true;
}

// Every entry of the folder, refused unless a regular file with a plain name; the sizes
// are bounded before anything is read.
bool readFolder(const std::string& folder, std::size_t maxBytes, std::map<std::string, std::string>& files,
                std::size_t& total, std::string& error)
{
    Descriptor folderFd{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folderFd.fd < 0) {
        error = std::string("cannot open the folder: ") + std::strerror(errno);
        return false;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate; folderFd stays open for the fstatat and openat calls. A failed dup passes -1 on
    // and ends in the same error.
    Listing listing{fdopendir(dup(folderFd.fd))};
    if (!listing.dir) {
        error = std::string("cannot list the folder: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::pair<std::string, std::size_t>> listed;  // name, size
    total = 0;
    while (const dirent* entry = readdir(listing.dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (!plainName(name)) {
            error = "it holds " + quoted(name.substr(0, maxWebNameBytes))
                  + ", a name that is not served (up to 128 letters, digits, '.', '-' and '_', not starting with '.')";
            return false;
        }
        struct stat st {};
        // Without AT_SYMLINK_NOFOLLOW the link's target would be examined and the test for
        // symbolic links below could never hold.
        if (fstatat(folderFd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error = quoted(name) + " cannot be read: " + std::strerror(errno);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            error = quoted(name) + " is a symbolic link; the web root holds its files themselves";
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            error = quoted(name) + " is a folder; the web root is one flat folder";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = quoted(name) + " is not a regular file";
            return false;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // total never exceeds maxBytes, so the subtraction can't wrap, whereas total + size might
        // overflow. With a limit of 100 and 90 already counted, a file of 10 bytes passes and one
        // of 11 is refused.
        if (size > maxBytes - total) {
            error = "its files hold more than "
                  + (maxBytes % bytesPerMiB == 0 ? std::to_string(maxBytes / bytesPerMiB) + " MiB"
                                                 : std::to_string(maxBytes) + " bytes")
                  + " (the limit is --web-root-max-mib)";
            return false;
        }
        total += static_cast<std::size_t>(size);
        listed.emplace_back(name, static_cast<std::size_t>(size));
        if (listed.size() > maxWebRootFiles) {
            error = "it holds more than " + std::to_string(maxWebRootFiles) + " files";
            return false;
        }
    }
    // Reading starts only after the whole folder has passed, so the memory needed is known to be
    // within the limit. readEntry holds each file to the size counted above.
    for (const auto& [name, size] : listed) {
        std::string bytes;
        if (!readEntry(folderFd.fd, name, size, bytes, error))
            return false;
        files.emplace(name, std::move(bytes));
    }
    return true;
}

// ---- the page

// The file a reference of the page names (resolved against the page's address, /play),
// or why it names none of the web root.
bool referencedName(std::string_view ref, std::string& name, std::string& why)
{
    // The query and fragment don't select a file: "app.js?v=2" is looked up as "app.js", and
    // "#top" leaves nothing. True with an empty name means there is no file to look for; false
    // comes with the reason in why.
    ref = ref.substr(0, ref.find_first_of("?#"));
    name.clear();
    if (ref.empty())
        return true;  // the page itself, or a place in it
    const std::size_t colon = ref.find(':');
    if ((colon != std::string_view::npos && ref.find('/') > colon) || ref.starts_with("//")) {
        const std::string_view scheme = ref.substr(0, colon);
        if (scheme == "data" || scheme == "blob")
            return true;
        why = "loads " + quoted(ref) + " from outside, which the page's policy blocks";
        return false;
    }
    // The page's address has no trailing slash, so its last segment is dropped when a reference is
    // resolved: "play/app.js" becomes "/play/app.js", but "app.js" becomes "/app.js".
    std::string path = ref.starts_with("/") ? std::string() : "/";  // relative to /play: from /
    std::string_view rest = ref;
    while (rest.starts_with("./"))
        rest.remove_prefix(2);
    path += rest;
    // Dot segments are not resolved here, so a path holding "/." is refused outright. That covers
    // "/../" as well as names starting with a dot, which readFolder doesn't admit either.
    if (!path.starts_with(playFilesPrefix) || path.find("/.") != std::string::npos) {
        why = "loads " + quoted(ref) + ", which is not a file under " + std::string(playFilesPrefix);
        return false;
    }
    name = path.substr(playFilesPrefix.size());
    if (name.find('/') != std::string::npos) {
        why = "loads " + quoted(ref) + ", which is not a file of the web root (it is one flat folder)";
        return false;
    }
    return true;
}

struct Attribute {
    std::string name;  // lower case
    std::string value;
};

// The attributes of the tag whose name ends at `at`; `at` is left past its '>'.
std::vector<Attribute> readAttributes(std::string_view page, std::size_t& at)
{
    std::vector<Attribute> attributes;
    // A '/' between attributes separates them like white space, which handles "<br/>" and
    // "<img/src=x>".
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/'; };
    while (at < page.size() && page[at] != '>') {
        if (isSpace(page[at])) {
            ++at;
            continue;
        }
        Attribute a;
        while (at < page.size() && !isSpace(page[at]) && page[at] != '=' && page[at] != '>')
            a.name += lower(page[at++]);
        // White space may stand between a name and its '=', but a '/' ends the attribute there,
        // leaving it without a value.
        while (at < page.size() && isSpace(page[at]) && page[at] != '/')
            ++at;
        if (at < page.size() && page[at] == '=') {
            ++at;
            while (at < page.size() && (page[at] == ' ' || page[at] == '\t' || page[at] == '\n' || page[at] == '\r'))
                ++at;
            if (at < page.size() && (page[at] == '"' || page[at] == '\'')) {
                const char quote = page[at++];
                // A '>' inside quotes belongs to the value and doesn't end the tag. If the closing
                // quote is missing, the value runs to the end of the page and at lands one past
                // it, which the loop conditions tolerate and the final min corrects.
                const std::size_t end = std::min(page.find(quote, at), page.size());
                a.value = std::string(page.substr(at, end - at));
                at = end + 1;
            } else {  // unquoted: up to white space or the tag's end ('/' belongs to the value)
                while (at < page.size() && (!isSpace(page[at]) || page[at] == '/') && page[at] != '>')
                    a.value += page[at++];
            }
        }
        attributes.push_back(std::move(a));
    }
    at = std::min(at + 1, page.size());  // past the '>', or at the end of an unfinished tag
    return attributes;
}

// When an attribute is repeated the first one counts, as in browsers. The pointer leads into the
// vector and is valid only as long as that is unchanged.
const Attribute* attribute(const std::vector<Attribute>& attributes, std::string_view name)
{
    for (const Attribute& a : attributes)
        if (a.name == name)
            return &a;
    return nullptr;
}

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
}

// Whether a script element of this type runs (a data block does not).
bool runsAsScript(const Attribute* type)
{
    // A missing or empty type means an ordinary script in HTML.
    if (!type || type->value.empty())
        return true;
    std::string t;
    for (char c : type->value)
        t += lower(c);
    return t == "module" || t == "text/javascript" || t == "application/javascript";
}

// The source expression that lets an inline script run: the SHA-256 of its text as the
// browser hashes it, after the parser has turned CR LF and lone CR into LF.
std::string scriptHashSource(std::string_view text)
{
    std::string normal;
    normal.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r')
            normal.push_back(text[i]);
        else if (i + 1 >= text.size() || text[i + 1] != '\n')
            normal.push_back('\n');
    }
    const digest::Sha256 d = digest::sha256(normal);
    return "'sha256-" + digest::base64(d.data(), d.size()) + "'";
}

// Checks what the page loads: every file in `names`, nothing from outside, no inline
// event handler (the page's policy blocks them). Each inline script's hash source joins
// `scriptSources`, for the page's policy to allow exactly those.
bool checkPage(std::string_view page, const std::map<std::string, std::string>& files, std::string& error,
               std::vector<std::string>& scriptSources)
{
    std::size_t at = 0;
    while ((at = page.find('<', at)) != std::string_view::npos) {
        if (page.substr(at, 4) == "<!--") {
            at = std::min(page.find("-->", at + 4), page.size());
            continue;
        }
        ++at;
        if (at >= page.size() || !std::isalpha(static_cast<unsigned char>(page[at])))
            continue;  // an end tag, a doctype, or text
        std::string tag;
        while (at < page.size() && std::isalnum(static_cast<unsigned char>(page[at])))
            tag += lower(page[at++]);
        const std::vector<Attribute> attributes = readAttributes(page, at);
        for (const Attribute& a : attributes) {
            if (a.name.starts_with("on")) {
                error = "index.html has an inline event handler (" + a.name + "), which the page's policy blocks";
                return false;
            }
            if (a.name != "src" && !(a.name == "href" && tag == "link"))
                continue;
            std::string name, why;
            if (!referencedName(a.value, name, why)) {
                error = "index.html " + why;
                return false;
            }
            if (!name.empty() && !files.contains(name)) {
                error = "index.html loads " + quoted(name) + ", which the web root lacks";
                return false;
            }
        }
        if (tag == "script" || tag == "style") {
            const std::size_t end = std::min(findNoCase(page, "</" + tag, at), page.size());
            if (tag == "script" && !attribute(attributes, "src") && runsAsScript(attribute(attributes, "type"))
                && !isBlank(page.substr(at, end - at))) {
                const std::string_view text = page.substr(at, end - at);
                if (end == page.size()) {
                    error = "index.html has an inline script without its end tag";
                    return false;
                }
                if (text.find('\0') != std::string_view::npos) {
                    error = "index.html has an inline script with a NUL byte, which its hash would not name";
                    return false;
                }
                if (scriptSources.size() >= maxInlineScripts) {
                    error = "index.html has more than " + std::to_string(maxInlineScripts) + " inline scripts";
                    return false;
                }
                scriptSources.push_back(scriptHashSource(text));
            }
            at = end;
        }
    }
    return true;
}

// ---- the manifest and its icons

std::string hashedName(std::string_view stem, std::string_view extension, std::string_view body)
{
    // The digest ties the name to the content, so a changed body gets a new address and the old
    // one can be cached for good. The shape has to stay what isHashedName recognises, or these
    // files would lose their immutable caching.
    return std::string(stem) + "." + digest::sha1Hex(body).substr(0, webHashDigits) + "." + std::string(extension);
}

struct AppFile {
    std::string name;
    std::string body;
};

// Kept as two parts because a page with an icon of its own still receives the manifest lines.
struct HeadLines {
    std::string manifest;  // the manifest, the touch icon and the theme colour
    std::string icon;
};

// The icons, the manifest naming them, and the head lines that name both.
std::vector<AppFile> appFiles(HeadLines& links)
{
    std::vector<AppFile> out;
    // The order matters: the manifest and the head lines refer to these entries by index, 0 for
    // the 192-pixel icon, 1 for the 512-pixel one and 2 for the SVG.
    out.push_back({hashedName("icon-192", "png", embedded::icon192Png), std::string(embedded::icon192Png)});
    out.push_back({hashedName("icon-512", "png", embedded::icon512Png), std::string(embedded::icon512Png)});
    out.push_back({hashedName("icon", "svg", embedded::iconSvg), std::string(embedded::iconSvg)});
    const std::string at(playFilesPrefix);
    const std::string page(playPath);
    std::string manifest = "{\n"
                           "  \"name\": \"Brindle's SumSprint\",\n"
                           "  \"short_name\": \"SumSprint\",\n"
                           "  \"description\": \"Mental arithmetic against the clock: twenty exercises, sixteen tiles to pick from.\",\n"
                           "  \"lang\": \"en\",\n"
                           "  \"id\": \"" + page + "\",\n"
                           "  \"start_url\": \"" + page + "\",\n"
                           "  \"scope\": \"" + page + "\",\n"
                           "  \"display\": \"standalone\",\n"
                           "  \"background_color\": \"" + std::string(themeColour) + "\",\n"
                           "  \"theme_color\": \"" + std::string(themeColour) + "\",\n"
                           "  \"icons\": [\n"
                           "    {\"src\": \"" + at + out[0].name + "\", \"sizes\": \"192x192\", \"type\": \"image/png\"},\n"
                           "    {\"src\": \"" + at + out[1].name + "\", \"sizes\": \"512x512\", \"type\": \"image/png\"},\n"
                           "    {\"src\": \"" + at + out[2].name + "\", \"sizes\": \"any\", \"type\": \"image/svg+xml\"}\n"
                           "  ]\n"
                           "}\n";
    // The manifest comes last because its text contains the icons' hashed names; a changed icon
    // thus renames the manifest too. Braced initialisers are evaluated left to right, so the name
    // is computed before the text is moved away.
    out.push_back({hashedName("manifest", "webmanifest", manifest), std::move(manifest)});
    links.manifest = "<link rel=\"manifest\" href=\"" + at + out[3].name + "\">\n"
                     "<link rel=\"apple-touch-icon\" href=\"" + at + out[0].name + "\">\n"
                     "<meta name=\"theme-color\" content=\"" + std::string(themeColour) + "\">\n";
    links.icon = "<link rel=\"icon\" href=\"" + at + out[2].name + "\" type=\"image/svg+xml\">\n";
    return out;
}

// The lines go before </head>, unless the page links a manifest (or an icon) of its own.
void addHeadLines(std::string& page, const HeadLines& links)
{
    const std::size_t end = findNoCase(page, "</head");
    // A page with its own manifest gets none of the lines, not even the touch icon or the theme
    // colour. A page without "</head" is left as it is.
    if (end == std::string::npos || findNoCase(page, "rel=\"manifest\"") != std::string::npos)
        return;
    page.insert(end, findNoCase(page, "rel=\"icon\"") == std::string::npos ? links.manifest + links.icon : links.manifest);
}

WebFile webFile(std::string_view name, std::string body)
{
    WebFile f;
    f.contentType = contentTypeOf(name);
    f.immutable = isHashedName(name);
    if (body.size() >= minCompressBytes) {
        std::optional<std::string> gz = gzipCompress(body);
        // Multiplying both sides avoids fractions: for a body of 1000 bytes a copy of 900 is kept
        // (9000 <= 9000) and one of 901 is dropped. A failed compression simply leaves the file
        // with its plain form.
        if (gz && gz->size() * 10 <= body.size() * keptCompressedTenths) {
            // A strong tag stands for exact bytes, so the gzip copy has its own. Both tags are
            // computed before their strings are moved into shared storage.
            f.gzipTag = entityTag(*gz);
            f.gzip = std::make_shared<const std::string>(std::move(*gz));
        }
    }
    f.plainTag = entityTag(body);
    f.plain = std::make_shared<const std::string>(std::move(body));
    return f;
}

// ---- answers

std::string acceptEncoding(const Request& req)
{
    std::string joined;
    // The header may be sent several times, which HTTP treats as one comma-separated list, so the
    // values are joined before they are judged.
    const auto [first, last] = req.equal_range(http::field::accept_encoding);
    for (auto it = first; it != last; ++it) {
        if (!joined.empty())
            joined += ',';
        joined += it->value();
        if (joined.size() > maxAcceptEncodingBytes)
            break;  // refused by acceptsGzip
    }
    return joined;
}

Response redirectToPage()
{
    // Built once and shared by all redirects.
    static const auto body = std::make_shared<const std::string>(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Moved</title>\n</head>\n"
        "<body>\n<p>The browser game is at <a href=\"/play\">/play</a>.</p>\n</body>\n</html>\n");
    Response res;
    res.status = 301;
    res.contentType = sitePageContentType;
    res.body = body;
    res.headers.emplace_back("Location", std::string(playPath));
    res.headers.emplace_back("Cache-Control", "max-age=86400");
    return res;
}

Response fileAnswer(const WebFile& file, const Request& req, const std::string& policy)
{
    const bool gzipped = file.gzip && acceptsGzip(acceptEncoding(req));
    const std::string& tag = gzipped ? file.gzipTag : file.plainTag;
    const auto match = req.find(http::field::if_none_match);
    const bool holds = match != req.end() && tagMatches(match->value(), tag);
    static const auto nothing = std::make_shared<const std::string>();
    Response res;
    res.status = holds ? 304 : 200;
    res.contentType = file.contentType;
    res.body = holds ? nothing : gzipped ? file.gzip : file.plain;
    if (gzipped && !holds)
        res.headers.emplace_back("Content-Encoding", "gzip");
    if (file.gzip)
        res.headers.emplace_back("Vary", "Accept-Encoding");
    res.headers.emplace_back("ETag", tag);
    res.headers.emplace_back("Cache-Control",
                             std::string(file.immutable ? immutableCacheControl : revalidatedCacheControl));
    res.headers.emplace_back("Content-Security-Policy", policy);
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Referrer-Policy", "no-referrer");
    res.headers.emplace_back("X-Frame-Options", "DENY");
    return res;
}

}  // namespace

std::string pagePolicyWith(const std::vector<std::string>& scriptSources)
{
    std::string policy(playContentSecurityPolicy);
    const std::string_view scripts = "script-src 'self' 'wasm-unsafe-eval'";
    std::string sources;
    for (const std::string& source : scriptSources)
        sources += " " + source;
    policy.insert(policy.find(scripts) + scripts.size(), sources);
    return policy;
}

bool isHashedName(std::string_view name)
{
    // The smallest match has one character, a dot, the digest, a dot and an extension. Were
    // webHashDigits 8, "a.01234567.js" would have its last dot at 10, exactly 8 + 2. The bound
    // also keeps the subtraction below from wrapping.
    const std::size_t lastDot = name.rfind('.');
    if (lastDot == std::string_view::npos || lastDot + 1 == name.size() || lastDot < webHashDigits + 2)
        return false;
    const std::size_t hashAt = lastDot - webHashDigits;
    if (name[hashAt - 1] != '.')
        return false;
    const std::string_view hash = name.substr(hashAt, webHashDigits);
    // Only the shape is tested, not whether the digits fit the content. A file of the folder named
    // this way is cached as immutable, so its name must change whenever its content does.
    return std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isPlayPath(std::string_view path) { return path == playPath || path.starts_with(playFilesPrefix); }

bool loadWebRoot(const std::string& folder, std::size_t maxBytes, WebRoot& out, std::string& error)
{
    std::map<std::string, std::string> files;
    std::size_t total = 0;
    const std::string where = "web root " + folder + ": ";
    if (!readFolder(folder, maxBytes, files, total, error)) {
        error = where + error;
        return false;
    }
    const auto page = files.find(std::string(webPageName));
    if (page == files.end()) {
        error = where + "it has no " + std::string(webPageName);
        return false;
    }
    std::vector<std::string> scriptSources;
    if (!checkPage(page->second, files, error, scriptSources)) {
        error = where + error;
        return false;
    }
    HeadLines links;
    for (AppFile& f : appFiles(links)) {
        if (!files.emplace(f.name, std::move(f.body)).second) {
            error = where + "it holds " + quoted(f.name) + ", a name of the service's own";
            return false;
        }
    }
    addHeadLines(page->second, links);

    WebRoot root;
    root.folder = folder;
    root.readBytes = total;
    root.filePolicy = playContentSecurityPolicy;
    root.pagePolicy = pagePolicyWith(scriptSources);
    for (auto& [name, body] : files) {
        WebFile f = webFile(name, std::move(body));
        root.heldBytes += f.plain->size() + (f.gzip ? f.gzip->size() : 0);
        root.files.emplace(name, std::move(f));
    }
    out = std::move(root);
    return true;
}

Response answerPlay(const WebRoot* web, const Request& req)
{
    const std::string_view path = targetPath(req.target());
    if (!web)
        return sitePageAnswer(404, "Browser game not installed",
                              "This highscore service holds no copy of the browser game. Its operator installs it "
                              "with the service's package, or names the folder of a web build with --web-root.");
    std::string_view name = webPageName;
    if (path != playPath) {
        name = path.substr(playFilesPrefix.size());
        if (name.empty() || name == webPageName)
            return redirectToPage();  // one address for the page, against which its references resolve
    }
    const auto it = web->files.find(name);
    if (it == web->files.end())
        return sitePageAnswer(404, "Not found", "The browser game has no file at this address.");
    return fileAnswer(it->second, req, name == webPageName ? web->pagePolicy : web->filePolicy);
}

}  // namespace server
