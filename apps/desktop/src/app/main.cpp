// The program's entry: the desktop application, or (with --agent-stdio first) the agent bridge.

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_app.hpp"
#include "embedded_assets.hpp"
#include "quillpost_agents/transport/stdio_bridge.hpp"
#include "quillpost_desktop/context_thread.hpp"
#include "quillpost_desktop/rendering.hpp"

int main(int argc, char** argv) {
  // Two malloc arenas shared by every thread instead of one per thread that ever met a locked one: a first
  // sync's bodies are made on the io threads and freed on others, and each thread's arena kept the room of
  // the bodies it had held (at 200,000 messages 150-175 MB resident over a live heap of 84 MB; the first
  // four passes peaked at 120 MB with two arenas against 156 MB, no slower). Set before any thread starts.
  ::mallopt(M_ARENA_MAX, 2);
  // A first sync keeps a file open for each body of the group being committed and of the group written
  // ahead of it (up to 800 between them), beside the store's, the sockets' and the windows' own; the soft
  // limit many sessions start with (1,024) leaves too little room. Nothing here waits with select(), so
  // a higher limit is safe; it stays bounded for children that close every descriptor before they run.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = std::min<rlim_t>(files.rlim_max, 16384);
    if (files.rlim_cur < wanted) {
      files.rlim_cur = wanted;
      (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  if (argc > 1 && std::strcmp(argv[1], "--agent-stdio") == 0) {
    return quillpost_agents::transport::run_stdio_bridge(std::vector<std::string>(argv + 1, argv + argc));
  }
  // Where GL runs only in software, WebKit would raster the pages' tiles through it: the textures take
  // ordinary memory (about 50 MB in the main window's web process, a sixth of it) and the software renderer
  // CPU time. The web processes, which inherit this, raster on the CPU instead; a value the user set
  // stays. Set before any thread starts.
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  quillpost_desktop::ShellGlSettings shell_gl;
  if (quillpost_desktop::gl_runs_in_software(
          software ? std::optional<std::string_view>(software) : std::nullopt, "/dev/dri")) {
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    shell_gl = quillpost_desktop::keep_gl_out_of_the_shell();
  }
  // The context: the asset table every window's page comes from, opened with the page it starts at.
  bool context_built = false;
  if (!quillpost_desktop::run_on_own_stack(quillpost_desktop::kContextStackBytes, [&] {
        context_built = quillpost_desktop::embedded_asset("/index.html").has_value();
      })) {
    std::cerr << quillpost_desktop::kContextThreadFailed << '\n';
    return quillpost_desktop::kContextFailureStatus;
  }
  if (!context_built) {
    std::cerr << quillpost_desktop::kContextBuildFailed << '\n';
    return quillpost_desktop::kContextFailureStatus;
  }
  quillpost_desktop::DesktopApp app(std::move(shell_gl));
  return app.run(argc, argv);
}
