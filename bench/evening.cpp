// A restaurant evening with everything going wrong, on the real programs: the dinerva
// server in a temporary program folder laid out from demo/, the POS simulator
// (dinerva-possim) serving demo/restaurant, the card server simulator (dinerva-cardsim),
// the messages database over ODBC (an SQLite file, or with --db postgres a throw-away
// PostgreSQL cluster) and the poster database (an SQLite file), and N simulated tablets,
// each on its own 127.0.x.y address, each behaving like a waiter's tablet over a compressed
// evening: announce, fetch the menu archive and the pictures, log in, then in a loop with
// random pauses open tables, save orders in the three forms (courses, modifiers, seats),
// comment orders, call waiters, send waiter messages and dish comments, look up cards, ask
// for bill previews, now and then announce again or fetch the menu again.
//
// Every order, call, comment and message carries a marker of its own: the session number
// of a saving, the text of the others. The POS simulator records what it received in a
// file that survives its restarts (--record); the messages database is counted once the
// server's journal has drained.
//
// Faults, on a schedule printed at the start (times scale with the evening; each window
// lasts its nominal length, or 5 s at least on evenings shorter than the default):
//   POS stopped 20 s and started again; POS trickling its answers 30 s; messages database
//   stopped (PostgreSQL) or locked by this process (SQLite) 20 s; card server silent 30 s
//   (SIGSTOP, SIGCONT); the server killed (SIGKILL) and started again at once, its tablets
//   announcing themselves again; SIGTERM at the end. 10 % of the tablets read slowly and
//   2 % never acknowledge a frame, all evening.
//
// What it prints: one table (orders; messages and comments; per operation p50/p99/max
// inside and outside the fault windows beside the anchor, the same documents sent straight
// to the POS simulator; recovery after each fault; the server's resident memory,
// descriptors and threads) and a picture drawn by gnuplot (operations per second and p99
// over time with the fault windows shaded, resident memory and threads below).
//
// It fails (exit 1 and a FAILED row) when a promise is broken: an order answered "OK:" but
// absent at the POS, an order, call or comment at the POS twice, a message stored twice, a
// message, call or comment lost while its peer was up, a command unanswered (what was in
// flight at the SIGKILL and everything of the tablets that withhold their acknowledgements
// is counted in rows of its own), a server that does not end cleanly on SIGTERM, or
// descriptors and threads that do not come back to where they started. Latency and
// recovery goals are shown, not enforced. Every process and folder it starts is gone when
// it ends, also when it fails.
//
//   bench_evening [--tablets N] [--minutes M | --seconds S] [--db sqlite|postgres]
//                 [--picture FILE] [--seed N]
//
// Defaults: 200 tablets (up to 1,000), 10 minutes, SQLite. --picture keeps the PNG.
#include <arpa/inet.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/socket.h"
#include "e2e/pg_cluster.h"
#include "possim/request_record.h"
#include "tablet/tablet_sim.h"
#include "velk7/crypt.h"
#include "velk7/stream.h"
#include "velk7/transport.h"

