// The program's entry: the desktop application, or (with --agent-stdio first) the agent bridge.

#include <cstring>
#include <iostream>

#include "desktop_app.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--agent-stdio") == 0) {
    // FIXME(#14): run the agent bridge once agent access exists.
    std::cerr << "Agent access is not available in this build\n";
    return 1;
  }
  quillpost_desktop::DesktopApp app;
  return app.run(argc, argv);
}
