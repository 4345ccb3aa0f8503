// SPDX-License-Identifier: GPL-3.0-or-later
// The board shown straight from shared memory (the X server's MIT-SHM extension), on an X
// connection of its own. Through the toolkit each frame is copied once more, into the
// window's backing store, and every paint first waits for the server to finish reading
// the previous one (a round trip that wakes two threads); here the server reads the
// back buffer itself, and its completion events are only looked at, never waited for,
// unless the buffer about to be drawn is still being read.
#include "platform/widgets/window_parts.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform::parts {
namespace {

// The extension's wire protocol (version 1.1): request numbers and the completion event.
xcb_extension_t shmExtension = {"MIT-SHM", 0};
constexpr std::uint8_t shmAttachRequest = 1;
constexpr std::uint8_t shmDetachRequest = 2;
constexpr std::uint8_t shmPutImageRequest = 3;
constexpr std::uint8_t shmCompletionEvent = 0;  // after the extension's first event number
constexpr std::size_t completionSegmentAt = 12;  // byte offset of the segment in that event
constexpr std::uint8_t zPixmapFormat = 2;
// The longest wait for the server to finish reading a buffer before the board is shown
// through the toolkit instead (it takes well under a millisecond on an idle server).
constexpr int completionWaitMs = 1000;

struct AttachRequest {
    std::uint8_t major, minor;
    std::uint16_t length;
    std::uint32_t segment, shmId;
    std::uint8_t readOnly, pad[3];
};
struct DetachRequest {
    std::uint8_t major, minor;
    std::uint16_t length;
    std::uint32_t segment;
};
struct PutImageRequest {
    std::uint8_t major, minor;
    std::uint16_t length;
    std::uint32_t drawable, gc;
    std::uint16_t totalWidth, totalHeight, srcX, srcY, srcWidth, srcHeight;
    std::int16_t dstX, dstY;
    std::uint8_t depth, format, sendEvent, pad;
    std::uint32_t segment, offset;
};
static_assert(sizeof(AttachRequest) == 16 && sizeof(DetachRequest) == 8 && sizeof(PutImageRequest) == 40);

// Sends one request of the extension; xcb fills in the opcodes and the length.
template <class Request>
unsigned sendShmRequest(xcb_connection_t* c, std::uint8_t opcode, Request& request, bool checked)
{
    const xcb_protocol_request_t kind = {1, &shmExtension, opcode, 1};
    iovec parts[3] = {};  // xcb uses the two entries before the request's own
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    return xcb_send_request(c, checked ? XCB_REQUEST_CHECKED : 0, parts + 2, &kind);
}

struct Segment {
    int shmId = -1;
    void* memory = nullptr;
    std::uint32_t id = 0;  // the server's name for it
    bool attached = false;
    bool beingRead = false;  // a put of it has no completion yet
};

xcb_connection_t* connection = nullptr;
std::uint8_t completionType = 0;
xcb_window_t window = 0;
xcb_gcontext_t gc = 0;
std::uint8_t depth = 0;
Segment segments[2];
int segmentWidth = 0;
int segmentHeight = 0;

void releaseSegment(Segment& s)
{
    if (s.attached && connection && !xcb_connection_has_error(connection)) {
        DetachRequest r{};
        r.segment = s.id;
        sendShmRequest(connection, shmDetachRequest, r, false);
    }
    if (s.memory)
        shmdt(s.memory);
    if (s.shmId >= 0)
        shmctl(s.shmId, IPC_RMID, nullptr);
    s = Segment{};
}

bool attachSegment(Segment& s, std::size_t bytes)
{
    s.shmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.shmId < 0)
        return false;
    s.memory = shmat(s.shmId, nullptr, 0);
    if (s.memory == reinterpret_cast<void*>(-1)) {
        s.memory = nullptr;
        return false;
    }
    s.id = xcb_generate_id(connection);
    AttachRequest r{};
    r.segment = s.id;
    r.shmId = static_cast<std::uint32_t>(s.shmId);
    r.readOnly = 1;
    const xcb_void_cookie_t cookie{sendShmRequest(connection, shmAttachRequest, r, true)};
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
        std::free(error);
        return false;
    }
    s.attached = true;
    // attached by the server now: the segment goes away with the last of the two
    shmctl(s.shmId, IPC_RMID, nullptr);
    s.shmId = -1;
    return true;
}

