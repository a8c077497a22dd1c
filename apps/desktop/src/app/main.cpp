// The program's entry: the desktop application, or (with --agent-stdio first) the agent bridge.

#include <cstring>
#include <string>
#include <vector>

#include "desktop_app.hpp"
#include "quillpost_agents/transport/stdio_bridge.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--agent-stdio") == 0) {
    return quillpost_agents::transport::run_stdio_bridge(std::vector<std::string>(argv + 1, argv + argc));
  }
  quillpost_desktop::DesktopApp app;
  return app.run(argc, argv);
}
