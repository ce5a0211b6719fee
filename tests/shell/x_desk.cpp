// A stand-in desktop for the whole-program tests on an X server without a window manager:
//   x_desk tray                    own the notification area, dock icons at (100,100) 24x24;
//                                  prints "ready", then "docked X Y" per icon; runs until killed
//   x_desk find TITLE SECONDS      wait for a mapped top-level window whose title starts with
//                                  TITLE; prints "WID X Y W H"
//   x_desk close WID               ask the window to close, as a window manager's close box does
//   x_desk focus WID               give it the keyboard focus
//   x_desk key NAME...             type keys: Tab, space, Return, Down
//   x_desk click X Y BUTTON        move the pointer there and press and release BUTTON
//   x_desk shot FILE.png           save the whole screen
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QImage>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both are set once in main before a command runs; the helpers below use them without checking.
xcb_connection_t* conn = nullptr;
xcb_screen_t* screen = nullptr;

// xcb hands out replies as malloc'ed blocks that the caller must free, hence std::free as the
// deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
Reply<T> reply(T* r) {
  // A failed request yields null, which unique_ptr holds without calling free; callers test the
  // result before reading it.
  return Reply<T>(r, &std::free);
}

xcb_atom_t atom(const char* name) {
  // The 0 asks the server to create the atom if it does not exist yet, so NONE comes back when the
  // request itself fails, not for an unknown name.
  auto r = reply(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Sends a 32-bit-format event to window `to`, with `about` in its window field. With mask 0 the
// server delivers it to the client that created `to`; otherwise it goes to the clients that
// selected one of the mask's events there. Values past the fifth are dropped and absent ones stay
// zero.
void client_message(xcb_window_t to, xcb_window_t about, xcb_atom_t type,
                    std::vector<std::uint32_t> data, std::uint32_t mask) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = about;
  ev.type = type;
  for (std::size_t i = 0; i < data.size() && i < 5; ++i) ev.data.data32[i] = data[i];
  xcb_send_event(conn, 0, to, mask, reinterpret_cast<const char*>(&ev));
  xcb_flush(conn);
}

std::string title_of(xcb_window_t w) {
  using Names = std::pair<xcb_atom_t, xcb_atom_t>;
  // The UTF-8 title is preferred and the older Latin-1 property is the fallback. A property that
  // is absent or of another type gives length 0 and moves on to the next pair.
  for (auto [prop, type] : {Names{atom("_NET_WM_NAME"), atom("UTF8_STRING")},
                            Names{XCB_ATOM_WM_NAME, XCB_ATOM_STRING}}) {
    // The length limit of 1024 counts 32-bit units, so up to 4096 bytes of title are read.
    auto r = reply(
        xcb_get_property_reply(conn, xcb_get_property(conn, 0, w, prop, type, 0, 1024), nullptr));
    if (r && xcb_get_property_value_length(r.get()) > 0)
      return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  }
  return {};
}

// Two windows share the work: `owner` is never mapped and just holds the tray selection, while
// `box` is the visible parent of docked icons. The loop ends when xcb_wait_for_event returns null,
// that is, when the connection breaks.
int run_tray() {
  const xcb_window_t owner = xcb_generate_id(conn);
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const xcb_window_t box = xcb_generate_id(conn);
  // The values must follow the order of the mask bits: back pixel, override-redirect, event mask.
  const std::uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, box, screen->root, 100, 100, 24, 24, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn, box);
  const std::uint32_t horizontal = 0;
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, owner, atom("_NET_SYSTEM_TRAY_ORIENTATION"),
                      XCB_ATOM_CARDINAL, 32, 1, &horizontal);
  const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
  // The selection has to be owned before MANAGER is broadcast, because clients answer that message
  // by looking up the selection's owner.
  xcb_set_selection_owner(conn, owner, selection, XCB_CURRENT_TIME);
  client_message(screen->root, screen->root, atom("MANAGER"),
                 {XCB_CURRENT_TIME, selection, owner, 0, 0}, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  std::printf("ready\n");
  // Stdout into a pipe is block-buffered, so without the flush a reader waiting for "ready" would
  // not see it.
  std::fflush(stdout);

  const xcb_atom_t opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
  const xcb_atom_t xembed = atom("_XEMBED");
  while (auto* ev = xcb_wait_for_event(conn)) {
    Reply<xcb_generic_event_t> hold(ev, &std::free);
    // The top bit marks events made by a send request, which is how dock requests arrive; masking
    // it off leaves the event type.
    if ((ev->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
    auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
    if (cm->type != opcode || cm->data.data32[1] != 0) continue;  // 0: request to dock
    // The fields of a dock request are time, opcode and icon window, in that order.
    const xcb_window_t icon = cm->data.data32[2];
    xcb_reparent_window(conn, icon, box, 0, 0);
    const std::uint32_t size[] = {24, 24};
    xcb_configure_window(conn, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_map_window(conn, icon);
    // The fields are time, message, detail, embedder window and protocol version. This call's
    // flush also sends out the reparent, resize and map requests queued above.
    client_message(icon, icon, xembed, {XCB_CURRENT_TIME, 0, 0, box, 0}, 0);  // embedded notify
    std::printf("docked 100 100\n");
    std::fflush(stdout);
  }
  return 0;
}

// Looks through the root's children every 50 ms until one fits or the time is up, then returns 1.
// With zero seconds it does not look at all. A window may vanish between two requests, so a null
// reply skips it and is not an error.
int find(const std::string& prefix, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    auto tree = reply(xcb_query_tree_reply(conn, xcb_query_tree(conn, screen->root), nullptr));
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        auto attrs = reply(xcb_get_window_attributes_reply(
            conn, xcb_get_window_attributes(conn, kids[i]), nullptr));
        if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test. An empty prefix accepts untitled windows too.
        if (title_of(kids[i]).rfind(prefix, 0) != 0) continue;
        auto g = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, kids[i]), nullptr));
        if (!g) continue;
        // Geometry is relative to the parent; the parent here is the root, so x and y are screen
        // coordinates that `click` can use.
        std::printf("%u %d %d %d %d\n", kids[i], g->x, g->y, g->width, g->height);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

// The server's table is flat, with keysyms_per_keycode entries for each keycode beginning at
// min_keycode. With min 8 and 7 entries a row, index 15 is row 2, so keycode 10. X keycodes start
// at 8, which leaves 0 free to mean "not found".
xcb_keycode_t keycode_of(xcb_keysym_t sym) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto map = reply(xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<std::uint8_t>(count)),
      nullptr));
  if (!map) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  for (int k = 0; k < count; ++k)
    for (int j = 0; j < map->keysyms_per_keycode; ++j)
      if (syms[k * map->keysyms_per_keycode + j] == sym)
        return static_cast<xcb_keycode_t>(setup->min_keycode + k);
  return 0;
}