namespace {

namespace fs = std::filesystem;
using bench::Check;
using bench::Failure;
using bench::Fixed;
using bench::Percentile;
using dinerva::LoopbackAddress;
using dinerva::tabletsim::AckMode;
using dinerva::tabletsim::Reply;
using dinerva::tabletsim::TabletOptions;
using dinerva::tabletsim::TabletSim;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const fs::path kDemo = fs::path(DINERVA_SOURCE_DIR) / "demo";
constexpr char kPosPassword[] = "demo";  // ServPWD of the demo's settings
// The longest a tablet waits for an answer: above every bound of the server's own (the
// card server's 30 s, the POS's PosReplyTimeout set below, the acknowledgement's 30 s).
constexpr seconds kAnswerLimit{90};
constexpr int kTrickleMs = 40;  // one byte every 40 ms while the POS trickles

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string LoadAverage() {
  std::string s = ReadFile("/proc/loadavg");
  return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// The address of tablet `i`: 127.0.0.2, ..., 127.0.0.254, 127.0.1.1, ... (never .0 or .255).
uint32_t TabletAddress(int i) {
  const uint32_t k = static_cast<uint32_t>(i) + 1;
  return htonl(0x7F000000u | ((k / 254) << 8) | (k % 254 + 1));
}

// The demo's settings: every key of `replace` (matched without regard to case) gets the
// value given, and `add` goes right below the [Service] line.
std::string DemoSettings(const std::map<std::string, std::string>& replace,
                         const std::string& add) {
  std::istringstream in(ReadFile(kDemo / "Dinerva.ini"));
  std::string out, line;
  while (std::getline(in, line)) {
    std::string key = line.substr(0, line.find('='));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = line.find('=') == std::string::npos ? replace.end() : replace.find(key);
    out += it == replace.end() ? line : line.substr(0, line.find('=') + 1) + it->second;
    out += "\n";
    if (line.rfind("[Service]", 0) == 0) out += add;
  }
  return out;
}

// Occurrences of `what` in `text` from `from` on.
size_t CountOf(const std::string& text, const std::string& what, size_t from = 0) {
  size_t n = 0;
  for (size_t at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------------------
// The schedule.

enum class FaultKind { kPosStopped, kPosTrickle, kDatabase, kCardSilent, kKill };

struct Fault {
  FaultKind kind;
  std::string name;
  double start = 0;  // seconds into the evening
  double length = 0;
  // Filled in as it happens: when it ended (the restart, for the kill).
  double ended = -1;
};

std::vector<Fault> Schedule(double evening) {
  // Nominal lengths on the default evening; shorter evenings shrink them, to 5 s at least.
  const double scale = std::min(1.0, evening / 600.0);
  auto len = [&](double nominal) { return std::max(5.0, nominal * scale); };
  return {
      {FaultKind::kPosStopped, "POS stopped", 0.12 * evening, len(20)},
      {FaultKind::kPosTrickle, "POS trickling", 0.24 * evening, len(30)},
      {FaultKind::kDatabase, "messages database away", 0.38 * evening, len(20)},
      {FaultKind::kCardSilent, "card server silent", 0.50 * evening, len(30)},
      {FaultKind::kKill, "server killed and restarted", 0.64 * evening, 0},
  };
}

// ---------------------------------------------------------------------------------------
// What the tablets did.

enum class Kind {
  kAnnounce,
  kMenu,
  kPictures,
  kLogin,
  kCreate,
  kSave,
  kSaveAwc,
  kSaveAwcs,
  kCard,
  kBill,
  // No answer is awaited for these.
  kOrderComment,
  kCall,
  kWaiterComment,
  kDishComment,
};
const char* const kKindNames[] = {
    "announce",      "menu",           "pictures",        "login",       "order_create",
    "order_save",    "order_save_awc", "order_save_awcs", "card_lookup", "bill_preview",
    "order_comment", "call_waiter",    "waiter_comment",  "dish_comment"};
bool Answered(Kind k) { return k < Kind::kOrderComment; }
bool IsSave(Kind k) { return k == Kind::kSave || k == Kind::kSaveAwc || k == Kind::kSaveAwcs; }

enum class Outcome { kOk, kErr, kUnanswered, kNotSent, kAtKill, kNoReplyAwaited };

struct Op {
  Kind kind;
  int tablet = 0;
  bool withholding = false;  // sent by a tablet that never acknowledges
  std::string marker;        // the saving's session number, or the text of the others
  double sent = 0;           // seconds into the evening
  double answered = -1;      // the first frame of the answer
  Outcome outcome = Outcome::kNoReplyAwaited;
  std::string text;  // the answer's text
};

// The state the tablets, the fault thread and the sampler share.
struct Shared {
  steady_clock::time_point t0;
  double Now() const { return std::chrono::duration<double>(steady_clock::now() - t0).count(); }
  std::atomic<int> epoch{0};          // counts server kills
  std::atomic<bool> server_up{true};  // false from the kill until the restart listens
  std::atomic<bool> stop{false};      // the evening is over: tablets end their loops
  double end = 0;                     // constant: when the tablets stop starting commands
  std::atomic<double> kill_time{-1};  // set once, before epoch is raised
  uint16_t port = 0;
  int menu_replies = 0;     // how many replies a menu fetch takes (the warm-up tablet's)
  int picture_replies = 0;  // the same for a picture fetch
};

// One waiter's tablet, run by a thread of its own.
class Waiter {
 public:
  Waiter(int index, TabletSim& sim, Shared& shared, bool withholding, uint32_t seed)
      : index_(index),
        sim_(sim),
        s_(shared),
        withholding_(withholding),
        rng_(seed),
        device_("EVE" + std::to_string(index)) {}

  void Run() {
    if (!Join()) return;
    Ask(Kind::kMenu, "ZipMenu:" + device_, "", s_.menu_replies);
    if (s_.picture_replies > 0) {
      Ask(Kind::kPictures, "SyncImgs:" + device_, "", s_.picture_replies);
      Fire(Kind::kPictures, "DoneSync:" + device_, "", false);
      // A receive is one command: a command sent right behind another could reach the
      // server in the same piece.
      std::this_thread::sleep_for(milliseconds(300));
    }
    Ask(Kind::kLogin, "Login:" + device_ + ";1111", "Login");
    while (!s_.stop && s_.Now() < s_.end) {
      Pause();
      if (s_.stop || s_.Now() >= s_.end) break;
      if (!EnsureJoined()) break;
      Step();
    }
  }

  std::vector<Op> ops;

 private:
  static constexpr const char* kTables[] = {"2", "3", "4", "22"};

  std::string Marker(const char* prefix) {
    return prefix + std::to_string(index_) + "x" + std::to_string(++serial_);
  }

  void Pause() {
    std::uniform_int_distribution<int> ms(300, 2500);
    const auto until = steady_clock::now() + milliseconds(ms(rng_));
    while (!s_.stop && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // One operation of the evening, at random.
  void Step() {
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(rng_);
    // A waiter has a few tables at a time; the POS simulator never closes an order, so more
    // would only grow its order list, which every table opening reads whole.
    if (p < 8 && orders_.size() < 4) return OpenTable();
    if (p < 38) return SaveOrder();
    if (p < 44) return Comment();
    if (p < 50) return Call();
    if (p < 62) return WaiterComment();
    if (p < 74) return DishComment();
    if (p < 82) return void(Ask(Kind::kCard, "CardInfo:" + device_ + ";1001?pass", "CardInfo"));
    if (p < 90) return Bill();
    // A tablet announces itself again now and then, never within 10 s of its first
    // announcement to this server: the server takes that for a repeat of it and ignores it.
    if (p < 93 && s_.Now() > joined_at_ + 12) {
      return void(Ask(Kind::kAnnounce, "2Start:" + device_, "xmls"));
    }
    if (p < 94) return void(Ask(Kind::kMenu, "ZipMenu:" + device_, "", s_.menu_replies));
    return SaveOrder();
  }

  std::pair<std::string, std::string> AnOrder() {
    if (orders_.empty()) return {"5001", "7001"};  // the demo's open order of table 2
    return orders_[std::uniform_int_distribution<size_t>(0, orders_.size() - 1)(rng_)];
  }

  void OpenTable() {
    const std::string table = kTables[std::uniform_int_distribution<int>(0, 3)(rng_)];
    Op& op = Ask(Kind::kCreate, "MakeOrder:" + device_ + ";" + table + ";9001;2", "OrderCreated");
    if (op.outcome != Outcome::kOk) return;
    // "OK:visit;order;name", then the order's prices on a connection of their own.
    const std::string f = op.text.substr(3);
    const size_t a = f.find(';'), b = f.find(';', a + 1);
    if (b != std::string::npos) orders_.emplace_back(f.substr(0, a), f.substr(a + 1, b - a - 1));
    WaitFor("prices", 1, nullptr);
  }

  void SaveOrder() {
    const int form = std::uniform_int_distribution<int>(0, 2)(rng_);
    const Kind kind = form == 0 ? Kind::kSave : form == 1 ? Kind::kSaveAwc : Kind::kSaveAwcs;
    const auto [visit, order] = AnOrder();
    static const char* const kDishes[] = {"1001", "1002", "1003", "1005", "1007"};
    // The session number is the marker: the POS gets it back in the saved session.
    const std::string marker = "9" + std::to_string(100000 + index_) + std::to_string(++serial_);
    std::string line = visit + ";" + order + ";" + marker + ";";
    const int dishes = std::uniform_int_distribution<int>(1, 15)(rng_);
    for (int d = 0; d < dishes; ++d) {
      if (d == 0 || std::uniform_int_distribution<int>(0, 4)(rng_) == 0) {
        line += "K:" + std::to_string(std::uniform_int_distribution<int>(1, 2)(rng_)) + ";";
      }
      line += "D:" + std::string(kDishes[std::uniform_int_distribution<int>(0, 4)(rng_)]) + "," +
              std::to_string(std::uniform_int_distribution<int>(1, 3)(rng_));
      if (kind == Kind::kSaveAwcs) {
        line += "," + std::to_string(std::uniform_int_distribution<int>(1, 4)(rng_));
      }
      line += ";";
      if (std::uniform_int_distribution<int>(0, 3)(rng_) == 0) line += "M:601;";
    }
    line += "9001;";
    const char* command = form == 0 ? "SaveOrder:" : form == 1 ? "SaveOrderAWC:" : "SaveOrderAWCS:";
    Op& op = Ask(kind, command + device_ + ";" + line, "SaveOrder", 1, marker);
    // An order the POS no longer knows (it was restarted) is forgotten.
    if (op.outcome == Outcome::kErr && op.text.find("not found") != std::string::npos) {
      orders_.erase(std::remove(orders_.begin(), orders_.end(), std::make_pair(visit, order)),
                    orders_.end());
    }
  }

  void Comment() {
    const auto [visit, order] = AnOrder();
    const std::string m = Marker("oc");
    Fire(Kind::kOrderComment, "OrderComment:" + device_ + ";" + visit + ";" + order + ";" + m, m);
  }
  void Call() {
    const std::string m = Marker("call");
    Fire(Kind::kCall, "CallWaiter:" + device_ + ";9001;3;" + m, m);
  }
  void WaiterComment() {
    const std::string m = Marker("wc");
    Fire(Kind::kWaiterComment, "WaiterComment:" + device_ + ";9001;Anna;3;0;" + m, m);
  }
  void DishComment() {
    const std::string m = Marker("dc");
    Fire(Kind::kDishComment, "DishComment:" + device_ + ";9001;Anna;1001;Soup;5;3;guest;" + m, m);
  }
  void Bill() {
    const auto [visit, order] = AnOrder();
    // A bill comes as "bill"; an order the POS does not know closes the connection
    // without a frame: any reply answers.
    Ask(Kind::kBill, "BillPreview:" + device_ + ";" + visit + ";" + order + ";", "");
  }

  // Connects and announces itself (waiting for the settings, as a real tablet does before
  // anything else). Retries while the server is down, for as long as the evening lasts.
  bool Join() {
    for (int attempt = 0; attempt < 600 && !s_.stop; ++attempt) {
      if (!s_.server_up) {
        std::this_thread::sleep_for(milliseconds(100));
        continue;
      }
      epoch_ = s_.epoch.load();
      std::string error;
      if (sim_.Connect(LoopbackAddress(1), s_.port, &error)) {
        Op& op = Ask(Kind::kAnnounce, "2Start:" + device_, "xmls");
        if (op.outcome == Outcome::kOk || op.outcome == Outcome::kErr || withholding_) {
          joined_ = true;
          joined_at_ = op.sent;
          return true;
        }
      }
      sim_.CloseCommandConnection();
      std::this_thread::sleep_for(milliseconds(200));
    }
    return false;
  }

  // After a kill: the tablet connects to the new server and announces itself again.
  bool EnsureJoined() {
    if (joined_ && epoch_ == s_.epoch.load()) return true;
    sim_.CloseCommandConnection();
    joined_ = false;
    return Join();
  }

  Op& Start(Kind kind, const std::string& marker) {
    Op op;
    op.kind = kind;
    op.tablet = index_;
    op.withholding = withholding_;
    op.marker = marker;
    op.sent = s_.Now();
    ops.push_back(op);
    return ops.back();
  }

  // A command that is not answered.
  void Fire(Kind kind, const std::string& command, const std::string& marker, bool record = true) {
    const int epoch = s_.epoch.load();
    const bool sent = sim_.Send(command);
    if (!record) return;
    Op& op = Start(kind, marker);
    if (!sent)
      op.outcome = epoch != s_.epoch.load() || !s_.server_up ? Outcome::kAtKill : Outcome::kNotSent;
    // A message sent to a server killed a moment later may rightly be gone with it.
    // Sent to a server already killed, before the tablet noticed.
    if (op.outcome == Outcome::kNoReplyAwaited && epoch_ != s_.epoch.load()) {
      op.outcome = Outcome::kAtKill;
    }
  }

  // Sends `command` and waits (bounded) for `replies` answers; with a `header`, the first
  // answer must carry it. The op's outcome: kOk for a whole answer whose text does not
  // start with "ERR:" (or "NO"), kErr for the others, kUnanswered when none came within
  // kAnswerLimit, kAtKill when the server was killed while the tablet waited.
  Op& Ask(Kind kind, const std::string& command, const std::string& header, int replies = 1,
          const std::string& marker = "") {
    Start(kind, marker);
    const size_t at = ops.size() - 1;
    const int epoch = s_.epoch.load();
    if (!sim_.Send(command)) {
      ops[at].outcome =
          epoch != s_.epoch.load() || !s_.server_up ? Outcome::kAtKill : Outcome::kNotSent;
      return ops[at];
    }
    Reply first;
    const int got = WaitFor(header, replies, &first, epoch);
    Op& o = ops[at];
    if (got < 0) {
      o.outcome = Outcome::kAtKill;
      return o;
    }
    if (got == 0) {
      o.outcome = Outcome::kUnanswered;
      return o;
    }
    o.answered = first_time_;
    o.text = first.text;
    const bool refused = first.text.rfind("ERR:", 0) == 0 || first.text == "NO" ||
                         (kind == Kind::kBill && (first.header != "bill" || first.files.empty()));
    o.outcome = first.complete && got == replies && !refused ? Outcome::kOk : Outcome::kErr;
    return o;
  }

  // Waits for `replies` replies, the first with `header` (any header when empty); replies
  // of other headers are left aside. Returns how many came, or -1 when the server was
  // killed before the first. *first gets the first; first_time_ its first frame.
  int WaitFor(const std::string& header, int replies, Reply* first, int epoch = -1) {
    if (epoch < 0) epoch = s_.epoch.load();
    const auto deadline = steady_clock::now() + kAnswerLimit;
    int got = 0;
    while (got < replies && steady_clock::now() < deadline) {
      std::optional<Reply> r = sim_.WaitReply(milliseconds(250));
      if (!r) {
        if (s_.epoch.load() != epoch) return got == 0 ? -1 : got;
        // The rest of a menu fetch: each further reply follows the one before at once.
        if (got > 0 && steady_clock::now() > last_ + seconds(30)) break;
        continue;
      }
      if (got == 0 && !header.empty() && r->header != header) continue;
      last_ = steady_clock::now();
      if (got == 0) {
        first_time_ = std::chrono::duration<double>(r->first_frame - s_.t0).count();
        if (first) *first = *r;
      } else if (first && !r->complete) {
        first->complete = false;
      }
      ++got;
    }
    return got;
  }

  const int index_;
  TabletSim& sim_;
  Shared& s_;
  const bool withholding_;
  std::mt19937 rng_;
  const std::string device_;
  int serial_ = 0;
  int epoch_ = 0;
  bool joined_ = false;
  double joined_at_ = 0;
  double first_time_ = 0;
  steady_clock::time_point last_;
  std::vector<std::pair<std::string, std::string>> orders_;  // visit, order
};

// ---------------------------------------------------------------------------------------
// The server's footprint over time.

struct Sample {
  double t;
  double rss_mib;
  long threads;
  int fds;
};

struct Footprint {
  Sample start{}, warm{}, peak{}, end{};
};

Sample SampleOf(pid_t pid, double t) {
  Sample s{t, 0, 0, 0};
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_mib = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// The evening.

struct Options {
  int tablets = 200;
  double seconds = 600;
  bool postgres = false;
  std::string picture;
  uint32_t seed = 25;
};

class Evening {
 public:
  explicit Evening(Options o) : o_(std::move(o)), folder_("dinerva_evening") {}

  void Run() {
    Setup();
    StartPeers();
    StartServer();
    PrintSchedule();
    RunTablets();
    Account();
  }

 private:
  fs::path dir() const { return folder_.path() / "prog"; }

  void Setup() {
    fs::create_directories(dir());
    for (const char* sub : {"XMLS", "Localization", "Images"}) {
      fs::copy(kDemo / sub, dir() / sub, fs::copy_options::recursive);
    }
    pos_port_ = bench::FreeTcpPort();
    card_port_ = bench::FreeTcpPort();
    shared_.port = static_cast<uint16_t>(bench::FreeTcpPort());
    Check(pos_port_ > 0 && card_port_ > 0 && shared_.port > 0, "no free port");
    // The tablets share one reply port, each on its own address.
    for (int i = 0; i < o_.tablets + 1; ++i) {
      TabletOptions t;
      t.address = TabletAddress(i);
      t.reply_port = reply_port_;
      t.timeout = milliseconds(40000);
      const int kind = Role(i - 1);
      if (kind == 1) {  // bad Wi-Fi: 64 KB a second through an 8 KiB buffer
        t.read_rate = 64 * 1024;
        t.receive_buffer = 8192;
      } else if (kind == 2) {
        t.ack = AckMode::kWithhold;
      }
      sims_.push_back(std::make_unique<TabletSim>(t));
      std::string error;
      Check(sims_.back()->StartReplyListener(&error), "tablet reply listener: " + error);
      reply_port_ = sims_.back()->reply_port();
    }
    std::ofstream(dir() / "Dinerva.ini", std::ios::binary) << DemoSettings(
        {{"tcpport", std::to_string(shared_.port)},
         {"statusport", "0"},
         {"servaddr", "127.0.0.1:" + std::to_string(pos_port_)},
         {"bonraservport", std::to_string(card_port_)},
         {"bonratimeout", "10"}},
        "TabletListenAddress=127.0.0.1\nTabletReplyPort=" + std::to_string(reply_port_) +
            "\nMaxTabletConnections=" + std::to_string(o_.tablets + 64) + "\nPosReplyTimeout=20\n");
    // The databases, through an ODBC configuration of the folder alone.
    fs::create_directories(dir() / "odbc");
    std::ofstream(dir() / "odbc" / "odbcinst.ini")
        << "[DinervaSQLite]\nDriver=" << DINERVA_SQLITE_ODBC_DRIVER
        << "\n[DinervaPG]\nDriver=" << DINERVA_PG_ODBC_DRIVER << "\n";
    std::ofstream odbc(dir() / "odbc" / "odbc.ini");
    if (o_.postgres) {
      std::string error;
      Check(pg_.Create("msgs", &error), "PostgreSQL cluster: " + error);
      odbc << "[DinervaMsgs]\nDriver=DinervaPG\nServername=127.0.0.1\nPort=" << pg_.port()
           << "\nDatabase=msgs\n";
      std::ofstream(dir() / "Dinerva.ini", std::ios::app)
          << "[MESSAGESDB]\nUserID=dinerva\nPWD=not-used\n";
    } else {
      odbc << "[DinervaMsgs]\nDriver=DinervaSQLite\nDatabase=" << (dir() / "msgs.db").string()
           << "\nTimeout=5000\nSyncPragma=NORMAL\nJournalMode=WAL\n";
    }
    odbc << "[DinervaPoster_FB]\nDriver=DinervaSQLite\nDatabase=" << (dir() / "poster.db").string()
         << "\nTimeout=5000\n";
    odbc.close();
    const std::string poster = "{ cat '" + (kDemo / "poster/schema.sql").string() +
                               "'; iconv -f UTF-8 -t WINDOWS-1251 '" +
                               (kDemo / "poster/demo.sql").string() + "'; } | sqlite3 '" +
                               (dir() / "poster.db").string() + "'";
    Check(std::system(poster.c_str()) == 0, "cannot lay out the poster database");
  }

  // 0: an ordinary tablet; 1: a slow reader (every tenth); 2: one that never acknowledges
  // (every fiftieth). The warm-up tablet (-1) is ordinary.
  static int Role(int i) {
    if (i < 0) return 0;
    if (i % 50 == 25) return 2;
    if (i % 10 == 4) return 1;
    return 0;
  }

  void StartPos(bool first) {
    bench::ChildOptions options;
    options.output = folder_.path() / (first ? "possim.log" : "possim-again.log");
    pos_ = std::make_unique<bench::ChildProcess>(
        std::vector<std::string>{DINERVA_POSSIM_BIN, "--data", (kDemo / "restaurant").string(),
                                 "--listen", "127.0.0.1:" + std::to_string(pos_port_), "--ini",
                                 (dir() / "Dinerva.ini").string(), "--record", record_.string(),
                                 "--trickle-on-signal", std::to_string(kTrickleMs)},
        options);
    Check(WaitFor(options.output, "serving", 1, seconds(20)),
          "the POS simulator did not start: " + ReadFile(options.output));
  }

  void StartPeers() {
    record_ = folder_.path() / "pos-record.txt";
    StartPos(true);
    bench::ChildOptions options;
    options.output = folder_.path() / "cardsim.log";
    cards_ = std::make_unique<bench::ChildProcess>(
        std::vector<std::string>{DINERVA_CARDSIM_BIN, "--listen",
                                 "127.0.0.1:" + std::to_string(card_port_), "--term-type", "7"},
        options);
  }

  // Waits until `file` holds `text` `n` times; false after `limit`.
  static bool WaitFor(const fs::path& file, const std::string& text, size_t n, seconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (CountOf(ReadFile(file), text) >= n) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  void StartServer() {
    bench::ChildOptions options;
    options.env = {"ODBCSYSINI=" + (dir() / "odbc").string(),
                   "ODBCINI=" + (dir() / "odbc" / "odbc.ini").string(),
                   "XDG_RUNTIME_DIR=" + folder_.path().string()};
    std::lock_guard lock(server_mu_);
    options.output = folder_.path() / ("server" + std::to_string(++starts_) + ".out");
    server_ = std::make_unique<bench::ChildProcess>(
        std::vector<std::string>{DINERVA_BIN, "--dir", dir().string(), "--instance-name",
                                 "dinerva-evening-" + std::to_string(::getpid())},
        options);
    server_pid_ = server_->pid();
  }

  // Waits until the server's log files (Serv.log and those it was rotated into) tell of
  // `starts` starts of the command listener; false after 30 s.
  bool WaitListening(size_t starts) {
    const auto deadline = steady_clock::now() + seconds(30);
    while (steady_clock::now() < deadline) {
      size_t n = 0;
      for (const fs::directory_entry& e : fs::directory_iterator(dir())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("Serv", 0) == 0 && e.path().extension() == ".log") {
          n += CountOf(ReadFile(e.path()), "TCPServerThread: START.");
        }
      }
      if (n >= starts) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  void PrintSchedule() {
    Check(WaitListening(1), "the server did not start: " + ReadFile(dir() / "Serv.log"));
    faults_ = Schedule(o_.seconds);
    std::printf(
        "Evening: %d tablets (%d slow readers, %d never acknowledging), %.0f s, "
        "messages on %s, load average %s\nFault schedule:\n",
        o_.tablets, Count(1), Count(2), o_.seconds, o_.postgres ? "PostgreSQL" : "SQLite",
        LoadAverage().c_str());
    for (const Fault& f : faults_) {
      std::printf("  %6.1f s  %-28s %s\n", f.start, f.name.c_str(),
                  f.length > 0 ? (Fixed(f.length, 0) + " s").c_str() : "");
    }
    std::printf("  %6.1f s  %-28s\n", o_.seconds, "tablets stop; SIGTERM");
    std::fflush(stdout);
  }

  int Count(int role) const {
    int n = 0;
    for (int i = 0; i < o_.tablets; ++i) n += Role(i) == role;
    return n;
  }

  // The warm-up tablet: how many replies a menu fetch and a picture fetch take.
  void WarmUp() {
    TabletSim& t = *sims_[0];
    std::string error;
    Check(t.Connect(LoopbackAddress(1), shared_.port, &error), "warm-up tablet: " + error);
    auto replies = [&](const std::string& command) {
      Check(t.Send(command), "warm-up tablet: cannot send " + command);
      int n = 0;
      for (int r = 0; r < 16; ++r) {
        std::optional<Reply> reply = t.WaitReply(r == 0 ? seconds(60) : seconds(3));
        if (!reply) break;
        Check(reply->complete, "warm-up tablet: " + command + " answered in part: " + reply->error);
        ++n;
      }
      return n;
    };
    Check(replies("2Start:WARM") == 1, "warm-up tablet: no settings");
    shared_.menu_replies = replies("ZipMenu:WARM");
    Check(shared_.menu_replies > 0, "warm-up tablet: no menu");
    shared_.picture_replies = replies("SyncImgs:WARM");
    t.Send("DoneSync:WARM");
    t.CloseCommandConnection();
  }

  void Sampler() {
    while (!sampler_stop_) {
      pid_t pid;
      {
        std::lock_guard lock(server_mu_);
        pid = server_pid_;
      }
      if (pid > 0) {
        const Sample s = SampleOf(pid, shared_.Now());
        std::lock_guard lock(server_mu_);
        if (s.threads > 0) {
          samples_.push_back(s);
          Footprint& f = runs_[static_cast<size_t>(starts_ - 1)];
          f.peak.rss_mib = std::max(f.peak.rss_mib, s.rss_mib);
          f.peak.threads = std::max(f.peak.threads, s.threads);
          f.peak.fds = std::max(f.peak.fds, s.fds);
        }
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
  }

  // Holds the SQLite messages file locked (an exclusive transaction of this process) for
  // `length` seconds.
  void LockDatabase(double length) {
    sqlite3* db = nullptr;
    Check(sqlite3_open((dir() / "msgs.db").c_str(), &db) == SQLITE_OK, "cannot open msgs.db");
    sqlite3_busy_timeout(db, 10000);
    const bool locked = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    SleepUntil(shared_.Now() + length);
    if (locked) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    Check(locked, "cannot lock msgs.db");
  }

  // Recovery of the messages database: the first time from now on that it holds more rows
  // than it does now (the journal writes what waited, then what comes). Looks until `until`
  // at most.
  void WatchDatabase(double until) {
    const size_t before = StoredMessages().size();
    while (shared_.Now() < until && !abort_ && !shared_.stop) {
      if (StoredMessages().size() > before) {
        database_recovered_ = shared_.Now();
        return;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  void SleepUntil(double t) {
    while (shared_.Now() < t && !abort_) std::this_thread::sleep_for(milliseconds(20));
  }

  Footprint& Run(int n) { return runs_[static_cast<size_t>(n)]; }

  // Runs the schedule; each fault's `ended` is set when it ends.
  void Faults() {
    for (Fault& f : faults_) {
      SleepUntil(f.start);
      if (abort_) return;
      f.start = shared_.Now();
      switch (f.kind) {
        case FaultKind::kPosStopped:
          pos_->Stop();
          SleepUntil(f.start + f.length);
          StartPos(false);
          break;
        case FaultKind::kPosTrickle:
          ::kill(pos_->pid(), SIGUSR1);
          SleepUntil(f.start + f.length);
          ::kill(pos_->pid(), SIGUSR2);
          break;
        case FaultKind::kDatabase:
          if (o_.postgres) {
            Check(pg_.Stop(), "cannot stop PostgreSQL");
            SleepUntil(f.start + f.length);
            Check(pg_.Start(), "cannot start PostgreSQL again");
          } else {
            LockDatabase(f.length);
          }
          f.ended = shared_.Now();
          WatchDatabase(f.ended + 0.1 * o_.seconds);
          break;
        case FaultKind::kCardSilent:
          ::kill(cards_->pid(), SIGSTOP);
          SleepUntil(f.start + f.length);
          ::kill(cards_->pid(), SIGCONT);
          break;
        case FaultKind::kKill: {
          {
            std::lock_guard lock(server_mu_);
            Run(0).end = SampleOf(server_pid_, shared_.Now());
          }
          shared_.server_up = false;
          shared_.kill_time = shared_.Now();
          ::kill(server_->pid(), SIGKILL);
          ++shared_.epoch;
          server_->Kill();  // reaps it
          {
            std::lock_guard lock(server_mu_);
            server_pid_ = -1;
          }
          f.ended = shared_.Now();
          StartServer();  // at once, as Restart=on-failure would
          Check(WaitListening(2),
                "the server did not start again: " + ReadFile(dir() / "Serv.log"));
          {
            std::lock_guard lock(server_mu_);
            Run(1).start = SampleOf(server_pid_, shared_.Now());
          }
          shared_.server_up = true;
          break;
        }
      }
      if (f.ended < 0) f.ended = shared_.Now();
      std::printf("  %6.1f s  %s: over\n", f.ended, f.name.c_str());
      std::fflush(stdout);
    }
  }

  // Joins the evening's threads when it leaves, on every way out: a failure of the fault
  // schedule or of the main thread first tells every thread to end.
  class Threads {
   public:
    explicit Threads(Evening& e) : e_(e) {}
    ~Threads() {
      if (std::uncaught_exceptions() > 0) {
        e_.abort_ = true;
        e_.shared_.stop = true;
      }
      JoinFaults();
      JoinTablets();
      e_.sampler_stop_ = true;
      if (sampler.joinable()) sampler.join();
    }
    void JoinFaults() {
      if (faults.joinable()) faults.join();
    }
    void JoinTablets() {
      for (auto& t : tablets) {
        if (t.joinable()) t.join();
      }
    }
    std::thread sampler, faults;
    std::vector<std::thread> tablets;

   private:
    Evening& e_;
  };

  void RunTablets() {
    WarmUp();
    runs_.resize(2);
    shared_.t0 = steady_clock::now();
    shared_.end = o_.seconds;
    {
      std::lock_guard lock(server_mu_);
      Run(0).start = SampleOf(server_pid_, 0);
    }
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < o_.tablets; ++i) {
      waiters.push_back(std::make_unique<Waiter>(i, *sims_[static_cast<size_t>(i) + 1], shared_,
                                                 Role(i) == 2, o_.seed * 7919u + i));
    }
    std::exception_ptr fault_error;
    {
      Threads threads(*this);
      threads.sampler = std::thread([this] { Sampler(); });
      threads.faults = std::thread([&] {
        try {
          Faults();
        } catch (...) {
          fault_error = std::current_exception();
          shared_.stop = true;
        }
      });
      // The tablets come in over the first twentieth of the evening, as waiters start their
      // shift.
      for (int i = 0; i < o_.tablets; ++i) {
        SleepUntil(0.05 * o_.seconds * i / o_.tablets);
        threads.tablets.emplace_back([w = waiters[static_cast<size_t>(i)].get()] { w->Run(); });
      }
      // The footprint after warm-up: every tablet has joined and fetched its menu.
      SleepUntil(0.1 * o_.seconds);
      {
        std::lock_guard lock(server_mu_);
        Run(0).warm = SampleOf(server_pid_, shared_.Now());
      }
      bool warm_again = false;
      while (shared_.Now() < o_.seconds && !shared_.stop) {
        std::this_thread::sleep_for(milliseconds(200));
        if (!warm_again && shared_.kill_time >= 0 && shared_.server_up &&
            shared_.Now() > shared_.kill_time + 0.06 * o_.seconds) {
          std::lock_guard lock(server_mu_);
          Run(1).warm = SampleOf(server_pid_, shared_.Now());
          warm_again = true;
        }
      }
      threads.JoinFaults();
      // Commands started before the end are answered before the tablets go.
      threads.JoinTablets();
      shared_.stop = true;
      for (auto& s : sims_) s->RequestStop();
      for (auto& s : sims_) s->Stop();
      if (fault_error) std::rethrow_exception(fault_error);
      for (auto& w : waiters) {
        for (Op& op : w->ops) ops_.push_back(std::move(op));
      }
      // The footprint once the last tablet has gone: descriptors and threads settle back.
      for (int i = 0; i < 150; ++i) {
        {
          std::lock_guard lock(server_mu_);
          Footprint& last = Run(1);
          last.end = SampleOf(server_pid_, shared_.Now());
          if (last.end.fds <= Run(0).start.fds && last.end.threads <= Run(0).start.threads) break;
        }
        std::this_thread::sleep_for(milliseconds(200));
      }
      // The journal drains into the database before anything is counted.
      DrainJournal();
    }
    // SIGTERM: the orderly shutdown must end the server with status 0.
    terminate_seconds_ = server_->Terminate(seconds(60));
    std::lock_guard lock(server_mu_);
    server_pid_ = -1;
  }

  // Rows in the messages journal of the program folder (0 when it cannot be read).
  int JournalCount() {
    sqlite3* h = nullptr;
    int n = -1;
    if (sqlite3_open_v2((dir() / "msgjournal.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM journal", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        n = sqlite3_column_int(st, 0);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
  }

  void DrainJournal() {
    for (int i = 0; i < 600 && JournalCount() != 0; ++i) {
      std::this_thread::sleep_for(milliseconds(200));
    }
    journal_left_ = JournalCount();
  }

  // Every stored message text of both tables.
  std::vector<std::string> StoredMessages() {
    const std::string sql =
        "select msgtext from waitercomment union all select msgtext from "
        "dishcomment";
    std::vector<std::string> out;
    if (o_.postgres) {
      std::istringstream in(pg_.Query("msgs", sql));
      std::string line;
      while (std::getline(in, line)) out.push_back(line);
      return out;
    }
    sqlite3* h = nullptr;
    if (sqlite3_open_v2((dir() / "msgs.db").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* t = sqlite3_column_text(st, 0);
          out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
  }

  // ------------------------------------------------------------------------------------
  // Counting.

  // How often each marker appears in the POS's record, per command, among the committed
  // requests; and the committed documents of each command for the anchor.
  void ReadRecord() {
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      const size_t a = line.find('\t'), b = line.find('\t', a + 1);
      if (b == std::string::npos) continue;
      const std::string command = line.substr(0, a);
      // A saving counts when the POS committed it; a call or a comment when it arrived (the
      // simulator forgets the orders it created when it restarts, and refuses their
      // comments).
      if (command != "WaiterMessage" && command != "UpdateOrder" &&
          line.substr(a + 1, b - a - 1) != "ok") {
        continue;
      }
      const std::string doc = dinerva::RequestRecord::Unescape(line.substr(b + 1));
      ++pos_committed_[command];
      if (documents_[command].size() < 300) documents_[command].push_back(doc);
      std::string key;
      if (command == "SaveOrder") key = Attribute(doc, "sessionID");
      if (command == "WaiterMessage") key = Between(doc, "call", " ");
      if (command == "UpdateOrder") key = Between(doc, "oc", "\"");
      if (!key.empty()) ++at_pos_[command + " " + key];
    }
  }
  static std::string Attribute(const std::string& doc, const std::string& name) {
    const size_t at = doc.find(name + "=\"");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return doc.substr(from, doc.find('"', from) - from);
  }
  // The marker starting with `prefix` up to `end` ("call12x3"), or "".
  static std::string Between(const std::string& doc, const std::string& prefix,
                             const std::string& end) {
    for (size_t at = doc.find(prefix); at != std::string::npos; at = doc.find(prefix, at + 1)) {
      if (at + prefix.size() < doc.size() &&
          std::isdigit(static_cast<unsigned char>(doc[at + prefix.size()]))) {
        return doc.substr(at, doc.find_first_of(end + "\"<", at) - at);
      }
    }
    return "";
  }

  bool InWindow(double from, double to) const {
    for (const Fault& f : faults_) {
      const double end = f.kind == FaultKind::kKill ? f.ended + 5 : f.ended;
      if (from <= end && to >= f.start) return true;
    }
    return false;
  }
  // A command without an answer sent in the last second before the kill, or to the killed
  // server before the tablet noticed: the server may rightly have lost it unread.
  bool GoneWithKill(const Op& op) const {
    const double kill = shared_.kill_time.load();
    return op.outcome == Outcome::kAtKill || (kill >= 0 && op.sent >= kill - 1 && op.sent <= kill);
  }

  // Tells on stderr of a lost message, call or comment: when it was sent, and whether the
  // server's log shows it read.
  void Missing(const Op& op) {
    if (++missing_shown_ > 20) return;
    if (logs_.empty()) {
      for (const fs::directory_entry& e : fs::directory_iterator(dir())) {
        if (e.path().extension() == ".log") logs_ += ReadFile(e.path());
      }
    }
    std::fprintf(stderr, "missing: tablet EVE%d %s %s sent at %.1f s (kill at %.1f s)%s\n",
                 op.tablet, kKindNames[static_cast<int>(op.kind)], op.marker.c_str(), op.sent,
                 shared_.kill_time.load(),
                 logs_.find(op.marker + "\n") != std::string::npos ||
                         logs_.find(op.marker + "\r") != std::string::npos ||
                         logs_.find(op.marker + " ") != std::string::npos
                     ? ", read by the server"
                     : ", not in the server's log");
  }

  bool InPosFault(double t) const {
    for (const Fault& f : faults_) {
      if ((f.kind == FaultKind::kPosStopped || f.kind == FaultKind::kPosTrickle) &&
          t >= f.start - 1 && t <= f.ended + 1) {
        return true;
      }
    }
    return false;
  }

  // The same documents straight to the POS simulator, one after another.
  std::vector<double> AnchorOf(const std::string& command) {
    std::vector<double> ms;
    dinerva::Velk7Transport transport;
    for (const std::string& doc : documents_[command]) {
      const auto t0 = steady_clock::now();
      transport.SetTransportKey(kPosPassword);
      dinerva::tHeapMemStream reply;
      uint32_t number = 0;
      std::string error;
      const bool ok = transport.ExchangeRequest(dinerva::kDefaultFlags & ~dinerva::kSingleCodecFlag,
                                                1, "127.0.0.1:" + std::to_string(pos_port_), "",
                                                doc, number, reply, &error, 65536,
                                                dinerva::ChainEncode, dinerva::ChainDecode);
      if (ok)
        ms.push_back(std::chrono::duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    return ms;
  }

  void Account() {
    ReadRecord();
    bool failed = false;
    auto promise = [&](const std::string& work, long value, const std::string& goal, bool met) {
      bench::Row(work, "", std::to_string(value), "", goal, met);
      failed |= !met;
    };
    auto figure = [&](const std::string& work, long value) {
      bench::Row(work, "", std::to_string(value), "", "shown", true);
    };

    // Orders.
    long sent = 0, ok = 0, err = 0, unanswered = 0, once = 0, twice = 0, ok_absent = 0,
         err_present = 0, withheld = 0, withheld_at_pos = 0, at_kill = 0, at_kill_at_pos = 0,
         not_sent = 0;
    for (const Op& op : ops_) {
      if (!IsSave(op.kind)) continue;
      ++sent;
      const int n = at_pos_["SaveOrder " + op.marker];
      once += n == 1;
      twice += n > 1;
      if (op.withholding) {
        ++withheld;
        withheld_at_pos += n > 0;
        continue;
      }
      switch (op.outcome) {
        case Outcome::kOk:
          ++ok;
          ok_absent += n == 0;
          break;
        case Outcome::kErr:
          ++err;
          err_present += n > 0;
          break;
        case Outcome::kUnanswered:
          ++unanswered;
          break;
        case Outcome::kAtKill:
          ++at_kill;
          at_kill_at_pos += n > 0;
          break;
        case Outcome::kNotSent:
          ++not_sent;
          break;
        default:
          break;
      }
    }
    figure("orders sent by tablets", sent);
    figure("orders answered OK:", ok);
    figure("orders answered ERR:", err);
    promise("orders unanswered", unanswered, "0", unanswered == 0);
    promise("orders not sent (command connection broken)", not_sent, "0", not_sent == 0);
    figure("orders at the POS once", once);
    promise("orders at the POS twice or more", twice, "0", twice == 0);
    promise("orders answered OK: but absent at the POS", ok_absent, "0", ok_absent == 0);
    figure("orders answered ERR: but present at the POS (reply lost after the commit)",
           err_present);
    figure("orders in flight at the SIGKILL", at_kill);
    figure("  of which at the POS", at_kill_at_pos);
    figure("orders of tablets not acknowledging", withheld);
    figure("  of which at the POS", withheld_at_pos);

    // Tables opened: creations carry no marker of their own, so they are counted in all.
    long c_sent = 0, c_ok = 0, c_err = 0;
    for (const Op& op : ops_) {
      if (op.kind != Kind::kCreate) continue;
      ++c_sent;
      c_ok += op.outcome == Outcome::kOk && !op.withholding;
      c_err += op.outcome == Outcome::kErr && !op.withholding;
    }
    figure("tables opened: sent", c_sent);
    figure("tables opened: answered OK:", c_ok);
    figure("tables opened: answered ERR:", c_err);
    promise("tables opened: created at the POS (at least those answered OK:)",
            pos_committed_["CreateOrder"], ">= " + std::to_string(c_ok),
            pos_committed_["CreateOrder"] >= c_ok);

    // Messages: stored in the database.
    std::map<std::string, int> stored;
    for (const std::string& t : StoredMessages()) ++stored[t];
    long m_sent = 0, m_once = 0, m_twice = 0, m_lost = 0, m_lost_kill = 0, m_withheld = 0,
         m_withheld_lost = 0;
    std::set<std::string> markers;
    for (const Op& op : ops_) {
      if (op.kind != Kind::kWaiterComment && op.kind != Kind::kDishComment) continue;
      ++m_sent;
      markers.insert(op.marker);
      const int n = stored[op.marker];
      m_once += n == 1;
      m_twice += n > 1;
      if (n == 0 && op.withholding) {
        ++m_withheld_lost;
        Missing(op);
      } else if (n == 0) {
        (GoneWithKill(op) ? m_lost_kill : m_lost) += 1;
        if (!GoneWithKill(op)) Missing(op);
      }
      m_withheld += op.withholding;
    }
    long m_strange = 0;
    for (const auto& [text, n] : stored) m_strange += markers.count(text) == 0 ? n : 0;
    figure("messages sent (waiter messages, dish comments)", m_sent);
    figure("messages stored once", m_once);
    promise("messages stored twice or more", m_twice, "0", m_twice == 0);
    promise("messages lost", m_lost, "0", m_lost == 0);
    figure("messages sent at the SIGKILL and gone with it", m_lost_kill);
    figure("messages of tablets not acknowledging", m_withheld);
    figure("  of which lost", m_withheld_lost);
    promise("rows stored that no tablet sent", m_strange, "0", m_strange == 0);
    promise("messages left in the journal", journal_left_, "0", journal_left_ == 0);

    // Calls and order comments: to the POS, unanswered by design.
    for (const auto& [kind, command] :
         {std::pair{Kind::kCall, "WaiterMessage"}, std::pair{Kind::kOrderComment, "UpdateOrder"}}) {
      long c_sent = 0, c_once = 0, c_twice = 0, c_lost = 0, c_lost_pos = 0, c_lost_kill = 0,
           c_lost_withheld = 0;
      for (const Op& op : ops_) {
        if (op.kind != kind) continue;
        ++c_sent;
        const int n = at_pos_[std::string(command) + " " + op.marker];
        c_once += n == 1;
        c_twice += n > 1;
        if (n == 0) {
          if (op.withholding) {
            ++c_lost_withheld;
            Missing(op);
          } else if (GoneWithKill(op)) {
            ++c_lost_kill;
          } else if (InPosFault(op.sent)) {
            ++c_lost_pos;
          } else {
            ++c_lost;
            Missing(op);
          }
        }
      }
      const std::string what = kind == Kind::kCall ? "waiter calls" : "order comments";
      figure(what + " sent", c_sent);
      figure(what + " at the POS once", c_once);
      promise(what + " at the POS twice or more", c_twice, "0", c_twice == 0);
      promise(what + " missing at the POS, POS up", c_lost, "0", c_lost == 0);
      figure(what + " missing at the POS, sent while it was stopped or trickling", c_lost_pos);
      figure(what + " sent at the SIGKILL and gone with it", c_lost_kill);
      figure(what + " of tablets not acknowledging, missing at the POS", c_lost_withheld);
    }

    // Every other command must be answered.
    long others = 0;
    std::map<std::string, long> unanswered_by_kind;
    for (const Op& op : ops_) {
      if (!Answered(op.kind) || IsSave(op.kind) || op.withholding) continue;
      if (op.outcome == Outcome::kUnanswered || op.outcome == Outcome::kNotSent) {
        ++others;
        ++unanswered_by_kind[kKindNames[static_cast<int>(op.kind)]];
        if (others <= 20) {
          std::fprintf(stderr, "unanswered: tablet EVE%d %s sent at %.1f s%s\n", op.tablet,
                       kKindNames[static_cast<int>(op.kind)], op.sent,
                       op.outcome == Outcome::kNotSent ? " (could not be sent)" : "");
        }
      }
    }
    std::string which;
    for (const auto& [k, n] : unanswered_by_kind) which += " " + k + "=" + std::to_string(n);
    promise("other commands unanswered, outside the SIGKILL" + which, others, "0", others == 0);
    long kill_rows = 0, withheld_rows = 0;
    for (const Op& op : ops_) {
      kill_rows += op.outcome == Outcome::kAtKill;
      withheld_rows += op.withholding;
    }
    figure("commands in flight at the SIGKILL (all kinds)", kill_rows);
    figure("commands of tablets not acknowledging (all kinds)", withheld_rows);

    Latencies();
    Recovery();
    Footprints(failed);
    Check(terminate_seconds_.has_value(), "the server did not end within 60 s of SIGTERM");
    bench::Row("server ends on SIGTERM, status 0", "", Fixed(*terminate_seconds_, 2) + " s", "",
               "status 0", true);
    Picture();
    Check(!failed, "a promise of the evening was broken (rows marked NO above)");
  }

  void Latencies() {
    // The operations that the server answers after a prescribed pause: creation 300 ms,
    // saving 100 ms (the reply channel's own pacing comes after the first frame).
    const std::map<Kind, std::pair<std::string, double>> anchors = {
        {Kind::kCreate, {"CreateOrder", 300}},
        {Kind::kSave, {"SaveOrder", 100}},
        {Kind::kSaveAwc, {"SaveOrder", 100}},
        {Kind::kSaveAwcs, {"SaveOrder", 100}}};
    std::map<std::string, std::vector<double>> anchor_ms;
    for (const char* c : {"SaveOrder", "CreateOrder"}) anchor_ms[c] = AnchorOf(c);
    for (int k = 0; k <= static_cast<int>(Kind::kBill); ++k) {
      std::vector<double> in, out;
      for (const Op& op : ops_) {
        if (static_cast<int>(op.kind) != k || op.withholding || op.answered < 0 ||
            op.outcome != Outcome::kOk) {
          continue;
        }
        (InWindow(op.sent, op.answered) ? in : out).push_back(1000 * (op.answered - op.sent));
      }
      if (in.empty() && out.empty()) continue;
      auto pct = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("-");
        return Fixed(Percentile(v, 0.5), 1) + " / " + Fixed(Percentile(v, 0.99), 1) + " / " +
               Fixed(*std::max_element(v.begin(), v.end()), 1) + " ms";
      };
      const std::string name = kKindNames[k];
      auto a = anchors.find(static_cast<Kind>(k));
      std::string anchor = "-", added = "-", goal = "shown";
      bool met = true;
      if (a != anchors.end() && !anchor_ms[a->second.first].empty() && !out.empty()) {
        const std::vector<double>& v = anchor_ms[a->second.first];
        anchor = a->second.first + " straight to the POS " + Fixed(Percentile(v, 0.5), 1) + " / " +
                 Fixed(Percentile(v, 0.99), 1) + " ms";
        const double p99 = Percentile(out, 0.99) - a->second.second - Percentile(v, 0.99);
        added = "server-added p99 " + Fixed(p99, 1) + " ms";
        goal = "< 5 ms";
        met = p99 < 5;
      }
      bench::Row(name + " p50/p99/max outside faults (" + std::to_string(out.size()) + ")", anchor,
                 pct(out), added, goal, met);
      bench::Row(name + " p50/p99/max inside faults (" + std::to_string(in.size()) + ")", "",
                 pct(in), "", "shown", true);
    }
  }

  void Recovery() {
    auto kinds_of = [](FaultKind f) -> std::vector<Kind> {
      switch (f) {
        case FaultKind::kPosStopped:
        case FaultKind::kPosTrickle:
          return {Kind::kSave, Kind::kSaveAwc, Kind::kSaveAwcs};
        case FaultKind::kCardSilent:
          return {Kind::kCard};
        case FaultKind::kKill:
          return {Kind::kAnnounce};
        default:
          return {};
      }
    };
    for (const Fault& f : faults_) {
      std::optional<double> first;
      // The kill's recovery: from the restart to the first tablet announced again.
      if (f.kind == FaultKind::kDatabase) {
        first = database_recovered_;
      } else {
        const std::vector<Kind> kinds = kinds_of(f.kind);
        for (const Op& op : ops_) {
          if (op.outcome != Outcome::kOk || op.answered < f.ended || op.withholding ||
              std::find(kinds.begin(), kinds.end(), op.kind) == kinds.end()) {
            continue;
          }
          if (!first || op.answered < *first) first = op.answered;
        }
      }
      if (!first) {
        bench::Row("recovery after " + f.name, "", "none seen", "", "< 5 s", false);
        continue;
      }
      const double s = *first - f.ended;
      bench::Row("recovery after " + f.name, "", Fixed(s, 2) + " s", "", "< 5 s", s < 5);
    }
  }

  void Footprints(bool& failed) {
    // The first run's "end" is its footprint at the kill, with every tablet still working.
    const char* names[] = {"up to the SIGKILL: start / warm / peak / at the kill",
                           "after the restart: start / warm / peak / end"};
    for (int r = 0; r < 2; ++r) {
      const Footprint& f = Run(r);
      auto row = [&](const std::string& what, auto get, int digits) {
        bench::Row(std::string("server ") + what + " " + names[r], "",
                   Fixed(get(f.start), digits) + " / " + Fixed(get(f.warm), digits) + " / " +
                       Fixed(get(f.peak), digits) + " / " + Fixed(get(f.end), digits),
                   "", "shown", true);
      };
      row(
          "RSS MiB", [](const Sample& s) { return s.rss_mib; }, 1);
      row(
          "descriptors", [](const Sample& s) { return static_cast<double>(s.fds); }, 0);
      row(
          "threads", [](const Sample& s) { return static_cast<double>(s.threads); }, 0);
    }
    // The end against the evening's start: both servers with their references loaded and
    // no tablet connected (the restarted server's own start was sampled the moment it
    // listened, before its start-up had settled).
    const Footprint& f = Run(1);
    const Footprint& first = Run(0);
    const bool rss_met = f.warm.rss_mib <= 0 || f.end.rss_mib <= f.warm.rss_mib * 1.1;
    bench::Row("server RSS at the end vs after warm-up", Fixed(f.warm.rss_mib, 1) + " MiB",
               Fixed(f.end.rss_mib, 1) + " MiB", "", "within 10 %", rss_met);
    const bool back = f.end.fds <= first.start.fds && f.end.threads <= first.start.threads;
    bench::Row("server descriptors / threads at the end vs the evening's start",
               std::to_string(first.start.fds) + " / " + std::to_string(first.start.threads),
               std::to_string(f.end.fds) + " / " + std::to_string(f.end.threads), "",
               "back to start", back);
    failed |= !back;
  }

  // ------------------------------------------------------------------------------------
  // The picture: operations per second and p99 over time with the fault windows shaded,
  // the server's resident memory and threads below.
  void Picture() {
    const fs::path data = folder_.path() / "ops.dat", mem = folder_.path() / "mem.dat",
                   script = folder_.path() / "evening.gp";
    const fs::path png =
        o_.picture.empty() ? folder_.path() / "evening.png" : fs::absolute(o_.picture);
    const int buckets = std::max(1, static_cast<int>(o_.seconds / 5));
    const double width = o_.seconds / buckets;
    std::vector<std::vector<double>> lat(static_cast<size_t>(buckets) + 1);
    for (const Op& op : ops_) {
      if (op.answered < 0 || op.withholding) continue;
      const size_t b = std::min(lat.size() - 1, static_cast<size_t>(op.sent / width));
      lat[b].push_back(1000 * (op.answered - op.sent));
    }
    {
      std::ofstream out(data);
      for (size_t b = 0; b < lat.size(); ++b) {
        out << (static_cast<double>(b) + 0.5) * width << " "
            << static_cast<double>(lat[b].size()) / width << " " << Percentile(lat[b], 0.99)
            << "\n";
      }
      std::ofstream m(mem);
      for (const Sample& s : samples_) m << s.t << " " << s.rss_mib << " " << s.threads << "\n";
    }
    std::ofstream gp(script);
    gp << "set terminal pngcairo size 1200,800 font ',10'\nset output '" << png.string()
       << "'\nset multiplot layout 2,1 title 'Dinerva: an evening of " << o_.tablets
       << " tablets with faults'\n";
    int id = 1;
    for (const Fault& f : faults_) {
      const double end = std::max(f.ended, f.start + 1);
      gp << "set object " << id++ << " rect from " << f.start << ", graph 0 to " << end
         << ", graph 1 fc rgb '#f4cccc' fs solid 0.5 noborder behind\n";
      const double height = id % 4 == 0 ? 0.97 : 0.92;
      gp << "set label " << id++ << " '" << f.name << "' at " << f.start << ", graph " << height
         << " font ',8' front\n";
    }
    gp << "set xrange [0:" << o_.seconds << "]\nset xlabel 'seconds into the evening'\n"
       << "set ylabel 'operations / s'\nset y2label 'p99 ms'\nset y2tics\nset ytics nomirror\n"
       << "set logscale y2\nset key top left\n"
       << "plot '" << data.string() << "' using 1:2 with lines lw 2 title 'operations / s', '"
       << data.string() << "' using 1:($3 > 0 ? $3 : 1/0) axes x1y2 with linespoints title 'p99'\n";
    gp << "unset logscale y2\nset ylabel 'RSS MiB'\nset y2label 'threads'\n"
       << "plot '" << mem.string() << "' using 1:2 with lines lw 2 title 'RSS MiB', '"
       << mem.string() << "' using 1:3 axes x1y2 with lines title 'threads'\nunset multiplot\n";
    gp.close();
    const std::string command = "gnuplot '" + script.string() + "' 2>&1";
    Check(std::system(command.c_str()) == 0 && fs::exists(png), "gnuplot did not draw the picture");
    bench::Row("picture", "", o_.picture.empty() ? "drawn (not kept)" : png.string(), "", "PNG",
               true);
  }

  const Options o_;
  bench::TempDir folder_;
  dinerva::e2e::PgCluster pg_;
  Shared shared_;
  int pos_port_ = 0, card_port_ = 0;
  uint16_t reply_port_ = 0;
  fs::path record_;
  std::vector<std::unique_ptr<TabletSim>> sims_;
  std::unique_ptr<bench::ChildProcess> pos_, cards_;
  std::vector<Fault> faults_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> sampler_stop_{false};
  std::optional<double> database_recovered_;

  std::mutex server_mu_;
  std::unique_ptr<bench::ChildProcess> server_;  // replaced by the fault thread only
  pid_t server_pid_ = -1;                        // guarded by server_mu_
  int starts_ = 0;                               // guarded by server_mu_
  std::vector<Footprint> runs_;                  // guarded by server_mu_
  std::vector<Sample> samples_;                  // guarded by server_mu_

  std::optional<double> terminate_seconds_;
  int journal_left_ = 0;
  std::vector<Op> ops_;
  std::map<std::string, int> at_pos_;  // "<command> <marker>" -> committed requests
  std::map<std::string, long> pos_committed_;
  int missing_shown_ = 0;
  std::string logs_;  // the server's log files, read when something is missing
  std::map<std::string, std::vector<std::string>> documents_;
};

}  // namespace

int main(int argc, char** argv) {
  return bench::Main([&] {
    Options o;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      Check(i + 1 < argc,
            "usage: bench_evening [--tablets N] [--minutes M | --seconds S] "
            "[--db sqlite|postgres] [--picture FILE] [--seed N]");
      const std::string value = argv[++i];
      if (arg == "--tablets") {
        o.tablets = std::atoi(value.c_str());
        Check(o.tablets >= 1 && o.tablets <= 1000, "--tablets: 1 to 1000");
      } else if (arg == "--minutes" || arg == "--seconds") {
        o.seconds = std::atof(value.c_str()) * (arg == "--minutes" ? 60 : 1);
        Check(o.seconds >= 60 && o.seconds <= 4 * 3600, "the evening lasts 60 s to 4 hours");
      } else if (arg == "--db") {
        Check(value == "sqlite" || value == "postgres", "--db: sqlite or postgres");
        o.postgres = value == "postgres";
      } else if (arg == "--picture") {
        o.picture = value;
      } else if (arg == "--seed") {
        o.seed = static_cast<uint32_t>(std::atol(value.c_str()));
      } else {
        throw Failure("unknown option " + arg);
      }
    }
    ::signal(SIGPIPE, SIG_IGN);
    Evening(o).Run();
  });
}
