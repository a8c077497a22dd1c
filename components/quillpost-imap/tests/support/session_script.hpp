#pragma once
// Transcripts of operations that open several sessions one after another: the transcript is split into
// sessions, which ScriptedServer plays in order, one accepted connection each.
//
// Transcript lines as in scripted_server.hpp, plus:
//   == session                a new connection begins: greeting and LOGIN of carol/secret (tag A0001),
//                             so the session's first command has tag A0002
//   == bare session           a new connection whose lines are all given

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scripted_server.hpp"

namespace quillpost_imap::testing {

using quillpost_connection::testing::Transcript;

struct SessionScript {
  Transcript head;  // settings and expected outcome
  std::vector<std::vector<Transcript::Step>> sessions;

  static SessionScript load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return parse(path, ss.str());
  }

  /// A script given as text; `name` appears in parse errors.
  static SessionScript parse(const std::string& path, const std::string& text) {
    SessionScript script;
    std::vector<std::string> chunks(1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "== session") {
        chunks.push_back("S: * OK ready\nC: A0001 LOGIN \"carol\" \"secret\"\nS: A0001 OK Logged in\n");
      } else if (line == "== bare session") {
        chunks.emplace_back();
      } else {
        chunks.back() += line + "\n";
      }
    }
    script.head = Transcript::parse(path, chunks.front());
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      Transcript part = Transcript::parse(path, chunks[i]);
      if (!part.expected.empty()) script.head.expected = part.expected;
      for (const auto& [k, v] : part.settings) script.head.settings[k] = v;
      script.sessions.push_back(std::move(part.steps));
    }
    return script;
  }
};

}  // namespace quillpost_imap::testing
