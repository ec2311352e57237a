/*
 * Passes the argument count without the program name, so any argument makes OnInit refuse
 * start-up.
 */
#include "app/installer_app.h"

int main(int argc, char** argv) {
  wxApp::SetInstance(new InstallerApp(installer::ProductionEntry(), argc - 1));
  return wxEntry(argc, argv);
}
