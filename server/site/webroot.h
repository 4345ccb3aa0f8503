// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The browser game at /play, from a folder of its build (the web root): the page
// index.html and its other files at /play/<file>, named stem.<16 lower-case hex digits>.ext
// after their content. The folder is read once at start, checked, gzip-compressed where
// that pays and then answered from memory only: a request never reaches the file system,
// so no path it names can lead outside the folder. Hashed files are cached for a year as
// immutable; the page is revalidated on every visit, so a new build reaches players at
// once. The web app manifest and its icons (the game's own, held in the program) join
// every web root, and the page is given the links to them.
#include "server/http/http.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace server {

inline constexpr std::string_view playPath = "/play";         // the page
inline constexpr std::string_view playFilesPrefix = "/play/";  // its files: /play/<file>
inline constexpr std::string_view webPageName = "index.html";
inline constexpr std::size_t defaultWebRootMaxMiB = 32;  // the files of a web root together, as read
inline constexpr std::size_t maxWebRootMiB = 1024;
inline constexpr std::size_t maxWebRootFiles = 256;
inline constexpr std::size_t maxWebNameBytes = 128;
inline constexpr std::size_t webHashDigits = 16;
// The web root of an installed service, from the program's folder: PREFIX/bin/../share/...
inline constexpr std::string_view packagedWebRoot = "../share/sumsprint-highscore/web";
inline constexpr std::string_view immutableCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view revalidatedCacheControl = "no-cache";
// The game runs its WebAssembly ('wasm-unsafe-eval') and reaches nothing but this service.
// Styles may be inline (the loader sizes the canvas); scripts come from files, and the
// page's own inline scripts run by their hashes (the page's policy names each, see
// pagePolicyWith). Frames only of the game's own making (the service's answer pages,
// sandboxed by the game).
inline constexpr std::string_view playContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; frame-src 'self' blob:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct WebFile {
    std::string_view contentType;
    std::shared_ptr<const std::string> plain;
    std::shared_ptr<const std::string> gzip;  // null where compression does not pay
    std::string plainTag;                     // strong validators of each body
    std::string gzipTag;
    bool immutable = false;  // a content-hashed name
};

inline constexpr std::size_t maxInlineScripts = 8;  // the page's, each named in its policy

struct WebRoot {
    std::string folder;
    std::string pagePolicy;  // the page's: playContentSecurityPolicy and its inline scripts' hashes
    std::string filePolicy;  // every other file's: playContentSecurityPolicy
    std::map<std::string, WebFile, std::less<>> files;  // by name, the page as index.html
    std::size_t readBytes = 0;  // the folder's files as read
    std::size_t heldBytes = 0;  // every body held, compressed copies and the added files included
};

// Reads and checks the web root `folder`: a flat folder of regular files with plain names
// (letters, digits, '.', '-', '_'; no symbolic links), index.html among them, at most
// maxWebRootFiles and `maxBytes` together. The page (at /play, so "play/x" and "/play/x"
// both name the file x) may load only files of the folder and has no inline event
// handler (the policy blocks them); its inline scripts (at most maxInlineScripts, each
// closed by its end tag) run by the hashes its policy gives them. False with a reason.
bool loadWebRoot(const std::string& folder, std::size_t maxBytes, WebRoot& out, std::string& error);

// playContentSecurityPolicy with `scriptSources` ('sha256-...') added to its scripts.
std::string pagePolicyWith(const std::vector<std::string>& scriptSources);

// Whether `name` has the form stem.<16 lower-case hex digits>.ext.
bool isHashedName(std::string_view name);

// Whether `path` (undecoded) is /play or below it.
bool isPlayPath(std::string_view path);

// The answer to a GET or HEAD under /play: the page, a file, or a page saying why not
// (404 when `web` is null: the service holds no web root).
Response answerPlay(const WebRoot* web, const Request& request);

}  // namespace server
