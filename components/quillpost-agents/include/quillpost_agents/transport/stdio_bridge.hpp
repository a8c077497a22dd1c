#pragma once
// The stdio bridge (`quillpost --agent-stdio --discovery <bridge.json>`): an MCP client that starts the
// program as a stdio server talks JSON-RPC lines on standard input and output; the bridge forwards each
// request to the running desktop's agent server on loopback, after the server proved it holds the key of
// bridge.json, with the connection token of QUILLPOST_AGENT_TOKEN.

#include <iosfwd>
#include <string>
#include <vector>

namespace quillpost_agents::transport {

/// The whole bridge mode: reads the arguments (after the program name) and the environment, serves
/// standard input until it ends. Answers the process's exit status: 0 at the end of input, 2 for a usage
/// error, 1 when the session failed.
int run_stdio_bridge(const std::vector<std::string>& arguments);

/// The session loop over the given streams, for tests. False when the session failed (a read or write
/// failure, an overlong line).
bool bridge_session(std::istream& in, std::ostream& out, const std::string& discovery_path,
                    const std::string& token);

}  // namespace quillpost_agents::transport
