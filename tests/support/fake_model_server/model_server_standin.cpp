// A stand-in for the local model server. It takes exactly the command line the program gives the real
// one (and refuses any other flag), listens on --host:--port, and serves:
//   GET  /health               200 {"status":"ok"} (503 while "never-ready")
//   POST /v1/chat/completions  with "Authorization: Bearer <key from --api-key-file>": one chat
//                              completion whose message content is the next scripted answer, with
//                              "timings" {"predicted_n": max_tokens, "predicted_ms": ...}
// A model file that begins with the GGUF magic is read as one (GGUF version 3: header, key-value pairs,
// tensor table; each tensor's data must lie within the file), and one that cannot be read ends the
// stand-in with status 1 and an error line, as llama.cpp's loader does; other files are taken as they are.
// Switches, from the environment (the program passes its own environment on):
//   QP_STANDIN_MODE            "refuse-start" (exit 1 at once), "never-ready", "exit-after-health"
//                              (serve one health answer, then exit)
//   QP_STANDIN_ANSWERS         a file of content texts, one per line, served in turn (the last repeats);
//                              read again before each answer: a changed file starts again from its first
//                              line; without it the answer is {"text": the last line of the user content}
//   QP_STANDIN_RAW_BODY        a file whose bytes are sent as the whole chat answer body (broken JSON)
//   QP_STANDIN_RAW_HEAD        a file whose bytes, when there are any, are sent as the status line and
//                              headers of that answer (up to the blank line) in place of its own, and
//                              the connection is closed after the body: a refusal, a false length
//   QP_STANDIN_PREDICTED_MS    the generation time reported in "timings" (default 1000)
//   QP_STANDIN_DELAY_MS        a pause before each chat answer
//   QP_STANDIN_LOG             a file to which each request is appended (method, path, authorization
//                              header, body), one JSON line each
//   QP_STANDIN_COMMAND_LOG     a file to which each start appends its arguments, one JSON array a line

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

