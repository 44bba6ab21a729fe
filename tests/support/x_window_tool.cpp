// Test helper that acts on a top-level window by its title, as a window
// manager would: waits until it is shown, or asks it to close
// (WM_DELETE_WINDOW, the close button's message).
//
//   x_window_tool wait-shown TITLE SECONDS   exit 0 once shown, 1 on time-out
//   x_window_tool close TITLE                exit 0 when the message was sent

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Searches depth first, the window itself before its children, for a name exactly equal to the
// title. Returns 0, which is no valid window id, when nothing matches.
Window find_window(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    // Xlib allocated the name, so it is freed on both outcomes, after the comparison has used it.
    XFree(name);
    if (match) return window;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  // The loop stops at the first match instead of returning, so that the child list is still freed
  // below.
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

bool is_shown(Display* display, Window window) {
  XWindowAttributes attributes;
  // IsViewable needs the window and all its ancestors to be mapped; a mapped window inside an
  // unmapped parent does not count as shown.
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x_window_tool wait-shown TITLE SECONDS | close TITLE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_window_tool: cannot open display\n");
    return 2;
  }
  const std::string command = argv[1];
  const std::string title = argv[2];
  const Window root = DefaultRootWindow(display);

  // With the wrong number of arguments this falls through to the unknown-command exit, 2, which a
  // caller can tell from the time-out's 1.
  if (command == "wait-shown" && argc == 4) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(argv[3]));
    while (std::chrono::steady_clock::now() < deadline) {
      // Looked up afresh in each round, since the window may not exist yet when the waiting
      // starts.
      const Window window = find_window(display, root, title);
      if (window != 0 && is_shown(display, window)) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 1;
  }
  if (command == "close") {
    const Window window = find_window(display, root, title);
    if (window == 0) return 1;
    XEvent event{};
    // The form window managers use: a WM_PROTOCOLS message with the protocol's atom in the first
    // long and a timestamp in the second. Format 32 tells Xlib that the data are longs.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    XSendEvent(display, window, False, NoEventMask, &event);
    // XSendEvent only queues the request; this sends it out. The tool does not wait for the window
    // to react.
    XFlush(display);
    XCloseDisplay(display);
    return 0;
  }
  std::fprintf(stderr, "x_window_tool: unknown command\n");
  return 2;
}
