// The status page's request handling on arbitrary request bytes, without a socket: the
// HTTP reader, the Host check, the bearer token, the routes and the commands. The first
// input byte chooses the page's setup (loopback or not, with a token or not); the rest is
// what a client sends. Nothing may crash, and a request without the token never reaches a
// command or the state document of a page that requires one.
#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/server_state.h"
#include "tablet/connection_registry.h"
#include "ui/status_server.h"

namespace {

// One request in, the answer out, in memory.
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size());
    std::copy_n(in_.data(), n, ptr);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8525;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  std::string out_;
};

// The library's server with its one-request entry point opened.
class DrivenServer : public httplib::Server {
 public:
  std::string Handle(std::string_view request) {
    MemoryStream stream(request);
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    return stream.out();
  }
};

// The page with everything it reads; commands count their calls.
struct Page {
  Page(bool loopback, bool token) {
    dinerva::StatusServerOptions o;
    o.address = loopback ? "127.0.0.1" : "192.0.2.1";
    o.token = token ? "s3cret-token" : "";
    dinerva::StatusSources s{"Dinerva",
                             true,
                             std::filesystem::temp_directory_path(),
                             registry,
                             state,
                             metrics,
                             clock,
                             dinerva::Log::Null(),
                             [] { return size_t{0}; },
                             {},
                             {},
                             {},
                             nullptr,
                             {}};
    dinerva::StatusCommands c;
    auto count = [this] { return ++commands, true; };
    c.clear = c.reload_images = c.reload_menu = c.reload_poster = c.exit = count;
    server = std::make_unique<dinerva::StatusServer>(o, std::move(s), std::move(c));
    server->Routes(http);
  }
  dinerva::SystemClock clock;
  dinerva::TConnectionList registry{dinerva::Log::Null(), clock};
  dinerva::ServerState state;
  dinerva::Metrics metrics{clock};
  int commands = 0;
  std::unique_ptr<dinerva::StatusServer> server;
  DrivenServer http;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Page pages[3] = {{true, false}, {true, true}, {false, true}};
  Page& page = pages[data[0] % 3];
  const bool token = data[0] % 3 != 0;
  const std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int before = page.commands;
  const std::string answer = page.http.Handle(request);
  const bool has_token = request.find("Bearer s3cret-token") != std::string_view::npos;
  if (token && !has_token) {
    if (page.commands != before) __builtin_trap();
    // Neither the state document nor the metrics.
    if (answer.find("\"grid\":{") != std::string::npos) __builtin_trap();
    if (answer.find("# TYPE") != std::string::npos) __builtin_trap();
  }
  return 0;
}