bool read_request(int fd, Request& request) {
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream start(line);
  start >> request.method >> request.path;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    request.headers[name] = value;
  }
  std::size_t length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    length = std::strtoull(it->second.c_str(), nullptr, 10);
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void send_all(int fd, const std::string& out) {
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void respond(int fd, int status, const std::string& body) {
  const char* reason = status == 200   ? "OK"
                       : status == 401 ? "Unauthorized"
                       : status == 404 ? "Not Found"
                                       : "Service Unavailable";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  send_all(fd, out);
}

int usage(const std::string& flag) {
  std::cerr << "error: invalid argument: " << flag << "\n";
  return 1;
}

/// Sizes of the GGUF value types 0 to 12 of a fixed size; 8 (text) and 9 (array) are read apart.
constexpr std::size_t kGgufValueSize[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

/// Reads a GGUF file's header, key-value pairs and tensor table and checks that every tensor's data lies
/// within the file; the reason it cannot be loaded, or empty.
std::string gguf_fault(const std::string& bytes) {
  std::size_t at = 0;
  bool short_read = false;
  const auto take = [&](std::size_t n) -> const char* {
    if (short_read || bytes.size() - at < n) {
      short_read = true;
      return nullptr;
    }
    const char* p = bytes.data() + at;
    at += n;
    return p;
  };
  const auto u32 = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    if (const char* p = take(4)) std::memcpy(&v, p, 4);
    return v;
  };
  const auto u64 = [&]() -> std::uint64_t {
    std::uint64_t v = 0;
    if (const char* p = take(8)) std::memcpy(&v, p, 8);
    return v;
  };
  const auto text = [&]() -> std::string {
    const std::uint64_t n = u64();
    const char* p = n <= bytes.size() ? take(static_cast<std::size_t>(n)) : (short_read = true, nullptr);
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
  };
  const auto skip_value = [&](std::uint32_t type, auto&& self) -> bool {
    if (type == 8) return (void)text(), true;
    if (type == 9) {
      const std::uint32_t inner = u32();
      const std::uint64_t count = u64();
      for (std::uint64_t i = 0; i < count && !short_read; ++i) {
        if (!self(inner, self)) return false;
      }
      return true;
    }
    if (type > 12) return false;
    take(kGgufValueSize[type]);
    return true;
  };
  take(4);  // the magic
  if (u32() != 3) return "gguf_init_from_file_impl: unsupported GGUF version";
  const std::uint64_t tensors = u64();
  const std::uint64_t pairs = u64();
  std::uint64_t alignment = 32;
  for (std::uint64_t i = 0; i < pairs && !short_read; ++i) {
    const std::string key = text();
    const std::uint32_t type = u32();
    if (key == "general.alignment" && type == 4) {
      alignment = u32();
    } else if (!skip_value(type, skip_value)) {
      return "gguf_init_from_file_impl: key '" + key + "' has an unknown type";
    }
  }
  struct Tensor {
    std::string name;
    std::uint64_t elements = 1;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
  };
  std::vector<Tensor> table;
  for (std::uint64_t i = 0; i < tensors && !short_read; ++i) {
    Tensor t;
    t.name = text();
    const std::uint32_t dims = u32();
    for (std::uint32_t d = 0; d < dims && !short_read; ++d) t.elements *= u64();
    t.type = u32();
    t.offset = u64();
    table.push_back(std::move(t));
  }
  if (short_read) return "gguf_init_from_file_impl: failed to read the header: the file is too short";
  const std::uint64_t data = (at + alignment - 1) / alignment * alignment;
  for (const auto& t : table) {
    const std::uint64_t element_bytes = t.type == 0 ? 4 : t.type == 1 ? 2 : 0;  // f32, f16; others unchecked
    if (data + t.offset + t.elements * element_bytes > bytes.size()) {
      return "llama_model_load: error loading model: tensor '" + t.name +
             "' data is not within the file bounds, model is corrupted or incomplete";
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> values;
  const std::map<std::string, bool> known = {
      {"--model", true},        {"--host", true},     {"--port", true},
      {"--api-key-file", true}, {"--ctx-size", true}, {"--sleep-idle-seconds", true},
      {"--reasoning", true},    {"--no-ui", false},   {"--no-agent", false}};
  if (const auto path = env("QP_STANDIN_COMMAND_LOG"); !path.empty()) {
    std::ofstream(path, std::ios::app)
        << nlohmann::json(std::vector<std::string>(argv + 1, argv + argc)).dump() << "\n";
  }
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const auto it = known.find(flag);
    if (it == known.end()) return usage(flag);
    if (it->second) {
      if (i + 1 >= argc) return usage(flag);
      values[flag] = argv[++i];
    } else {
      values[flag] = "";
    }
  }
  for (const char* required : {"--model", "--port", "--api-key-file"}) {
    if (!values.contains(required)) return usage(required);
  }
  const std::string mode = env("QP_STANDIN_MODE");
  if (mode == "refuse-start") {
    std::cerr << "error: refusing to start (QP_STANDIN_MODE)\n";
    return 1;
  }
  std::string key = read_file(values["--api-key-file"]);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (key.empty()) return usage("--api-key-file");
  const std::string model = read_file(values["--model"]);
  if (model.empty() && !std::ifstream(values["--model"])) return usage("--model");
  if (model.starts_with("GGUF")) {
    if (const auto fault = gguf_fault(model); !fault.empty()) {
      std::cerr << "loading the model " << values["--model"] << "\n" << fault << "\n";
      return 1;
    }
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(values["--port"])));
  ::inet_pton(AF_INET, values.contains("--host") ? values["--host"].c_str() : "127.0.0.1", &addr.sin_addr);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 16) != 0) {
    std::cerr << "error: could not bind the port\n";
    return 1;
  }

  const std::string answers_path = env("QP_STANDIN_ANSWERS");
  std::string script;
  std::vector<std::string> answers;
  std::size_t served = 0;
  const std::string log_path = env("QP_STANDIN_LOG");
  const double predicted_ms =
      env("QP_STANDIN_PREDICTED_MS").empty() ? 1000.0 : std::stod(env("QP_STANDIN_PREDICTED_MS"));
  const int delay_ms = env("QP_STANDIN_DELAY_MS").empty() ? 0 : std::stoi(env("QP_STANDIN_DELAY_MS"));

  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    Request request;
    if (!read_request(fd, request)) {
      ::close(fd);
      continue;
    }
    if (!log_path.empty()) {
      nlohmann::json line = {{"method", request.method},
                             {"path", request.path},
                             {"authorization", request.headers["authorization"]},
                             {"body", request.body}};
      std::ofstream(log_path, std::ios::app)
          << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    if (request.method == "GET" && request.path == "/health") {
      respond(fd, mode == "never-ready" ? 503 : 200,
              mode == "never-ready" ? R"({"status":"loading"})" : R"({"status":"ok"})");
      ::close(fd);
      if (mode == "exit-after-health") return 0;
      continue;
    }
    if (request.method != "POST" || request.path != "/v1/chat/completions") {
      respond(fd, 404, R"({"error":"not found"})");
      ::close(fd);
      continue;
    }
    if (request.headers["authorization"] != "Bearer " + key) {
      respond(fd, 401, R"({"error":"invalid api key"})");
      ::close(fd);
      continue;
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (const auto raw = env("QP_STANDIN_RAW_BODY"); !raw.empty()) {
      const auto head_file = env("QP_STANDIN_RAW_HEAD");
      const std::string head = head_file.empty() ? std::string() : read_file(head_file);
      if (head.empty()) {
        respond(fd, 200, read_file(raw));
      } else {
        send_all(fd, head + read_file(raw));
      }
      ::close(fd);
      continue;
    }
    if (!answers_path.empty()) {
      if (std::string now = read_file(answers_path); now != script) {
        script = std::move(now);
        answers.clear();
        std::istringstream lines(script);
        for (std::string line; std::getline(lines, line);) answers.push_back(line);
        served = 0;
      }
    }
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string content;
    if (!answers.empty()) {
      content = answers[std::min(served, answers.size() - 1)];
    } else {
      std::string user;
      if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
        for (const auto& m : body["messages"]) {
          if (m.value("role", "") == "user") user = m.value("content", "");
        }
      }
      while (!user.empty() && user.back() == '\n') user.pop_back();
      const auto last = user.rfind('\n');
      content = nlohmann::json({{"text", last == std::string::npos ? user : user.substr(last + 1)}}).dump();
    }
    ++served;
    const std::uint64_t tokens = body.is_object() ? body.value("max_tokens", 0) : 0;
    nlohmann::json answer = {
        {"id", "chatcmpl-standin"},
        {"object", "chat.completion"},
        {"choices", nlohmann::json::array({{{"index", 0},
                                            {"finish_reason", "stop"},
                                            {"message", {{"role", "assistant"}, {"content", content}}}}})},
        {"usage", {{"completion_tokens", tokens}}},
        {"timings", {{"predicted_n", tokens}, {"predicted_ms", predicted_ms}}}};
    respond(fd, 200, answer.dump());
    ::close(fd);
  }
}