// Takes the completion events that have arrived (waiting up to completionWaitMs for one
// when asked to); false when the connection has failed, the server refused a request (the
// window is gone, say) or did not answer in time: no completion is then to be expected.
bool takeCompletions(bool wait)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(completionWaitMs);
    for (;;) {
        xcb_generic_event_t* e = xcb_poll_for_event(connection);
        if (!e) {
            if (xcb_connection_has_error(connection))
                return false;
            if (!wait)
                return true;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{xcb_get_file_descriptor(connection), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (e->response_type == 0) {
            std::free(e);
            return false;
        }
        if ((e->response_type & 0x7f) == completionType) {
            std::uint32_t id = 0;
            std::memcpy(&id, reinterpret_cast<const char*>(e) + completionSegmentAt, sizeof id);
            for (Segment& s : segments)
                if (s.id == id)
                    s.beingRead = false;
        }
        std::free(e);
        wait = false;
    }
}

// The window's pixels are 32-bit words of 0x..RRGGBB in this machine's byte order.
bool pixelsAreRgb32(const xcb_setup_t* setup, xcb_visualid_t visual, std::uint8_t windowDepth)
{
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (windowDepth != 24 && windowDepth != 32))
        return false;
    bool bpp32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == windowDepth)
            bpp32 = f.data->bits_per_pixel == 32;
    if (!bpp32)
        return false;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s))
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == visual)
                    return v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
    return false;
}

}  // namespace

bool openDirectPresent(const char* displayName, unsigned long nativeWindow, int w, int h)
{
    closeDirectPresent();
    if (std::getenv("SUMSPRINT_TOOLKIT_PRESENT"))  // switch for comparing the two ways
        return false;
    connection = xcb_connect(displayName, nullptr);
    if (xcb_connection_has_error(connection)) {
        closeDirectPresent();
        return false;
    }
    // not handed on to a relaunched game
    const int fd = xcb_get_file_descriptor(connection);
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection, &shmExtension);
    window = static_cast<xcb_window_t>(nativeWindow);
    xcb_get_geometry_reply_t* g = ext && ext->present
        ? xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr) : nullptr;
    xcb_get_window_attributes_reply_t* a = g
        ? xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr)
        : nullptr;
    const bool usable = a && pixelsAreRgb32(xcb_get_setup(connection), a->visual, g->depth);
    if (usable) {
        completionType = static_cast<std::uint8_t>(ext->first_event + shmCompletionEvent);
        depth = g->depth;
    }
    std::free(g);
    std::free(a);
    if (!usable) {
        closeDirectPresent();
        return false;
    }
    gc = xcb_generate_id(connection);
    const std::uint32_t noExposures = 0;
    xcb_create_gc(connection, gc, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
    for (Segment& s : segments) {
        if (!attachSegment(s, bytes)) {
            closeDirectPresent();
            return false;
        }
    }
    segmentWidth = w;
    segmentHeight = h;
    return true;
}

void closeDirectPresent()
{
    for (Segment& s : segments)
        releaseSegment(s);
    if (connection) {
        if (gc && !xcb_connection_has_error(connection))
            xcb_free_gc(connection, gc);
        xcb_disconnect(connection);
    }
    connection = nullptr;
    gc = 0;
    window = 0;
    segmentWidth = segmentHeight = 0;
}

bool directPresentOpen() { return connection != nullptr; }

const unsigned char* directPresentShown(int index)
{
    return connection ? static_cast<const unsigned char*>(segments[index].memory) : nullptr;
}

unsigned char* directPresentPixels(int index)
{
    Segment& s = segments[index];
    if (!connection || !s.memory)
        return nullptr;
    // drawn into only once the server has read it
    if (!takeCompletions(false))
        return nullptr;
    while (s.beingRead)
        if (!takeCompletions(true))
            return nullptr;
    return static_cast<unsigned char*>(s.memory);
}

bool presentDirect(int index, int x, int y)
{
    if (!connection || xcb_connection_has_error(connection))
        return false;
    Segment& s = segments[index];
    PutImageRequest r{};
    r.drawable = window;
    r.gc = gc;
    r.totalWidth = r.srcWidth = static_cast<std::uint16_t>(segmentWidth);
    r.totalHeight = r.srcHeight = static_cast<std::uint16_t>(segmentHeight);
    r.dstX = static_cast<std::int16_t>(x);
    r.dstY = static_cast<std::int16_t>(y);
    r.depth = depth;
    r.format = zPixmapFormat;
    r.sendEvent = 1;
    r.segment = s.id;
    sendShmRequest(connection, shmPutImageRequest, r, false);
    s.beingRead = true;
    return xcb_flush(connection) > 0;
}

}  // namespace platform::parts
