/*
 * Asks the X server one question per call, over the connection X11Window::connection() gives, and
 * waits for the answer before returning. No state is kept here between calls. The helpers at the
 * top own the replies and turn names into atoms, classes and keycodes; the public functions build
 * on them. A failed request comes back as a null reply, which each function turns into its own
 * answer.
 */
#include "X11Session.h"

#include "X11Window.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace X11Session {

namespace {

xcb_window_t rootWindow(xcb_connection_t *c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// xcb hands out replies made with malloc, so they must go back through free, not delete. A null
// reply is held as it is and never freed.
template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template<typename T>
Reply<T> reply(T *raw)
{
    return Reply<T>(raw, &std::free);
}

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    // The 0 asks the server to make the atom if it does not exist, so XCB_ATOM_NONE means the
    // request failed, not that the name is new.
    auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Both names of WM_CLASS (instance and class), lower case, or empty.
std::string windowClass(xcb_connection_t *c, xcb_window_t window)
{
    // The length is counted in 4-byte units: 256 reads up to 1024 bytes.
    auto r = reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!r || r->format != 8)
        return {};
    // Built with its length because the two names are parted by a NUL, which a plain C string
    // would stop at.
    std::string names(static_cast<const char *>(xcb_get_property_value(r.get())),
                      std::size_t(xcb_get_property_value_length(r.get())));
    std::transform(names.begin(), names.end(), names.begin(),
                   [](unsigned char ch) { return char(std::tolower(ch)); });
    return names;
}

bool namesATerminal(const std::string &names)
{
    // xterm, uxterm, wezterm, termite and every "...terminal..." and
    // "terminator"/"terminology" hold "term"; the others are named here.
    static const char *const others[] = {"urxvt", "rxvt", "konsole", "kitty", "alacritty", "tilix", "foot",
                                         "guake", "tilda", "yakuake", "sakura"};
    if (names.find("term") != std::string::npos)
        return true;
    // Whole names are compared from here on: "st" as a part would also match "system". With
    // "foo\0kitty\0" the first round takes 0 to 3, the next starts at 4 and finds "kitty".
    std::size_t start = 0;
    while (start < names.size()) {
        // The last name may lack its NUL; min() then turns npos into the end of the string, so
        // that end + 1 ends the loop instead of wrapping to 0.
        const std::size_t end = std::min(names.find('\0', start), names.size());
        const std::string name = names.substr(start, end - start);
        if (name == "st" || name == "st-256color")
            return true;
        for (const char *other : others)
            if (name == other)
                return true;
        start = end + 1;
    }
    return false;
}

// Searches the server's keyboard table, perCode keysyms for each keycode, in the first two levels
// only (plain and shifted). 0 can stand for "not found" because X keycodes start at 8.
xcb_keycode_t keycodeOf(xcb_connection_t *c, std::uint32_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto r = reply(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr));
    if (!r)
        return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(r.get());
    const int perCode = r->keysyms_per_keycode;
    for (int code = 0; code < count; ++code)
        for (int level = 0; level < std::min(perCode, 2); ++level)
            if (syms[code * perCode + level] == keysym)
                return xcb_keycode_t(setup->min_keycode + code);
    return 0;
}

} // namespace

std::uint32_t focusedWindow()
{
    xcb_connection_t *c = X11Window::connection();
    if (!c)
        return 0;
    auto r = reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // None and PointerRoot are special values, not windows that could be asked for a class.
    if (!r || r->focus == XCB_NONE || r->focus == XCB_INPUT_FOCUS_POINTER_ROOT || r->focus == rootWindow(c))
        return 0;
    return r->focus;
}

bool isTerminal(std::uint32_t window)
{
    xcb_connection_t *c = X11Window::connection();
    // WM_CLASS is on the top-level window; the focus may be on a child.
    for (int depth = 0; c && window != 0 && depth < 16; ++depth) {
        if (namesATerminal(windowClass(c, window)))
            return true;
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        // A parent equal to the root means this window was the top-level one, so there is nothing
        // further up to ask.
        if (!tree || tree->parent == tree->root)
            return false;
        window = tree->parent;
    }
    return false;
}

bool canSendKeys()
{
    xcb_connection_t *c = X11Window::connection();
    if (!c)
        return false;
    // This reply belongs to the connection's cache and must not be freed, hence no reply() around
    // it.
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(c, &xcb_test_id);
    return extension && extension->present;
}

bool modifiersReleased()
{
    xcb_connection_t *c = X11Window::connection();
    if (!c)
        return true;
    auto r = reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, rootWindow(c)), nullptr));
    // Caps Lock is left out, so leaving it on does not count as a held key.
    const uint16_t held = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    return !r || (r->mask & held) == 0;
}

bool sendKey(std::uint32_t modifierKeysym, std::uint32_t keysym)
{
    xcb_connection_t *c = X11Window::connection();
    if (!c || !canSendKeys())
        return false;
    const xcb_keycode_t key = keycodeOf(c, keysym);
    const xcb_keycode_t modifier = modifierKeysym ? keycodeOf(c, modifierKeysym) : 0;
    // Both keycodes are known before anything is sent, so a missing key cannot leave the modifier
    // pressed.
    if (key == 0 || (modifierKeysym && modifier == 0))
        return false;
    const xcb_window_t root = rootWindow(c);
    auto fake = [&](uint8_t type, xcb_keycode_t code) {
        return xcb_test_fake_input_checked(c, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    };
    // At most four events: modifier down, key down, key up, modifier up.
    xcb_void_cookie_t cookies[4];
    int sent = 0;
    if (modifier)
        cookies[sent++] = fake(XCB_KEY_PRESS, modifier);
    cookies[sent++] = fake(XCB_KEY_PRESS, key);
    cookies[sent++] = fake(XCB_KEY_RELEASE, key);
    if (modifier)
        cookies[sent++] = fake(XCB_KEY_RELEASE, modifier);
    bool ok = true;
    // Checked only after all are sent, so a failed press does not keep the releases from going
    // out.
    for (int i = 0; i < sent; ++i) {
        if (xcb_generic_error_t *error = xcb_request_check(c, cookies[i])) {
            ok = false;
            std::free(error);
        }
    }
    return ok;
}

bool clipboardManagerRuns()
{
    xcb_connection_t *c = X11Window::connection();
    if (!c)
        return false;
    const xcb_atom_t manager = internAtom(c, "CLIPBOARD_MANAGER");
    if (manager == XCB_ATOM_NONE)
        return false;
    auto r = reply(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr));
    return r && r->owner != XCB_NONE;
}

} // namespace X11Session
