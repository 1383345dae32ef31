// Saves a picture of the whole screen of the X server in DISPLAY, as it stands: how the README's
// screenshot of the launcher window is taken under Xvfb, from outside the program it shows.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char* argv[]) {
  QGuiApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: veldmark-grab-screen OUT.png\n");
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "veldmark-grab-screen: no screen\n");
    return 1;
  }
  if (!screen->grabWindow(0).save(argv[1], "PNG")) {
    std::fprintf(stderr, "veldmark-grab-screen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
