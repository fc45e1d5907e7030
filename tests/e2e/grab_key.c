/* Another X client holding a key combination: grabs KEYSYM with the given modifiers on the root
 * window, with every Caps Lock / Num Lock variant, prints "grabbed" and waits to be ended.
 *
 *   grab_key KEYSYM [control|shift|alt|super]...
 */
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int failed = 0;

static int on_error(Display *display, XErrorEvent *error) {
  (void)display;
  failed = error->error_code;
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: grab_key KEYSYM [control|shift|alt|super]...\n");
    return 2;
  }
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[1]));
  if (!code) {
    fprintf(stderr, "no key for %s\n", argv[1]);
    return 1;
  }
  unsigned mask = 0;
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "control")) mask |= ControlMask;
    else if (!strcmp(argv[i], "shift")) mask |= ShiftMask;
    else if (!strcmp(argv[i], "alt")) mask |= Mod1Mask;
    else if (!strcmp(argv[i], "super")) mask |= Mod4Mask;
    else {
      fprintf(stderr, "unknown modifier %s\n", argv[i]);
      return 2;
    }
  }
  /* Num Lock is Mod2 on the X server's default keymap. */
  const unsigned locks[] = {0, LockMask, Mod2Mask, Mod2Mask | LockMask};
  XSetErrorHandler(on_error);
  for (unsigned i = 0; i < sizeof locks / sizeof locks[0]; ++i)
    XGrabKey(display, code, mask | locks[i], DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
  XSync(display, False);
  if (failed) {
    fprintf(stderr, "grab refused (X error %d)\n", failed);
    return 1;
  }
  printf("grabbed\n");
  fflush(stdout);
  for (;;) pause();
}
