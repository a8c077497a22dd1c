// The stdio bridge alone, as `quillpost --agent-stdio` runs it, for the client tests of this component.

#include <string>
#include <vector>

#include "quillpost_agents/transport/stdio_bridge.hpp"

int main(int argc, char** argv) {
  return quillpost_agents::transport::run_stdio_bridge(std::vector<std::string>(argv + 1, argv + argc));
}
