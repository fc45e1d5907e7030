/* Small X11 probes for the window tests.
 *
 *   x_probe shape WINDOW        prints the window's bounding shape, one "x y width height" a line
 *   x_probe pixel X Y           prints the root window's colour at X, Y as RRGGBB
 *   x_probe background RRGGBB   paints the root window in one colour
 *   x_probe compositor          owns the compositing-manager selection of screen 0, prints "held"
 *                               and waits to be ended (what a compositor announces itself with)
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  Display *display = XOpenDisplay(NULL);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  Window root = DefaultRootWindow(display);
  if (argc == 3 && strcmp(argv[1], "shape") == 0) {
    int count = 0, ordering = 0;
    XRectangle *rects =
        XShapeGetRectangles(display, (Window)strtoul(argv[2], NULL, 0), ShapeBounding, &count, &ordering);
    for (int i = 0; i < count; i++) printf("%d %d %d %d\n", rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    if (rects) XFree(rects);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "pixel") == 0) {
    XImage *image = XGetImage(display, root, atoi(argv[2]), atoi(argv[3]), 1, 1, AllPlanes, ZPixmap);
    if (!image) return 1;
    printf("%06lx\n", XGetPixel(image, 0, 0) & 0xffffff);
    XDestroyImage(image);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "background") == 0) {
    XSetWindowBackground(display, root, strtoul(argv[2], NULL, 16));
    XClearWindow(display, root);
    XSync(display, False);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "compositor") == 0) {
    Window owner = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False), owner, CurrentTime);
    XSync(display, False);
    printf("held\n");
    fflush(stdout);
    pause();
    return 0;
  }
  fprintf(stderr, "usage: x_probe shape WINDOW | pixel X Y | background RRGGBB | compositor\n");
  return 2;
}
