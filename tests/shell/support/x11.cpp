/*
 * Inspects and drives windows over one X connection, which the constructor opens and the
 * destructor closes. Reads copy a property out of Xlib's buffer through window_list or
 * window_title, so callers get plain vectors and strings and free nothing. Changes to managed
 * windows go out as client messages on the root window, where the window manager picks them up;
 * they take effect later, so a caller has to wait for the result. The display is kept as an
 * untyped pointer and cast back inside the methods, which keeps Xlib's types out of the class's
 * header.
 */
#include "shell/support/x11.hpp"

#include <stdexcept>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vakri::test {

namespace {

Display* as_display(void* display)
{
    return static_cast<Display*>(display);
}

// `items` caps the read in 32-bit units, so with the default a property is cut off after 4096
// entries.
std::vector<unsigned long> window_list(Display* display, Window window, const char* property, long items = 4096)
{
    Atom type;
    int format;
    unsigned long count = 0;
    unsigned long after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // An unset property also reports Success, with format 0, so success alone is not enough.
    // Properties of 8 or 16 bits are passed over because their buffers are not arrays of long.
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, items, False, AnyPropertyType, &type,
            &format, &count, &after, &data) == Success && data != nullptr && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + count);
    }
    // Freed outside the branch above, since Xlib can hand over a buffer that the format check then
    // turns down.
    if (data != nullptr)
        XFree(data);
    return out;
}

std::string window_title(Display* display, Window window)
{
    Atom type;
    int format;
    unsigned long count = 0;
    unsigned long after;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so 1024 allows 4096 bytes of title. A property of another
    // type than UTF8_STRING yields no items and so an empty title.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
            XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success && data != nullptr)
        title.assign(reinterpret_cast<char*>(data), count);
    if (data != nullptr)
        XFree(data);
    return title;
}

// Window managers listen on the root window through the two substructure masks, while the event's
// own window field names the window that is meant. The fifth data item stays zero from the
// initializer.
void send_message(Display* display, Window window, const char* type, long a, long b, long c, long d)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, type, False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = a;
    event.xclient.data.l[1] = b;
    event.xclient.data.l[2] = c;
    event.xclient.data.l[3] = d;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // XSendEvent only queues the event; without the flush it could sit in the client's buffer
    // until some later call.
    XFlush(display);
}

} // namespace

XClient::XClient() : m_display(XOpenDisplay(nullptr))
{
    if (m_display == nullptr)
        throw std::runtime_error("cannot open the X display");
}

XClient::~XClient()
{
    XCloseDisplay(as_display(m_display));
}

bool XClient::window_manager_running()
{
    auto* display = as_display(m_display);
    return !window_list(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK").empty();
}

std::vector<unsigned long> XClient::windows_titled(const std::string& title)
{
    auto* display = as_display(m_display);
    std::vector<unsigned long> out;
    for (auto window : window_list(display, DefaultRootWindow(display), "_NET_CLIENT_LIST")) {
        if (window_title(display, window) == title)
            out.push_back(window);
    }
    return out;
}

std::optional<Geometry> XClient::geometry(unsigned long window)
{
    auto* display = as_display(m_display);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes))
        return std::nullopt;
    int x = 0;
    int y = 0;
    Window child;
    // The attributes give a position relative to the parent, which may be a frame of the window
    // manager. Translating the window's own origin avoids that: a client at (4, 24) in a
    // borderless frame at (100, 100) gives (104, 124).
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return Geometry { x, y, attributes.width, attributes.height };
}

unsigned long XClient::active_window()
{
    auto* display = as_display(m_display);
    auto active = window_list(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    // An absent property and a property holding 0 both come out as 0, meaning no active window.
    return active.empty() ? 0 : active.front();
}

bool XClient::has_state(unsigned long window, const char* state)
{
    auto* display = as_display(m_display);
    Atom wanted = XInternAtom(display, state, False);
    for (auto atom : window_list(display, window, "_NET_WM_STATE")) {
        if (atom == wanted)
            return true;
    }
    return false;
}

void XClient::maximize(unsigned long window)
{
    auto* display = as_display(m_display);
    // The leading 1 asks for the states to be added, and the last 1 marks the sender as an
    // ordinary application. Both directions travel in one message.
    send_message(display, window, "_NET_WM_STATE", 1, static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
        static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 1);
}

// Bits 8 to 11 say that x, y, width and height are all given, and the 2 at bit 12 names a direct
// user action as the source. All five data items are needed, one more than send_message fills.
void XClient::move_resize(unsigned long window, const Geometry& geometry)
{
    auto* display = as_display(m_display);
    // Gravity static: the position is the client area's, as the program saves it.
    long flags = StaticGravity | (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11) | (2L << 12);
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = flags;
    event.xclient.data.l[1] = geometry.x;
    event.xclient.data.l[2] = geometry.y;
    event.xclient.data.l[3] = geometry.width;
    event.xclient.data.l[4] = geometry.height;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

void XClient::close(unsigned long window)
{
    // Here the time comes first and the source second; _NET_ACTIVE_WINDOW in activate takes them
    // the other way round.
    send_message(as_display(m_display), window, "_NET_CLOSE_WINDOW", CurrentTime, 2, 0, 0);
}

void XClient::activate(unsigned long window)
{
    send_message(as_display(m_display), window, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0, 0);
}

std::vector<unsigned long> XClient::cardinals(unsigned long window, const char* property)
{
    // Xlib hands 32-bit items over as longs, sign-extended.
    auto items = window_list(as_display(m_display), window, property, 1 << 20);
    // With 64-bit longs an opaque black pixel 0xff000000 arrives as 0xffffffffff000000; the mask
    // brings it back.
    for (auto& item : items)
        item &= 0xffffffffUL;
    return items;
}

std::optional<std::pair<int, int>> XClient::minimum_size(unsigned long window)
{
    XSizeHints hints {};
    long supplied = 0;
    // The minimum fields mean something only when PMinSize is set, so hints without it count as no
    // minimum.
    if (!XGetWMNormalHints(as_display(m_display), window, &hints, &supplied) || (hints.flags & PMinSize) == 0)
        return std::nullopt;
    return std::make_pair(hints.min_width, hints.min_height);
}

unsigned long XClient::create_window(const std::string& title)
{
    auto* display = as_display(m_display);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 50, 50, 300, 200, 1, 0, 0xffffff);
    // The title is set before the window is mapped, so it is already there when a window manager
    // first looks at it.
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False), 8,
        PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XMapWindow(display, window);
    XFlush(display);
    return window;
}

bool XClient::screenshot(const std::string& path)
{
    auto* display = as_display(m_display);
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            unsigned long pixel = XGetPixel(image, x, y);
            // Rows may be padded, so each one starts at a multiple of the stride and not at width
            // * 3.
            guchar* out = pixels + y * stride + x * 3;
            // The shifts fit masks of 0xff0000, 0xff00 and 0xff: the pixel 0x336699 becomes the
            // bytes 0x33, 0x66, 0x99.
            out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
            out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
            out[2] = static_cast<guchar>(pixel & image->blue_mask);
        }
    }
    XDestroyImage(image);
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

} // namespace vakri::test