// `detail` is the keycode or the button; for motion, 0 means that x and y are absolute. The pause
// after the round trip gives the receiving program time to handle the event.
void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
  xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, screen->root, x, y, 0);
  xcb_flush(conn);
  // A round trip, so the server has acted before the next event.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

// Types the names in order and stops at the first one it cannot map; keys before it have already
// been sent.
int key(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    xcb_keysym_t sym = n == "Tab"      ? 0xff09
                       : n == "Return" ? 0xff0d
                       : n == "Down"   ? 0xff54
                       : n == "space"  ? 0x20
                                       : 0;
    const xcb_keycode_t code = sym ? keycode_of(sym) : 0;
    if (!code) {
      std::fprintf(stderr, "x_desk: no key %s\n", n.c_str());
      return 1;
    }
    fake(XCB_KEY_PRESS, code);
    fake(XCB_KEY_RELEASE, code);
  }
  return 0;
}

int click(int x, int y, int button) {
  // Button events take effect where the pointer is, so the move has to come first.
  fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
  fake(XCB_BUTTON_PRESS, static_cast<std::uint8_t>(button));
  fake(XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
  return 0;
}

int shot(const char* file) {
  auto img = reply(
      xcb_get_image_reply(conn,
                          xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                        screen->width_in_pixels, screen->height_in_pixels, ~0u),
                          nullptr));
  // Format_RGB32 reads four bytes per pixel, so other depths are refused.
  if (!img || img->depth != 24) return 1;
  // This QImage borrows the reply's buffer, so `img` must stay alive while `q` is read.
  QImage q(xcb_get_image_data(img.get()), screen->width_in_pixels, screen->height_in_pixels,
           QImage::Format_RGB32);
  return q.copy().save(QString::fromLocal8Bit(file), "PNG") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  conn = xcb_connect(nullptr, nullptr);
  // xcb_connect returns a connection object even on failure, so the error has to be asked for.
  if (xcb_connection_has_error(conn)) {
    std::fprintf(stderr, "x_desk: no X display\n");
    return 2;
  }
  screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // Stays 2 when the command is unknown or has the wrong number of arguments; 1 means that a
  // command ran and failed.
  int rc = 2;
  if (cmd == "tray")
    rc = run_tray();
  else if (cmd == "find" && args.size() == 2)
    rc = find(args[0], std::atof(args[1].c_str()));
  else if (cmd == "close" && args.size() == 1) {
    const auto w = static_cast<xcb_window_t>(std::strtoul(args[0].c_str(), nullptr, 10));
    // Mask 0 brings the message to the window's own client, which decides itself whether to close.
    client_message(w, w, atom("WM_PROTOCOLS"), {atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME}, 0);
    rc = 0;
  } else if (cmd == "focus" && args.size() == 1) {
    const auto w = static_cast<xcb_window_t>(std::strtoul(args[0].c_str(), nullptr, 10));
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    xcb_flush(conn);
    rc = 0;
  } else if (cmd == "key")
    rc = key(args);
  else if (cmd == "click" && args.size() == 3)
    rc = click(std::atoi(args[0].c_str()), std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  else if (cmd == "shot" && args.size() == 1)
    rc = shot(args[0].c_str());
  // A round trip before leaving: the server may drop requests of a client that is gone.
  std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  xcb_disconnect(conn);
  return rc;
}
