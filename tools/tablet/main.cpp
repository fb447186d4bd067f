// dinerva-tablet: a tablet on the command line. Connects to a server's command port from
// its own loopback address, sends the given commands, listens for the server's replies on
// its reply port and prints (and optionally saves) what arrives.
//
//   dinerva-tablet --server 127.0.0.1:2525 --address 127.0.0.2 2Start:DEV1 ZipMenu:DEV1
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_util.h"
#include "common/strings.h"
#include "tablet/commands.h"
#include "tablet/tablet_sim.h"

namespace {

using dinerva::tabletsim::AckMode;
using dinerva::tabletsim::Reply;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;

// Printed to standard output on --help, and to standard error before exit code 2 when an option is
// given without its value.
constexpr const char* kUsage =
    "usage: dinerva-tablet [options] COMMAND...\n"
    "  --server HOST:PORT   the server's command port (default 127.0.0.1:2525)\n"
    "  --address A.B.C.D    this tablet's loopback address (default 127.0.0.2)\n"
    "  --reply-port PORT    the port the server connects back to (default 4242)\n"
    "  --ack MODE           normal, withhold or corrupt (default normal)\n"
    "  --save DIR           save received files in DIR\n"
    "  --unpack DIR         save the pictures of received picture bundles in DIR\n"
    "  --confirm            answer a complete picture reply with DoneSync:<device>\n"
    "  --idle SECONDS       stop after this long without a new reply (default 3)\n"
    "  --wait SECONDS       stop after this long in all (default 30)\n"
    "Each COMMAND is sent as one text, e.g. 2Start:DEV1 or ZipMenu:DEV1.\n";

// Replaces each control byte (below 0x20, and DEL) with '?' so that server-supplied headers, texts
// and names stay on one output line. For example, "a\nb" prints as "a?b". Bytes 0x80 and above
// pass through unchanged.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  TabletOptions options;
  std::string server = "127.0.0.1:2525";
  std::string save_dir, unpack_dir;
  bool confirm = false;
  int idle = 3, wait = 30;
  std::vector<std::string> commands;
  // Arguments are read left to right, and a repeated option keeps its last value. Anything that is
  // not a known option, including an unknown "--" word, is queued as a command in the order given.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the following argument as this option's value and advances i past it, so that value is
    // not also read as a command. A final option with nothing after it exits with code 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "dinerva-tablet: " << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--server") {
      server = value();
    } else if (arg == "--address") {
      auto a = dinerva::ParseAddress(value());
      if (!a) {
        std::cerr << "dinerva-tablet: bad --address\n";
        return 2;
      }
      options.address = *a;
    } else if (arg == "--reply-port") {
      // An unparsable port falls back to 4242 rather than stopping the program.
      options.reply_port = static_cast<uint16_t>(dinerva::ParseInt(value()).value_or(4242));
    } else if (arg == "--ack") {
      std::string m = value();
      // Any other word, including a misspelling, selects normal acknowledgements.
      options.ack = m == "withhold"  ? AckMode::kWithhold
                    : m == "corrupt" ? AckMode::kCorrupt
                                     : AckMode::kNormal;
    } else if (arg == "--save") {
      save_dir = value();
    } else if (arg == "--unpack") {
      unpack_dir = value();
    } else if (arg == "--confirm") {
      confirm = true;
    } else if (arg == "--idle") {
      // Unparsable --idle and --wait values fall back to their defaults of 3 and 30 seconds.
      idle = dinerva::ParseInt(value()).value_or(3);
    } else if (arg == "--wait") {
      wait = dinerva::ParseInt(value()).value_or(30);
    } else if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      commands.push_back(arg);
    }
  }
  const size_t colon = server.rfind(':');
  auto server_ip = dinerva::ParseAddress(server.substr(0, colon));
  auto server_port = dinerva::ParseInt(colon == std::string::npos ? "" : server.substr(colon + 1));
  if (!server_ip || !server_port) {
    std::cerr << "dinerva-tablet: bad --server " << server << "\n";
    return 2;
  }
  // The reply listener is started before the command connection, so it is already open by the time
  // the server connects back.
  TabletSim tablet(options);
  std::string error;
  if (!tablet.StartReplyListener(&error) ||
      !tablet.Connect(*server_ip, static_cast<uint16_t>(*server_port), &error)) {
    std::cerr << "dinerva-tablet: " << error << "\n";
    return 1;
  }
  std::cout << "connected: greeting \"Connected\"\n";
  // The device of the last picture request, for --confirm.
  std::string sync_device;
  for (const std::string& c : commands) {
    // The rfind at position 0 is a prefix test. Only the device of the last SyncImgs command is
    // remembered.
    if (c.rfind("SyncImgs:", 0) == 0) sync_device = dinerva::SplitCommand(c).device_id;
    std::cout << "sent: " << c << "\n";
    tablet.Send(c);
    // One command per receive on the server: give it time to take this one alone.
    std::this_thread::sleep_for(milliseconds(300));
  }
  // The overall limit starts after every command has been sent. The time is checked only between
  // replies, so the last wait may run up to `idle` seconds past it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  int exit_code = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<Reply> r = tablet.WaitReply(std::chrono::seconds(idle));
    // No reply within `idle` seconds ends the run early.
    if (!r) break;
    std::cout << "reply \"" << Printable(r->header) << "\""
              << (r->complete ? "" : " INCOMPLETE (" + r->error + ")") << "\n";
    // A reply with neither text nor files still prints an empty text line, so it is not silent.
    if (!r->text.empty() || r->files.empty()) std::cout << "  text: " << Printable(r->text) << "\n";
    for (const auto& f : r->files) {
      std::cout << "  file \"" << Printable(f.header) << "\": " << f.bytes.size() << " bytes\n";
      if (!save_dir.empty()) {
        // A name that fails IsPlainFileName is reported and skipped rather than joined onto the
        // folder. The other files are still saved.
        if (!dinerva::IsPlainFileName(f.name)) {
          std::cerr << "dinerva-tablet: not saving unsafe name " << Printable(f.name) << "\n";
          continue;
        }
        std::filesystem::create_directories(save_dir);
        std::ofstream(std::filesystem::path(save_dir) / f.name, std::ios::binary) << f.bytes;
      }
    }
    // A cut-short bundle sets exit code 3 and skips both the picture list and the DoneSync
    // confirmation.
    if (r->header == "binimages") {
      auto pictures = TabletSim::UnpackPictures(*r);
      if (!pictures) {
        std::cerr << "dinerva-tablet: a picture bundle is cut short\n";
        exit_code = 3;
        continue;
      }
      std::cout << "  " << pictures->size() << " pictures\n";
      for (const auto& p : *pictures) {
        std::cout << "  picture \"" << Printable(p.name) << "\": " << p.data.size() << " bytes\n";
        if (unpack_dir.empty()) continue;
        if (!dinerva::IsPlainFileName(p.name)) {
          std::cerr << "dinerva-tablet: not saving unsafe name " << Printable(p.name) << "\n";
          continue;
        }
        std::filesystem::create_directories(unpack_dir);
        std::ofstream(std::filesystem::path(unpack_dir) / p.name, std::ios::binary) << p.data;
      }
      // Confirms only a complete bundle, and only when a SyncImgs command was sent.
      if (confirm && r->complete && !sync_device.empty()) {
        std::cout << "sent: DoneSync:" << sync_device << "\n";
        tablet.Send("DoneSync:" + sync_device);
      }
    }
    // Exit code 3 marks any incomplete reply, except one with no header and no files while
    // --confirm is on. Otherwise the code stays 0, or 3 if it was set earlier.
    if (!r->complete && !(r->header.empty() && r->files.empty() && confirm)) exit_code = 3;
  }
  return exit_code;
}
