#include "app/installer_app.h"

int main(int argc, char** argv) {
  // Any argument ends start-up silently, before the toolkit sees one: GTK acts on its own
  // options (--display, --gtk-module) while it initialises. 255 is what a refused start-up
  // has always ended with.
  if (argc > 1) return 255;
  wxApp::SetInstance(new InstallerApp(installer::LocalTestEntry(), argc - 1));
  return wxEntry(argc, argv);
}
